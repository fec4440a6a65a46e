#include "mail/raw_field.hpp"

#include <cstring>

namespace quillery {

std::optional<std::string_view> last_raw_field(std::string_view header, std::string_view name) {
    // One pass over the lines. A field starts at a line that does not begin with
    // white space; its name runs to the colon (white space before the colon is not
    // part of it), its value to the end of the last continuation line. An empty
    // line ends the header block; a line without a colon is no field.
    std::optional<std::string_view> found;
    bool in_match = false;  // the field being read is one we look for
    size_t value_begin = 0, value_end = 0;
    auto finish = [&] {
        if (in_match) found = header.substr(value_begin, value_end - value_begin);
        in_match = false;
    };

    const size_t n = header.size();
    size_t pos = 0;
    while (pos < n) {
        const void* nl = std::memchr(header.data() + pos, '\n', n - pos);
        const size_t line_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - header.data()) : n;
        size_t content_end = line_end;
        if (content_end > pos && header[content_end - 1] == '\r') --content_end;
        const size_t next = nl ? line_end + 1 : n;

        if (content_end == pos) break;  // the empty line after the header block
        const char first = header[pos];
        if (first == ' ' || first == '\t') {
            if (in_match) value_end = content_end;
        } else {
            finish();
            if (const auto start = raw_field_value_start(header.substr(pos, content_end - pos), name)) {
                in_match = true;
                value_begin = pos + *start;
                value_end = content_end;
            }
        }
        pos = next;
    }
    finish();
    return found;
}

std::string message_id_field(std::string_view header) {
    auto raw = last_raw_field(header, "Message-ID");
    if (!raw) return {};
    std::string id;
    for (const char c : *raw)
        if (c != '\r' && c != '\n') id.push_back(c);
    const size_t first = id.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return id.substr(first, id.find_last_not_of(" \t") - first + 1);
}

}  // namespace quillery
