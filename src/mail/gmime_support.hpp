// GMime set-up and the two ways this code hands it bytes: as a whole message, and
// as a NUL-terminated field value.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

extern "C" {
typedef struct _GMimeMessage GMimeMessage;
}

namespace quillery {

// Makes sure GMime is initialised; safe to call from any thread, any number of times.
void ensure_gmime();

// Parses bytes as a whole message; null when GMime finds none. The caller owns
// the reference.
GMimeMessage* parse_message(std::string_view bytes);

// Calls fn with a NUL-terminated copy of text.
template <typename Fn>
void with_c_string(std::string_view text, Fn&& fn) {
    char local[512];
    if (text.size() < sizeof local) {
        std::memcpy(local, text.data(), text.size());
        local[text.size()] = '\0';
        fn(static_cast<const char*>(local));
    } else {
        const std::string copy(text);
        fn(copy.c_str());
    }
}

}  // namespace quillery
