/*
 * Joins an Error's messages with ": " between them; an empty chain gives an empty string.
 */
#include "core/error.hpp"

namespace quillery {

std::string error_text(Error error) {
    std::string out;
    bool first = true;
    for (auto& m : error.messages) {
        if (!first) out += ": ";
        out += m;
        first = false;
    }
    return out;
}

}  // namespace quillery
