// What a scheduled message's marks and this process's memory tell of its claim.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/scheduled_claim.hpp"

namespace quillery {
namespace {

using namespace std::chrono_literals;

ClaimRef ref_of(uint32_t uid) { return ClaimRef{"claim-unit", "Scheduled", "77", uid}; }

// The name a summary gives the message.
std::string_view shown(const ClaimRef& ref, const std::vector<std::string>& flags) {
    return mail::scheduled_state_name(scheduled_state_shown(ref, flags, 10));
}

// The bound for the test at hand; claim_bound again afterwards.
struct BoundForTest {
    explicit BoundForTest(std::chrono::seconds bound) { set_claim_bound_for_tests(bound); }
    ~BoundForTest() { set_claim_bound_for_tests(std::nullopt); }
};

TEST(ClaimCode, KeywordsReadAndWritten) {
    EXPECT_EQ(claimant_keyword(0), "$QuilleryClaim1");
    EXPECT_EQ(claimant_keyword(kClaimantKeywords - 1), "$QuilleryClaim14");
    EXPECT_EQ(claim_code_text(0b101), "$QuilleryClaim1 $QuilleryClaim3");
    EXPECT_EQ(claim_code_text(0), "");
    struct Case {
        std::vector<std::string> flags;
        uint32_t code;
    };
    const std::vector<Case> cases{
        {{"\\Seen", "$QuillerySending", "$QuilleryClaim1", "$quilleryclaim14"}, 1u | (1u << 13)},
        {{"$QuilleryClaim0", "$QuilleryClaim15", "$QuilleryClaim01", "$QuilleryClaim", "$QuilleryClaimX"}, 0},
        {{"$QuilleryClaim7", "$QuilleryClaim7"}, 1u << 6},
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(claim_code_in(c.flags), c.code);
    EXPECT_TRUE(claim_mark_present({"$QuillerySending"}));
    EXPECT_TRUE(claim_mark_present({"$QuilleryClaim2"}));
    EXPECT_FALSE(claim_mark_present({"\\Seen", "$QuillerySent"}));
}

// Twice the exchange limit for the message's size, never under ten minutes.
TEST(ClaimBound, GrowsWithTheMessageAndNeverFallsUnderTenMinutes) {
    EXPECT_EQ(claim_bound(0), std::chrono::seconds(600));
    EXPECT_EQ(claim_bound(256 * 1000), std::chrono::seconds(2 * (300 + 1000)));
    EXPECT_GE(claim_bound(uint64_t{256} << 20), std::chrono::seconds(2 * (300 + (uint64_t{1} << 20))));
}

// Marks alone, for a process that knows nothing of the message.
TEST(ClaimState, WhatTheMarksTell) {
    BoundForTest bound(3600s);
    struct Case {
        std::vector<std::string> flags;
        ClaimState state;
        std::string_view shown;
    };
    const std::vector<Case> cases{
        {{"\\Seen"}, ClaimState::free, ""},
        {{"\\Seen", "$QuillerySending", "$QuilleryClaim3"}, ClaimState::being_sent, "sending"},
        {{"$QuillerySending"}, ClaimState::being_sent, "sending"},  // an earlier version's claim
        {{"$QuilleryClaim3"}, ClaimState::being_sent, "sending"},   // a code whose bare mark went
        {{"$QuillerySending", "$QuilleryClaim3", "$QuillerySent"}, ClaimState::sent, "sent"},
        {{"$QuillerySent"}, ClaimState::sent, "sent"},
        {{"\\Deleted"}, ClaimState::deleted, ""},
        {{"\\Deleted", "$QuillerySending"}, ClaimState::deleted, ""},
    };
    uint32_t uid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        EXPECT_EQ(claim_state(ref_of(uid), c.flags, 10), c.state);
        EXPECT_EQ(shown(ref_of(uid), c.flags), c.shown);
        forget_claim(ref_of(uid));
        ++uid;
    }
}

// Another's claim is being sent until it has stood longer than the bound as this
// process saw it; a new claim (another code) starts anew.
TEST(ClaimState, AnothersClaimMayHaveGoneOutOnlyAfterTheBound) {
    const ClaimRef ref = ref_of(200);
    const std::vector<std::string> claimed{"$QuillerySending", "$QuilleryClaim1"};
    {
        BoundForTest bound(3600s);
        EXPECT_EQ(claim_state(ref, claimed, 10), ClaimState::being_sent);
    }
    {
        BoundForTest bound(0s);
        EXPECT_EQ(claim_state(ref, claimed, 10), ClaimState::perhaps_sent);
        EXPECT_EQ(shown(ref, claimed), "claimed");
    }
    {
        // Seen first long ago as this process counts (the bound of 0 s has passed), the
        // same claim stays past the bound; another code is a new claim.
        BoundForTest bound(3600s);
        EXPECT_EQ(claim_state(ref, {"$QuillerySending", "$QuilleryClaim2"}, 10), ClaimState::being_sent);
        // The message free again: what was seen is forgotten.
        EXPECT_EQ(claim_state(ref, {"\\Seen"}, 10), ClaimState::free);
        EXPECT_EQ(claim_state(ref, claimed, 10), ClaimState::being_sent);
    }
    forget_claim(ref);
}

// Another's sent mark is its own to finish until the bound has passed.
TEST(ClaimState, AnothersSentMarkIsItsToFinish) {
    const ClaimRef ref = ref_of(300);
    const std::vector<std::string> sent{"$QuillerySending", "$QuillerySent"};
    {
        BoundForTest bound(3600s);
        EXPECT_FALSE(sent_mark_ours_to_finish(ref, sent, 10));
        EXPECT_FALSE(sent_mark_ours_to_finish(ref, {"\\Seen"}, 10));
    }
    {
        BoundForTest bound(0s);
        EXPECT_TRUE(sent_mark_ours_to_finish(ref, sent, 10));
    }
    forget_claim(ref);
    {
        BoundForTest bound(3600s);
        note_sent(ref);  // sent by this process: its own to finish at once
        EXPECT_TRUE(sent_mark_ours_to_finish(ref, sent, 10));
        EXPECT_TRUE(sent_mark_ours_to_finish(ref, {"\\Seen"}, 10));
        EXPECT_EQ(claim_state(ref, {"\\Seen"}, 10), ClaimState::sent);
    }
    forget_claim(ref);
}

// What this process remembers of its own claims.
TEST(ClaimState, OwnClaimsAsRemembered) {
    BoundForTest bound(3600s);
    const ClaimRef ref = ref_of(400);
    set_claim_code_for_tests(0b11);
    const std::vector<std::string> ours{"$QuillerySending", "$QuilleryClaim1", "$QuilleryClaim2"};
    const std::vector<std::string> anothers{"$QuillerySending", "$QuilleryClaim5", "$QuilleryClaim6"};

    // Unsent (a failed send, or a STORE whose answer was lost): ours while our code is
    // on it; once it is gone, or another's code stands, the memory goes.
    note_unsent(ref);
    EXPECT_EQ(known_here(ref), Known::unsent);
    EXPECT_EQ(claim_state(ref, {"\\Seen"}, 10), ClaimState::free);
    EXPECT_FALSE(known_here(ref));

    // Sent here: sent whatever the marks say.
    note_sent(ref);
    EXPECT_TRUE(sent_here(ref));
    EXPECT_EQ(claim_state(ref, anothers, 10), ClaimState::sent);
    note_copy_unknown(ref);
    EXPECT_TRUE(sent_here(ref));
    note_copied(ref);
    EXPECT_EQ(shown(ref, {}), "sent");

    // Cut off after its data: it may have gone out, at once.
    forget_claim(ref);
    note_perhaps_sent(ref);
    EXPECT_EQ(claim_state(ref, ours, 10), ClaimState::perhaps_sent);
    EXPECT_EQ(claim_state(ref, {}, 10), ClaimState::perhaps_sent);
    EXPECT_EQ(claim_marks_of(ref), "");
    forget_claim(ref);
    set_claim_code_for_tests(0);
    EXPECT_EQ(claim_state(ref, anothers, 10), ClaimState::being_sent);
    forget_claim(ref);
}

}  // namespace
}  // namespace quillery
