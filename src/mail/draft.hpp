// The outgoing message as the page composes it, and its reader from JSON.
#pragma once

#include <string>
#include <vector>

#include "core/json_read.hpp"

namespace quillery {

struct OutgoingFile {
    std::string name;
    std::string mime;
    std::string data;  // standard Base64
};

struct Draft {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;
    std::string html;
    std::string text;
    std::string in_reply_to;
    std::string references;
    std::vector<OutgoingFile> attachments;
};

// A Draft from a JSON object (keys in any order, unknown keys skipped, a repeated
// key keeps its last value) or an array of its nine values in field order.
Draft read_draft(json::Reader& r);
OutgoingFile read_outgoing_file(json::Reader& r);

// The field a key names (0 to 8), or -1.
int draft_field_index(std::string_view key);

}  // namespace quillery
