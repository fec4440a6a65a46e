/*
 * Writes and reads the stored form of a scheduled message. scheduled_form puts a send-time line
 * and a recipients line, each ended by CRLF, in front of the message bytes. read_schedule_headers
 * reads such lines from the start of the bytes and stops at the first line that is neither,
 * keeping everything from there unchanged as the message. The recipients line is split at commas,
 * and envelope_recipients keeps the pieces that parse as addresses. The file also gives the UID
 * texts for UID FETCH and the snooze keyword.
 */
#include "mail/scheduled.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/text.hpp"
#include "mail/address.hpp"
#include "mail/summary.hpp"

namespace quillery::mail {

namespace {

// A signed 64-bit decimal with an optional sign, within kTimeLimit either way; else 0.
int64_t read_time(std::string_view s) {
    // Empty text, a lone sign, any character other than digits after the sign, and overflow all
    // give 0, so 0 also means "no time".
    if (s.empty()) return 0;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    // Any blank, second sign or letter fails here, so "12a" and "1 2" both read as 0.
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    // Parse as text with its sign so that the lowest value stays in range.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for int64_t ends the parse with result_out_of_range, for example 20
    // digits, and reads as 0.
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    // Example: 8640000000001 passes from_chars but exceeds kTimeLimit, so it reads as 0.
    if (value > kTimeLimit || value < -kTimeLimit) return 0;
    return value;
}

}  // namespace

std::string scheduled_form(int64_t send_at, const std::vector<std::string>& recipients, std::string_view message) {
    std::string joined;
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (i) joined += ", ";
        joined += recipients[i];
    }
    // Example: send_at 1700000000 with recipients {"a@x", "b@y"} gives "X-Quillery-Send-At:
    // 1700000000\r\nX-Quillery-Rcpt: a@x, b@y\r\n" followed by the message. No recipients leaves
    // the second line empty after the colon.
    std::string out = fmt::format("{}: {}\r\n{}: {}\r\n", kSendAtHeader, send_at, kRcptHeader, joined);
    out.append(message);
    return out;
}

ScheduleHeaders read_schedule_headers(std::string_view bytes) {
    ScheduleHeaders h;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t nl = bytes.find('\n', pos);
        // Each line keeps its own line feed. A last line without one runs to the end of the bytes.
        const size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        const std::string line = repair_utf8(bytes.substr(pos, end - pos));
        const std::string send_prefix = std::string(kSendAtHeader) + ":";
        const std::string rcpt_prefix = std::string(kRcptHeader) + ":";
        // The prefix must match exactly, with no leading blanks and in the same letter case. A
        // repeated line overrides the value read before it.
        if (line.starts_with(send_prefix)) {
            // The trim removes the blank after the colon and the CRLF before read_time sees the
            // digits.
            h.send_at = read_time(unicode_trim(std::string_view(line).substr(send_prefix.size())));
        } else if (line.starts_with(rcpt_prefix)) {
            h.recipients = split_recipients(std::string_view(line).substr(rcpt_prefix.size()));
        } else {
            // This line is not consumed: it and all that follows become the message.
            break;
        }
        pos = end;
    }
    // The message is taken from the original bytes, not from the repaired lines.
    h.message = std::string(bytes.substr(pos));
    return h;
}

std::vector<std::string> split_recipients(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // Example: "a, ,b," yields ["a", "b"]. Blank pieces and the piece after a trailing comma
        // are dropped.
        std::string piece = unicode_trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> envelope_recipients(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (auto a = parse_address(t)) out.push_back(std::move(*a));
    return out;
}

std::optional<std::string> uid_text(std::optional<uint32_t> uid) {
    if (!uid) return std::nullopt;
    return std::to_string(*uid);
}

std::string uid_set_text(const std::optional<std::string>& text) { return text ? *text : std::string("1:*"); }

// Example: until 1700000000 gives "$SnoozedUntil1700000000".
std::string snooze_keyword(int64_t until) { return fmt::format("{}{}", kSnoozePrefix, until); }

}  // namespace quillery::mail
