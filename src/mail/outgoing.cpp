#include "mail/outgoing.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "core/text.hpp"
#include "mail/address.hpp"
#include "mail/codec.hpp"

namespace quillery::mail {

namespace {

// Header lines are folded before they pass kFoldAt characters; a line of up to
// kLineLimit characters may stay whole.
constexpr size_t kFoldAt = 76;
constexpr size_t kLineLimit = 78;
// The length of a Base64 body's lines.
constexpr size_t kBase64Line = 76;
// How much of an attachment's Base64 text is decoded first to look for a byte
// outside ASCII.
constexpr size_t kBase64Probe = 4096;

bool has_control(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
    }
    return false;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The message ids of an In-Reply-To or References text, those with a control
// character left out (a received Message-ID may hold one, and no header can), joined
// by single spaces.
std::string writable_ids(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        const std::string_view id = text.substr(i, j - i);
        if (!id.empty() && !has_control(id)) {
            if (!out.empty()) out += ' ';
            out += id;
        }
        i = j;
    }
    return out;
}

bool is_atext_or_space(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == ' ') return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The length of the UTF-8 sequence that starts with this byte (1 for a stray byte).
size_t utf8_length(unsigned char c) {
    if (c < 0xC0) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

// Whether a header text (a subject, a display name) is written as encoded words:
// when it holds a byte outside ASCII or a control character other than tab, or
// "=?", which a reader would take for the start of an encoded word.
bool needs_encoded_words(std::string_view text) {
    return !is_ascii(text) || has_control(text) || text.find("=?") != std::string_view::npos;
}

// A display name as it stands in a header: plain words, a quoted string, or
// encoded words.
std::string display_name(std::string_view name) {
    if (needs_encoded_words(name)) return encode_words(name);
    bool plain = true;
    for (char c : name) plain = plain && is_atext_or_space(c);
    if (plain) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string mailbox_text(std::string_view name, std::string_view email) {
    if (name.empty()) return std::string(email);
    return display_name(name) + " <" + std::string(email) + ">";
}

// "Name: a, b, c" with a fold before an item that would pass the line length.
std::string list_header(std::string_view header, const std::vector<std::string>& items) {
    std::string out = std::string(header) + ": ";
    size_t column = out.size();
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        const size_t first_line = item.find("\r\n") == std::string::npos ? item.size() : item.find("\r\n");
        if (i > 0) {
            if (column + 2 + first_line > kFoldAt) {
                out += ",\r\n ";
                column = 1;
            } else {
                out += ", ";
                column += 2;
            }
        }
        out += item;
        const size_t last_break = item.rfind("\r\n");
        column = last_break == std::string::npos ? column + item.size() : item.size() - last_break - 2;
    }
    out += "\r\n";
    return out;
}

// A header whose value is a list of words (message ids), folded at spaces when long.
std::string word_header(std::string_view header, std::string_view value) {
    std::string out = std::string(header) + ": ";
    if (out.size() + value.size() <= kLineLimit) return out + std::string(value) + "\r\n";
    size_t column = out.size();
    bool first = true;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        size_t j = i;
        while (j < value.size() && value[j] != ' ' && value[j] != '\t') ++j;
        if (j == i) break;
        const std::string_view word = value.substr(i, j - i);
        if (!first) {
            if (column + 1 + word.size() > kFoldAt) {
                out += "\r\n ";
                column = 1;
            } else {
                out += ' ';
                ++column;
            }
        }
        out += word;
        column += word.size();
        first = false;
        i = j;
    }
    return out + "\r\n";
}

bool printable_ascii(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// The file-name parameter: quoted when printable ASCII, else RFC 2231 with the
// utf-8 charset (in numbered pieces when long).
std::string filename_parameter(std::string_view name) {
    if (printable_ascii(name) && name.size() <= 900) {
        std::string out = "filename=\"";
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded = "utf-8''";
    std::vector<size_t> cuts;  // where a piece may end (never inside %XX)
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            kAttrChars.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[u >> 4];
            encoded += kHex[u & 15];
        }
        cuts.push_back(encoded.size());
    }
    if (encoded.size() <= 60) return "filename*=" + encoded;
    std::string out;
    size_t start = 0, piece = 0, last_cut = 0;
    for (size_t cut : cuts) {
        if (cut - start > 60 && last_cut > start) {
            if (piece) out += ";\r\n ";
            out += fmt::format("filename*{}*={}", piece++, encoded.substr(start, last_cut - start));
            start = last_cut;
        }
        last_cut = cut;
    }
    if (piece) out += ";\r\n ";
    out += fmt::format("filename*{}*={}", piece, encoded.substr(start));
    return out;
}

// "attachment; {parameter}", the parameter on a line of its own when long.
std::string disposition(const std::string& parameter) {
    const size_t first_line = parameter.find("\r\n") == std::string::npos ? parameter.size() : parameter.find("\r\n");
    return std::string("attachment;") + (first_line + 33 > kLineLimit ? "\r\n " : " ") + parameter;
}

struct Leaf {
    std::string headers;  // its header lines, each ending CR LF
    std::string body;     // encoded, without the final CR LF
};

// Every LF without a CR before it becomes CR LF.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string encode_body(std::string_view data, TransferEncoding e) {
    switch (e) {
        case TransferEncoding::seven_bit: return std::string(data);
        case TransferEncoding::quoted_printable: return quoted_printable_encode(data);
        case TransferEncoding::base64: return base64_encode(data, kBase64Line);
    }
    return {};
}

