// Strict Base64 and quoted-printable. Besides not crashing: whatever decodes
// encodes back to exactly the input, and the check without decoding takes exactly
// what the decoder takes; any input encodes and decodes back to itself
// (with and without line cutting, the cut form being refused by the strict
// decoder when it has a line break, and being the plain form in lines of 76 joined
// by CR LF); quoted-printable lines stay within 76.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mail/codec.hpp"

namespace {
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "base64: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillery::mail;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto decoded = base64_decode(text);
    if (decoded && base64_encode(*decoded) != text) fault("decoded text does not encode back to the input");
    if (base64_valid(text) != decoded.has_value()) fault("the check and the decoder disagree");
    auto back = base64_decode(base64_encode(text));
    if (!back || *back != text) fault("encoded bytes do not decode back");
    const std::string cut = base64_encode(text, 76);
    if (cut.find('\n') != std::string::npos && base64_decode(cut)) fault("line breaks accepted by the strict decoder");
    const std::string plain = base64_encode(text);
    for (size_t at = 0, line = 0; line * 76 < plain.size(); ++line, at += 78)
        if (cut.compare(at, 76, plain, line * 76, 76) != 0 ||
            (line * 76 + 76 < plain.size() && cut.compare(at + 76, 2, "\r\n") != 0))
            fault("the cut form is not the plain form in lines of 76");
    if (cut.size() != plain.size() + (plain.empty() ? 0 : (plain.size() - 1) / 76 * 2))
        fault("the cut form has a line break too many or too few");
    const std::string qp = quoted_printable_encode(text);
    size_t start = 0;
    while (start < qp.size()) {
        size_t nl = qp.find("\r\n", start);
        if (nl == std::string::npos) nl = qp.size();
        if (nl - start > 76) fault("a quoted-printable line longer than 76");
        start = nl + 2;
    }
    return 0;
}
