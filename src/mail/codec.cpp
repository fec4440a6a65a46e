#include "mail/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace quillery::mail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
        plain[o++] = i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        plain[o++] = '=';
    }
    if (line_length == 0 || plain.size() <= line_length) return plain;
    std::string out;
    out.reserve(plain.size() + plain.size() / line_length * 2);
    for (size_t start = 0; start < plain.size(); start += line_length) {
        if (start) out += "\r\n";
        out.append(plain, start, line_length);
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    const size_t n = text.size();
    // Where the padding starts (at most two "=" at the very end).
    size_t data_end = n;
    while (data_end > 0 && n - data_end < 2 && text[data_end - 1] == '=') --data_end;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kDecode[c] < 0 && c != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    for (size_t i = 0; i < data_end; ++i)
        if (text[i] == '=') return fail("Invalid padding");
    if (n % 4 != 0) {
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
        if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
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
