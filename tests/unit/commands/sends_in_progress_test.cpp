// The count of sends under way that the end of the process waits for: what it
// counts, what closing refuses, when a failed send must bring the window back, and
// the longest wait.
#include <gtest/gtest.h>

#include <string>

#include "call.hpp"
#include "commands/sends_in_progress.hpp"
#include "net/connect.hpp"

using quillery::testing_support::call;

namespace quillery {
namespace {

// Each case leaves nothing counted and closing not begun.
class Sends : public ::testing::Test {
protected:
    void TearDown() override {
        cancel_closing_sends();
        EXPECT_EQ(sends_in_progress(), 0u);
    }
};

TEST_F(Sends, CountedWhileHeld) {
    EXPECT_EQ(sends_in_progress(), 0u);
    {
        auto a = SendInProgress::begin(SendKind::direct, 10);
        ASSERT_TRUE(a);
        EXPECT_EQ(sends_in_progress(), 1u);
        auto b = SendInProgress::begin(SendKind::scheduled, 0);
        ASSERT_TRUE(b);
        EXPECT_EQ(sends_in_progress(), 2u);
        SendInProgress moved(std::move(*a));
        EXPECT_EQ(sends_in_progress(), 2u);
    }
    EXPECT_EQ(sends_in_progress(), 0u);
}

TEST_F(Sends, ClosingRefusesNewSendsAndCountsThoseUnderWay) {
    auto held = SendInProgress::begin(SendKind::scheduled, 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(begin_closing_sends(), 1u);
    auto refused = SendInProgress::begin(SendKind::direct, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(std::move(refused.error())), "the program is closing");
    EXPECT_EQ(sends_in_progress(), 1u);
    cancel_closing_sends();
    EXPECT_TRUE(SendInProgress::begin(SendKind::direct, 0));
}

// The sending commands are refused through the dispatcher once closing has begun,
// before they look at their arguments; the others are not.
TEST_F(Sends, DispatcherRefusesSendingCommandsWhileClosing) {
    EXPECT_EQ(begin_closing_sends(), 0u);
    for (const char* name : {"send", "run_due", "send_scheduled_now"}) {
        auto a = call(name, "{}");
        EXPECT_TRUE(a.handled) << name;
        EXPECT_EQ(a.answers, 1) << name;
        EXPECT_FALSE(a.ok) << name;
        EXPECT_EQ(a.payload, "the program is closing") << name;
    }
    for (const char* name : {"folders", "schedule_send", "move_message"}) {
        auto a = call(name, "{}");
        EXPECT_EQ(a.answers, 1) << name;
        EXPECT_NE(a.payload, "the program is closing") << name;
    }
    cancel_closing_sends();
    auto a = call("send", "{}");
    EXPECT_EQ(a.answers, 1);
    EXPECT_NE(a.payload, "the program is closing");
    EXPECT_EQ(sends_in_progress(), 0u);
}

// Only a direct send that fails after closing began leaves its message in the page
// alone; a scheduled message stays on the server, and a failure seen before the
// close was shown to the user.
TEST_F(Sends, ADirectSendThatFailsWhileClosingIsRemembered) {
    struct Case {
        SendKind kind;
        bool failed;
        bool closing_first;  // closing begins before the send ends
        bool remembered;
    };
    const Case cases[] = {
        {SendKind::direct, true, true, true},
        {SendKind::direct, false, true, false},
        {SendKind::scheduled, true, true, false},
        {SendKind::direct, true, false, false},
    };
    for (const auto& c : cases) {
        {
            auto held = SendInProgress::begin(c.kind, 0);
            ASSERT_TRUE(held);
            if (c.failed) held->failed();
            if (c.closing_first) begin_closing_sends();
        }
        begin_closing_sends();
        EXPECT_EQ(direct_send_failed_while_closing(), c.remembered)
            << "kind " << static_cast<int>(c.kind) << " failed " << c.failed << " closing first " << c.closing_first;
        cancel_closing_sends();
        EXPECT_FALSE(direct_send_failed_while_closing());
    }
}

TEST_F(Sends, LongestWaitFollowsTheTimeLimits) {
    const net::TimeLimits saved = net::time_limits();
    net::TimeLimits limits;
    limits.connect = std::chrono::seconds(1);
    limits.handshake = std::chrono::seconds(2);
    limits.exchange = std::chrono::seconds(10);
    limits.exchange_rate = 100;
    net::set_time_limits(limits);
    EXPECT_EQ(longest_wait_for_sends(), std::chrono::seconds(23));
    {
        auto a = SendInProgress::begin(SendKind::direct, 1000);
        auto b = SendInProgress::begin(SendKind::direct, 500);
        EXPECT_EQ(longest_wait_for_sends(), std::chrono::seconds(23 + 15));
    }
    EXPECT_EQ(longest_wait_for_sends(), std::chrono::seconds(23));
    limits.exchange_rate = 0;
    net::set_time_limits(limits);
    auto c = SendInProgress::begin(SendKind::direct, 1000);
    EXPECT_EQ(longest_wait_for_sends(), std::chrono::seconds(23));
    net::set_time_limits(saved);
}

}  // namespace
}  // namespace quillery
