// The SMTP client's pure parts: the reply reader and the DATA section.
#include <gtest/gtest.h>

#include "smtp/client.hpp"

using namespace quillery;
using namespace quillery::smtp;

TEST(SmtpReplies, WholeInPiecesAndMultiLine) {
    const std::string stream = "220 ready\r\n250-host\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n354 go\n";
    // Each pass feeds the same stream in a different way: all at once, one byte at a time, or in
    // seven-byte pieces. So the reader must keep partial lines across feed calls. The last reply
    // ends in a bare line feed and still counts.
    for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
        ReplyReader reader;
        std::vector<Reply> got;
        for (size_t i = 0; i < stream.size(); i += piece) {
            reader.feed(std::string_view(stream).substr(i, piece));
            while (true) {
                // next gives an error, an empty optional while no complete reply is buffered, or a
                // reply. The loop drains every finished reply before the next piece arrives.
                auto r = reader.next();
                ASSERT_TRUE(r) << r.error();
                if (!*r) break;
                got.push_back(**r);
            }
        }
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].code, 220);
        EXPECT_EQ(got[1].code, 250);
        // The three 250 lines form one reply: the code and its separator are dropped from each
        // line, and text() joins the lines with single spaces.
        EXPECT_EQ(got[1].lines, (std::vector<std::string>{"host", "AUTH PLAIN LOGIN", "8BITMIME"}));
        EXPECT_EQ(got[1].text(), "host AUTH PLAIN LOGIN 8BITMIME");
        EXPECT_EQ(got[2].code, 354);
    }
}

TEST(SmtpReplies, Refused) {
    // Each input must make some next call fail: no code, a two-digit code, a letter after the
    // code, a continuation closed by a different code, a code starting with 6, and a letter inside
    // the code.
    for (const char* bad : {"hello\r\n", "25\r\n", "250x\r\n", "250-a\r\n251 b\r\n", "650 x\r\n", "2a0 x\r\n"}) {
        ReplyReader reader;
        reader.feed(bad);
        std::expected<std::optional<Reply>, std::string> r;
        do r = reader.next();
        while (r && *r);
        EXPECT_FALSE(r) << bad;
    }
    ReplyReader reader;
    // A line longer than kMaxLine is refused even before any line end arrives.
    reader.feed(std::string(ReplyReader::kMaxLine + 10, '2'));
    EXPECT_FALSE(reader.next());
    // A reader with nothing fed reports no reply rather than an error.
    EXPECT_EQ(*ReplyReader().next(), std::nullopt);
    ReplyReader bare;
    bare.feed("250\r\n");
    auto r = bare.next();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->lines.at(0).empty());
}

TEST(SmtpData, DotStuffingAndEnd) {
    // A line starting with a dot gets one more dot, and the end marker is appended after the text.
    EXPECT_EQ(data_section(".a\r\nb\r\n..c\r\n"), "..a\r\nb\r\n...c\r\n.\r\n");
    EXPECT_EQ(data_section("x"), "x\r\n.\r\n");
    // A text that does not end in a line break gets one before the marker.
    EXPECT_EQ(data_section("a\r\n.\r\n"), "a\r\n..\r\n.\r\n");
    const std::string name = greeting_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('.') == std::string::npos || name == "[127.0.0.1]", true);
}
