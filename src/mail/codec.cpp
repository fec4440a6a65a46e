/*
 * Encodes and decodes Base64 and encodes quoted-printable, each in one pass over the input.
 * Decoding first tries `well_formed`, a branch-light pass that writes straight into a buffer of
 * the exact size. Only when that pass rejects the text does a second pass work out which error
 * message to report. A 256-entry table built at compile time maps each byte to its 6-bit value, or
 * to -1 if it is not in the alphabet.
 */
#include "mail/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace quillery::mail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, including '=', maps to -1, so OR-ing decoded values goes
// negative on any such byte.
constexpr std::array<int8_t, 256> decode_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kDecode = decode_table();

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::string base64_encode(std::string_view bytes, size_t line_length) {
    // Every started group of three bytes gives four characters. For "ab", the tail branch writes
    // "YWI=".
    std::string plain((bytes.size() + 2) / 3 * 4, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t o = 0, i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        plain[o++] = kAlphabet[v >> 18];
        plain[o++] = kAlphabet[(v >> 12) & 63];
        plain[o++] = kAlphabet[(v >> 6) & 63];
        plain[o++] = kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{in[i + 1]} << 8;
        plain[o++] = kAlphabet[v >> 18];
        plain[o++] = kAlphabet[(v >> 12) & 63];
        // With one byte left, the third character is padding too. With two bytes left, only the
        // fourth is padding.
        plain[o++] = i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        plain[o++] = '=';
    }
    // Output that already fits on one line is returned without a copy.
    if (line_length == 0 || plain.size() <= line_length) return plain;
    std::string out;
    append_lines(out, plain, line_length);
    return out;
}

void append_lines(std::string& out, std::string_view text, size_t line_length) {
    if (line_length == 0 || text.size() <= line_length) {
        out.append(text);
        return;
    }
    // One CR LF goes between lines and none after the last. For 10 characters at 4 per line,
    // breaks is 2, giving lines of 4, 4 and 2 and 4 extra bytes.
    const size_t breaks = (text.size() - 1) / line_length;
    const size_t at = out.size();
    // Grows `out` once to its final size, then writes through a raw pointer instead of appending
    // piece by piece.
    out.resize(at + text.size() + breaks * 2);
    char* o = out.data() + at;
    for (size_t start = 0; start < text.size(); start += line_length) {
        if (start) {
            *o++ = '\r';
            *o++ = '\n';
        }
        const size_t len = std::min(line_length, text.size() - start);
        std::memcpy(o, text.data() + start, len);
        o += len;
    }
}

