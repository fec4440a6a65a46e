// The stored form of a scheduled message: two private header lines (send time and
// envelope recipients) in front of the message exactly as it will be sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::mail {

inline constexpr std::string_view kSendAtHeader = "X-Quillery-Send-At";
inline constexpr std::string_view kRcptHeader = "X-Quillery-Rcpt";

// The two header lines followed by the message.
std::string scheduled_form(int64_t send_at, const std::vector<std::string>& recipients, std::string_view message);

struct ScheduleHeaders {
    std::vector<std::string> recipients;
    int64_t send_at = 0;  // 0: none, or not readable
    std::string message;  // the bytes after the header lines, unchanged
};
ScheduleHeaders read_schedule_headers(std::string_view bytes);

// Split at commas, each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_recipients(std::string_view text);
// The texts that parse as mail addresses, in order; the others are left out.
std::vector<std::string> envelope_recipients(const std::vector<std::string>& texts);

// The UID in decimal, or nothing; and the set for UID FETCH ("1:*" when none).
std::optional<std::string> uid_text(std::optional<uint32_t> uid);
std::string uid_set_text(const std::optional<std::string>& text);

// The keyword of a snoozed message: "$SnoozedUntil" followed by the time in decimal.
inline constexpr std::string_view kSnoozePrefix = "$SnoozedUntil";
std::string snooze_keyword(int64_t until);

}  // namespace quillery::mail
