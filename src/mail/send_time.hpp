// Times carried in messages and their flags: how a send time or a snooze end is
// read from its text, and the range a time may take.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/numbers.hpp"

namespace quillery {

// The furthest a time may lie from 1970, in seconds, either way: what a date on the
// page can hold (8.64e15 milliseconds). A time beyond it is read as no time at all.
inline constexpr int64_t kTimeLimit = 8'640'000'000'000;

// A signed 64-bit decimal (parse_decimal) within kTimeLimit either way.
std::optional<int64_t> read_time(std::string_view text);

// The send time that the raw value of a message's send-time field gives (the bytes
// after the colon, as last_raw_field finds them): valid UTF-8, trimmed of white
// space at both ends, read by read_time. 0 for no field and for any value that
// does not read.
int64_t send_time_of(std::optional<std::string_view> raw_value);

}  // namespace quillery
