/*
 * Text helpers that do not depend on the process locale. ICU does the Unicode lower-casing,
 * trimming and validation; plain loops do the ASCII folding and checks. utf8_step fixes what one
 * maximal ill-formed part is. repair_utf8 here, the JSON string writer and the modified UTF-7
 * encoder all step with it, so each turns the same bad bytes into the same number of U+FFFD.
 * bidi_isolated wraps text that will be shown inside other text.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstring>
#include <vector>

namespace quillery {

std::string unicode_lower(std::string_view text) {
    // Convert to UTF-16, lower-case in the root locale, convert back.
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    // The first call only measures. With no buffer, ICU reports the UTF-16 length as a buffer
    // overflow, which is expected here. Any other failure, like each later one, returns the input
    // unchanged. Ill-formed bytes count as U+FFFD.
    u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
    std::vector<UChar> in(static_cast<size_t>(len16) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(in.data(), len16 + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Lower-casing can lengthen text, so the buffer starts at three times the length. On overflow,
    // u_strToLower has returned the length it needs, and one retry with that size follows.
    std::vector<UChar> out(static_cast<size_t>(len16) * 3 + 4);
    status = U_ZERO_ERROR;
    int32_t out_len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), len16, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(out_len) + 1);
        status = U_ZERO_ERROR;
        out_len = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), len16, "", &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &len8, out.data(), out_len, &status);
    std::string result(static_cast<size_t>(len8), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), len8 + 1, nullptr, out.data(), out_len, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
    return result;
}

// Ill-formed bytes decode to a negative c and so count as not white space, which stops the trim
// there. Text made only of white space comes out empty because the backward loop stops at begin.
std::string unicode_trim(std::string_view text) {
    auto is_space_at = [&](int32_t i, int32_t& next, bool forward) {
        UChar32 c;
        if (forward) {
            U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
        } else {
            U8_PREV(text.data(), 0, i, c);
        }
        next = i;
        return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    };
    int32_t begin = 0, end = static_cast<int32_t>(text.size());
    while (begin < end) {
        int32_t next;
        if (!is_space_at(begin, next, true)) break;
        begin = next;
    }
    while (end > begin) {
        int32_t prev;
        if (!is_space_at(end, prev, false)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Only A–Z fold. Bytes from 0x80 up compare exactly, so non-ASCII letters that differ in case are
// unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_ascii(std::string_view text) {
    // Eight bytes at a time, a block of 64 before each look at the high bits.
    const char* p = text.data();
    size_t n = text.size();
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    // ORs the eight 8-byte words of each 64-byte block and tests the high bits once per block;
    // memcpy reads the words at any alignment. Example: 100 bytes are one block plus 36 tail bytes
    // tested one by one.
    while (n >= 64) {
        uint64_t acc = 0;
        for (size_t k = 0; k < 64; k += 8) {
            uint64_t word;
            std::memcpy(&word, p + k, 8);
            acc |= word;
        }
        if (acc & kHigh) return false;
        p += 64;
        n -= 64;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

bool valid_utf8(std::string_view text) {
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Precondition: i < text.size(). The lead byte fixes how many continuation bytes follow and the
// range of the first. E0 needs A0..BF and F0 needs 90..BF (no overlong forms), ED needs 80..9F (no
// surrogates), and F4 needs 80..8F (nothing above U+10FFFF). C0, C1, F5..FF and lone continuation
// bytes start nothing. Example: E2 82 41 gives {2, false}, and 41 is read again by the next step.
Utf8Step utf8_step(std::string_view text, size_t i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char c = bytes[i];
    if (c < 0x80) return {1, true};
    // How many continuation bytes, and the range the first of them must fall in
    // (the rest are always 80..BF).
    size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        low = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        high = 0x9F;
    } else if (c == 0xF0) {
        need = 3;
        low = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        high = 0x8F;
    } else {
        return {1, false};  // no lead byte
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        // A text that ends inside a sequence makes the bytes so far one ill-formed part.
        if (i + k == n) break;
        const unsigned char b = bytes[i + k];
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
    }
    if (k > need) return {need + 1, true};
    return {k, false};  // up to the end of the text, or the byte that broke the sequence
}

// ASCII runs are copied in bulk; only bytes from 0x80 up go through utf8_step.
void append_repaired_utf8(std::string& out, std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        size_t run = i;
        while (run < n && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n) break;
        const Utf8Step step = utf8_step(text, i);
        if (step.valid) out.append(text.data() + i, step.length);
        else out.append(kReplacementCharacter);
        i += step.length;
    }
}

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_repaired_utf8(out, text);
    return out;
}

// Example: 0x20AC gives E2 82 AC (0xE0 | 0x2, 0x80 | 0x02, 0x80 | 0x2C).
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Counts the isolates the text opens (LRI, RLI, FSI); a PDI with none open is dropped. At the end,
// one PDI closes each isolate still open and one more closes the outer FSI, so open + 1 are
// written. Example: "a", RLI, "b" becomes FSI a RLI b PDI PDI.
std::string bidi_isolated(std::string_view text) {
    // LRI, RLI and FSI are E2 81 A6..A8, PDI is E2 81 A9: never inside another
    // character's bytes.
    constexpr std::string_view kFsi = "\xE2\x81\xA8", kPdi = "\xE2\x81\xA9";
    std::string out(kFsi);
    out.reserve(text.size() + 2 * kPdi.size() + kFsi.size());
    size_t open = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The third byte is read only when it exists.
        if (text.substr(i, 2) == "\xE2\x81" && i + 2 < text.size()) {
            const auto c = static_cast<unsigned char>(text[i + 2]);
            if (c >= 0xA6 && c <= 0xA8) {
                ++open;
            } else if (c == 0xA9) {
                if (open == 0) {
                    i += 2;
                    continue;
                }
                --open;
            }
        }
        out += text[i];
    }
    for (size_t k = 0; k <= open; ++k) out += kPdi;
    return out;
}

}  // namespace quillery
