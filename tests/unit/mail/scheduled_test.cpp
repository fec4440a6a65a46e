// The send time read back from a scheduled message's private header line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mail/scheduled.hpp"

namespace quillery::mail {
namespace {

// A time that no date can hold is read as none: the message is then never due by
// itself and waits for "send now", like one whose time does not read at all.
TEST(ScheduledTime, TimesBeyondWhatADateHoldsReadAsNone) {
    struct Case {
        const char* value;
        int64_t send_at;
    };
    const std::vector<Case> cases = {
        {"1700000000", 1700000000},
        {"8640000000000", 8640000000000},
        {"-8640000000000", -8640000000000},
        {"+8640000000000", 8640000000000},
        {"8640000000001", 0},
        {"-8640000000001", 0},
        {"9223372036854775807", 0},
        {"-9223372036854775808", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto h = read_schedule_headers(std::string("X-Quillery-Send-At: ") + c.value +
                                             "\r\nX-Quillery-Rcpt: a@x.test\r\nSubject: s\r\n\r\nbody");
        EXPECT_EQ(h.send_at, c.send_at);
        EXPECT_EQ(h.recipients, std::vector<std::string>{"a@x.test"});
        EXPECT_EQ(h.message, "Subject: s\r\n\r\nbody");
    }
}

}  // namespace
}  // namespace quillery::mail
