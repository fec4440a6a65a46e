// Strict parsers for what goes into an outgoing header or envelope: mail
// addresses, mailboxes (an optional display name and an address) and media types.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery::mail {

// A bare address local@domain. The local part is a dot-atom (ASCII atext or any
// non-ASCII UTF-8), the domain dot-separated labels of letters, digits and "-"
// (or non-ASCII UTF-8), or an address literal in square brackets.
// Errors: "missing @ in email address", "missing local part in email address",
// "missing domain in email address", "invalid character in email address",
// "invalid local part in email address", "invalid domain in email address".
Result<std::string> parse_address(std::string_view text);

struct Mailbox {
    std::string name;   // display name, empty when none; never holds a control character
    std::string email;  // the address, as parse_address gives it
};

// A bare address, or a display name (plain words or a quoted string) followed by
// the address in angle brackets. The whole text must be used.
Result<Mailbox> parse_mailbox(std::string_view text);

// A media type "type/subtype" with optional "; name=value" parameters (value a
// token or a quoted string). Answers it written canonically: type and subtype and
// parameter names lower-cased, values quoted when they need it.
// Errors name the fault: "missing / in media type", "invalid type in media type",
// "invalid subtype in media type", "invalid parameter in media type".
Result<std::string> parse_media_type(std::string_view text);

}  // namespace quillery::mail
