// Header fields found by name, their values taken raw.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "mail/raw_field.hpp"

namespace quillery {
namespace {

TEST(RawField, LastRawFieldKeepsFoldedBytes) {
    const std::string header = "X-A: one\r\nx-a: two\r\n\tthree\r\nX-B: b\r\n\r\nX-A: body\r\n";
    auto raw = last_raw_field(header, "X-A");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, " two\r\n\tthree");
    EXPECT_FALSE(last_raw_field(header, "X-C"));
}

TEST(RawField, WhichLinesStartTheField) {
    struct Case {
        std::string_view line;
        std::optional<size_t> start;
    };
    const Case cases[] = {
        {"X-A: v", 4},
        {"x-a:v", 4},
        {"X-A \t: v", 6},
        {"X-A:", 4},
        {"X-A", std::nullopt},
        {"X-AB: v", std::nullopt},
        {" X-A: v", std::nullopt},
        {"X-B: X-A: v", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(raw_field_value_start(c.line, "X-A"), c.start);
    }
}

// The Message-ID a search names: the last field's value, unfolded and trimmed; the
// body after the blank line is never read as header.
TEST(MessageIdField, LastFieldUnfoldedAndTrimmed) {
    struct Case {
        std::string_view text;
        std::string id;
    };
    const Case cases[] = {
        {"Message-ID: <a@b>\r\nSubject: s\r\n\r\n", "<a@b>"},
        {"message-id:\t <a@b> \t\r\n\r\n", "<a@b>"},
        {"Message-ID:\r\n <folded@b>\r\n\r\nbody", "<folded@b>"},
        {"Message-ID: <first@b>\r\nMessage-ID: <last@b>\r\n\r\n", "<last@b>"},
        {"Subject: s\r\n\r\nMessage-ID: <in-body@b>\r\n", ""},
        {"Message-ID:   \r\n\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(message_id_field(c.text), c.id);
    }
}

}  // namespace
}  // namespace quillery
