// Reading a command's named arguments from the page's JSON object, with the
// bridge's argument errors.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.hpp"

namespace quillery {

// An argument error is already the page's text.
template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
public:
    // `text` is the JSON object of the request; a text that is not one reads as no arguments.
    Args(std::string command, std::string_view text);

    // A required argument read with `reader`; missing keys and bad values give the
    // bridge's "invalid args ..." text.
    template <class T>
    ArgResult<T> get(std::string_view key, T (*reader)(json::Reader&)) const {
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::unexpected(missing(key));
        T out{};
        if (auto st = read(key, it->second, [&](json::Reader& r) { out = reader(r); }); !st)
            return std::unexpected(st.error());
        return out;
    }

    // An optional argument: absent or null gives no value.
    template <class T>
    ArgResult<std::optional<T>> optional(std::string_view key, T (*reader)(json::Reader&)) const {
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::optional<T>{};
        std::optional<T> out;
        if (auto st = read(key, it->second,
                           [&](json::Reader& r) {
                               if (r.peek() == json::Kind::Null) {
                                   r.read_null();
                                   return;
                               }
                               out = reader(r);
                           });
            !st)
            return std::unexpected(st.error());
        return out;
    }

    ArgResult<std::string> text(std::string_view key) const { return get(key, &json::read_text); }
    ArgResult<uint32_t> u32(std::string_view key) const { return get(key, &json::read_u32); }
    ArgResult<uint64_t> u64(std::string_view key) const { return get(key, &json::read_u64); }
    ArgResult<int64_t> i64(std::string_view key) const { return get(key, &json::read_i64); }
    ArgResult<bool> boolean(std::string_view key) const { return get(key, &json::read_boolean); }

    const std::string& command() const { return command_; }

private:
    std::string missing(std::string_view key) const;
    std::expected<void, std::string> read(std::string_view key, std::string_view value,
                                          const std::function<void(json::Reader&)>& fn) const;

    std::string command_;
    std::string text_;
    std::map<std::string, std::string_view> values_;  // key -> raw JSON of its value
};

}  // namespace quillery
