// Unicode text rules that must not depend on the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillery {

// Full Unicode lower-casing (root locale: a Turkish locale changes nothing).
std::string unicode_lower(std::string_view text);
// Removes characters with the White_Space property at both ends.
std::string unicode_trim(std::string_view text);
// ASCII-only case folding, for protocol keywords.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool valid_utf8(std::string_view text);
// Whether every byte is below 0x80.
bool is_ascii(std::string_view text);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One step through bytes that should be UTF-8, at text[i] (i < text.size()):
// `length` bytes are either one well-formed character (`valid`) or one maximal
// ill-formed part, which stands for one U+FFFD: a lead byte with the
// continuation bytes that fit it, or one byte that starts nothing. The byte that
// broke a sequence is read again by the next step.
struct Utf8Step {
    size_t length;
    bool valid;
};
Utf8Step utf8_step(std::string_view text, size_t i);

// The text with each maximal ill-formed part replaced by one U+FFFD (the rule
// of the Unicode standard and of the WHATWG decoder).
std::string repair_utf8(std::string_view text);
void append_repaired_utf8(std::string& out, std::string_view text);
// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// UTF-8 text to be put inside other text (a subject in a message to the user):
// between FSI and PDI, so that right-to-left text or an unclosed override in it
// leaves the text around it as it is. A PDI of its own that closes none of its
// isolates is left out (it would close this one early), and an isolate it leaves
// open is closed.
std::string bidi_isolated(std::string_view text);

}  // namespace quillery
