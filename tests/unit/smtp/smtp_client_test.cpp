// The SMTP client against a scripted server: the SIZE limit a server announces, the
// message after DATA written in pieces, and the opening of the connection
// (STARTTLS, bytes after its answer, time-outs).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_imap_server.hpp"
#include "fixture_env.hpp"
#include "mail/codec.hpp"
#include "net/connect.hpp"
#include "smtp/client.hpp"

namespace quillery {
namespace {

using test::FakeImapServer;
using test::FakeStep;
namespace fake = test::fake;

// A message of exactly n bytes, with or without a final line break.
std::string message_of(size_t n, bool final_break) {
    // The header is 17 bytes, so the fill of x is n minus 17, minus 2 more when a final CRLF
    // follows; for example n = 1001 with a break gives 17 + 982 + 2 = 1001 bytes. n must be at
    // least 19 with a break, or 17 without, because the subtraction is on size_t.
    std::string m = "Subject: size\r\n\r\n";
    m += std::string(n - m.size() - (final_break ? 2 : 0), 'x');
    // The break is appended after the fill, so the message ends in CRLF and its total stays
    // exactly n bytes.
    if (final_break) m += "\r\n";
    return m;
}

// Sends the message from user@example.test to ann@example.test through the fake
// server on 127.0.0.1 (implicit TLS, any certificate, password "pw").
Result<smtp::Reply> send_to_fake(uint16_t port, std::string_view bytes) {
    // fake_account supplies the rest of the account; the SMTP host, port and security are then set
    // explicitly, so the client talks implicit TLS to the local fake.
    Account a = test::fake_account(port, Security::tls);
    a.smtp_host = "127.0.0.1";
    a.smtp_port = port;
    a.smtp_security = Security::tls;
    // A failure to build the transport is passed on as the result, so callers see it the same way
    // as a failed send.
    auto transport = smtp::smtp_transport(a, "pw");
    if (!transport) return fail(std::move(transport.error()));
    const mail::Envelope envelope{"user@example.test", {"ann@example.test"}};
    // test::run waits for send_mail's result; the reply or the error goes back to the caller
    // unchanged.
    return test::run(smtp::send_mail(*transport, envelope, bytes));
}

// Each case lists the reply lines that follow the greeting. Together they show that the keyword is
// matched without regard to case, that "=" works as a separator, and that a bare or unparsable
// SIZE still counts as offered but with limit 0. A later SIZE line replaces an earlier one, and a
// longer word such as SIZES or XSIZE is not SIZE.
TEST(SmtpSize, TheLimitAsTheEhloReplyAnnouncesIt) {
    struct Case {
        std::vector<std::string> lines;  // after the greeting line
        bool size;
        uint64_t limit;
    };
    const Case cases[] = {
        {{"SIZE 35882577"}, true, 35882577},
        {{"size 1000"}, true, 1000},
        {{"SIZE=1000"}, true, 1000},
        {{"SIZE"}, true, 0},
        {{"SIZE 0"}, true, 0},
        {{"SIZE 1000x"}, true, 0},
        {{"SIZE -5"}, true, 0},
        {{"SIZE 9999999999999999999"}, true, 9999999999999999999u},
        {{"SIZE 99999999999999999999"}, true, 0},  // past 64 bits: no usable limit
        {{"SIZE 1000", "SIZE 2000"}, true, 2000},
        {{"SIZES 1000", "XSIZE 5"}, false, 0},
        {{"8BITMIME", "AUTH PLAIN"}, false, 0},
    };
    for (const auto& c : cases) {
        // The greeting text goes first, because read_extensions treats the first line as the
        // server's name and reads extensions only from the later lines.
        smtp::Reply reply{250, {"fake greets you"}};
        for (const auto& l : c.lines) reply.lines.push_back(l);
        const smtp::Extensions x = smtp::read_extensions(reply);
        // Streaming the first keyword line labels which case failed, since this loop has no
        // SCOPED_TRACE.
        EXPECT_EQ(x.size, c.size) << c.lines[0];
        EXPECT_EQ(x.size_limit, c.limit) << c.lines[0];
    }
    // The greeting line names the server, not an extension.
    EXPECT_FALSE(smtp::read_extensions(smtp::Reply{250, {"SIZE 10"}}).size);
}

// The size check happens after sign-in and before MAIL FROM. When a case expects a refusal, the
// script ends right after the 235 answer, so any MAIL FROM would leave the script unmatched.
TEST(SmtpSize, OverTheAnnouncedLimitIsRefusedBeforeMailFrom) {
    struct Case {
        const char* label;
        std::string size_line;  // in the EHLO reply
        std::string bytes;
        std::string mail_from;  // what the client sends; empty: refused before it
        std::string error;
    };
    const std::string from = "MAIL FROM:<user@example.test>";
    const Case cases[] = {
        {"one byte over", "250-SIZE 1000\r\n", message_of(1001, true), "",
         "the message is 1001 bytes, more than the 1000 bytes this server accepts"},
        {"far over, keyword in small letters", "250-size 2048\r\n", message_of(300000, true), "",
         "the message is 300000 bytes, more than the 2048 bytes this server accepts"},
        {"the final line break counts", "250-SIZE 1000\r\n", message_of(999, false), "",
         "the message is 1001 bytes, more than the 1000 bytes this server accepts"},
        {"exactly the limit", "250-SIZE 1000\r\n", message_of(1000, true), from + " SIZE=1000", ""},
        {"no fixed limit", "250-SIZE\r\n", message_of(5000, true), from + " SIZE=5000", ""},
        {"limit 0 means none", "250-SIZE 0\r\n", message_of(5000, true), from + " SIZE=5000", ""},
        {"no SIZE extension", "", message_of(5000, true), from, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // start_tls comes before the greeting because the account uses implicit TLS. The length of
        // 8 in std::string keeps the NUL bytes, which a plain C string would cut off at the first
        // NUL.
        std::vector<FakeStep> script = {
            fake::start_tls(),
            fake::send("220 fake ESMTP\r\n"),
            fake::expect("EHLO " + smtp::greeting_name()),
            fake::send("250-fake\r\n" + c.size_line + "250 AUTH PLAIN\r\n"),
            fake::expect("AUTH PLAIN " + mail::base64_encode(std::string("\0user\0pw", 8))),
            fake::send("235 2.7.0 ok\r\n"),
        };
        // The delivery steps are added only when the case expects the client to go on. The
        // expected data section comes from data_section, so this test checks the size logic and
        // not the dot-stuffing.
        if (!c.mail_from.empty()) {
            for (FakeStep s : {fake::expect(c.mail_from), fake::send("250 ok\r\n"),
                               fake::expect("RCPT TO:<ann@example.test>"), fake::send("250 ok\r\n"),
                               fake::expect("DATA"), fake::send("354 go on\r\n"),
                               fake::expect_bytes(smtp::data_section(c.bytes)), fake::send("250 queued\r\n"),
                               fake::expect("QUIT"), fake::send("221 bye\r\n")})
                script.push_back(std::move(s));
        }
        script.push_back(fake::wait_close());
        FakeImapServer server(std::move(script));
        auto sent = send_to_fake(server.port(), c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << error_text(sent.error());
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(error_text(sent.error()), c.error);
        }
        EXPECT_EQ(server.finish(), "");
        // All text the fake received comes back as a single record.
        ASSERT_EQ(server.received().size(), 1u);
        if (c.mail_from.empty()) {
            EXPECT_EQ(server.received()[0].find("MAIL FROM"), std::string::npos) << "nothing after the sign-in";
            // The fill of message_of is all x, so any run of "xxxx" in the received text would
            // mean part of the message was sent.
            EXPECT_EQ(server.received()[0].find("xxxx"), std::string::npos) << "no byte of the message went out";
        }
    }
}

// ---- The message after DATA ----

// DATA as the standard writes it, one byte at a time: the reference for the client,
// which writes long messages in pieces.
std::string dot_stuffed_reference(const std::string& message) {
    // Each dot at the start of a line is doubled. Only LF starts a new line, so a dot after a bare
    // CR is left alone, and a message that does not end in CRLF gets one before the closing
    // ".\r\n". For example ".\r\n" becomes "..\r\n.\r\n", and an empty message becomes ".\r\n"
    // alone.
    std::string out;
    bool line_start = true;
    for (char c : message) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = c == '\n';
    }
    if (!message.empty() && !message.ends_with("\r\n")) out += "\r\n";
    return out + ".\r\n";
}

TEST(SmtpData, LongMessagesGoOutDotStuffedAcrossPieces) {
    // The case labels treat one MiB as the length of one piece, so the messages put their edge
    // cases at this size and just past it.
    constexpr size_t kMiB = size_t{1} << 20;
    // A message of n bytes of lines of "x", with `tail` at its end.
    const auto lines_then = [](size_t n, const std::string& tail) {
        // The 17-byte header is followed by lines of x, with CRLF added whenever the length is 78
        // mod 80. The resize trims the one byte the loop can overshoot by, so with the tail the
        // result is exactly n bytes. No line begins with a dot except through the tail.
        std::string m = "Subject: long\r\n\r\n";
        while (m.size() + tail.size() < n) m += m.size() % 80 == 78 ? "\r\n" : "x";
        m.resize(n - tail.size(), 'x');
        return m + tail;
    };
    std::string dot_at_piece = lines_then(3 * kMiB, "");
    // Three bytes are swapped for three, so the length stays the same. The dot lands at offset
    // kMiB, the first byte of the second piece, right after a line break.
    dot_at_piece.replace(kMiB - 2, 3, "\r\n.");  // a line that starts a piece with a dot
    std::string dots_everywhere;
    while (dots_everywhere.size() < kMiB + 500) dots_everywhere += ".\r\n..\n.x\r";
    struct Case {
        std::string label, message;
    };
    const Case cases[] = {
        {"a dot that starts the second piece", dot_at_piece},
        {"exactly one piece without a final line break", lines_then(kMiB, "y")},
        {"exactly one piece with its final line break", lines_then(kMiB, "\r\n")},
        {"one byte more than a piece, a dot", lines_then(kMiB + 1, "\r\n.")},
        {"dots at every line start, bare LF and CR", dots_everywhere},
        {"a short message that starts with a dot", ".\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string want = dot_stuffed_reference(c.message);
        // The data section is checked both as a pure function and as bytes on the wire, so a fault
        // in how pieces are joined shows up even when the function alone is right.
        EXPECT_EQ(smtp::data_section(c.message), want);
        FakeImapServer server({fake::start_tls(), fake::send("220 fake ESMTP\r\n"),
                               fake::expect("EHLO " + smtp::greeting_name()),
                               fake::send("250-fake\r\n250 AUTH PLAIN\r\n"),
                               fake::expect("AUTH PLAIN " + mail::base64_encode(std::string("\0user\0pw", 8))),
                               fake::send("235 2.7.0 ok\r\n"), fake::expect("MAIL FROM:<user@example.test>"),
                               fake::send("250 ok\r\n"), fake::expect("RCPT TO:<ann@example.test>"),
                               fake::send("250 ok\r\n"), fake::expect("DATA"), fake::send("354 go on\r\n"),
                               fake::expect_bytes(want), fake::send("250 queued\r\n"), fake::expect("QUIT"),
                               fake::send("221 bye\r\n"), fake::wait_close()});
        auto sent = send_to_fake(server.port(), c.message);
        EXPECT_TRUE(sent) << error_text(sent.error());
        EXPECT_EQ(server.finish(), "");
    }
}

// ---- Opening the connection ----

using namespace std::chrono_literals;

// A transport to the fake server on 127.0.0.1 that accepts any certificate.
smtp::Transport fake_transport(uint16_t port, Security security, std::chrono::milliseconds timeout = 60s) {
    Account a = test::fake_account(port, Security::tls);
    a.smtp_host = "127.0.0.1";
    a.smtp_port = port;
    // Security comes from the parameter; the Security::tls given to fake_account is replaced here.
    a.smtp_security = security;
    auto transport = smtp::smtp_transport(a, "pw");
    EXPECT_TRUE(transport) << error_text(transport.error());
    // A fixed hello name lets the scripts expect "EHLO client" rather than greeting_name().
    transport->hello_name = "client";
    transport->timeout = timeout;
    return std::move(*transport);
}

std::string send_one(const smtp::Transport& transport) {
    const mail::Envelope envelope{"user@example.test", {"ann@example.test"}};
    auto sent = test::run(smtp::send_mail(transport, envelope, "Subject: x\r\n\r\nx\r\n"));
    // Folding success into "ok" lets each case compare one string, whether the send worked or
    // failed.
    return sent ? "ok" : error_text(sent.error());
}

// The whole delivery after the sign-in, accepted.
std::vector<FakeStep> deliver() {
    // The message already ends in CRLF, so only ".\r\n" follows it in the expected bytes.
    return {fake::expect("MAIL FROM:<user@example.test>"), fake::send("250 ok\r\n"),
            fake::expect("RCPT TO:<ann@example.test>"),    fake::send("250 ok\r\n"),
            fake::expect("DATA"),                          fake::send("354 go on\r\n"),
            fake::expect_bytes("Subject: x\r\n\r\nx\r\n.\r\n"), fake::send("250 queued\r\n"),
            fake::expect("QUIT"),                          fake::send("221 bye\r\n"),
            fake::wait_close()};
}

// a is taken by value, so appending to it leaves the caller's list unchanged; this is what lets a
// shared prefix such as greeted be reused across cases.
std::vector<FakeStep> operator+(std::vector<FakeStep> a, const std::vector<FakeStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SmtpOpening, StarttlsUpgradesThenSaysEhloAgain) {
    const std::string plain_auth = "AUTH PLAIN " + mail::base64_encode(std::string("\0user\0pw", 8));
    // There is no start_tls at the beginning: the session opens in plain text, and the handshake
    // happens only after the 220 answer to STARTTLS.
    FakeImapServer server(std::vector<FakeStep>{fake::send("220 fake ESMTP\r\n"), fake::expect("EHLO client"),
                                                fake::send("250-fake\r\n250 STARTTLS\r\n"), fake::expect("STARTTLS"),
                                                fake::send("220 go ahead\r\n"), fake::start_tls(),
                                                fake::expect("EHLO client"), fake::send("250-fake\r\n250 AUTH PLAIN\r\n"),
                                                fake::expect(plain_auth), fake::send("235 ok\r\n")} +
                          deliver());
    EXPECT_EQ(send_one(fake_transport(server.port(), Security::starttls)), "ok");
    EXPECT_EQ(server.finish(), "");
    // Only EHLO and STARTTLS went out before the handshake; the credentials inside TLS.
    ASSERT_EQ(server.received().size(), 1u);
    // The starts_with check shows the order: AUTH comes only after the second EHLO, which follows
    // the handshake, so the credentials never travel in plain text.
    EXPECT_TRUE(server.received()[0].starts_with("EHLO client\r\nSTARTTLS\r\nEHLO client\r\n" + plain_auth))
        << server.received()[0];
}

TEST(SmtpOpening, StarttlsFailures) {
    struct Case {
        const char* label;
        std::vector<FakeStep> script;
        std::string error;
        std::string sent;
    };
    const std::vector<FakeStep> greeted = {fake::send("220 fake ESMTP\r\n"), fake::expect("EHLO client")};
    const std::string offered = "250-fake\r\n250 STARTTLS\r\n";
    // If bytes that arrive with the 220 answer were kept, they would be read as if they had come
    // inside TLS. Both a whole extra line and a partial one must end the session with the response
    // error.
    const std::vector<Case> cases{
        {"not offered", greeted + std::vector<FakeStep>{fake::send("250-fake\r\n250 AUTH PLAIN\r\n"), fake::wait_close()},
         "STARTTLS is not supported on this server", "EHLO client\r\n"},
        {"refused",
         greeted + std::vector<FakeStep>{fake::send(offered), fake::expect("STARTTLS"),
                                         fake::send("454 4.7.0 TLS not available\r\n"), fake::wait_close()},
         "transient error (454): 4.7.0 TLS not available", "EHLO client\r\nSTARTTLS\r\n"},
        {"a whole line after the answer",
         greeted + std::vector<FakeStep>{fake::send(offered), fake::expect("STARTTLS"),
                                         fake::send("220 go ahead\r\n250 injected\r\n"), fake::wait_close()},
         "response error: data after the STARTTLS reply", "EHLO client\r\nSTARTTLS\r\n"},
        {"part of a line after the answer",
         greeted + std::vector<FakeStep>{fake::send(offered), fake::expect("STARTTLS"),
                                         fake::send("220 go ahead\r\n250 inj"), fake::wait_close()},
         "response error: data after the STARTTLS reply", "EHLO client\r\nSTARTTLS\r\n"},
        {"greeting refused", {fake::send("554 no service\r\n"), fake::wait_close()}, "permanent error (554): no service",
         ""},
    };
    // Short limits, so that a client that went on to the handshake fails quickly.
    const net::TimeLimits saved = net::time_limits();
    // Only the handshake limit is shortened, to 500 ms, so a client that wrongly goes on to the
    // handshake fails quickly. The saved limits are set back after the loop.
    net::TimeLimits quick = saved;
    quick.handshake = 500ms;
    net::set_time_limits(quick);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeImapServer server(c.script);
        EXPECT_EQ(send_one(fake_transport(server.port(), Security::starttls)), c.error);
        EXPECT_EQ(server.finish(), "");
        ASSERT_EQ(server.received().size(), 1u);
        // The exact text sent is compared, so the cases also prove that nothing followed the
        // failure. When the greeting is refused, not even EHLO goes out.
        EXPECT_EQ(server.received()[0], c.sent);
    }
    net::set_time_limits(saved);
}

TEST(SmtpOpening, ConnectAndTlsErrorsAndTimeOut) {
    // The BoundPort holds a port with no listener while the connection is tried, so the attempt is
    // refused. reset then releases it.
    std::optional<test::BoundPort> nobody_listens{std::in_place};
    const uint16_t closed = nobody_listens->port();
    EXPECT_EQ(send_one(fake_transport(closed, Security::tls)),
              fmt::format("Connection error: could not reach 127.0.0.1:{}: Connection refused", closed));
    nobody_listens.reset();

    {
        // A plain-text server where TLS is expected.
        FakeImapServer server({fake::send("220 plain text server\r\n"), fake::wait_close()});
        const std::string text = send_one(fake_transport(server.port(), Security::tls));
        // Only the prefix is compared, because the rest of the text describes the handshake
        // failure in its own words.
        EXPECT_TRUE(text.starts_with("tls error: secure connection failed: ")) << text;
        server.finish();
    }
    for (const Security security : {Security::tls, Security::starttls}) {
        // Silent after the connection (and the handshake): the transport's time-out.
        SCOPED_TRACE(security_name(security));
        std::vector<FakeStep> script;
        // With implicit TLS the fake completes the handshake and then stays silent. With STARTTLS
        // it stays silent from the start, so the client waits for a greeting. In both cases the
        // 300 ms transport time-out must end the wait.
        if (security == Security::tls) script.push_back(fake::start_tls());
        script.push_back(fake::wait_close());
        FakeImapServer server(script);
        EXPECT_EQ(send_one(fake_transport(server.port(), security, 300ms)),
                  "network error: timed out waiting for the server");
        EXPECT_EQ(server.finish(), "");
    }
    {
        // Closed before the greeting.
        FakeImapServer server({fake::start_tls(), fake::close()});
        EXPECT_EQ(send_one(fake_transport(server.port(), Security::tls)),
                  "network error: the server closed the connection");
        server.finish();
    }
}

// ---- Whether a failed send may have gone out ----

// Only once the end of the message's data went out can the server have taken it: a
// failure before (a refused recipient, a connection lost before DATA) sent nothing,
// and so does a refusal of the data; a connection lost while the answer to the data
// is awaited leaves it unknown.
TEST(SmtpProgress, AFailedSendTellsWhetherTheMessageMayHaveGone) {
    const std::string plain_auth = "AUTH PLAIN " + mail::base64_encode(std::string("\0user\0pw", 8));
    const std::vector<FakeStep> signed_in = {fake::start_tls(), fake::send("220 fake ESMTP\r\n"),
                                             fake::expect("EHLO client"), fake::send("250-fake\r\n250 AUTH PLAIN\r\n"),
                                             fake::expect(plain_auth), fake::send("235 ok\r\n")};
    // The steps run up to the moment the whole data section, terminating dot included, has reached
    // the server. Cases that end in to_data differ only in what the answer to it is.
    const std::vector<FakeStep> to_data = {fake::expect("MAIL FROM:<user@example.test>"), fake::send("250 ok\r\n"),
                                           fake::expect("RCPT TO:<ann@example.test>"), fake::send("250 ok\r\n"),
                                           fake::expect("DATA"), fake::send("354 go on\r\n"),
                                           fake::expect_bytes("Subject: x\r\n\r\nx\r\n.\r\n")};
    struct Case {
        std::string name;
        std::vector<FakeStep> script;
        bool may_have_gone;
    };
    const std::vector<Case> cases{
        {"recipient refused", signed_in + std::vector<FakeStep>{fake::expect("MAIL FROM:<user@example.test>"),
                                                                fake::send("250 ok\r\n"),
                                                                fake::expect("RCPT TO:<ann@example.test>"),
                                                                fake::send("550 no such user\r\n"), fake::wait_close()},
         false},
        {"closed before DATA", signed_in + std::vector<FakeStep>{fake::expect("MAIL FROM:<user@example.test>"),
                                                                 fake::close()},
         false},
        {"the data refused", signed_in + to_data + std::vector<FakeStep>{fake::send("554 rejected\r\n"), fake::wait_close()},
         false},
        {"the data deferred", signed_in + to_data + std::vector<FakeStep>{fake::send("451 later\r\n"), fake::wait_close()},
         false},
        {"closed while the answer to the data is awaited", signed_in + to_data + std::vector<FakeStep>{fake::close()},
         true},
        {"a garbled answer to the data", signed_in + to_data + std::vector<FakeStep>{fake::send("xyz\r\n"), fake::wait_close()},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapServer server(c.script);
        const mail::Envelope envelope{"user@example.test", {"ann@example.test"}};
        smtp::SendProgress progress;
        // The flag starts at the opposite of the expected value, so a passing case proves the send
        // set it rather than left it alone.
        progress.may_have_gone = !c.may_have_gone;  // set afresh by each send
        auto sent = test::run(smtp::send_mail(fake_transport(server.port(), Security::tls), envelope,
                                              "Subject: x\r\n\r\nx\r\n", &progress));
        EXPECT_FALSE(sent);
        EXPECT_EQ(progress.may_have_gone, c.may_have_gone);
        server.finish();
    }
}

}  // namespace
}  // namespace quillery
