// Reading whole texts as decimal integers, strictly: the text is the number and
// nothing else, and a number outside the type's range is no number.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace quillery {

// One or more ASCII digits and nothing else, within Int's range.
template <std::integral Int>
std::optional<Int> parse_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An optional single sign ("+", or "-" for a signed Int), then one or more ASCII
// digits and nothing else, within Int's range.
template <std::integral Int>
std::optional<Int> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '+') return parse_digits<Int>(text.substr(1));
    if (text.front() != '-') return parse_digits<Int>(text);
    if constexpr (std::signed_integral<Int>) {
        const std::string_view digits = text.substr(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits)
            if (c < '0' || c > '9') return std::nullopt;
        // from_chars reads the minus itself, so that the lowest value stays in range.
        Int value{};
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    } else {
        return std::nullopt;
    }
}

}  // namespace quillery
