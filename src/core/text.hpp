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
// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace quillery
