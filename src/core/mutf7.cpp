/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Encoding walks the UTF-8 one
 * code point at a time. Printable ASCII passes through; everything else is gathered as UTF-16
 * units that flush writes as one "&…-" Base64 run once printable ASCII interrupts them or the text
 * ends. Decoding rebuilds 16-bit units from six-bit groups and pairs surrogates. It gives up at
 * the first form this encoder would not have written, which is what lets a decoded name encode
 * back to the same bytes.
 */
#include "core/mutf7.hpp"

#include <cstdint>
#include <vector>

#include "core/text.hpp"

namespace quillery {

namespace {

// The next code point of `s` at `i` (advancing it); U+FFFD for an ill-formed part.
char32_t next_code_point(std::string_view s, size_t& i) {
    // Payload bits are put together only for a well-formed character. An ill-formed part of any
    // length becomes U+FFFD, and the index still moves past exactly that part. Example: C3 A9
    // gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
    const Utf8Step step = utf8_step(s, i);
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    char32_t cp = 0xFFFD;
    if (step.valid) {
        switch (step.length) {
        case 1: cp = b(0); break;
        case 2: cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
        case 3: cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
        default: cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        }
    }
    i += step.length;
    return cp;
}

// Writes one run. Each 16-bit unit is shifted into bits, and six-bit groups are taken from the top
// while six remain; bits then keeps only the leftover low bits. Example: the single unit 0x00E9
// gives groups 0 and 14 ("AO") with 4 bits left over, padded to 36 ("k"), so the run is "&AOk-".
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
    // The last partial group is padded with zero bits on the right, which decode_mutf7 insists on.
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
        // Printable ASCII closes any pending run first, so a run never holds a character that
        // could stand for itself.
        if (cp >= 0x20 && cp <= 0x7E) {
            if (!units.empty()) flush(out, units);
            // "&" opens a run, so the character itself is written as the empty run "&-".
            if (cp == '&') out.append("&-");
            else out.push_back(static_cast<char>(cp));
            continue;
        }
        // Characters above U+FFFF go into the run as a surrogate pair. Example: U+1F600 gives v =
        // 0xF600, high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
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
        // The encoder would have written two runs in a row as one run, so a run straight after a
        // run's closing "-" is refused.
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
            // Six bits come from each Base64 character. Once 16 have gathered, the top 16 form one
            // UTF-16 unit and only the remainder is kept. Example: "AOk" gives 18 bits, the unit
            // 0x00E9 and 2 leftover bits.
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
        // A run must hold at least one unit and end with no unpaired high surrogate. It must also
        // leave fewer than six padding bits, all zero. Example: "&AOk-" leaves 36 & 3 = 0 and is
        // accepted; "&AOl-" leaves 37 & 3 = 1 and is refused.
        if (!any || high || count >= 6 || bits != 0) return std::nullopt;
        after_run = true;
    }
    return out;
}

}  // namespace quillery
