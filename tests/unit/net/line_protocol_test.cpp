// The connection skeleton the line protocols share, driven by a small protocol of
// its own against the scripted server on 127.0.0.1: the order of the steps on both
// securities, the two rules for bytes after the upgrade's answer, the contexts over
// connect and TLS failures, the one shape of a refused sign-in; and the shared rules
// for the limit of one read and the texts of a failed read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_imap_server.hpp"
#include "fixture_env.hpp"
#include "net/line_protocol.hpp"

namespace quillery::net {
namespace {

using namespace std::chrono_literals;
using test::FakeImapServer;
using test::FakeStep;
using test::run;
namespace fake = test::fake;

// ---- Shared rules ----

TEST(LineRules, ReadLimitIsTheSilenceLimitOrWhatIsLeftOfTheDeadline) {
    // read_limit with no deadline gives the silence limit; with a deadline it gives the smaller of
    // the silence limit and the time left, and never less than zero, so a deadline already past
    // yields 0 ms rather than a negative span.
    const auto response = time_limits().response;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(read_limit(std::nullopt), response);
    EXPECT_EQ(read_limit(now + response + 1h), response);
    EXPECT_EQ(read_limit(now - 1s), 0ms);
    EXPECT_EQ(read_limit(now - 24h), 0ms);
    // The clock runs on between `now` and the call, so the figure comes out a little under 10 s.
    // The 9 s floor leaves room for a slow machine, and it holds only while the default silence
    // limit is above 10 s.
    const auto near = read_limit(now + 10s);
    EXPECT_LE(near, 10s);
    EXPECT_GT(near, 9s);
}

// Timeouts and end of stream get fixed texts, while a failed read passes its own message through
// untouched. That is how the whole-exchange limit's text, which arrives as a failed kind, reaches
// the user unchanged.
TEST(LineRules, TextsOfAFailedReadOrWrite) {
    struct Case {
        IoError error;
        std::string text;
    };
    const std::vector<Case> cases{
        {{IoError::Kind::timed_out, {}}, "timed out waiting for the server"},
        {{IoError::Kind::end_of_stream, {}}, "the server closed the connection"},
        {{IoError::Kind::failed, "Connection reset by peer"}, "Connection reset by peer"},
        {{IoError::Kind::failed, std::string(kTooSlow) + " (over 300 s)"},
         "the exchange with the server took too long (over 300 s)"},
    };
    for (const auto& c : cases) EXPECT_EQ(io_failure_text(c.error), c.text);
}

// The error's whole chain, outermost context first, is folded into one message behind the prefix.
// An empty message still gives the prefix with nothing after it.
TEST(LineRules, SignInRefusalIsOneMessage) {
    const Error refused = sign_in_refused(Error::msg("Authentication failed.").context("no response"));
    EXPECT_EQ(refused.messages, std::vector<std::string>{"sign-in refused: no response: Authentication failed."});
    EXPECT_EQ(sign_in_refused(Error::msg("")).messages, std::vector<std::string>{"sign-in refused: "});
}

// ---- The skeleton ----

// A protocol of lines: the server greets with "HELLO", the upgrade command is "UP",
// the sign-in "LOGIN"; an answer beginning "OK" accepts, any other line is the error.
struct Toy {
    Stream stream;
    // Bytes that arrived behind the last line taken. After the upgrade's answer, the `unread` hook
    // reports their size to the skeleton.
    std::string buffer;  // received, not yet taken as a line
    // Points at the log in open_toy's Outcome. The plain-text Toy and the TLS one that `start`
    // builds after the upgrade share it, so one log spans both phases.
    std::vector<std::string>* log = nullptr;
};

// Hands back the first buffered line with its CR and LF removed. It reads more only when no LF is
// buffered yet, so anything behind that line stays in the buffer. Each read waits at most the
// silence limit, and a failed read becomes its io_failure_text.
asio::awaitable<Result<std::string>> read_line(Toy& t) {
    std::array<char, 256> chunk{};
    while (true) {
        if (const auto lf = t.buffer.find('\n'); lf != std::string::npos) {
            std::string line = t.buffer.substr(0, lf + 1);
            t.buffer.erase(0, lf + 1);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            co_return line;
        }
        auto got = co_await t.stream.read_some(chunk, read_limit(std::nullopt));
        if (!got) co_return fail(io_failure_text(got.error()));
        t.buffer.append(chunk.data(), *got);
    }
}

// The reply's first line decides. Anything not starting with "OK" becomes the error text as it
// stands, e.g. "NO not now", and read failures pass through unchanged.
asio::awaitable<Status> say(Toy& t, std::string command) {
    auto sent = co_await t.stream.write_all(command + "\r\n", read_limit(std::nullopt));
    if (!sent) co_return fail(io_failure_text(sent.error()));
    auto reply = co_await read_line(t);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->starts_with("OK")) co_return fail(*reply);
    co_return Status{};
}

// The note is pushed before reading, so a refused greeting still shows up in the log. A wrong line
// becomes "not a greeting: " followed by the line.
asio::awaitable<Status> greet(Toy& t, bool secure) {
    t.log->push_back(secure ? "greet over TLS" : "greet in plain");
    auto line = co_await read_line(t);
    if (!line) co_return fail(std::move(line.error()));
    if (*line != "HELLO") co_return fail(Error::msg(*line).context("not a greeting"));
    co_return Status{};
}

// Serves as the `upgraded` hook. It only records that the skeleton called it once the TLS stream
// had started.
asio::awaitable<Status> note(Toy& t, std::string what) {
    t.log->push_back(std::move(what));
    co_return Status{};
}

// The defaults are TLS from the first byte, a sign-in step, leftover bytes after the upgrade
// dropped, and no contexts.
struct Options {
    Security security = Security::tls;
    // When set, bytes left after the upgrade's answer fail the session with the configured error
    // instead of being dropped.
    bool fail_on_unread = false;
    bool sign_in = true;
    // An empty context adds no prefix to the error.
    std::string connect_context;
    std::string tls_context;
};

Options over(Security security) {
    Options o;
    o.security = security;
    return o;
}
// STARTTLS is needed because only the upgrade path looks at unread bytes.
Options refusing_unread() {
    Options o = over(Security::starttls);
    o.fail_on_unread = true;
    return o;
}
// Leaves the sign_in hook empty, so the skeleton stops once the upgrade is done.
Options without_sign_in() {
    Options o = over(Security::starttls);
    o.sign_in = false;
    return o;
}
Options in_contexts(Security security, std::string connect_context, std::string tls_context) {
    Options o = over(security);
    o.connect_context = std::move(connect_context);
    o.tls_context = std::move(tls_context);
    return o;
}

// `messages` keeps the error's chain so a test can look at its outermost part; `log` holds the
// hooks' notes plus the last line open_toy adds on success.
struct Outcome {
    std::string text;  // "ok" or the error's one-line form
    std::vector<std::string> messages;
    std::vector<std::string> log;
};

// The default settings come from the fake account's TLS connector. A test can pass a factory that
// fails instead.
Outcome open_toy(uint16_t port, const Options& setup,
                 std::function<Result<TlsSettings>()> settings = [] {
                     return tls_connector(test::fake_account(0, Security::tls));
                 }) {
    Outcome out;
    // Used only inside `run` below, before `out` is returned.
    std::vector<std::string>* log = &out.log;
    Endpoint where{.host = "127.0.0.1",
                   .port = port,
                   .security = setup.security,
                   .connect_limit = 5s,
                   .tls_settings = std::move(settings),
                   .connect_context = setup.connect_context,
                   .tls_context = setup.tls_context};
    // `start` is called once for each stream, first the plain one and then the TLS one after
    // `take_stream` hands the plain one back. Any buffer of the first Toy is lost with it.
    LineProtocol<Toy> toy{
        .start =
            [log](Stream stream) {
                // Records which kind of stream each phase was given, so the case tables can check
                // the order.
                log->push_back(stream.is_tls() ? "start over TLS" : "start in plain");
                return Toy{std::move(stream), {}, log};
            },
        .greet = [](Toy& t, bool secure) { return greet(t, secure); },
        .upgrade = [](Toy& t) { return say(t, "UP"); },
        .unread = [](const Toy& t) { return t.buffer.size(); },
        .unread_after_upgrade = setup.fail_on_unread
                                    ? std::optional<Error>(Error::msg("unexpected bytes").context("after the upgrade"))
                                    : std::nullopt,
        .take_stream = [](Toy& t) { return std::move(t.stream); },
        .upgraded = [](Toy& t) { return note(t, "upgraded"); },
        .sign_in = {},
    };
    // Without a sign_in hook, the "caller signs in" case sends only "UP".
    if (setup.sign_in) toy.sign_in = [](Toy& t) { return say(t, "LOGIN"); };
    auto session = run(open_line_session(std::move(where), std::move(toy)));
    if (session) {
        out.text = "ok";
        // Shows which stream the finished session holds.
        out.log.push_back(session->stream.is_tls() ? "ended over TLS" : "ended in plain");
    } else {
        // The one-line form joins the chain's messages with ": ".
        out.text = error_text(session.error());
        out.messages = session.error().messages;
    }
    return out;
}

// `a` is taken by value so the result is a new script built from both.
std::vector<FakeStep> operator+(std::vector<FakeStep> a, const std::vector<FakeStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LineSession, StepsInTheirOrder) {
    struct Case {
        const char* label;
        Options setup;
        std::vector<FakeStep> script;
        std::string text;
        std::vector<std::string> log;
        std::string sent;
    };
    // The shared STARTTLS opening. The fake begins its TLS only after sending the upgrade's
    // answer.
    const std::vector<FakeStep> upgrade = {fake::send("HELLO\r\n"), fake::expect("UP"), fake::send("OK go\r\n"),
                                           fake::start_tls()};
    const std::vector<Case> cases{
        {"tls", {},
         {fake::start_tls(), fake::send("HELLO\r\n"), fake::expect("LOGIN"), fake::send("OK in\r\n")}, "ok",
         {"start over TLS", "greet over TLS", "ended over TLS"}, "LOGIN\r\n"},
        {"starttls", over(Security::starttls),
         upgrade + std::vector<FakeStep>{fake::expect("LOGIN"), fake::send("OK in\r\n")}, "ok",
         {"start in plain", "greet in plain", "start over TLS", "upgraded", "ended over TLS"}, "UP\r\nLOGIN\r\n"},
        {"starttls, the caller signs in", without_sign_in(),
         upgrade + std::vector<FakeStep>{fake::wait_close()}, "ok",
         {"start in plain", "greet in plain", "start over TLS", "upgraded", "ended over TLS"}, "UP\r\n"},
        {"greeting refused: its error as it is", {},
         {fake::start_tls(), fake::send("BYE\r\n"), fake::wait_close()}, "not a greeting: BYE",
         {"start over TLS", "greet over TLS"}, ""},
        {"upgrade refused: its error as it is", over(Security::starttls),
         {fake::send("HELLO\r\n"), fake::expect("UP"), fake::send("NO not now\r\n"), fake::wait_close()},
         "NO not now", {"start in plain", "greet in plain"}, "UP\r\n"},
        {"sign-in refused", {},
         {fake::start_tls(), fake::send("HELLO\r\n"), fake::expect("LOGIN"), fake::send("NO wrong password\r\n")},
         "sign-in refused: NO wrong password", {"start over TLS", "greet over TLS"}, "LOGIN\r\n"},
        {"closed during the sign-in", over(Security::starttls),
         upgrade + std::vector<FakeStep>{fake::expect("LOGIN"), fake::close()},
         "sign-in refused: the server closed the connection",
         {"start in plain", "greet in plain", "start over TLS", "upgraded"}, "UP\r\nLOGIN\r\n"},
    };
    // Greeting and upgrade errors come back as they are, while only sign-in failures get the
    // "sign-in refused: " prefix. "upgraded" appears only on the STARTTLS path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeImapServer server(c.script);
        const Outcome out = open_toy(server.port(), c.setup);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.log, c.log);
        // An empty text from finish means the fake played its whole script.
        EXPECT_EQ(server.finish(), "");
        // One entry per connection, holding every byte the client sent on it.
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0], c.sent);
    }
}

