// Our SMTP submission client: implicit TLS or required STARTTLS, EHLO, AUTH PLAIN
// or LOGIN, MAIL/RCPT/DATA with dot-stuffing, QUIT. One connection per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "mail/draft.hpp"
#include "mail/outgoing.hpp"
#include "net/connect.hpp"

namespace quillery::smtp {

// One server reply: its three-digit code and the text of each line.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    // The lines joined with a space.
    std::string text() const;
};

// Splits the server's bytes into replies, multi-line ones included ("250-..." lines
// up to the "250 ..." line). Lines end in LF (a CR before it is dropped).
class ReplyReader {
public:
    void feed(std::string_view bytes);
    // A complete reply; nothing when more bytes are needed; or what is wrong.
    std::expected<std::optional<Reply>, std::string> next();
    // Bytes received and not yet taken into a reply.
    size_t buffered() const { return buffer_.size() - pos_; }

    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxLines = 512;

private:
    std::string buffer_;
    size_t pos_ = 0;
    Reply partial_;
};

// What the server's EHLO reply offers (keywords compared without regard to case).
struct Extensions {
    bool starttls = false, smtputf8 = false, eight_bit = false, plain = false, login = false;
    bool size = false;
    uint64_t size_limit = 0;  // the largest message the server takes (SIZE n); 0: no fixed limit
};
Extensions read_extensions(const Reply& ehlo);

struct Transport {
    std::string host;
    uint16_t port = 0;
    Security security = Security::tls;
    net::TlsSettings tls;
    std::string username;
    std::string password;
    std::string hello_name;
    std::chrono::milliseconds timeout{60'000};
};

// The settings for the account's outgoing server. Opens no connection.
Result<Transport> smtp_transport(const Account& account, std::string password);

// Sends one message over a new connection and closes it. Errors are the SMTP
// client's texts: "transient error (4xx): ...", "permanent error (5xx): ...",
// "response error: ...", "Connection error: ...", "network error: ...",
// "tls error: ...", "STARTTLS is not supported on this server",
// "No compatible authentication mechanism was found", the two texts about
// non-ASCII envelopes and messages, and, before MAIL FROM, the refusal of a message
// larger than the limit the server announces with SIZE (which then gets SIZE=n).
//
// `progress`, when given, tells of a failure whether the message may still have
// gone out: set once the end of its data began to go out, and cleared again when the
// server's answer to it is a refusal. Any failure before that is a message that was
// certainly not taken.
struct SendProgress {
    bool may_have_gone = false;
};
asio::awaitable<Result<Reply>> send_mail(const Transport& transport, const mail::Envelope& envelope,
                                         std::string_view bytes, SendProgress* progress = nullptr);

// The message for the account and the draft, dated now.
Result<mail::OutgoingMessage> build_message(const Account& account, const Draft& draft);

// The message as DATA carries it: a "." at the start of a line doubled, CR LF at
// the end, then the ".\r\n" line.
std::string data_section(std::string_view bytes);

// The computer's host name without domain, or "[127.0.0.1]" when unusable.
std::string greeting_name();

}  // namespace quillery::smtp
