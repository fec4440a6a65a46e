// The SMTP client against a scripted server: the SIZE limit a server announces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_imap_server.hpp"
#include "mail/codec.hpp"
#include "smtp/client.hpp"

namespace quillery {
namespace {

using test::FakeImapServer;
using test::FakeStep;
namespace fake = test::fake;

// A message of exactly n bytes, with or without a final line break.
std::string message_of(size_t n, bool final_break) {
    std::string m = "Subject: size\r\n\r\n";
    m += std::string(n - m.size() - (final_break ? 2 : 0), 'x');
    if (final_break) m += "\r\n";
    return m;
}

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
        smtp::Reply reply{250, {"fake greets you"}};
        for (const auto& l : c.lines) reply.lines.push_back(l);
        const smtp::Extensions x = smtp::read_extensions(reply);
        EXPECT_EQ(x.size, c.size) << c.lines[0];
        EXPECT_EQ(x.size_limit, c.limit) << c.lines[0];
    }
    // The greeting line names the server, not an extension.
    EXPECT_FALSE(smtp::read_extensions(smtp::Reply{250, {"SIZE 10"}}).size);
}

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
        std::vector<FakeStep> script = {
            fake::start_tls(),
            fake::send("220 fake ESMTP\r\n"),
            fake::expect("EHLO " + smtp::greeting_name()),
            fake::send("250-fake\r\n" + c.size_line + "250 AUTH PLAIN\r\n"),
            fake::expect("AUTH PLAIN " + mail::base64_encode(std::string("\0user\0pw", 8))),
            fake::send("235 2.7.0 ok\r\n"),
        };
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
        Account a = test::fake_account(server.port(), Security::tls);
        a.smtp_host = "127.0.0.1";
        a.smtp_port = server.port();
        a.smtp_security = Security::tls;
        auto transport = smtp::smtp_transport(a, "pw");
        ASSERT_TRUE(transport) << error_text(transport.error());
        const mail::Envelope envelope{"user@example.test", {"ann@example.test"}};
        auto sent = test::run(smtp::send_mail(*transport, envelope, c.bytes));
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << error_text(sent.error());
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(error_text(sent.error()), c.error);
        }
        EXPECT_EQ(server.finish(), "");
        ASSERT_EQ(server.received().size(), 1u);
        if (c.mail_from.empty()) {
            EXPECT_EQ(server.received()[0].find("MAIL FROM"), std::string::npos) << "nothing after the sign-in";
            EXPECT_EQ(server.received()[0].find("xxxx"), std::string::npos) << "no byte of the message went out";
        }
    }
}

}  // namespace
}  // namespace quillery
