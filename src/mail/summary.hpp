// Message summaries: the record of one message in a list, built from its header
// block and its flags alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/address_list.hpp"
#include "mail/gmime_support.hpp"
#include "mail/scheduled_state.hpp"
#include "mail/send_time.hpp"
// The JSON text of a summary; here for every caller that lists summaries.
#include "mail/summary_json.hpp"

namespace quillery {

struct Summary {
    uint32_t uid = 0;
    Address from;
    std::vector<Address> to;
    std::string subject;
    int64_t date = 0;  // seconds since 1970, UTC; 0 when absent or unreadable
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    uint32_t size = 0;
    int64_t send_at = 0;        // from the last X-Quillery-Send-At field; 0 for none
    int64_t snoozed_until = 0;  // from the first readable "$SnoozedUntil" keyword; 0 for none
    // What the scheduled run's marks tell of a message of the Scheduled folder; written
    // to JSON as "scheduled_state" only when it is not waiting.
    mail::ScheduledState scheduled_state = mail::ScheduledState::waiting;
    bool operator==(const Summary&) const = default;
};

// Builds a summary from a header block (read as GMime reads the top of a whole
// message; only the four fields it needs are decoded), the size the server
// reported and the message's flag texts. Never fails. Its cost is bounded by the
// header's length whatever the address fields hold: it lists at most 20
// recipients, read from the start of the first From and To fields only.
// Send and snooze times beyond kTimeLimit are read as none.
Summary summary_from_header(uint32_t uid, std::string_view header, uint32_t size,
                            const std::vector<std::string>& flags);

}  // namespace quillery
