/*
 * Derives a scheduled message's state from its flag texts alone, and names each state for the
 * summary JSON.
 */
#include "mail/scheduled_state.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quillery::mail {

ScheduledState scheduled_state(const std::vector<std::string>& flags) {
    // Keywords are compared ignoring ASCII letter case.
    const auto has = [&](std::string_view keyword) {
        return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return ascii_iequals(f, keyword); });
    };
    // Sent is tested first, so a message that carries both a sent mark and a claim counts as sent.
    if (has(kSentKeyword)) return ScheduledState::sent;
    const bool coded = std::any_of(flags.begin(), flags.end(), [](const std::string& f) {
        // A flag equal to the bare prefix, with nothing after it, is not a claimant code.
        return f.size() > kClaimantPrefix.size() && ascii_iequals(std::string_view(f).substr(0, kClaimantPrefix.size()),
                                                                  kClaimantPrefix);
    });
    if (has(kSendingKeyword) || coded) return ScheduledState::claimed;
    return ScheduledState::waiting;
}

std::string_view scheduled_state_name(ScheduledState state) {
    switch (state) {
        // Waiting falls through to the empty name, which makes the JSON writer leave the key out.
        case ScheduledState::waiting: break;
        case ScheduledState::sending: return "sending";
        case ScheduledState::claimed: return "claimed";
        case ScheduledState::sent: return "sent";
    }
    return "";
}

}  // namespace quillery::mail
