// The whole-exchange time limit of net::Stream: a server that trickles its answer,
// each byte well within the silence limit, is given up once the exchange has taken
// its base time plus its allowance for the bytes moved; a transfer that keeps up the
// rate is never cut, and each command starts a new exchange. Then the same through
// the three clients, with their error texts. The limits are shortened so that every
// case takes a second or two.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "accounts_env.hpp"
#include "fake_pop3_server.hpp"
#include "imap/client.hpp"
#include "net/connect.hpp"
#include "pop3/client.hpp"
#include "pop3/state.hpp"
#include "smtp/client.hpp"

namespace quillery::net {
namespace {

using test::FakeImapServer;
using test::FakeStep;
using test::run;
using test::script;
namespace fake = test::fake;
namespace fp = test::fake_pop3;
using namespace std::chrono_literals;

// The limits of one test; the defaults come back afterwards.
struct ExchangeLimits {
    TimeLimits saved = time_limits();
    ExchangeLimits(std::chrono::milliseconds base, uint64_t rate) {
        TimeLimits l = saved;
        l.exchange = base;
        l.exchange_rate = rate;
        set_time_limits(l);
    }
    ~ExchangeLimits() { set_time_limits(saved); }
};

// The bytes one at a time, `gap` apart: 20 bytes a second at 50 ms.
std::vector<FakeStep> trickle(const std::string& bytes, std::chrono::milliseconds gap = 50ms) {
    std::vector<FakeStep> out;
    for (const char c : bytes) {
        out.push_back(fake::send(std::string(1, c)));
        out.push_back(fake::pause(gap));
    }
    return out;
}

// `count` pieces of `size` bytes, `gap` apart.
std::vector<FakeStep> flow(int count, std::size_t size, std::chrono::milliseconds gap) {
    std::vector<FakeStep> out;
    for (int k = 0; k < count; ++k) {
        out.push_back(fake::send(std::string(size, 'x')));
        out.push_back(fake::pause(gap));
    }
    return out;
}

std::string text_of(const IoError& e) {
    switch (e.kind) {
        case IoError::Kind::end_of_stream: return "end of stream";
        case IoError::Kind::timed_out: return "timed out";
        case IoError::Kind::failed: break;
    }
    return e.message;
}

// Connects, then for each round writes "GO" (unless the round is the greeting) and
// reads `expect` bytes. Answers "ok" or the first failure's text.
asio::awaitable<std::string> exchanges(uint16_t port, std::vector<std::size_t> rounds, bool greeting_first) {
    auto stream = co_await tcp_connect("127.0.0.1", port);
    if (!stream) co_return error_text(stream.error());
    std::vector<char> buffer(4096);
    for (std::size_t k = 0; k < rounds.size(); ++k) {
        if (k > 0 || !greeting_first) {
            auto sent = co_await stream->write_all("GO\r\n", 10s);
            if (!sent) co_return text_of(sent.error());
        }
        std::size_t got = 0;
        while (got < rounds[k]) {
            auto n = co_await stream->read_some(std::span<char>(buffer.data(), buffer.size()), 10s);
            if (!n) co_return text_of(n.error());
            got += *n;
        }
    }
    co_return std::string("ok");
}

std::vector<FakeStep> operator+(std::vector<FakeStep> a, const std::vector<FakeStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ExchangeDeadline, TheStream) {
    struct Case {
        std::string name;
        std::chrono::milliseconds base;
        uint64_t rate;
        std::vector<FakeStep> steps;
        std::vector<std::size_t> rounds;
        bool greeting_first;
        bool cut;
    };
    const std::string reply = "+OK " + std::string(36, 'r') + "\r\n";  // 42 bytes, 2 s at 20 a second
    const std::vector<Case> cases{
        {"a trickled answer", 500ms, 100, std::vector<FakeStep>{fake::expect("GO")} + trickle(reply), {reply.size()},
         false, true},
        {"a trickled greeting", 500ms, 100, trickle(reply), {reply.size()}, true, true},
        {"no allowance for bytes", 500ms, 0, std::vector<FakeStep>{fake::expect("GO")} + trickle(reply),
         {reply.size()}, false, true},
        // 20,000 bytes a second for 1.5 s: far above the rate, three times the base.
        {"a flow above the rate", 500ms, 100, std::vector<FakeStep>{fake::expect("GO")} + flow(30, 1000, 50ms),
         {30'000}, false, false},
        // Four answers of 400 ms each: longer than the base together, not one by one.
        {"each command a new exchange", 1000ms, 100,
         std::vector<FakeStep>{fake::expect("GO"), fake::pause(400ms), fake::send("one\r\n"), fake::expect("GO"),
                               fake::pause(400ms), fake::send("two\r\n"), fake::expect("GO"), fake::pause(400ms),
                               fake::send("three\r\n"), fake::expect("GO"), fake::pause(400ms), fake::send("four\r\n")},
         {5, 5, 7, 6}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeLimits limits(c.base, c.rate);
        FakeImapServer server(c.steps);
        const std::string outcome = run(exchanges(server.port(), c.rounds, c.greeting_first));
        if (c.cut && c.rate == 0) {
            EXPECT_EQ(outcome, "the exchange with the server took too long (over 0.5 s)");
            server.finish(0ms);
        } else if (c.cut) {
            EXPECT_TRUE(outcome.starts_with(std::string(kTooSlow) + " (over ")) << outcome;
            server.finish(0ms);
        } else {
            EXPECT_EQ(outcome, "ok");
            EXPECT_EQ(server.finish(), "");
        }
    }
}

// The allowed time in the text: the base plus the bytes moved at the rate, so the
// exact figure depends on how many bytes came before the cut.
bool cut_with(const std::string& text, const std::string& prefix) {
    return text.starts_with(prefix + std::string(kTooSlow) + " (over ") && text.ends_with(" s)");
}

TEST(ExchangeDeadline, Pop3MessageTrickled) {
    testing_support::TempConfigHome home;
    ASSERT_TRUE(pop3::save_pop3_state("fake", pop3::State{2, {{"u1", 1}}, {}, {}}));
    ExchangeLimits limits(500ms, 100);
    const std::string message = "Subject: slow\r\n\r\none byte at a time\r\n";
    FakeImapServer server(script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", "+OK\r\n1 u1\r\n.\r\n"),
                                  {fake::expect("RETR 1"), fake::send("+OK\r\n")}, trickle(message + ".\r\n")}));
    auto got = run(pop3::pop3_fetch_message_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw",
                                                          1, false));
    ASSERT_FALSE(got);
    EXPECT_TRUE(cut_with(error_text(got.error()), "")) << error_text(got.error());
    server.finish(0ms);
}

TEST(ExchangeDeadline, ImapLiteralTrickled) {
    ExchangeLimits limits(500ms, 100);
    const std::string body = "Subject: slow\r\n\r\none byte at a time\r\n";
    FakeImapServer server(std::vector<FakeStep>{fake::start_tls(), fake::send("* OK ready\r\n"),
                                                fake::expect("A0001 LOGIN \"user\" \"pw\""),
                                                fake::send("A0001 OK Logged in\r\n"),
                                                fake::expect("A0002 UID FETCH 7 (BODY.PEEK[])"),
                                                fake::send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) +
                                                           "}\r\n")} +
                          trickle(body + ")\r\nA0002 OK done\r\n"));
    auto connection = run(imap::open_imap_connection(test::fake_account(server.port(), Security::tls), "pw"));
    ASSERT_TRUE(connection) << error_text(connection.error());
    auto fetched = run((*connection)->command("UID FETCH 7 (BODY.PEEK[])", imap::Completion::streamed));
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(cut_with(error_text(fetched.error()), "io: ")) << error_text(fetched.error());
    EXPECT_FALSE((*connection)->usable());  // never pooled again
    connection->reset();
    server.finish(0ms);
}

TEST(ExchangeDeadline, SmtpReplyTrickled) {
    ExchangeLimits limits(500ms, 100);
    Account account = test::fake_account(0, Security::tls);
    FakeImapServer server(std::vector<FakeStep>{fake::start_tls(), fake::send("220 ready\r\n"),
                                                fake::expect("EHLO client")} +
                          trickle("250-fake.example\r\n250 AUTH PLAIN\r\n"));
    account.smtp_host = "127.0.0.1";
    account.smtp_port = server.port();
    account.smtp_security = Security::tls;
    auto transport = smtp::smtp_transport(account, "pw");
    ASSERT_TRUE(transport) << error_text(transport.error());
    transport->hello_name = "client";
    const mail::Envelope envelope{"user@example.test", {"to@example.test"}};
    auto sent = run(smtp::send_mail(*transport, envelope, "Subject: x\r\n\r\nx\r\n"));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(cut_with(error_text(sent.error()), "network error: ")) << error_text(sent.error());
    server.finish(0ms);
}

}  // namespace
}  // namespace quillery::net
