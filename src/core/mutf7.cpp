#include "core/mutf7.hpp"

#include <vector>

namespace quillery {

namespace {

// The next code point of `s` at `i` (advancing it); U+FFFD for an ill-formed part.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c == 0xE0) len = 3, cp = c & 0x0F, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3, cp = c & 0x0F;
    else if (c == 0xED) len = 3, cp = c & 0x0F, hi = 0x9F;
    else if (c == 0xF0) len = 4, cp = c & 0x07, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4, cp = c & 0x07;
    else if (c == 0xF4) len = 4, cp = c & 0x07, hi = 0x8F;
    else {
        ++i;
        return 0xFFFD;
    }
    size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        const unsigned char d = b(i + k);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (d & 0x3F);
    }
    if (k < len) {
        i += k;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void flush(std::string& out, std::vector<char16_t>& units) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    out.push_back('&');
    uint32_t bits = 0;
    int count = 0;
    for (const char16_t u : units) {
        bits = (bits << 16) | u;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
        bits &= (1u << count) - 1;
    }
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
    out.push_back('-');
    units.clear();
}

}  // namespace

std::string encode_mutf7(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 8);
    std::vector<char16_t> units;
    size_t i = 0;
    while (i < utf8.size()) {
        const char32_t cp = next_code_point(utf8, i);
        if (cp >= 0x20 && cp <= 0x7E) {
            if (!units.empty()) flush(out, units);
            if (cp == '&') out.append("&-");
            else out.push_back(static_cast<char>(cp));
            continue;
        }
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    if (!units.empty()) flush(out, units);
    return out;
}

}  // namespace quillery