namespace {

// The common case in one pass: a length that is a multiple of four, only alphabet
// characters but for one or two "=" at the end, no stray bits. Writes the bytes to
// `o` (room for n / 4 * 3 - padding) unless it is null; answers whether the text
// is of that form. For anything else the checked decoder below names the fault.
bool well_formed(std::string_view text, char* o) {
    const size_t n = text.size();
    if (n % 4 != 0) return false;
    if (n == 0) return true;
    // This runs only for n of at least 4, so reading text[n - 2] stays in bounds.
    const size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    const size_t whole = n / 4 - (pad ? 1 : 0);  // quads without padding
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    int32_t bad = 0;  // negative once any character is outside the alphabet
    for (size_t q = 0; q < whole; ++q, in += 4) {
        const int32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
        // A single OR across all quads keeps the loop free of branches. The sign bit records
        // whether any -1 was seen.
        bad |= a | b | c | d;
        if (!o) continue;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    if (pad) {
        // For two pads, c is taken as zero, and only the first two characters of the last quad are
        // read.
        const int32_t a = kDecode[in[0]], b = kDecode[in[1]], c = pad == 1 ? kDecode[in[2]] : 0;
        bad |= a | b | c;
        // The unused low bits must be zero. "QQ==" decodes to "A", but "QR==" leaves a 1 in b's
        // low nibble and is rejected.
        if (bad < 0 || (pad == 2 ? (b & 0x0F) : (c & 0x03)) != 0) return false;  // stray bits
        if (o) {
            const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
            *o++ = static_cast<char>(v >> 16);
            if (pad == 1) *o++ = static_cast<char>(v >> 8);
        }
    }
    return bad >= 0;
}

size_t decoded_size(std::string_view text) {
    const size_t n = text.size();
    // Only used for lengths that are multiples of four. A length of zero gives zero.
    const size_t pad = n < 4 || text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
    return n / 4 * 3 - pad;
}

}  // namespace

bool base64_valid(std::string_view text) { return well_formed(text, nullptr); }

Result<std::string> base64_decode(std::string_view text) {
    // Sized exactly for the fast pass. A length that is not a multiple of four gets an empty
    // buffer, which well_formed rejects before writing.
    std::string fast(text.size() % 4 == 0 ? decoded_size(text) : 0, '\0');
    if (well_formed(text, fast.data())) return fast;
    const size_t n = text.size();
    // Where the padding starts (at most two "=" at the very end).
    size_t data_end = n;
    while (data_end > 0 && n - data_end < 2 && text[data_end - 1] == '=') --data_end;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Unknown bytes are reported before padding or length, so "Q*==" names the '*' at offset
        // 1.
        if (kDecode[c] < 0 && c != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    for (size_t i = 0; i < data_end; ++i)
        if (text[i] == '=') return fail("Invalid padding");
    if (n % 4 != 0) {
        // With no padding, one extra character can never be valid Base64 and gets a length error.
        // Two or three extra characters, as in "QQ", are reported as missing padding.
        if (data_end == n) return fail(n % 4 == 1 ? "Invalid input length" : "Invalid padding");
        return fail("Invalid padding");
    }
    const size_t pad = n - data_end;
    std::string out;
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i + 4 <= data_end; i += 4) {
        const uint32_t v = (uint32_t(kDecode[static_cast<unsigned char>(text[i])]) << 18) |
                           (uint32_t(kDecode[static_cast<unsigned char>(text[i + 1])]) << 12) |
                           (uint32_t(kDecode[static_cast<unsigned char>(text[i + 2])]) << 6) |
                           uint32_t(kDecode[static_cast<unsigned char>(text[i + 3])]);
        out += static_cast<char>(v >> 16);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    if (pad > 0) {
        // Start of the last quad, which holds 4 - pad data characters.
        const size_t i = data_end - (4 - pad);
        const uint32_t a = uint32_t(kDecode[static_cast<unsigned char>(text[i])]);
        const uint32_t b = uint32_t(kDecode[static_cast<unsigned char>(text[i + 1])]);
        if (pad == 2) {
            if (b & 0x0F) return fail(fmt::format("Invalid last symbol {}, offset {}.", int(text[i + 1]), i + 1));
            out += static_cast<char>((a << 2) | (b >> 4));
        } else {
            const uint32_t c = uint32_t(kDecode[static_cast<unsigned char>(text[i + 2])]);
            if (c & 0x03) return fail(fmt::format("Invalid last symbol {}, offset {}.", int(text[i + 2]), i + 2));
            out += static_cast<char>((a << 2) | (b >> 4));
            out += static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
        }
    }
    return out;
}

std::string quoted_printable_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    size_t column = 0;
    // Appends one encoded unit, breaking the line first when it would pass 75
    // characters (the 76th is kept for the soft break's "=").
    auto unit = [&](const char* s, size_t len) {
        // Breaking at 75 leaves room for the '=' of the soft break within the 76-character line
        // limit.
        if (column + len > 75) {
            out += "=\r\n";
            column = 0;
        }
        out.append(s, len);
        column += len;
    };
    const size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A CR LF pair is copied as a hard break and resets the column. A lone CR or LF falls
        // through and is encoded.
        if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        // Space or tab right before a CR LF or at the end of the input is encoded, because
        // trailing white space on a line may be stripped in transit. "a \r\n" becomes "a=20\r\n".
        const bool at_line_end = i + 1 == n || (bytes[i + 1] == '\r' && i + 2 < n && bytes[i + 2] == '\n');
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
        if (literal) {
            const char ch = static_cast<char>(c);
            unit(&ch, 1);
        } else {
            const char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
            unit(enc, 3);
        }
    }
    return out;
}

}  // namespace quillery::mail
