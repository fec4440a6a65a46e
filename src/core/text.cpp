#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace quillery {

std::string unicode_lower(std::string_view text) {
    // Convert to UTF-16, lower-case in the root locale, convert back.
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
    std::vector<UChar> in(static_cast<size_t>(len16) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(in.data(), len16 + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);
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

bool valid_utf8(std::string_view text) {
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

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

}  // namespace quillery
