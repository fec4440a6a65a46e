#include "core/json_write.hpp"

#include <array>

#include "core/text.hpp"

namespace quillery {

namespace {

// Bytes that a JSON string takes as they are: printable ASCII but the quote and
// the backslash.
constexpr auto kPlainJsonByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

}  // namespace

// A JSON string as compact() writes it: quotes, backslashes and control bytes
// escaped (\b \t \n \f \r or \u00xx), everything else as it is; bytes that are not
// well-formed UTF-8 become U+FFFD, one for each maximal ill-formed part (a lead
// byte with the continuation bytes that fit it), the byte that broke a sequence
// being read again on its own.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && kPlainJsonByte[bytes[run]]) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n) break;

        const unsigned char c = bytes[i];
        if (c < 0x80) {
            out.push_back('\\');
            switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\t': out.push_back('t'); break;
            case '\n': out.push_back('n'); break;
            case '\f': out.push_back('f'); break;
            case '\r': out.push_back('r'); break;
            default:
                out.append("u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
            ++i;
            continue;
        }

        const Utf8Step step = utf8_step(text, i);
        if (step.valid) out.append(text.data() + i, step.length);
        else out.append(kReplacementCharacter);
        i += step.length;
    }
    out.push_back('"');
}

}  // namespace quillery
