#include "imap/client.hpp"

#include <fmt/format.h>

// g++ 12 reports a false mismatched new/delete on the frames of Asio coroutines
// (operator new and delete of awaitable_frame_base do match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "net/connect.hpp"
#include "net/line_protocol.hpp"

namespace quillery::imap {

// ---- Quoting and completion texts ----

namespace {

Error invalid_character(char c) {
    return Error::msg(fmt::format("validate: invalid character in input: '{}'",
                                  c == '\0' ? std::string("\\0") : std::string(1, c)));
}

// A line break would end the command line early; a NUL is never allowed in one.
Status check_line(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) return std::unexpected(invalid_character('\n'));
    if (text.find('\r') != std::string_view::npos) return std::unexpected(invalid_character('\r'));
    if (text.find('\0') != std::string_view::npos) return std::unexpected(invalid_character('\0'));
    return {};
}

// The text between double quotes with " and \ escaped and control characters as escapes.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x20 || u == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", u);
                else
                    out.push_back(c);
            }
        }
    }
    return out;
}

std::string code_form(const Response& r) { return r.code ? fmt::format("Some({})", *r.code) : std::string("None"); }
std::string info_form(const Response& r) {
    return r.info ? fmt::format("Some(\"{}\")", escaped(*r.info)) : std::string("None");
}

// Judges a tagged completion of a command awaited as a whole.
Status judge(const Response& r) {
    if (r.status == "OK") return {};
    if (r.status == "NO") return fail(fmt::format("no response: code: {}, info: {}", code_form(r), info_form(r)));
    if (r.status == "BAD") return fail(fmt::format("bad response: code: {}, info: {}", code_form(r), info_form(r)));
    return fail(fmt::format("io: status: {}, code: {}, information: {}", r.status, code_form(r), info_form(r)));
}

}  // namespace

