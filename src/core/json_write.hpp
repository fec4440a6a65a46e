// Writing answers and files: keys in record order; text that is not valid UTF-8
// never stops the writer (bad bytes become U+FFFD).
#pragma once

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quillery {

using Json = nlohmann::ordered_json;

// nlohmann's replacing dump writes one U+FFFD for each maximal ill-formed part of
// a string, the same as append_json_string and repair_utf8.
inline std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
inline std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Writing JSON text straight into a string, for answers too large to build as a
// value first. The string as compact() writes it (ill-formed UTF-8 as U+FFFD,
// one for each maximal ill-formed part).
void append_json_string(std::string& out, std::string_view text);

template <typename Int>
void append_json_number(std::string& out, Int value) {
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<size_t>(result.ptr - buf));
}

}  // namespace quillery
