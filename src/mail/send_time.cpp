/*
 * Reads times from text within kTimeLimit, and reads the send time from a raw field value.
 */
#include "mail/send_time.hpp"

#include "core/text.hpp"

namespace quillery {

std::optional<int64_t> read_time(std::string_view text) {
    const auto value = parse_decimal<int64_t>(text);
    if (!value || *value > kTimeLimit || *value < -kTimeLimit) return std::nullopt;
    return value;
}

int64_t send_time_of(std::optional<std::string_view> raw_value) {
    // Invalid UTF-8 gives 0 before any trimming or parsing.
    if (!raw_value || !valid_utf8(*raw_value)) return 0;
    return read_time(unicode_trim(*raw_value)).value_or(0);
}

}  // namespace quillery
