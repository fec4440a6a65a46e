/*
 * Splits a request's JSON text into its top-level keys once, keeping each value as a raw slice of
 * the stored copy of the text. A value is parsed only when a getter asks for it, through read,
 * which also turns a parse failure into the page's "invalid args" message.
 */
#include "core/args.hpp"

#include <fmt/format.h>

namespace quillery {

Args::Args(std::string command, std::string_view text) : command_(std::move(command)), text_(text) {
    json::Reader r(text_);
    try {
        // Anything but an object, the empty text included, leaves values_ empty, so every required
        // key reports as missing.
        if (r.peek() != json::Kind::Object) return;
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            r.skip_ws();
            // Whitespace is skipped first so that the slice starts at the value itself: in {"a":
            // 5} the slice for a is just 5.
            size_t start = r.offset();
            r.skip_value();
            // A repeated top-level key: the later value counts, as in a JSON object.
            values_[key] = std::string_view(text_).substr(start, r.offset() - start);
        }
    } catch (const json::ReadError&) {
        // One malformed byte anywhere drops every key, including those read before it.
        values_.clear();
    }
}

std::string Args::missing(std::string_view key) const {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                       command_, key);
}

std::expected<void, std::string> Args::read(std::string_view key, std::string_view value,
                                            const std::function<void(json::Reader&)>& fn) const {
    // The slice holds exactly one value, so the reader must consume all of it; anything left is
    // "trailing characters". No line or column is appended to argument errors.
    auto st = json::parse_whole(value, fn, false);
    if (!st) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_,
                                                error_text(std::move(st.error()))));
    return {};
}

}  // namespace quillery
