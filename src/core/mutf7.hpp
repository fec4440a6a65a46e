// IMAP's modified UTF-7 for mailbox names (RFC 3501 section 5.1.3).
#pragma once

#include <string>
#include <string_view>

namespace quillery {

// Printable ASCII stays, "&" becomes "&-", every other run of characters becomes
// "&" + modified Base64 of its UTF-16 + "-". Ill-formed UTF-8 counts as U+FFFD.
std::string encode_mutf7(std::string_view utf8);

}  // namespace quillery
