// What becomes of a scheduled message while it is sent, as the marks it carries in
// the Scheduled folder tell it. The scheduled run writes these marks; the summaries
// read them back, so that the list and the reader say what the run did.
#pragma once

#include <string_view>
#include <vector>
#include <string>

namespace quillery::mail {

// The keyword a run puts on a scheduled message before it hands it to the SMTP
// server: the claim. Only the run that stored it (its answer showing it) sends the
// message; every other run, in this program or another copy of it, leaves it alone.
inline constexpr std::string_view kSendingKeyword = "$QuillerySending";

// The keyword a scheduled message gets as soon as the SMTP server has accepted it:
// whatever fails after that, no run sends it again.
inline constexpr std::string_view kSentKeyword = "$QuillerySent";

enum class ScheduledState {
    waiting,  // no mark: sent when due
    claimed,  // claimed and not marked sent: being sent, or the sending was cut off and
              // it may have gone out; never sent again without the user's word
    sent,     // the SMTP server accepted it; it stays until its copy is saved in Sent
};

// The state the message's flags tell.
ScheduledState scheduled_state(const std::vector<std::string>& flags);

// The state's name in a summary's JSON ("claimed", "sent"); empty for waiting, which
// is not written.
std::string_view scheduled_state_name(ScheduledState state);

}  // namespace quillery::mail