Result<std::string> quote(std::string_view text) {
    if (auto st = check_line(text); !st) return std::unexpected(std::move(st.error()));
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// ---- The client over one stream ----

namespace {

using Clock = std::chrono::steady_clock;

// What the untagged responses one command collects may hold in memory together: a
// flood of small responses costs far more than its bytes.
constexpr uint64_t kMaxCommandMemory = uint64_t{320} << 20;

class Client final : public ImapConnection {
public:
    explicit Client(net::Stream stream) : stream_(std::move(stream)), buffer_(kReadSize) {}

    using ImapConnection::command;

    asio::awaitable<Result<std::vector<Response>>> command(std::string text, Completion completion,
                                                           Taker take) override {
        if (auto st = check_line(text); !st) co_return std::unexpected(std::move(st.error()));
        view_before(text);
        const std::string tag = next_tag();
        if (failure_) co_return fail(*failure_);
        if (!ended_) {
            if (auto st = co_await send(fmt::format("{} {}\r\n", tag, text)); !st)
                co_return std::unexpected(std::move(st.error()));
        }
        co_return co_await completion_of(tag, completion, take);
    }

    asio::awaitable<Status> append(std::string_view folder, std::optional<std::string_view> flags,
                                   std::string_view message) override {
        auto name = quote(folder);
        if (!name) co_return std::unexpected(std::move(name.error()));
        std::string line = "APPEND " + *name;
        if (flags) {
            if (auto st = check_line(*flags); !st) co_return st;
            line += ' ';
            line += *flags;
        }
        line += fmt::format(" {{{}}}", message.size());
        const std::string tag = next_tag();
        if (failure_) co_return fail(*failure_);
        if (ended_) co_return fail("connection lost");
        if (auto st = co_await send(fmt::format("{} {}\r\n", tag, line)); !st) co_return st;
        auto invited = co_await invitation(tag);
        if (!invited) co_return invited;
        if (auto st = co_await send(message); !st) co_return st;
        if (auto st = co_await send("\r\n"); !st) co_return st;
        auto done = co_await completion_of(tag, Completion::whole, Taker{});
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return Status{};
    }

    bool usable() const override { return !ended_ && !failure_; }

    std::optional<std::vector<std::string>> capabilities() const override { return capabilities_; }

    // Reads the first response, whatever it is; bounded by the greeting limit.
    asio::awaitable<Status> greeting() {
        deadline_ = Clock::now() + net::time_limits().greeting;
        auto r = co_await read_response();
        deadline_.reset();
        // The stream ended before the first response was whole, or at once.
        if ((!r && ended_) || (r && !*r)) co_return fail("no greeting from the server");
        // A greeting that does not parse: the parser's own description.
        if (!r && parse_error_) co_return fail(*parse_error_);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return Status{};
    }

    // From now on every read and write ends by this time.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    net::Stream take_stream() { return std::move(stream_); }

private:
    static constexpr std::size_t kReadSize = 64 * 1024;

    std::string next_tag() {
        counter_ = (counter_ + 1) % 10000;
        return fmt::format("A{:04d}", counter_);
    }

    std::chrono::milliseconds limit() const { return net::read_limit(deadline_); }

    Error broken(std::string text) {
        failure_ = Error::msg(std::move(text));
        return *failure_;
    }

    Error broken_by(const net::IoError& e) { return broken("io: " + net::io_failure_text(e)); }

    asio::awaitable<Status> send(std::string_view bytes) {
        auto st = co_await stream_.write_all(bytes, limit());
        if (!st) co_return std::unexpected(broken_by(st.error()));
        co_return Status{};
    }

    // One complete response; nothing when the stream ended cleanly between responses.
    asio::awaitable<Result<std::optional<Response>>> read_response() {
        while (true) {
            if (failure_) co_return fail(*failure_);
            auto next = reader_.next();
            if (!next) {
                parse_error_ = next.error();
                co_return fail(broken("io: " + next.error()));
            }
            if (*next) co_return std::move(*next);
            if (ended_) co_return std::optional<Response>{};
            auto got = co_await stream_.read_some(std::span<char>(buffer_.data(), buffer_.size()), limit());
            if (!got) {
                if (got.error().kind == net::IoError::Kind::end_of_stream) {
                    ended_ = true;
                    if (reader_.has_partial()) co_return fail(broken("io: bytes remaining in stream"));
                    co_return std::optional<Response>{};
                }
                co_return fail(broken_by(got.error()));
            }
            reader_.feed(std::string_view(buffer_.data(), *got));
        }
    }

    // Waits for the server's invitation to send a literal of the command `tag`. Untagged
    // responses may come first. A server that refuses the command before the literal
    // (a full mailbox, a missing folder) answers it tagged in place of the invitation:
    // that answer is judged as any other, and the literal is never sent.
    asio::awaitable<Status> invitation(const std::string& tag) {
        while (true) {
            auto reply = co_await read_response();
            if (!reply) co_return std::unexpected(std::move(reply.error()));
            if (!*reply) co_return fail("connection lost");
            Response& response = **reply;
            if (response.kind == Response::Kind::continuation) co_return Status{};
            note_capabilities(response);
            view_after(response);
            if (response.kind != Response::Kind::tagged || response.tag != tag) continue;
            completion_code = response.code;
            completion_code_text = response.code_text;
            completion_status = response.status;
            if (auto st = judge(response); !st) co_return st;
            // Completed without the message it announced: nothing was appended.
            co_return fail("could not append mail to mailbox");
        }
    }

    // Reads to the tagged response bearing `tag`; answers the untagged ones.
    asio::awaitable<Result<std::vector<Response>>> completion_of(const std::string& tag, Completion completion,
                                                               const Taker& take) {
        std::vector<Response> untagged;
        uint64_t memory = 0;
        while (true) {
            auto r = co_await read_response();
            if (!r) co_return std::unexpected(std::move(r.error()));
            if (!*r) {
                if (completion == Completion::whole) co_return fail("connection lost");
                co_return untagged;
            }
            Response& response = **r;
            note_capabilities(response);
            view_after(response);
            if (response.kind == Response::Kind::tagged) {
                if (response.tag != tag) continue;  // a stray completion of nothing we sent
                completion_code = response.code;
                completion_code_text = response.code_text;
                completion_status = response.status;
                if (completion != Completion::streamed) {
                    if (auto st = judge(response); !st) co_return std::unexpected(std::move(st.error()));
                }
                co_return untagged;
            }
            // The rest of the reply is left unread: the connection cannot be used again.
            // Responses the caller took count too: what it keeps of them is no larger.
            memory += response.memory;
            if (memory > kMaxCommandMemory)
                co_return fail(broken(fmt::format(
                    "io: the responses to one command hold more than the limit of {} bytes in memory",
                    kMaxCommandMemory)));
            if (take && take(response)) continue;
            untagged.push_back(std::move(response));
        }
    }

    // Remembers the capabilities a CAPABILITY response or an OK [CAPABILITY ...] lists.
    void note_capabilities(const Response& r) {
        if (r.kind == Response::Kind::untagged && r.keyword == "CAPABILITY" && r.status.empty()) {
            std::vector<std::string> names;
            for (const auto& v : r.values)
                if (v.type == Value::Type::atom) names.push_back(v.text);
            capabilities_ = std::move(names);
        } else if (r.status == "OK" && r.code && ascii_iequals(*r.code, "CAPABILITY")) {
            std::vector<std::string> names;
            std::string_view rest = r.code_text;
            while (!rest.empty()) {
                const size_t space = rest.find(' ');
                if (space != 0) names.emplace_back(rest.substr(0, space));
                if (space == std::string_view::npos) break;
                rest.remove_prefix(space + 1);
            }
            capabilities_ = std::move(names);
        }
    }

    net::Stream stream_;
    ResponseReader reader_;
    std::vector<char> buffer_;
    unsigned counter_ = 0;
    bool ended_ = false;            // the stream ended between responses
    std::optional<Error> failure_;  // an I/O error, a time-out or unreadable data
    std::optional<std::string> parse_error_;  // the reader's description of unreadable data
    std::optional<Clock::time_point> deadline_;
    std::optional<std::vector<std::string>> capabilities_;
};

// STARTTLS on the plain stream, awaited as a whole.
asio::awaitable<Status> start_tls(Client& client) {
    auto st = co_await client.command("STARTTLS", Completion::whole);
    if (!st) co_return fail(std::move(st.error()).context("the server refused STARTTLS"));
    co_return Status{};
}

// LOGIN with the quoted user name and password; a line break in either sends nothing.
asio::awaitable<Status> log_in(Client& client, const std::string& username, const std::string& password) {
    auto user = quote(username);
    if (!user) co_return fail(std::move(user.error()));
    auto pass = quote(password);
    if (!pass) co_return fail(std::move(pass.error()));
    auto st = co_await client.command(fmt::format("LOGIN {} {}", *user, *pass), Completion::whole);
    if (!st) co_return fail(std::move(st.error()));
    co_return Status{};
}

}  // namespace

ImapConnection::~ImapConnection() = default;

asio::awaitable<Result<std::vector<Response>>> ImapConnection::command(std::string text, Completion completion) {
    co_return co_await command(std::move(text), completion, Taker{});
}

void ImapConnection::view_before(std::string_view text) {
    if (!view) return;
    std::string_view verb = text.substr(0, text.find(' '));
    if (ascii_iequals(verb, "UID")) {
        text.remove_prefix(verb.size() + (verb.size() < text.size() ? 1 : 0));
        verb = text.substr(0, text.find(' '));
    }
    // What reads or changes messages, or other folders, leaves the selection as it is.
    static constexpr std::string_view kKeeps[] = {"NOOP",   "CAPABILITY", "FETCH",  "STORE", "SEARCH",
                                                  "EXPUNGE", "MOVE",      "COPY",   "LIST",  "LSUB",
                                                  "STATUS", "APPEND",     "CREATE", "SUBSCRIBE", "NAMESPACE"};
    for (const auto keep : kKeeps)
        if (ascii_iequals(verb, keep)) return;
    view.reset();
}

void ImapConnection::view_after(const Response& r) {
    if (!view || r.kind != Response::Kind::untagged) return;
    if (r.status.empty()) {
        if (r.keyword == "EXISTS" && r.number) {
            view->exists = *r.number;
        } else if (r.keyword == "EXPUNGE") {
            if (r.number && *r.number >= 1 && *r.number <= view->exists) --view->exists;
            else view->stale = true;
        } else if (r.keyword == "VANISHED") {
            view->stale = true;
        }
        return;
    }
    if (!r.code) return;
    if (ascii_iequals(*r.code, "UIDVALIDITY") && r.code_text != view->uid_validity) view->stale = true;
    if (ascii_iequals(*r.code, "PERMANENTFLAGS")) view->permanent_flags = r.code_text;
}

std::optional<bool> ImapConnection::offers(std::string_view name) const {
    const auto known = capabilities();
    if (!known) return std::nullopt;
    return std::any_of(known->begin(), known->end(), [&](const std::string& c) { return ascii_iequals(c, name); });
}

asio::awaitable<Result<std::unique_ptr<ImapConnection>>> open_imap_connection(Account account, std::string password) {
    using Session = std::unique_ptr<Client>;
    net::Endpoint where = net::incoming_endpoint(account);
    net::LineProtocol<Session> imap{
        .start = [](net::Stream stream) { return std::make_unique<Client>(std::move(stream)); },
        .greet = [](Session& client, bool) { return client->greeting(); },
        .upgrade = [](Session& client) { return start_tls(*client); },
        .unread = {},
        // Whatever the server sent after its answer goes with the plain client.
        .unread_after_upgrade = std::nullopt,
        .take_stream = [](Session& client) { return client->take_stream(); },
        .upgraded = {},
        .sign_in = [&](Session& client) { return log_in(*client, account.username, password); },
    };
    auto client = co_await net::open_line_session(std::move(where), std::move(imap));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return std::unique_ptr<ImapConnection>(std::move(*client));
}

asio::awaitable<void> logout(std::unique_ptr<ImapConnection> connection) {
    if (!connection) co_return;
    if (auto* client = dynamic_cast<Client*>(connection.get()))
        client->set_deadline(Clock::now() + net::time_limits().logout);
    (void)co_await connection->command("LOGOUT", Completion::whole);
    connection.reset();
}

}  // namespace quillery::imap