Leaf text_leaf(std::string_view content_type, std::string_view text) {
    const TransferEncoding e = choose_transfer_encoding(text, true);
    Leaf leaf;
    leaf.headers = fmt::format("Content-Type: {}\r\nContent-Transfer-Encoding: {}\r\n", content_type, encoding_name(e));
    leaf.body = encode_body(crlf_lines(text), e);
    return leaf;
}

// A part's delimiter line, its header lines and the empty line; its body follows.
void append_part_start(std::string& out, std::string_view boundary, std::string_view headers) {
    out += "--";
    out += boundary;
    out += "\r\n";
    out += headers;
    out += "\r\n";
}

void append_part(std::string& out, std::string_view boundary, std::string_view headers, std::string_view body) {
    append_part_start(out, boundary, headers);
    out += body;
    out += "\r\n";
}

}  // namespace

std::string_view encoding_name(TransferEncoding e) {
    switch (e) {
        case TransferEncoding::seven_bit: return "7bit";
        case TransferEncoding::quoted_printable: return "quoted-printable";
        case TransferEncoding::base64: return "base64";
    }
    return "base64";
}

TransferEncoding choose_transfer_encoding(std::string_view data, bool text) {
    bool ascii = true, short_lines = true, breaks_ok = true, nul = false;
    size_t stretch = 0, count = 0;
    const size_t n = data.size();
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            // Decided: an attachment with a byte outside ASCII is Base64.
            if (!text) return TransferEncoding::base64;
            ascii = false;
        }
        if (c == 0) nul = true;  // never allowed in 7bit data
        if ((c < 0x20 && c != '\t') || c > 0x7E) ++count;
        if (c == '\n') {
            if (!text && (i == 0 || data[i - 1] != '\r')) breaks_ok = false;
            stretch = 0;
            continue;
        }
        if (c == '\r' && (i + 1 == n || data[i + 1] != '\n')) breaks_ok = false;
        if (++stretch > 75) short_lines = false;
    }
    if (ascii && !nul && short_lines && breaks_ok) return TransferEncoding::seven_bit;
    if (!text && !ascii) return TransferEncoding::base64;
    return count > n / 3 ? TransferEncoding::base64 : TransferEncoding::quoted_printable;
}

std::string format_date(int64_t seconds) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[static_cast<size_t>(tm.tm_wday)],
                       tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

std::string encode_words(std::string_view text) {
    if (text.empty()) return {};
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // At most 36 bytes a word (48 Base64 characters), never cutting a character.
        size_t end = i;
        while (end < text.size()) {
            const size_t len = utf8_length(static_cast<unsigned char>(text[end]));
            if (end + len - i > 36 && end > i) break;
            end = std::min(text.size(), end + len);
        }
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64_encode(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

namespace {

// Fills the array from the system's cryptographic random source.
template <size_t N>
void random_fill(std::array<unsigned char, N>& bytes) {
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system's random source failed");
        }
        got += static_cast<size_t>(n);
    }
}

}  // namespace

std::string new_boundary() {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 40) {
        std::array<unsigned char, 64> bytes{};
        random_fill(bytes);
        for (unsigned char b : bytes) {
            if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
            out += kChars[b % 62];
            if (out.size() == 40) break;
        }
    }
    return out;
}

