// Media types through the strict parser. Besides not crashing: what it accepts is
// one line of printable ASCII and parses again to exactly itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mail/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto t = quillery::mail::parse_media_type(text);
    if (!t) return 0;
    for (char c : *t)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            std::fprintf(stderr, "media_type: accepted a byte outside printable ASCII\n");
            std::abort();
        }
    auto again = quillery::mail::parse_media_type(*t);
    if (!again || *again != *t) {
        std::fprintf(stderr, "media_type: the canonical form does not parse to itself\n");
        std::abort();
    }
    return 0;
}