TEST(LineSession, BytesAfterTheUpgradeAnswerAreDroppedOrRefused) {
    // An injected answer to LOGIN right behind the upgrade's answer.
    const std::vector<FakeStep> injected = {fake::send("HELLO\r\n"), fake::expect("UP"),
                                            fake::send("OK go\r\nOK injected\r\n")};
    {
        // Dropped with the plain client: the sign-in's answer is the server's own.
        FakeImapServer server(injected + std::vector<FakeStep>{fake::start_tls(), fake::expect("LOGIN"),
                                                               fake::send("NO wrong password\r\n")});
        // The dropped "OK injected" would have been taken as LOGIN's answer. Because the Toy
        // rebuilt after TLS starts with an empty buffer, the answer is the server's "NO wrong
        // password".
        const Outcome out = open_toy(server.port(), over(Security::starttls));
        EXPECT_EQ(out.text, "sign-in refused: NO wrong password");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received()[0], "UP\r\nLOGIN\r\n");
    }
    // Any leftover counts, even a lone "O" or a bare line end.
    for (const std::string extra : {"OK injected\r\n", "O", "\r\n"}) {
        // Refused before the handshake; nothing more goes out.
        SCOPED_TRACE(extra);
        FakeImapServer server({fake::send("HELLO\r\n"), fake::expect("UP"), fake::send("OK go\r\n" + extra),
                               fake::wait_close()});
        const Outcome out = open_toy(server.port(), refusing_unread());
        EXPECT_EQ(out.text, "after the upgrade: unexpected bytes");
        // The log stops before "start over TLS": the handshake never begins.
        EXPECT_EQ(out.log, (std::vector<std::string>{"start in plain", "greet in plain"}));
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received()[0], "UP\r\n");
    }
    {
        // Nothing after the answer: the refusing rule lets the upgrade go on.
        FakeImapServer server({fake::send("HELLO\r\n"), fake::expect("UP"), fake::send("OK go\r\n"), fake::start_tls(),
                               fake::expect("LOGIN"), fake::send("OK in\r\n")});
        EXPECT_EQ(open_toy(server.port(), refusing_unread()).text, "ok");
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(LineSession, ConnectAndTlsFailuresUnderTheirContexts) {
    // Holds a port on which connections are refused, as the expected "Connection refused" text
    // shows.
    std::optional<test::BoundPort> nobody_listens{std::in_place};
    const uint16_t closed = nobody_listens->port();
    const std::string unreachable = fmt::format("could not reach 127.0.0.1:{}: Connection refused", closed);
    EXPECT_EQ(open_toy(closed, {}).text, unreachable);
    const Outcome in_context = open_toy(closed, in_contexts(Security::tls, "Connection error", ""));
    EXPECT_EQ(in_context.text, "Connection error: " + unreachable);
    // The connect context is the outermost message of the chain.
    EXPECT_EQ(in_context.messages.front(), "Connection error");
    // Frees the port once the refused cases are done.
    nobody_listens.reset();

    // For TLS the handshake meets the fake's plain "HELLO"; for STARTTLS it meets the close that
    // follows the upgrade's answer. In both, a non-empty TLS context goes in front of "secure
    // connection failed: ".
    for (const std::string context : {"", "tls error"}) {
        // A plain-text server where TLS is expected, from the first byte or after the upgrade.
        for (const Security security : {Security::tls, Security::starttls}) {
            SCOPED_TRACE(context + " " + std::string(security_name(security)));
            std::vector<FakeStep> script{fake::send("HELLO\r\n")};
            if (security == Security::starttls)
                script = script + std::vector<FakeStep>{fake::expect("UP"), fake::send("OK go\r\n")};
            script.push_back(fake::close());
            FakeImapServer server(script);
            const Outcome out = open_toy(server.port(), in_contexts(security, "", context));
            const std::string prefix = (context.empty() ? "" : context + ": ") + "secure connection failed: ";
            EXPECT_TRUE(out.text.starts_with(prefix)) << out.text;
            // Only the client's error is judged here, not the fake's result.
            server.finish();
        }
    }

    {
        // TLS settings that cannot be made: their error as it is, nothing sent.
        FakeImapServer server({fake::wait_close()});
        // A failing settings factory gives its own error without the "x" or "y" contexts. The
        // empty log shows `start` never ran, and the fake received no bytes.
        const Outcome out = open_toy(server.port(), in_contexts(Security::tls, "x", "y"),
                                     [] { return Result<TlsSettings>(fail("no TLS settings")); });
        EXPECT_EQ(out.text, "no TLS settings");
        EXPECT_TRUE(out.log.empty());
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received()[0], "");
    }
}

}  // namespace
}  // namespace quillery::net
