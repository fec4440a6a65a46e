// Reading the address fields of received mail into Address records: from lists
// GMime has parsed, and from raw field values in time linear in their length
// whatever they hold (hostile groups, unclosed comments, long lists), within a
// budget when only the first few addresses are wanted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Whether GMime's list parser reads a raw field value whole, safely and quickly:
// short enough, with few enough colons (each may open a group, and GMime recurses
// once per group) and commas. Longer or busier values are read address by address.
bool fits_address_parser(std::string_view raw_value);

// Which field a raw value comes from: a text the list parser refuses is read again
// as that field of a message.
enum class AddressField : uint8_t { from, to };

// How much of a field reading may take: out is filled up to `addresses`, and at
// most `pieces` texts are handed to the parser. Both are counted down over the
// fields read with the same budget.
// Of a longer field only the addresses that end within its first `field_bytes`
// bytes are read.
// A text the list parser refuses goes to the message parser at most `fallbacks`
// times, and the texts handed to the parser hold at most `parser_bytes` in all.
struct AddressBudget {
    size_t addresses = SIZE_MAX;
    size_t pieces = SIZE_MAX;
    size_t field_bytes = SIZE_MAX;
    size_t fallbacks = SIZE_MAX;
    size_t parser_bytes = SIZE_MAX;  // bytes handed to the parser in all
};

// Appends the mailboxes of one raw address field value to out, in order and group
// members in their place, as field_mailboxes reads them, within the budget.
void collect_raw_mailboxes(AddressField field, std::string_view raw, std::vector<Address>& out,
                           AddressBudget& budget);

}  // namespace quillery
