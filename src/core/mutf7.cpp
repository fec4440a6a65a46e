#include "core/mutf7.hpp"

#include <cstdint>
#include <vector>

#include "core/text.hpp"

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

namespace {

// The value of a modified Base64 character, or -1.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_mutf7(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    bool after_run = false;  // the last thing read was a run's closing "-"
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i++]);
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        if (c != '&') {
            out.push_back(static_cast<char>(c));
            after_run = false;
            continue;
        }
        if (i < name.size() && name[i] == '-') {
            out.push_back('&');
            ++i;
            after_run = false;
            continue;
        }
        if (after_run) return std::nullopt;  // "-&": a null shift
        uint32_t bits = 0;
        int count = 0;
        char16_t high = 0;  // a high surrogate waiting for its pair
        bool any = false;
        for (;;) {
            if (i >= name.size()) return std::nullopt;
            const char ch = name[i++];
            if (ch == '-') break;
            const int value = base64_value(ch);
            if (value < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<uint32_t>(value);
            count += 6;
            if (count < 16) continue;
            count -= 16;
            const auto unit = static_cast<char16_t>((bits >> count) & 0xFFFF);
            bits &= (1u << count) - 1;
            any = true;
            if (high) {
                if (unit < 0xDC00 || unit > 0xDFFF) return std::nullopt;
                append_utf8(out, 0x10000 + ((static_cast<uint32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
            } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                high = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return std::nullopt;
            } else if (unit >= 0x20 && unit <= 0x7E) {
                return std::nullopt;  // printable ASCII stands for itself
            } else {
                append_utf8(out, unit);
            }
        }
        if (!any || high || count >= 6 || bits != 0) return std::nullopt;
        after_run = true;
    }
    return out;
}

}  // namespace quillery
