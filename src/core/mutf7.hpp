// IMAP's modified UTF-7 for mailbox names (RFC 3501 section 5.1.3).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillery {

// Printable ASCII stays, "&" becomes "&-", every other run of characters becomes
// "&" + modified Base64 of its UTF-16 + "-". Ill-formed UTF-8 counts as U+FFFD.
std::string encode_mutf7(std::string_view utf8);

// The UTF-8 text of a name in modified UTF-7; nothing when the name is not
// well-formed modified UTF-7 (a byte outside printable ASCII, a run without its
// closing "-", a character outside the Base64 alphabet, padding bits that are
// not zero, a lone surrogate, printable ASCII encoded in a run, or "-&" where one
// run follows another). What it decodes encodes back to the same name.
std::optional<std::string> decode_mutf7(std::string_view name);

}  // namespace quillery
