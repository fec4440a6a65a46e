// Send and snooze times read from their texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "mail/send_time.hpp"

namespace quillery {
namespace {

// read_time accepts a signed decimal up to kTimeLimit in magnitude, inclusive; one past it either
// way, values beyond 64 bits and non-digits give an empty result.
TEST(SendTime, ReadTime) {
    EXPECT_EQ(read_time("0"), 0);
    EXPECT_EQ(read_time("8640000000000"), kTimeLimit);
    EXPECT_EQ(read_time("-8640000000000"), -kTimeLimit);
    for (const char* beyond : {"8640000000001", "-8640000000001", "9223372036854775807", "-9223372036854775808",
                               "99999999999999999999", "x"}) {
        SCOPED_TRACE(beyond);
        EXPECT_FALSE(read_time(beyond));
    }
}

// send_time_of trims blanks, Unicode ones such as the em space included, and gives 0 when the
// field is absent, empty, has an inner blank or folded line, holds bytes that are not UTF-8, or
// passes kTimeLimit.
TEST(SendTime, FromTheRawFieldValue) {
    struct Case {
        std::optional<std::string_view> raw;
        int64_t send_at;
    };
    const Case cases[] = {
        {std::nullopt, 0},
        {" 600 ", 600},
        {"\t+12\r\n", 12},
        {" -7", -7},
        {"", 0},
        {" 6 00", 0},
        {" 600\r\n 1", 0},
        {" 8640000000001", 0},
        {std::string_view("\xff 600"), 0},
        {" \xe2\x80\x83" "42" "\xe2\x80\x83", 42},  // em spaces are white space too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw ? std::string(*c.raw) : std::string("(none)"));
        EXPECT_EQ(send_time_of(c.raw), c.send_at);
    }
}

}  // namespace
}  // namespace quillery
