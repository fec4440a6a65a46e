/*
 * Speaks SMTP to send one message. ReplyReader turns bytes fed from the stream into whole,
 * possibly multi-line replies, and read_extensions turns the EHLO reply into the Extensions that
 * later steps check. send_mail opens a Session through net::open_line_session, which reads the 220
 * greeting, sends EHLO, and may run STARTTLS and then EHLO again. It then signs in with AUTH PLAIN
 * or AUTH LOGIN, checks the envelope and message against what the server offers, and sends MAIL
 * FROM, RCPT TO and DATA. The message goes out in dot-stuffed pieces, and
 * SendProgress::may_have_gone is set once the end-of-data line is about to be written.
 */
#include "smtp/client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/text.hpp"
#include "net/line_protocol.hpp"
#include "mail/codec.hpp"

namespace quillery::smtp {

// ---- Replies ----

std::string Reply::text() const {
    // Joins the reply's lines with single spaces, so lines {"a", "b"} give "a b".
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ' ';
        out += lines[i];
    }
    return out;
}

void ReplyReader::feed(std::string_view bytes) {
    // The buffer is emptied only when every byte has been consumed, so unread bytes and pos_ stay
    // valid across feeds.
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<Reply>, std::string> ReplyReader::next() {
    while (true) {
        // Each pass consumes one line; continuation lines loop on until a last line completes the
        // reply.
        const size_t nl = buffer_.find('\n', pos_);
        if (nl == std::string::npos) {
            // With no newline yet, a pending partial line longer than kMaxLine fails instead of
            // letting the buffer grow.
            if (buffer_.size() - pos_ > kMaxLine) return std::unexpected(std::string("reply line too long"));
            // Keep the buffer small: drop what was consumed.
            buffer_.erase(0, pos_);
            pos_ = 0;
            // An empty optional means more bytes are needed; lines already read stay in partial_
            // for the next call.
            return std::optional<Reply>{};
        }
        std::string_view line(buffer_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        // The limit is checked before the CR is stripped, so a trailing CR counts toward kMaxLine.
        if (line.size() > kMaxLine) return std::unexpected(std::string("reply line too long"));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first digit must be 2 to 5 and the next two must be digits. For example, "250-SIZE
        // 1000" gives code 250, not last, and text "SIZE 1000".
        if (line.size() < 3 || line[0] < '2' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
            line[2] > '9')
            return std::unexpected(fmt::format("invalid reply line: {}", line.substr(0, 80)));
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        bool last = true;
        std::string_view text;
        // A bare "250" has empty text and counts as the last line.
        if (line.size() > 3) {
            if (line[3] == '-') last = false;
            else if (line[3] != ' ') return std::unexpected(fmt::format("invalid reply line: {}", line.substr(0, 80)));
            text = line.substr(4);
        }
        // Every line of one reply must carry the same code.
        if (!partial_.lines.empty() && partial_.code != code)
            return std::unexpected(std::string("reply lines with different codes"));
        if (partial_.lines.size() >= kMaxLines) return std::unexpected(std::string("reply with too many lines"));
        partial_.code = code;
        partial_.lines.emplace_back(text);
        if (last) {
            // partial_ is reset so the next reply starts empty.
            Reply done = std::move(partial_);
            partial_ = Reply{};
            return std::optional<Reply>{std::move(done)};
        }
    }
}

// ---- The EHLO reply ----

namespace {

// The SIZE keyword's number; 0 (no fixed limit) when absent or not a plain number.
uint64_t size_parameter(const std::vector<std::string>& words) {
    // At most 19 digits, so the value always fits in uint64_t.
    if (words.size() < 2 || words[1].empty() || words[1].size() > 19) return 0;
    uint64_t n = 0;
    for (char c : words[1]) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

Extensions read_extensions(const Reply& ehlo) {
    Extensions x;
    // Starts at index 1, skipping the reply's first line.
    for (size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string line = ascii_lower(ehlo.lines[i]);
        std::vector<std::string> words;
        size_t start = 0;
        while (start < line.size()) {
            // Words are split on spaces and '=', and empty words are skipped. For example,
            // "auth=plain login" gives auth, plain, login.
            size_t end = line.find_first_of(" =", start);
            if (end == std::string::npos) end = line.size();
            if (end > start) words.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        if (words.empty()) continue;
        // Keywords not listed here are ignored.
        if (words[0] == "starttls") x.starttls = true;
        else if (words[0] == "smtputf8") x.smtputf8 = true;
        else if (words[0] == "8bitmime") x.eight_bit = true;
        else if (words[0] == "size") {
            x.size = true;
            // The size keyword without a usable number leaves size_limit at 0, which send_mail
            // treats as no limit.
            x.size_limit = size_parameter(words);
        } else if (words[0] == "auth")
            for (size_t k = 1; k < words.size(); ++k) {
                if (words[k] == "plain") x.plain = true;
                if (words[k] == "login") x.login = true;
            }
    }
    return x;
}

// ---- Transport ----

std::string greeting_name() {
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even if it is cut short.
    std::array<char, 256> buf{};
    if (gethostname(buf.data(), buf.size() - 1) != 0) return "[127.0.0.1]";
    std::string name(buf.data());
    // Only the first label of the host name is kept.
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    // Falls back to the address literal when the label is empty, longer than 63, starts or ends
    // with '-', or has a character other than a letter, digit or '-'.
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return "[127.0.0.1]";
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return "[127.0.0.1]";
    return name;
}

Result<Transport> smtp_transport(const Account& account, std::string password) {
    // The TLS connector is built from the account first; if that fails, no transport is made and
    // the error is wrapped as "tls error".
    auto tls = net::tls_connector(account);
    if (!tls) return fail(std::move(tls.error()).context("tls error"));
    Transport t;
    t.host = account.smtp_host;
    t.port = account.smtp_port;
    t.security = account.smtp_security;
    t.tls = std::move(*tls);
    t.username = account.username;
    t.password = std::move(password);
    // The EHLO name is worked out once per transport and reused for both EHLOs of a session.
    t.hello_name = greeting_name();
    return t;
}

Result<mail::OutgoingMessage> build_message(const Account& account, const Draft& draft) {
    // Seconds since the epoch; a negative clock is clamped to 0 before building.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return mail::build_outgoing(account.name, account.email, draft, now < 0 ? 0 : now);
}

namespace {

// Appends a piece of the message as DATA carries it: a "." at the start of a line
// doubled. `line_start` says whether the message so far ended a line, and is left
// saying whether it does after this piece. Lines are copied whole.
void append_dot_stuffed(std::string& out, std::string_view piece, bool& line_start) {
    // An empty piece leaves line_start as it was.
    if (piece.empty()) return;
    // A dot at the start of a piece is doubled only if the previous piece ended a line, so
    // splitting the message into pieces gives the same output as stuffing it whole.
    if (line_start && piece.front() == '.') out += '.';
    size_t from = 0;
    // Copies through each newline, then adds the extra dot. For example, "a\n.b" becomes "a\n..b".
    for (size_t dot = piece.find("\n."); dot != std::string_view::npos; dot = piece.find("\n.", from)) {
        out.append(piece.substr(from, dot + 1 - from));
        out += '.';
        from = dot + 1;
    }
    out.append(piece.substr(from));
    // The next piece starts a line only if this one ended with '\n'.
    line_start = piece.back() == '\n';
}

// What follows the whole message: its final line break when it lacks one, and the
// end-of-data line.
void append_data_end(std::string& out, std::string_view message) {
    // "hi" is followed by "\r\n.\r\n"; an empty message gets only ".\r\n".
    if (!message.empty() && !message.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
}

// The message goes out in pieces of this size, each dot-stuffed just before it is
// written.
constexpr size_t kDataPiece = size_t{1} << 20;

}  // namespace

std::string data_section(std::string_view bytes) {
    std::string out;
    // Reserves about one extra byte per 64 for doubled dots, plus room for the end.
    out.reserve(bytes.size() + bytes.size() / 64 + 8);
    // The start of the message counts as the start of a line.
    bool line_start = true;
    append_dot_stuffed(out, bytes, line_start);
    append_data_end(out, bytes);
    return out;
}

namespace {

// An error for a reply that is not what the step expects.
Error reply_error(const Reply& r) {
    // 4xx replies are marked transient and 5xx permanent; any other code is an unexpected reply.
    // The reply text is the message in every case.
    Error e = Error::msg(r.text());
    if (r.code >= 400 && r.code < 500) return std::move(e).context(fmt::format("transient error ({})", r.code));
    if (r.code >= 500) return std::move(e).context(fmt::format("permanent error ({})", r.code));
    return std::move(e).context(fmt::format("response error: unexpected reply ({})", r.code));
}

Error io_error(const net::IoError& e) { return Error::msg(net::io_failure_text(e)).context("network error"); }

struct Session {
    net::Stream stream;
    ReplyReader reader;
    std::chrono::milliseconds timeout;
    Extensions ext;  // what the last EHLO reply offered

    // Buffered replies are returned before any read, so replies already received are never waited
    // for again. Each read takes up to 8192 bytes within the timeout.
    asio::awaitable<Result<Reply>> read_reply() {
        std::array<char, 8192> buf{};
        while (true) {
            auto ready = reader.next();
            if (!ready) co_return fail(Error::msg(ready.error()).context("response error"));
            if (*ready) co_return std::move(**ready);
            auto n = co_await stream.read_some(buf, timeout);
            if (!n) co_return fail(io_error(n.error()));
            reader.feed(std::string_view(buf.data(), *n));
        }
    }

    asio::awaitable<Status> write(std::string_view bytes) {
        auto st = co_await stream.write_all(bytes, timeout);
        if (!st) co_return fail(io_error(st.error()));
        co_return Status{};
    }

    // The message after DATA, as data_section() writes it, a piece at a time: no
    // copy of the whole message is made, and its first bytes go out at once.
    asio::awaitable<Status> write_data(std::string_view message, SendProgress* progress) {
        std::string piece;
        // Room for one piece plus headroom for doubled dots and the end-of-data line.
        piece.reserve(std::min(message.size(), kDataPiece) + kDataPiece / 32 + 8);
        bool line_start = true;
        size_t at = 0;
        // do-while, so an empty message still writes the end-of-data line once.
        do {
            const std::string_view part = message.substr(at, kDataPiece);
            at += part.size();
            piece.clear();
            append_dot_stuffed(piece, part, line_start);
            // Only the last piece gets the end-of-data line. may_have_gone is set before that
            // write, since the server may accept the message even if its reply never arrives.
            if (at == message.size()) {
                append_data_end(piece, message);
                if (progress) progress->may_have_gone = true;
            }
            // Each piece is fully written before the next is built, so only one piece is held at a
            // time.
            auto st = co_await write(piece);
            if (!st) co_return st;
        } while (at < message.size());
        co_return Status{};
    }

    // Sends a command line and reads the reply; a reply outside [lo, hi] fails.
    asio::awaitable<Result<Reply>> command(std::string line, int lo, int hi) {
        line += "\r\n";
        auto st = co_await write(line);
        if (!st) co_return fail(std::move(st.error()));
        auto r = co_await read_reply();
        if (!r) co_return fail(std::move(r.error()));
        // The accepted range is inclusive at both ends.
        if (r->code < lo || r->code > hi) co_return fail(reply_error(*r));
        co_return std::move(*r);
    }
};

asio::awaitable<Result<Reply>> ehlo(Session& s, const std::string& name) {
    co_return co_await s.command("EHLO " + name, 250, 250);
}

// EHLO, and what its reply offers.
asio::awaitable<Status> hello(Session& s, const std::string& name) {
    auto reply = co_await ehlo(s, name);
    if (!reply) co_return fail(std::move(reply.error()));
    // s.ext is replaced on each EHLO, so after STARTTLS it holds what the server offers over TLS.
    s.ext = read_extensions(*reply);
    co_return Status{};
}

// The 220 greeting, then EHLO.
asio::awaitable<Status> greet(Session& s, const std::string& name) {
    auto greeting = co_await s.read_reply();
    if (!greeting) co_return fail(std::move(greeting.error()));
    // Any greeting other than 220 ends the session.
    if (greeting->code != 220) co_return fail(reply_error(*greeting));
    co_return co_await hello(s, name);
}

// STARTTLS, which the EHLO reply must offer.
asio::awaitable<Status> start_tls(Session& s) {
    // Checked against the EHLO reply sent before TLS.
    if (!s.ext.starttls) co_return fail("STARTTLS is not supported on this server");
    auto go = co_await s.command("STARTTLS", 220, 220);
    if (!go) co_return fail(std::move(go.error()));
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<Reply>> send_mail(const Transport& t, const mail::Envelope& envelope, std::string_view bytes,
                                         SendProgress* progress) {
    // Cleared first so a reused SendProgress does not keep a previous send's value.
    if (progress) progress->may_have_gone = false;
    // Checked before any connection: nothing goes out for a message that cannot.
    if (envelope.to.empty()) co_return fail("missing destination address, invalid envelope");

    net::Endpoint where{.host = t.host,
                        .port = t.port,
                        .security = t.security,
                        .connect_limit = t.timeout,
                        .tls_settings = [&t] { return Result<net::TlsSettings>(t.tls); },
                        .connect_context = "Connection error",
                        .tls_context = "tls error"};
    net::LineProtocol<Session> smtp{
        .start = [&t](net::Stream stream) { return Session{std::move(stream), {}, t.timeout, {}}; },
        .greet = [&t](Session& s, bool) { return greet(s, t.hello_name); },
        .upgrade = [](Session& s) { return start_tls(s); },
        .unread = [](const Session& s) { return s.reader.buffered(); },
        // Bytes the server sent after its 220 would be injected into the TLS session.
        .unread_after_upgrade = Error::msg("data after the STARTTLS reply").context("response error"),
        .take_stream = [](Session& s) { return std::move(s.stream); },
        .upgraded = [&t](Session& s) { return hello(s, t.hello_name); },
        // The refusal of AUTH keeps the server's reply code (below).
        .sign_in = {},
    };
    // Returns a session that has been greeted, and upgraded when the transport's security asks for
    // it.
    auto session = co_await net::open_line_session(std::move(where), std::move(smtp));
    if (!session) co_return fail(std::move(session.error()));
    Session& s = *session;
    // A reference to s.ext, so it reflects the last EHLO.
    const Extensions& ext = s.ext;

    // PLAIN is chosen over LOGIN when both are offered; its token is NUL, username, NUL, password,
    // encoded in base64.
    if (ext.plain) {
        std::string token;
        token += '\0';
        token += t.username;
        token += '\0';
        token += t.password;
        auto auth = co_await s.command("AUTH PLAIN " + mail::base64_encode(token), 235, 235);
        if (!auth) co_return fail(std::move(auth.error()));
    } else if (ext.login) {
        // LOGIN expects two 334 prompts, for the username and then the password, and then 235.
        auto step = co_await s.command("AUTH LOGIN", 334, 334);
        if (!step) co_return fail(std::move(step.error()));
        step = co_await s.command(mail::base64_encode(t.username), 334, 334);
        if (!step) co_return fail(std::move(step.error()));
        step = co_await s.command(mail::base64_encode(t.password), 235, 235);
        if (!step) co_return fail(std::move(step.error()));
    } else {
        co_return fail("No compatible authentication mechanism was found");
    }

    // The envelope counts as ASCII only if the sender and every recipient are ASCII.
    bool envelope_ascii = is_ascii(envelope.from);
    for (const auto& r : envelope.to) envelope_ascii = envelope_ascii && is_ascii(r);
    if (!envelope_ascii && !ext.smtputf8)
        co_return fail("Envelope contains non-ascii chars but server does not support SMTPUTF8");
    const bool message_ascii = is_ascii(bytes);
    if (!message_ascii && !ext.eight_bit)
        co_return fail("Message contains non-ascii chars but server does not support 8BITMIME");

    // The size as the server counts it: the message with CR LF line ends and its final
    // line break, without the dot-stuffing and the end-of-data line.
    const uint64_t size = bytes.size() + (!bytes.empty() && !bytes.ends_with("\r\n") ? 2 : 0);
    // A limit of 0 skips the check. For example, with a limit of 1000, a 1000-byte message without
    // a final CR LF counts as 1002 and fails.
    if (ext.size && ext.size_limit > 0 && size > ext.size_limit)
        co_return fail(fmt::format("the message is {} bytes, more than the {} bytes this server accepts", size,
                                   ext.size_limit));

    std::string mail_from = "MAIL FROM:<" + envelope.from + ">";
    // SIZE is declared only when the server offered the extension.
    if (ext.size) mail_from += fmt::format(" SIZE={}", size);
    if (!message_ascii) mail_from += " BODY=8BITMIME";
    if (!envelope_ascii) mail_from += " SMTPUTF8";
    auto from = co_await s.command(mail_from, 250, 250);
    if (!from) co_return fail(std::move(from.error()));
    for (const auto& rcpt : envelope.to) {
        // 250 and 251 are both accepted; the first refused recipient stops the whole send.
        auto to = co_await s.command("RCPT TO:<" + rcpt + ">", 250, 251);
        if (!to) co_return fail(std::move(to.error()));
    }
    // Message bytes are written only after the 354 go-ahead.
    auto data = co_await s.command("DATA", 354, 354);
    if (!data) co_return fail(std::move(data.error()));
    auto written = co_await s.write_data(bytes, progress);
    if (!written) co_return fail(std::move(written.error()));
    // This reply is the server's answer to the whole message.
    auto accepted = co_await s.read_reply();
    if (!accepted) co_return fail(std::move(accepted.error()));
    if (accepted->code != 250) {
        // Refused: the server did not take it.
        if (progress && accepted->code >= 400) progress->may_have_gone = false;
        co_return fail(reply_error(*accepted));
    }
    // The message is accepted; the goodbye's outcome does not matter.
    (void)co_await s.command("QUIT", 221, 221);
    // The caller gets the 250 acceptance reply, not the QUIT reply.
    co_return std::move(*accepted);
}

}  // namespace quillery::smtp
