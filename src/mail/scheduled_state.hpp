// What becomes of a scheduled message while it is sent, as the marks it carries in
// the Scheduled folder tell it. The scheduled run writes these marks (through the
// claim, commands/scheduled_claim.hpp); the summaries read them back, so that the
// list and the reader say what the run did.
#pragma once

#include <string_view>
#include <vector>
#include <string>

namespace quillery::mail {

// The keyword an action puts on a scheduled message before it hands it to the SMTP
// server (or cancels, deletes or moves it): the claim, with a code of claimant
// keywords (kClaimantPrefix and a number) that tells one claimant from another. Only
// the action whose claim it is acts on the message; every other run, "Send now",
// cancel, delete or move leaves it alone while it is being sent. Once it has stood
// longer than a send can take, it may have gone out, and only the user's word
// ("Send now") takes it over.
inline constexpr std::string_view kSendingKeyword = "$QuillerySending";
inline constexpr std::string_view kClaimantPrefix = "$QuilleryClaim";

// The keyword a scheduled message gets as soon as the SMTP server has accepted it:
// whatever fails after that, no run sends it again.
inline constexpr std::string_view kSentKeyword = "$QuillerySent";

enum class ScheduledState {
    waiting,  // no mark: sent when due
    sending,  // claimed, and being sent (by this process, or by another copy of the
              // program for no longer than a send can take); told only by the commands,
              // which know what this process saw
    claimed,  // claimed and not marked sent: as the flags alone tell it, a claim; as the
              // commands tell it, one that may have gone out (the sending was cut off):
              // never sent again without the user's word
    sent,     // the SMTP server accepted it; it stays until its copy is saved in Sent
};

// The state the message's flags alone tell: waiting, claimed or sent.
ScheduledState scheduled_state(const std::vector<std::string>& flags);

// The state's name in a summary's JSON ("sending", "claimed", "sent"); empty for
// waiting, which is not written.
std::string_view scheduled_state_name(ScheduledState state);

}  // namespace quillery::mail
