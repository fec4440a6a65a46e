// The outgoing message: the MIME writer that turns a draft into the bytes handed
// to SMTP (and filed in the sent and scheduled folders), and its envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mail/draft.hpp"

namespace quillery::mail {

struct Envelope {
    std::string from;             // bare address
    std::vector<std::string> to;  // To, then Cc, then Bcc, in draft order, bare addresses
};

struct OutgoingMessage {
    Envelope envelope;
    std::string bytes;  // header, empty line, body; CR LF throughout
};

// Builds the message from the sender's display name and address and the draft, dated
// `now` (seconds since 1970, UTC). Fails with the first fault: "add at least one
// recipient", the address parser's message for the sender, "not a valid address: {entry}",
// a line break in in_reply_to or references, "bad attachment data: {decoder's message}".
// A message id there that holds another control character is left out.
Result<OutgoingMessage> build_outgoing(std::string_view sender_name, std::string_view sender_email,
                                       const Draft& draft, int64_t now);

enum class TransferEncoding { seven_bit, quoted_printable, base64 };
std::string_view encoding_name(TransferEncoding e);
// The transfer encoding for a leaf part's content; `text` selects the line-break rule
// of the text parts (else the stricter one of attachments).
TransferEncoding choose_transfer_encoding(std::string_view data, bool text);

// "Mon, 05 Feb 2024 10:00:00 +0000" for a time in seconds since 1970.
std::string format_date(int64_t seconds);

// A header value as RFC 2047 encoded words ("=?utf-8?b?...?="), split at character
// boundaries and folded onto continuation lines; plain when nothing needs encoding.
std::string encode_words(std::string_view text);

// "<{now}.{32 hex digits}@{domain}>": 128 bits from the system's cryptographic random
// source and the time in seconds since 1970, on the sender's domain.
std::string new_message_id(std::string_view domain, int64_t now);

// 40 characters of A-Z a-z 0-9 from the system's cryptographic random source.
std::string new_boundary();

}  // namespace quillery::mail
