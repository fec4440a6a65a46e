// The JSON text of summaries and addresses, written straight into an answer:
// {name, email} and {uid, from, to, subject, date, seen, flagged, answered, size,
// send_at, snoozed_until}, keys in this order, every key always present, compact.
#pragma once

#include <string>

#include "core/json_write.hpp"

namespace quillery {

struct Address;
struct Summary;

void append_address_json(std::string& out, const Address& a);
void append_summary_json(std::string& out, const Summary& s);

}  // namespace quillery
