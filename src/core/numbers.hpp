// Reading whole texts as decimal integers, strictly: the text is the number and
// nothing else, and a number outside the type's range is no number.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace quillery {

namespace numbers_detail {

inline bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The whole text through from_chars, which also reads a leading minus.
template <std::integral Int>
std::optional<Int> whole(std::string_view text) {
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace numbers_detail

// One or more ASCII digits and nothing else, within Int's range.
template <std::integral Int>
std::optional<Int> parse_digits(std::string_view text) {
    if (!numbers_detail::all_digits(text)) return std::nullopt;
    return numbers_detail::whole<Int>(text);
}

// An optional single sign ("+", or "-" for a signed Int), then one or more ASCII
// digits and nothing else, within Int's range.
template <std::integral Int>
std::optional<Int> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) return parse_digits<Int>(text.substr(1));
    if (!text.starts_with('-')) return parse_digits<Int>(text);
    // The minus stays in the text read, so that the lowest value is in range.
    if (!std::signed_integral<Int> || !numbers_detail::all_digits(text.substr(1))) return std::nullopt;
    return numbers_detail::whole<Int>(text);
}

}  // namespace quillery
