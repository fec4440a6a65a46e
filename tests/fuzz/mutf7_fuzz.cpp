// Mailbox names in modified UTF-7, as servers list them. Besides not crashing:
// what decodes is valid UTF-8 and encodes back to exactly the input; any input
// encodes to a name that decodes, and valid UTF-8 decodes back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mutf7.hpp"
#include "core/text.hpp"

namespace {
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "mutf7: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillery;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = decode_mutf7(text)) {
        if (!valid_utf8(*decoded)) fault("decoded text is not valid UTF-8");
        if (encode_mutf7(*decoded) != text) fault("decoded text does not encode back to the input");
    }
    const std::string encoded = encode_mutf7(text);
    auto back = decode_mutf7(encoded);
    if (!back) fault("an encoded name does not decode");
    if (valid_utf8(text) && *back != text) fault("valid UTF-8 does not decode back to itself");
    return 0;
}