std::string new_message_id(std::string_view domain, int64_t now) {
    std::array<unsigned char, 16> bytes{};
    random_fill(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string random;
    for (unsigned char b : bytes) {
        random += kHex[b >> 4];
        random += kHex[b & 15];
    }
    return fmt::format("<{}.{}@{}>", now, random, domain);
}

Result<OutgoingMessage> build_outgoing(std::string_view sender_name, std::string_view sender_email,
                                       const Draft& draft, int64_t now) {
    bool any = false;
    for (const auto* list : {&draft.to, &draft.cc, &draft.bcc})
        for (const auto& entry : *list) any = any || !unicode_trim(entry).empty();
    if (!any) return fail("add at least one recipient");

    auto from = parse_address(sender_email);
    if (!from) return fail(std::move(from.error()));

    OutgoingMessage message;
    message.envelope.from = *from;
    std::array<std::vector<std::string>, 3> written;  // To, Cc (Bcc is never written)
    const std::array<const std::vector<std::string>*, 3> lists = {&draft.to, &draft.cc, &draft.bcc};
    for (size_t k = 0; k < lists.size(); ++k) {
        for (const auto& entry : *lists[k]) {
            const std::string trimmed = unicode_trim(entry);
            if (trimmed.empty()) continue;
            auto mailbox = parse_mailbox(trimmed);
            if (!mailbox) return fail(fmt::format("not a valid address: {}", entry));
            written[k].push_back(mailbox_text(mailbox->name, mailbox->email));
            message.envelope.to.push_back(std::move(mailbox->email));
        }
    }
    // A line break here would start a header of its own.
    if (has_line_break(draft.in_reply_to)) return fail("the In-Reply-To id must not hold a line break");
    if (has_line_break(draft.references)) return fail("the References ids must not hold a line break");
    const std::string in_reply_to = writable_ids(draft.in_reply_to);
    const std::string references = writable_ids(draft.references);

    // Every attachment is read before anything is written: a text file is decoded
    // (its transfer encoding depends on its bytes), a binary one only checked. One that
    // goes out as Base64 is written from the draft's own text: the strict decoder takes
    // only the one Base64 form of any bytes, so encoding them again would give that
    // text back.
    struct Attachment {
        std::string content_type;
        std::string disposition;
        TransferEncoding encoding;
        std::string bytes;  // the decoded bytes; empty when written from the draft's text
    };
    std::vector<Attachment> attachments;
    size_t attachment_size = 0;  // what they take in the message, roughly
    for (const auto& file : draft.attachments) {
        auto type = parse_media_type(file.mime);
        Attachment a{type ? *type : std::string("application/octet-stream"), disposition(filename_parameter(file.name)),
                     TransferEncoding::base64, {}};
        // A byte outside ASCII decides Base64, and binary files show one at once: the
        // rest of such a file is only checked, not decoded.
        const std::string_view head = std::string_view(file.data).substr(0, kBase64Probe);
        auto head_bytes = base64_valid(file.data) ? base64_decode(head.substr(0, head.size() / 4 * 4))
                                                  : Result<std::string>(std::string());
        if (!head_bytes || is_ascii(*head_bytes)) {
            auto bytes = base64_decode(file.data);
            if (!bytes) return fail(std::move(bytes.error()).context("bad attachment data"));
            a.encoding = choose_transfer_encoding(*bytes, false);
            if (a.encoding != TransferEncoding::base64) a.bytes = std::move(*bytes);
        }
        attachment_size += file.data.size() + file.data.size() / 38 + 512;
        attachments.push_back(std::move(a));
    }

    std::string& out = message.bytes;
    out.reserve(draft.text.size() + draft.html.size() + attachment_size + 2048);
    out += "From: " + mailbox_text(sender_name, *from) + "\r\n";
    // A long subject is encoded too, so that its line is folded.
    const bool encode_subject = needs_encoded_words(draft.subject) || draft.subject.size() > 900;
    out += "Subject: " + (encode_subject ? encode_words(draft.subject) : draft.subject) + "\r\n";
    if (!written[0].empty()) out += list_header("To", written[0]);
    if (!written[1].empty()) out += list_header("Cc", written[1]);
    if (!in_reply_to.empty()) out += word_header("In-Reply-To", in_reply_to);
    if (!references.empty()) out += word_header("References", references);
    out += "MIME-Version: 1.0\r\n";
    out += "Date: " + format_date(now) + "\r\n";
    // The same id travels in every copy: the recipients', the sent folder's and a
    // scheduled message's, so that replies can be matched to the message.
    out += "Message-ID: " + new_message_id(std::string_view(*from).substr(from->rfind('@') + 1), now) + "\r\n";

    const std::string alt_boundary = new_boundary();
    const Leaf plain = text_leaf("text/plain; charset=utf-8", draft.text);
    const Leaf html = text_leaf("text/html; charset=utf-8", draft.html);
    const std::string alt_type = "Content-Type: multipart/alternative;\r\n boundary=\"" + alt_boundary + "\"\r\n";
    auto append_alternative_body = [&] {
        append_part(out, alt_boundary, plain.headers, plain.body);
        append_part(out, alt_boundary, html.headers, html.body);
        out += "--" + alt_boundary + "--\r\n";
    };

    if (attachments.empty()) {
        out += alt_type;
        out += "\r\n";
        append_alternative_body();
        return message;
    }
    const std::string mixed_boundary = new_boundary();
    out += "Content-Type: multipart/mixed;\r\n boundary=\"" + mixed_boundary + "\"\r\n\r\n";
    out += "--" + mixed_boundary + "\r\n" + alt_type + "\r\n";
    append_alternative_body();
    for (size_t k = 0; k < attachments.size(); ++k) {
        const Attachment& a = attachments[k];
        const std::string headers =
            fmt::format("Content-Type: {}\r\nContent-Disposition: {}\r\nContent-Transfer-Encoding: {}\r\n",
                        a.content_type, a.disposition, encoding_name(a.encoding));
        if (a.encoding == TransferEncoding::base64) {
            append_part_start(out, mixed_boundary, headers);
            append_lines(out, draft.attachments[k].data, kBase64Line);
            out += "\r\n";
        } else {
            append_part(out, mixed_boundary, headers, encode_body(a.bytes, a.encoding));
        }
    }
    out += "--" + mixed_boundary + "--\r\n";
    return message;
}

}  // namespace quillery::mail
