// Whole texts read as decimal integers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/numbers.hpp"

namespace quillery {
namespace {

// parse_decimal reads the whole text or nothing. It takes one optional sign, leading zeros, and
// "-0". A doubled sign, a space, a trailing newline, an exponent, a hex prefix or a digit from
// another script is refused. So is any value one past either end of int64_t's range.
TEST(Numbers, ParseDecimalSigned) {
    EXPECT_EQ(parse_decimal<int64_t>("0"), 0);
    EXPECT_EQ(parse_decimal<int64_t>("007"), 7);
    EXPECT_EQ(parse_decimal<int64_t>("+12"), 12);
    EXPECT_EQ(parse_decimal<int64_t>("-12"), -12);
    EXPECT_EQ(parse_decimal<int64_t>("-0"), 0);
    EXPECT_EQ(parse_decimal<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(parse_decimal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    for (const char* bad : {"", "+", "-", "++1", "+-1", "-+1", "--1", " 1", "1 ", "1e3", "0x10", "١",
                            "9223372036854775808", "-9223372036854775809", "99999999999999999999", "1\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_decimal<int64_t>(bad));
    }
    // A NUL inside the text is no digit.
    EXPECT_FALSE(parse_decimal<int64_t>(std::string_view("12\0", 3)));
}

// For an unsigned type a leading "+" still passes, but any "-" fails, "-0" included. 4294967296,
// one past uint32_t's maximum, is refused as overflow.
TEST(Numbers, ParseDecimalUnsigned) {
    EXPECT_EQ(parse_decimal<uint32_t>("+4294967295"), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(parse_decimal<uint32_t>("42"), 42u);
    for (const char* bad : {"-1", "-0", "4294967296", "+", "", "1.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_decimal<uint32_t>(bad));
    }
}

// parse_digits takes bare digits only, with no sign of either kind. Leading zeros are still read,
// so "0012" gives 12.
TEST(Numbers, ParseDigits) {
    EXPECT_EQ(parse_digits<uint32_t>("0"), 0u);
    EXPECT_EQ(parse_digits<uint32_t>("4294967295"), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(parse_digits<int64_t>("0012"), 12);
    for (const char* bad : {"", "+1", "-1", "4294967296", "1a", " 1", "*"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_digits<uint32_t>(bad));
    }
}

}  // namespace
}  // namespace quillery
