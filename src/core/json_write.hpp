// Writing answers and files: keys in record order; text that is not valid UTF-8
// never stops the writer (bad bytes become U+FFFD).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quillery {

using Json = nlohmann::ordered_json;

inline std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
inline std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace quillery
