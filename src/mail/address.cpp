/*
 * Strict checks for an outgoing header's address, mailbox and media type, each answering either a
 * canonical string or a failure message. parse_address checks the whole text for UTF-8 and
 * forbidden bytes, splits it at the last "@", and tests the local part and domain with a shared
 * dot-atom test over a per-part character class. parse_mailbox trims the text, finds the
 * angle-bracketed address and reads the display name before it. parse_media_type rebuilds the text
 * as lower-cased type, subtype and parameter names, re-quoting values only where needed.
 */
#include "mail/address.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace quillery::mail {

namespace {

// Bytes of 0x80 and above pass one by one; the callers run valid_utf8 over the whole text first,
// so only well-formed sequences reach here.
bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 (checked as a whole separately)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
            return true;
        default:
            return false;
    }
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Rejects empty text, a leading or trailing dot and two dots in a row. Because the last byte is
// never a dot, s[i + 1] is always in range when s[i] is one.
bool valid_dot_atom(std::string_view s, bool (*ok)(unsigned char)) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            if (s[i + 1] == '.') return false;
            continue;
        }
        if (!ok(c)) return false;
    }
    return true;
}

bool is_label_char(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Callers pass a non-empty domain, since front() is read before any size check. A bracketed
// literal needs at least one printable ASCII byte inside, with no brackets or backslash.
bool valid_domain(std::string_view d) {
    if (d.size() > 255) return false;
    if (d.front() == '[') {
        if (d.size() < 3 || d.back() != ']') return false;
        for (char c : d.substr(1, d.size() - 2)) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') return false;
        }
        return true;
    }
    if (!valid_dot_atom(d, &is_label_char)) return false;
    // valid_dot_atom already ruled out empty labels, so front() and back() are safe here. For
    // "a-b.example", start goes 0, 4, 12 and the loop ends; "-a.example" fails on its first label.
    size_t start = 0;
    while (start <= d.size()) {
        size_t dot = d.find('.', start);
        if (dot == std::string_view::npos) dot = d.size();
        std::string_view label = d.substr(start, dot - start);
        if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        start = dot + 1;
    }
    return true;
}

// Token characters of a media type (RFC 2045).
bool is_token(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    switch (c) {
        case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
        case '"': case '/': case '[': case ']': case '?': case '=':
            return false;
        default:
            return true;
    }
}

bool all_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The answer is the input unchanged; "@" is not atext, so splitting at the last "@" still rejects
// any text holding two.
Result<std::string> parse_address(std::string_view text) {
    if (!valid_utf8(text)) return fail("invalid character in email address");
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (is_control(u) || c == ' ' || c == '<' || c == '>' || c == '"' || c == '(' || c == ')' || c == ',' ||
            c == ';' || c == ':' || c == '\\')
            return fail("invalid character in email address");
    }
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos) return fail("missing @ in email address");
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (local.empty()) return fail("missing local part in email address");
    if (domain.empty()) return fail("missing domain in email address");
    if (local.size() > 64 || !valid_dot_atom(local, &is_atext)) return fail("invalid local part in email address");
    if (!valid_domain(domain)) return fail("invalid domain in email address");
    return std::string(text);
}

// Control bytes are rejected over the whole text before trimming, which keeps them out of the
// display name. Text not ending in ">" is read as a bare address.
Result<Mailbox> parse_mailbox(std::string_view text) {
    if (!valid_utf8(text)) return fail("invalid character in mailbox");
    for (char c : text)
        if (is_control(static_cast<unsigned char>(c))) return fail("invalid character in mailbox");
    std::string_view s = trim_ws(text);
    if (s.empty() || s.back() != '>') {
        auto address = parse_address(s);
        if (!address) return fail(std::move(address.error()));
        return Mailbox{"", std::move(*address)};
    }
    // "name <address>": the address is the last bracketed part.
    const size_t open = s.rfind('<');
    if (open == std::string_view::npos) return fail("missing < in mailbox");
    // Takes the bytes between the last "<" and the final ">"; "<>" gives an empty address, which
    // parse_address rejects.
    auto address = parse_address(s.substr(open + 1, s.size() - open - 2));
    if (!address) return fail(std::move(address.error()));
    std::string_view phrase = trim_ws(s.substr(0, open));
    std::string name;
    if (!phrase.empty() && phrase.front() == '"') {
        // One quoted string and nothing else.
        size_t i = 1;
        bool closed = false;
        for (; i < phrase.size(); ++i) {
            const char c = phrase[i];
            if (c == '\\') {
                if (i + 1 >= phrase.size()) return fail("unterminated quoted display name");
                name += phrase[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                name += c;
            }
        }
        if (!closed) return fail("unterminated quoted display name");
        if (i + 1 != phrase.size()) return fail("text after the quoted display name");
    } else {
        // An unquoted phrase is kept as written, inner spaces and commas included.
        for (char c : phrase)
            if (c == '"' || c == '<' || c == '>') return fail("invalid character in display name");
        name = std::string(phrase);
    }
    return Mailbox{std::move(name), std::move(*address)};
}

// " Text/Plain ; Charset=\"utf-8\" " gives "text/plain; charset=utf-8": the essence and names are
// lower-cased, and a quoted value that is a token loses its quotes.
Result<std::string> parse_media_type(std::string_view text) {
    std::string_view s = trim_ws(text);
    const size_t semi = s.find(';');
    std::string_view essence = trim_ws(s.substr(0, semi));
    const size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return fail("missing / in media type");
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!all_token(type)) return fail("invalid type in media type");
    if (!all_token(subtype)) return fail("invalid subtype in media type");
    std::string out = ascii_lower(type) + "/" + ascii_lower(subtype);
    if (semi == std::string_view::npos) return out;
    std::string_view rest = s.substr(semi + 1);
    while (true) {
        rest = trim_ws(rest);
        if (rest.empty()) break;  // a trailing ";" is allowed
        const size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return fail("invalid parameter in media type");
        const std::string_view name = trim_ws(rest.substr(0, eq));
        if (!all_token(name)) return fail("invalid parameter in media type");
        rest = trim_ws(rest.substr(eq + 1));
        std::string value;
        // Inside quotes only printable ASCII is allowed, escaped or not; a backslash as the last
        // byte is kept as an ordinary byte, and the string then fails for not closing.
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                const auto c = static_cast<unsigned char>(rest[i]);
                if (c == '\\' && i + 1 < rest.size()) {
                    const auto next = static_cast<unsigned char>(rest[++i]);
                    if (next < 32 || next >= 127) return fail("invalid parameter in media type");
                    value += static_cast<char>(next);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else if (c < 32 || c >= 127) {
                    return fail("invalid parameter in media type");
                } else {
                    value += static_cast<char>(c);
                }
            }
            if (!closed) return fail("invalid parameter in media type");
            rest = trim_ws(rest.substr(i + 1));
        } else {
            const size_t end = rest.find(';');
            const std::string_view token = trim_ws(rest.substr(0, end));
            if (!all_token(token)) return fail("invalid parameter in media type");
            value = std::string(token);
            // The ";" is kept in rest so the check below can tell a proper separator from stray
            // text after the value.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (!rest.empty() && rest.front() != ';') return fail("invalid parameter in media type");
        if (!rest.empty()) rest.remove_prefix(1);
        out += "; " + ascii_lower(name) + "=";
        // A value that is not a token, the empty value included, is written quoted, with a
        // backslash added before each quote and backslash.
        if (all_token(value)) {
            out += value;
        } else {
            out += '"';
            for (char c : value) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            out += '"';
        }
    }
    return out;
}

}  // namespace quillery::mail
