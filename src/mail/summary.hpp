// Message summaries: the record of one message in a list, built from its header
// block and its flags alone, and the address records shared with the reader view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"

// GMime's address types, declared here so that users of this header need not
// pull in GMime and GLib.
extern "C" {
typedef struct _InternetAddressList InternetAddressList;
typedef struct _InternetAddressMailbox InternetAddressMailbox;
}

namespace quillery {

struct Address {
    std::string name;   // display name as decoded; empty when none
    std::string email;  // local part, at sign, domain; empty when none
    bool operator==(const Address&) const = default;
};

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
    bool operator==(const Summary&) const = default;
};

// Makes sure GMime is initialised; safe to call from any thread, any number of times.
void ensure_gmime();

// Builds a summary from a header block (read as GMime reads the top of a whole
// message; only the four fields it needs are decoded), the size the server
// reported and the message's flag texts. Never fails. Its cost is bounded by the
// header's length whatever the address fields hold: it lists at most 20
// recipients, read from the start of the first From and To fields only.
// Send and snooze times beyond kTimeLimit are read as none.
Summary summary_from_header(uint32_t uid, std::string_view header, uint32_t size,
                            const std::vector<std::string>& flags);

// One parsed mailbox to an address; null gives an empty address.
Address address_pair(InternetAddressMailbox* mailbox);
// Every mailbox of a list in order, the members of a group in its place. Null: empty.
std::vector<Address> address_list(InternetAddressList* list);
// The first mailbox of a From field; empty when there is none (or list is null).
Address first_sender(InternetAddressList* list);

// The mailboxes of one raw address field value (what follows the colon), read as
// summaries read them: groups in their place, and in time linear in the field's
// length whatever it holds (hostile groups and long lists are read flat).
std::vector<Address> field_mailboxes(std::string_view raw_value);

// Reads a whole text as a signed 64-bit decimal: an optional single "+" or "-",
// then one or more ASCII digits and nothing else, within range.
std::optional<int64_t> read_i64(std::string_view text);

// The furthest a time may lie from 1970, in seconds, either way: what a date on the
// page can hold (8.64e15 milliseconds). A time beyond it is read as no time at all.
inline constexpr int64_t kTimeLimit = 8'640'000'000'000;
// read_i64, and within kTimeLimit either way.
std::optional<int64_t> read_time(std::string_view text);

// The raw value bytes of the last header field with the given name (ASCII letters
// compared without case): from just after the colon to the end of the field, folded
// lines included as they are. Nothing when the header has no such field.
std::optional<std::string_view> last_raw_field(std::string_view header, std::string_view name);

// JSON forms: {name, email} and {uid, from, to, subject, date, seen, flagged,
// answered, size, send_at, snoozed_until}, every key always present.
Json write_address(const Address& a);
Json write_summary(const Summary& s);
// Appends the compact text of write_address(a).
void append_address_json(std::string& out, const Address& a);
// Appends the compact text of write_summary(s) to out, byte for byte what
// compact(write_summary(s)) gives, without building the JSON value.
void append_summary_json(std::string& out, const Summary& s);

}  // namespace quillery
