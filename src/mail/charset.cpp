/*
 * Decodes declared charsets to UTF-8 by picking a path from the normalized label. Missing,
 * ASCII-like and unknown labels go through `guessed`, which keeps valid UTF-8 and otherwise reads
 * windows-1252. UTF-8 labels are repaired, Latin-1 family labels use the built-in windows-1252
 * table, and any other label is tried with ICU. ICU failures fall back to the same table or guess.
 */
#include "mail/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>

#include "core/text.hpp"

namespace quillery {

namespace {

// Strips spaces, tabs and double quotes from both ends, then lowercases, so ` "UTF-8" ` becomes
// `utf-8` and matches the literal labels in decode_charset.
std::string lower_trimmed(std::string_view label) {
    while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '"'))
        label.remove_prefix(1);
    while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '"'))
        label.remove_suffix(1);
    return ascii_lower(label);
}

// Declared ahead because with_icu falls back to it when a conversion fails.
std::string windows_1252(std::string_view bytes);

// Sets `known` to false only when ICU cannot open a converter for the label or for UTF-8. The
// caller then guesses instead of using the empty result.
std::string with_icu(std::string_view bytes, const char* name, bool& known) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* raw = ucnv_open(name, &status);
    if (U_FAILURE(status) || !raw) {
        known = false;
        return {};
    }
    known = true;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(raw, &ucnv_close);
    // Substitution is set so unmappable input does not stop the conversion.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    UConverter* utf8_raw = ucnv_open("UTF-8", &status);
    std::unique_ptr<UConverter, decltype(&ucnv_close)> utf8(utf8_raw, &ucnv_close);
    if (U_FAILURE(status)) {
        known = false;
        return {};
    }
    std::string out;
    // Three UTF-8 bytes cover any code point below U+10000, so single-byte charsets fit on the
    // first pass. Wider output makes ICU report an overflow and the loop retries.
    out.resize(bytes.size() * 3 + 16);
    for (;;) {
        status = U_ZERO_ERROR;
        const char* source = bytes.data();
        char* target = out.data();
        // Both converters are reset because each retry starts again from the first input byte into
        // a larger buffer.
        ucnv_resetToUnicode(conv.get());
        ucnv_resetFromUnicode(utf8.get());
        ucnv_convertEx(utf8.get(), conv.get(), &target, out.data() + out.size(), &source,
                       bytes.data() + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // Doubling keeps the number of retries logarithmic in the output size.
            out.resize(out.size() * 2);
            continue;
        }
        // Any failure other than a short buffer decodes the bytes as windows-1252 instead, so the
        // call still yields text.
        if (U_FAILURE(status)) return windows_1252(bytes);
        out.resize(static_cast<size_t>(target - out.data()));
        // Single-byte converters substitute U+001A for an unmapped byte.
        if (bytes.find('\x1a') == std::string_view::npos && out.find('\x1a') != std::string::npos) {
            std::string fixed;
            fixed.reserve(out.size() + 8);
            for (const char c : out) {
                if (c == '\x1a') fixed.append(kReplacementCharacter);
                else fixed.push_back(c);
            }
            return fixed;
        }
        return out;
    }
}

// All table entries are below U+10000, so each byte becomes one to three UTF-8 bytes. For example,
// 0x80 gives U+20AC, written E2 82 AC, and 0xE9 gives U+00E9, written C3 A9.
std::string windows_1252(std::string_view bytes) {
    // Bytes 0x80..0x9F as windows-1252 gives them; the five it leaves undefined
    // keep their C1 code points, as browsers do.
    static constexpr char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                                         0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
                                         0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
    std::string out;
    // Reserves for the common case of mostly ASCII with some two-byte characters.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        char32_t u = c;
        // Only 0x80..0x9F need the table. Every other byte is already its own code point.
        if (c >= 0x80 && c <= 0x9F) u = k80[c - 0x80];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

std::string guessed(std::string_view bytes) {
    // Valid UTF-8 is copied unchanged, so mislabelled UTF-8 is not turned into mojibake.
    if (valid_utf8(bytes)) return std::string(bytes);
    return windows_1252(bytes);
}

}  // namespace

std::string decode_charset(std::string_view bytes, std::string_view charset) {
    const std::string label = lower_trimmed(charset);
    if (label.empty() || label == "us-ascii" || label == "ascii" || label == "ansi_x3.4-1968" || label == "unknown-8bit" ||
        label == "x-unknown" || label == "unknown")
        return guessed(bytes);
    // The UTF-8 label is checked before the Latin-1 group, and ICU is used only for labels neither
    // list names.
    if (label == "utf-8" || label == "utf8") return repair_utf8(bytes);
    // Latin-1 labels are written by programs that mean windows-1252.
    if (label == "iso-8859-1" || label == "latin1" || label == "iso8859-1" || label == "windows-1252" ||
        label == "cp1252" || label == "iso_8859-1")
        return windows_1252(bytes);
    bool known = false;
    std::string out = with_icu(bytes, label.c_str(), known);
    // An unknown label is treated like a missing one.
    if (!known) return guessed(bytes);
    return out;
}

}  // namespace quillery
