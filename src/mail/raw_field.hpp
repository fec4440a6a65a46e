// Finding a header field by name and taking its value raw: the bytes as they
// stand in the header block, not decoded and not unfolded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace quillery {

// Whether a header line (not a continuation line; its line ending left off) starts
// a field with the given name (ASCII letters compared without case): a line with a
// colon whose text before the colon, blanks at its end left off, is the name.
// Answers where the field's value starts in the line, just after the colon.
inline std::optional<size_t> raw_field_value_start(std::string_view line, std::string_view name) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view field_name = line.substr(0, colon);
    while (!field_name.empty() && (field_name.back() == ' ' || field_name.back() == '\t'))
        field_name.remove_suffix(1);
    if (!ascii_iequals(field_name, name)) return std::nullopt;
    return colon + 1;
}

// The raw value bytes of the last header field with the given name (ASCII letters
// compared without case): from just after the colon to the end of the field, folded
// lines included as they are. Nothing when the header has no such field.
std::optional<std::string_view> last_raw_field(std::string_view header, std::string_view name);

// The last Message-ID field of a header block (or of a whole message: the header
// ends at its blank line), unfolded and without the blanks around it, as a search
// names it; empty when there is none.
std::string message_id_field(std::string_view header);

}  // namespace quillery
