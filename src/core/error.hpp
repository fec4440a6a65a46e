// The error chain every fallible operation returns, outermost context first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quillery {

struct Error {
    // messages[0] is the outermost context, the last one the root cause.
    std::vector<std::string> messages;

    static Error msg(std::string text) { return Error{{std::move(text)}}; }

    // Adds a context over the chain (it becomes the first message).
    Error context(std::string text) && {
        messages.insert(messages.begin(), std::move(text));
        return std::move(*this);
    }
    Error context(std::string text) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(text));
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The one-line form of a chain: messages joined by ": ", nothing else changed.
std::string error_text(Error error);

}  // namespace quillery
