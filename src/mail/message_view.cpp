#include "mail/message_view.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/text.hpp"
#include "mail/charset.hpp"
#include "mail/codec.hpp"
#include "mail/sanitizer.hpp"

namespace quillery {

namespace {

constexpr std::string_view kCouldNotRead = "could not read this message";
constexpr std::string_view kTooLarge = "This message is too large to show whole.";

// What one view holds at most: the body's plain text, and its HTML before pictures.
constexpr size_t kMaxViewText = size_t{4} << 20;
constexpr size_t kMaxViewHtml = size_t{8} << 20;

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// ---- Address fields GMime cannot be trusted with ----

// GMime parses the address fields of every message it meets (the message itself
// and attached ones). Its parser recurses once per group, so a field with thousands
// of "g:" would overflow the stack, and it takes time that grows with the square of
// the number of addresses without a domain ("a, a, a, ..."). Such fields are blanked
// before GMime sees them; those of the message's own header are read by
// field_mailboxes instead, which stays linear.
constexpr size_t kMaxAddressColons = 32;
constexpr size_t kMaxAddressCommas = 64;

bool is_address_field(std::string_view name) {
    static constexpr std::string_view names[] = {
        "from", "to", "cc", "bcc", "reply-to", "sender", "resent-from", "resent-to", "resent-cc", "resent-bcc",
        "resent-sender", "resent-reply-to", "disposition-notification-to", "return-receipt-to", "mail-followup-to",
        "mail-reply-to", "errors-to", "apparently-to", "return-path"};
    for (auto n : names)
        if (ascii_iequals(name, n)) return true;
    return false;
}

struct TakenField {
    std::string name;   // lower case
    std::string value;  // raw, after the colon
};

struct Defused {
    std::optional<std::string> bytes;  // nothing when no field needed it (the common case: no copy)
    std::vector<TakenField> taken;     // blanked fields of the message's own header
};

Defused defuse_address_fields(std::string_view raw) {
    Defused out;
    size_t pos = 0;
    bool own_header = true;
    const size_t n = raw.size();
    while (pos < n) {
        // One field: its line and the continuation lines after it.
        size_t end = pos;
        do {
            const void* nl = std::memchr(raw.data() + end, '\n', n - end);
            end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - raw.data()) + 1 : n;
        } while (end < n && (raw[end] == ' ' || raw[end] == '\t'));
        const std::string_view field = raw.substr(pos, end - pos);
        if (field == "\n" || field == "\r\n") own_header = false;
        const size_t colon = field.find(':');
        if (colon != std::string_view::npos && colon < 40) {
            std::string_view name = field.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (is_address_field(name)) {
                const std::string_view value = field.substr(colon + 1);
                if (static_cast<size_t>(std::count(value.begin(), value.end(), ':')) > kMaxAddressColons ||
                    static_cast<size_t>(std::count(value.begin(), value.end(), ',')) > kMaxAddressCommas) {
                    if (!out.bytes) out.bytes = std::string(raw);
                    for (size_t k = pos + colon + 1; k < end; ++k) {
                        char& c = (*out.bytes)[k];
                        if (c != '\r' && c != '\n') c = ' ';
                    }
                    if (own_header) out.taken.push_back(TakenField{ascii_lower(name), std::string(value)});
                }
            }
        }
        pos = end;
    }
    return out;
}

// ---- Header blocks too long for the parser ----

// GMime keeps an object of about half a kilobyte for every header field it reads,
// so a header of millions of short lines costs gigabytes. Header blocks are
// counted before it sees them: past kMaxHeaderFields fields or kMaxHeaderBytes
// bytes in one block, only the first of each field that the view or the part
// structure reads is kept; the others are made into lines that GMime skips (their
// colons become spaces), which keeps every offset of the message as it was.
//
// Where a header block may start is judged generously, so that no block the
// parser reads escapes the count: at the top, after a line that begins with "--"
// (a boundary, perhaps), and after the blank line that ends a block which could
// announce a message (a Content-Type naming "message", or none at all). A block
// ends at a blank line.
constexpr size_t kMaxHeaderFields = 10000;
constexpr size_t kMaxHeaderBytes = size_t{4} << 20;
// Of a Subject field at most this many bytes reach GMime, which decodes the
// subject as it parses and is slow on long runs of broken encoded words.
constexpr size_t kMaxSubjectBytes = 16384;

int kept_field(std::string_view name) {
    static constexpr std::string_view names[] = {
        "from", "to", "cc", "reply-to", "subject", "date", "message-id", "references", "in-reply-to",
        "content-type", "content-transfer-encoding", "content-disposition", "content-id", "mime-version"};
    for (size_t i = 0; i < std::size(names); ++i)
        if (ascii_iequals(name, names[i])) return static_cast<int>(i);
    return -1;
}

bool contains_message(std::string_view text) {
    for (size_t i = 0; i + 7 <= text.size(); ++i)
        if ((text[i] | 0x20) == 'm' && ascii_iequals(text.substr(i, 7), "message")) return true;
    return false;
}

// limit_header_blocks, and the byte ranges of `raw` it leaves out (in order) in `left_out`.
std::optional<std::string> limit_header_blocks(std::string_view raw, std::vector<std::pair<size_t, size_t>>* left_out) {
    std::optional<std::string> bytes;
    const size_t n = raw.size();
    bool in_block = false, next_starts_block = true;
    size_t fields = 0, block_start = 0;
    unsigned kept_after_limit = 0;  // bit i: the field kept_field() numbers i was kept past the limit
    bool has_type = false, message_type = false, in_type = false;
    size_t subject_at = std::string_view::npos;     // where the Subject field being read starts
    std::vector<std::pair<size_t, size_t>> dropped;  // byte ranges left out, in order
    size_t pos = 0;
    while (pos < n) {
        const void* nl = std::memchr(raw.data() + pos, '\n', n - pos);
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - raw.data()) + 1 : n;
        const std::string_view line = raw.substr(pos, end - pos);
        const bool blank = line == "\n" || line == "\r\n";
        if (!in_block && next_starts_block && !blank) {
            in_block = true;
            fields = 0;
            block_start = pos;
            kept_after_limit = 0;
            has_type = message_type = in_type = false;
            subject_at = std::string_view::npos;
        }
        next_starts_block = false;
        if (!in_block) {
            if (line.starts_with("--")) next_starts_block = true;
        } else if (blank) {
            in_block = false;
            next_starts_block = message_type || !has_type;
        } else if (line.front() == ' ' || line.front() == '\t') {
            if (in_type && contains_message(line)) message_type = true;
            if (subject_at != std::string_view::npos && end - subject_at > kMaxSubjectBytes) {
                if (pos >= subject_at + kMaxSubjectBytes) {
                    dropped.emplace_back(pos, end);  // the whole line, so no blank line is left
                } else {
                    const size_t content_end = end - (line.ends_with("\r\n") ? 2 : line.ends_with('\n') ? 1 : 0);
                    if (content_end > subject_at + kMaxSubjectBytes)
                        dropped.emplace_back(subject_at + kMaxSubjectBytes, content_end);
                }
            }
        } else {
            ++fields;
            const size_t colon = line.find(':');
            std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            const int known = kept_field(name);
            in_type = known == 9;
            subject_at = known == 4 ? pos : std::string_view::npos;
            if (known == 4 && line.size() > kMaxSubjectBytes) {
                const size_t content_end = end - (line.ends_with("\r\n") ? 2 : line.ends_with('\n') ? 1 : 0);
                if (content_end > pos + kMaxSubjectBytes) dropped.emplace_back(pos + kMaxSubjectBytes, content_end);
            }
            if (in_type) {
                has_type = true;
                if (contains_message(line.substr(colon + 1))) message_type = true;
            }
            if (colon != std::string_view::npos &&
                (fields > kMaxHeaderFields || pos - block_start > kMaxHeaderBytes)) {
                if (known >= 0 && !(kept_after_limit & (1u << known))) {
                    kept_after_limit |= 1u << known;
                } else {
                    if (!bytes) bytes = std::string(raw);
                    for (size_t k = pos; k < end; ++k)
                        if ((*bytes)[k] == ':') (*bytes)[k] = ' ';
                    in_type = false;
                }
            }
        }
        pos = end;
    }
    if (!dropped.empty()) {
        const std::string_view from = bytes ? std::string_view(*bytes) : raw;
        std::string kept;
        kept.reserve(from.size());
        size_t at = 0;
        for (const auto& [begin, stop] : dropped) {
            kept.append(from.substr(at, begin - at));
            at = stop;
        }
        kept.append(from.substr(at));
        bytes = std::move(kept);
    }
    if (left_out) *left_out = std::move(dropped);
    return bytes;
}

}  // namespace

std::optional<std::string> limit_header_blocks(std::string_view raw) { return limit_header_blocks(raw, nullptr); }

namespace {

// A byte array over bytes GMime does not own: its memory stream reads them where
// they are. Freed without the bytes, once no stream uses it.
struct BorrowedArrayFree {
    void operator()(GByteArray* array) const {
        if (array) g_byte_array_free(array, FALSE);
    }
};

using BorrowedArray = std::unique_ptr<GByteArray, BorrowedArrayFree>;

// A parsed message with the bytes it was parsed from. GMime reads them where they
// stand and its parts' contents are views into them, so they stay until the
// message is gone (the members are released from the last up).
//
// The parser may have been handed a copy of the message (address fields blanked,
// header fields past the bounds made into lines it skips, long subjects cut short):
// its offsets are offsets in the copy, which lead back to the message's own
// bytes through `original`.
struct Parsed {
    std::string_view raw;                // the message
    std::optional<std::string> defused;  // copies, only when the message needed one
    std::optional<std::string> limited;
    // Where the copy leaves bytes of the message out: the offset in the copy, and
    // how many bytes are left out before it in all; by offset.
    std::vector<std::pair<size_t, size_t>> shifts;
    BorrowedArray array;
    GPtr<GMimeMessage> message;

    // The bytes the parser was handed.
    std::string_view bytes() const { return limited ? *limited : defused ? *defused : raw; }
    bool copied() const { return limited || defused; }

    // The offset in the message of the copy's byte at `at` (after any bytes left
    // out just before it); the copy's end is the message's end.
    size_t original(size_t at) const {
        const auto after = std::upper_bound(shifts.begin(), shifts.end(), at,
                                            [](size_t value, const auto& shift) { return value < shift.first; });
        return after == shifts.begin() ? at : at + std::prev(after)->second;
    }

    // The message's bytes of a part's content the parser found at [begin, end) of
    // the copy. Bytes left out at its edges are the content's: at its start, what
    // follows the line break before it; at its end, what comes before the line
    // break that the parser counts with the boundary after it (one byte, or two
    // when it reads CR LF line ends).
    std::string_view original_content(size_t begin, size_t end) const {
        const std::string_view copy = bytes();
        const size_t from = begin == 0 ? 0 : std::min(original(begin - 1) + 1, raw.size());
        size_t to = raw.size();
        if (end < copy.size()) {
            // The boundary line after the content, past one or two bytes that end
            // with a line feed.
            const auto boundary_at = [&](size_t at) {
                return at <= copy.size() && copy[at - 1] == '\n' && copy.substr(at, 2) == "--";
            };
            const size_t next = boundary_at(end + 1)   ? end + 1
                                : boundary_at(end + 2) ? end + 2
                                                       : std::string_view::npos;
            if (next == std::string_view::npos) {
                to = original(end);
            } else {
                const size_t boundary = original(next);
                to = boundary >= next - end ? boundary - (next - end) : 0;
            }
        }
        to = std::min(to, raw.size());
        return raw.substr(from, to > from ? to - from : 0);
    }
};

// A memory stream that reads `bytes` where they are, through `array` (which, like
// the bytes, must outlive every stream made from it); a copy when they are too
// long for a byte array.
GPtr<GMimeStream> stream_over(std::string_view bytes, BorrowedArray& array) {
    if (bytes.size() > G_MAXUINT) return GPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    // Only read, never written or grown: the stream does not own the array.
    static char empty[1] = "";
    array.reset(g_byte_array_new_take(
        reinterpret_cast<guint8*>(bytes.empty() ? empty : const_cast<char*>(bytes.data())), bytes.size()));
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array.get()));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    return stream;
}

Parsed parse(std::string_view raw, std::vector<TakenField>* taken = nullptr) {
    ensure_gmime();
    Parsed out;
    out.raw = raw;
    Defused defused = defuse_address_fields(raw);
    out.defused = std::move(defused.bytes);
    std::string_view bytes = out.defused ? std::string_view(*out.defused) : raw;
    // Blanking keeps every offset; only what the limit leaves out moves them.
    std::vector<std::pair<size_t, size_t>> left_out;
    out.limited = limit_header_blocks(bytes, &left_out);
    size_t shift = 0;
    for (const auto& [begin, end] : left_out) {
        const size_t at = begin - shift;
        shift += end - begin;
        if (!out.shifts.empty() && out.shifts.back().first == at) out.shifts.back().second = shift;
        else out.shifts.emplace_back(at, shift);
    }
    if (out.limited) bytes = *out.limited;
    if (taken) *taken = std::move(defused.taken);
    GPtr<GMimeStream> stream = stream_over(bytes, out.array);
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    out.message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    return out;
}

// ---- Classification of the parts ----

std::string lower(const char* s) { return s ? ascii_lower(s) : std::string(); }

bool is_token_char(char c);

std::string mime_of(GMimeObject* part) {
    if (!g_mime_object_get_header(part, "Content-Type")) return "application/octet-stream";
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    std::string type = ct ? lower(g_mime_content_type_get_media_type(ct)) : std::string();
    std::string sub = ct ? lower(g_mime_content_type_get_media_subtype(ct)) : std::string();
    if (type.empty()) return "application/octet-stream";
    if (sub.empty()) sub = "octet-stream";
    if (type == "application" && sub == "octet-stream") {
        // GMime reads a type without a subtype ("image") as application/octet-stream.
        std::string_view value = g_mime_object_get_header(part, "Content-Type");
        const size_t b = value.find_first_not_of(" \t\r\n");
        value.remove_prefix(b == std::string_view::npos ? value.size() : b);
        size_t e = 0;
        while (e < value.size() && is_token_char(value[e]) && value[e] != '/') ++e;
        const std::string written = ascii_lower(value.substr(0, e));
        std::string_view rest = value.substr(e);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        // "image", "image;..." or "image/" with nothing after the slash; anything
        // else is no type at all.
        bool no_subtype = rest.empty() || rest.front() == ';' || rest.front() == '\r' || rest.front() == '\n';
        if (rest.starts_with("/")) {
            const size_t sub_at = rest.find_first_not_of(" \t\r\n", 1);
            no_subtype = sub_at == std::string_view::npos || rest[sub_at] == ';';
        }
        if (!written.empty() && written != "application" && no_subtype) return written + "/octet-stream";
    }
    return type + "/" + sub;
}

const char* param(GMimeObject* part, bool disposition, const char* name) {
    if (disposition) {
        GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
        return d ? g_mime_content_disposition_get_parameter(d, name) : nullptr;
    }
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    return ct ? g_mime_content_type_get_parameter(ct, name) : nullptr;
}

bool is_attachment_disposition(GMimeObject* part) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    return d && g_mime_content_disposition_is_attachment(d);
}

struct Parts {
    std::vector<GMimeObject*> text;         // text bodies (an HTML part may stand in)
    std::vector<GMimeObject*> html;         // HTML bodies (a text part may stand in)
    std::vector<GMimeObject*> attachments;  // in message order
    // For an attached message: the boundaries of the multiparts around it,
    // innermost first (at most a few).
    std::unordered_map<GMimeObject*, std::vector<std::string>> enclosing;
};

bool is_type(GMimeObject* part, const char* type, const char* sub) {
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    return ct && g_mime_content_type_is_type(ct, type, sub);
}

// The bodies and attachments of a message: the first inline text/plain and
// text/html parts (by the rules of multipart/alternative and /related) are
// bodies; parts marked as attachments, every other type and attached messages are
// attachments. Walked with a stack of its own: nesting costs no thread stack.
Parts classify(GMimeMessage* message) {
    Parts parts;
    GMimeObject* root = g_mime_message_get_mime_part(message);
    if (!root) return parts;

    struct Frame {
        GMimeMultipart* multipart;
        std::string subtype;
        bool in_alternative;
        bool text_on, html_on;
        size_t text_start, html_start;
        int next = 0;
    };
    auto leaf = [&](GMimeObject* part, Frame* f, int i) {
        const bool plain = is_type(part, "text", "plain");
        const bool html = is_type(part, "text", "html");
        const bool named = param(part, true, "filename") || param(part, false, "name");
        const std::string_view sub = f ? std::string_view(f->subtype) : std::string_view();
        const bool inline_body = GMIME_IS_PART(part) && !is_attachment_disposition(part) && (plain || html) &&
                                 (i == 0 || (sub != "related" && !named));
        if (!inline_body) {
            parts.attachments.push_back(part);
            return;
        }
        if (f && sub == "alternative") {
            if (plain && f->text_on) parts.text.push_back(part);
            if (html && f->html_on) parts.html.push_back(part);
            return;
        }
        bool text_on = f ? f->text_on : true, html_on = f ? f->html_on : true;
        if (f && f->in_alternative) {
            if (plain) f->html_on = html_on = false;
            if (html) f->text_on = text_on = false;
        }
        if (text_on) parts.text.push_back(part);
        if (html_on) parts.html.push_back(part);
    };
    if (!GMIME_IS_MULTIPART(root)) {
        leaf(root, nullptr, 0);
        return parts;
    }
    std::vector<Frame> stack;
    auto push = [&](GMimeMultipart* mp, bool in_alt, bool text_on, bool html_on) {
        std::string sub = lower(g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(GMIME_OBJECT(mp))));
        const bool alt = in_alt || sub == "alternative";
        stack.push_back(Frame{mp, std::move(sub), alt, text_on, html_on, parts.text.size(), parts.html.size()});
    };
    push(GMIME_MULTIPART(root), false, true, true);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= g_mime_multipart_get_count(f.multipart)) {
            if (f.subtype == "alternative" && f.text_on && f.html_on) {
                // Only HTML found: it stands in for the text; only text: for the HTML.
                if (parts.text.size() == f.text_start && parts.html.size() != f.html_start)
                    parts.text.insert(parts.text.end(), parts.html.begin() + static_cast<std::ptrdiff_t>(f.html_start),
                                      parts.html.end());
                else if (parts.html.size() == f.html_start && parts.text.size() != f.text_start)
                    parts.html.insert(parts.html.end(), parts.text.begin() + static_cast<std::ptrdiff_t>(f.text_start),
                                      parts.text.end());
            }
            stack.pop_back();
            continue;
        }
        const int i = f.next++;
        GMimeObject* part = g_mime_multipart_get_part(f.multipart, i);
        if (!part) continue;
        if (GMIME_IS_MULTIPART(part)) {
            push(GMIME_MULTIPART(part), f.in_alternative, f.text_on, f.html_on);
            continue;
        }
        leaf(part, &f, i);
        if (GMIME_IS_MESSAGE_PART(part)) {
            std::vector<std::string>& bounds = parts.enclosing[part];
            for (size_t k = stack.size(); k > 0 && bounds.size() < 8; --k)
                if (const char* b = g_mime_multipart_get_boundary(stack[k - 1].multipart)) bounds.emplace_back(b);
        }
    }
    return parts;
}

// ---- Content ----

// A content stream, rewound, with its transfer encoding undone as it is read (Base64, quoted-printable and uuencode; other encodings as they stand);
// nothing when the part has no content. `encoded` is set to the stream under it,
// to be rewound after reading.
GPtr<GMimeStream> decoding_stream(GMimeDataWrapper* wrapper, GMimeStream*& encoded) {
    encoded = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
    if (!encoded) return nullptr;
    g_mime_stream_reset(encoded);
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(encoded));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        GPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
    }
    return filtered;
}

// A leaf part's content after transfer decoding, read until `max` bytes are
// there (a few kilobytes more at most).
std::string bounded_content(GMimePart* part, size_t max) {
    GMimeStream* encoded = nullptr;
    GPtr<GMimeStream> filtered = decoding_stream(g_mime_part_get_content(part), encoded);
    if (!filtered) return {};
    std::string out;
    char buffer[65536];
    while (out.size() < max) {
        const ssize_t n = g_mime_stream_read(filtered.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    g_mime_stream_reset(encoded);
    return out;
}

// The whole of a decoded content, read to the end of its stream as
// GMime writes a part's content out (a read that gives nothing before the end
// goes on; one that fails stops), each piece handed to `take`.
template <class Take>
void read_decoded(GMimeDataWrapper* wrapper, Take&& take) {
    GMimeStream* encoded = nullptr;
    GPtr<GMimeStream> filtered = decoding_stream(wrapper, encoded);
    if (!filtered) return;
    char buffer[65536];
    while (!g_mime_stream_eos(filtered.get())) {
        const ssize_t n = g_mime_stream_read(filtered.get(), buffer, sizeof buffer);
        if (n < 0) break;
        take(std::string_view(buffer, static_cast<size_t>(n)));
    }
    g_mime_stream_reset(encoded);
}

// The whole decoded content as g_mime_data_wrapper_write_to_stream writes it,
// read straight into its string.
std::string decoded_content(GMimeDataWrapper* wrapper) {
    std::string out;
    if (GMimeStream* encoded = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr) {
        // Room for the decoded bytes at once: they are no more than the encoded ones.
        const gint64 length = g_mime_stream_length(encoded);
        if (length > 0) out.reserve(static_cast<size_t>(length));
    }
    read_decoded(wrapper, [&](std::string_view piece) { out.append(piece); });
    if (out.capacity() > out.size() + out.size() / 2) out.shrink_to_fit();
    return out;
}

std::string raw_content(GMimeObject* part, size_t max = SIZE_MAX) {
    if (max != SIZE_MAX && GMIME_IS_PART(part)) return bounded_content(GMIME_PART(part), max);
    if (GMIME_IS_PART(part)) return decoded_content(g_mime_part_get_content(GMIME_PART(part)));
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get());
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    if (!bytes || bytes->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The part's encoded content as [begin, end) of `raw`: the parser's stream for it
// read back and compared with those bytes. Nothing when it is not a piece of `raw`
// (the parser was handed other bytes, or kept the content apart).
std::optional<std::pair<uint64_t, uint64_t>> encoded_range(GMimePart* part, std::string_view raw) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
    if (!stream) return std::pair<uint64_t, uint64_t>{0, 0};  // no content at all
    if (g_mime_stream_reset(stream) != 0) return std::nullopt;
    const gint64 begin = g_mime_stream_tell(stream), length = g_mime_stream_length(stream);
    if (begin < 0 || length < 0 || static_cast<uint64_t>(begin) > raw.size() ||
        static_cast<uint64_t>(length) > raw.size() - static_cast<uint64_t>(begin))
        return std::nullopt;
    const std::string_view expected = raw.substr(static_cast<size_t>(begin), static_cast<size_t>(length));
    size_t seen = 0;
    bool same = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = g_mime_stream_read(stream, buffer, sizeof buffer);
        if (n <= 0) break;
        const size_t got = static_cast<size_t>(n);
        if (got > expected.size() - seen || std::memcmp(buffer, expected.data() + seen, got) != 0) {
            same = false;
            break;
        }
        seen += got;
    }
    g_mime_stream_reset(stream);
    if (!same || seen != expected.size()) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(begin), static_cast<uint64_t>(begin + length)};
}

// Encoded bytes decoded as raw_content decodes a part's content.
std::string decoded(std::string_view encoded, GMimeContentEncoding encoding) {
    ensure_gmime();
    BorrowedArray array;
    std::string out;
    {
        GPtr<GMimeStream> source = stream_over(encoded, array);
        GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(source.get(), encoding));
        out = decoded_content(wrapper.get());
    }
    return out;
}

// Whether `line` (its line break removed) is "--" boundary or "--" boundary "--",
// blanks after it allowed, as GMime tells a boundary.
bool is_boundary_line(std::string_view line, std::string_view boundary) {
    if (!line.starts_with("--") || line.substr(2, boundary.size()) != boundary) return false;
    std::string_view rest = line.substr(2 + boundary.size());
    if (rest.starts_with("--")) rest.remove_prefix(2);
    return rest.find_first_not_of(" \t\r") == std::string_view::npos;
}

// An attached message's bytes as they stand in the message: from the end of the
// part's own header (or the attached message's first field) to the line break
// before the next boundary around it (or the end). Nothing when the parser left
// no offsets to go by.
std::optional<std::string_view> attached_message_bytes(GMimeObject* part, const Parts& parts, const Parsed& parsed) {
    const std::string_view raw = parsed.raw;
    const size_t parsed_size = parsed.bytes().size();
    size_t start = std::string_view::npos;
    GMimeHeaderList* own = g_mime_object_get_header_list(part);
    if (const int count = own ? g_mime_header_list_get_count(own) : 0; count > 0) {
        const gint64 last = g_mime_header_get_offset(g_mime_header_list_get_header_at(own, count - 1));
        if (last >= 0 && static_cast<uint64_t>(last) < parsed_size) {
            // The blank line that ends the part's header.
            for (size_t at = parsed.original(static_cast<size_t>(last)); at < raw.size();) {
                const size_t nl = raw.find('\n', at);
                if (nl == std::string_view::npos) break;
                const std::string_view next = raw.substr(nl + 1, 2);
                if (next.starts_with("\n")) {
                    start = nl + 2;
                    break;
                }
                if (next == "\r\n") {
                    start = nl + 3;
                    break;
                }
                at = nl + 1;
            }
        }
    } else if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part))) {
        GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(inner));
        if (headers && g_mime_header_list_get_count(headers) > 0) {
            const gint64 first = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0));
            if (first >= 0 && static_cast<uint64_t>(first) <= parsed_size)
                start = parsed.original(static_cast<size_t>(first));
        }
    }
    if (start == std::string_view::npos || start > raw.size()) return std::nullopt;
    size_t end = raw.size();
    const auto bounds = parts.enclosing.find(part);
    if (bounds != parts.enclosing.end() && !bounds->second.empty()) {
        for (size_t at = start; at < raw.size();) {
            const size_t nl = raw.find('\n', at);
            const std::string_view line = raw.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            if (line.starts_with("--")) {
                bool found = false;
                for (const std::string& b : bounds->second) found = found || is_boundary_line(line, b);
                if (found) {
                    // The line break before a boundary belongs to it.
                    end = at;
                    if (end > start && raw[end - 1] == '\n') --end;
                    if (end > start && raw[end - 1] == '\r') --end;
                    break;
                }
            }
            if (nl == std::string_view::npos) break;
            at = nl + 1;
        }
    }
    return raw.substr(start, end - start);
}

// The part's encoded content as it stands in the message, when the parser was
// handed a copy of the message in which it may stand otherwise; nothing when it
// was not (the parser's content is the message's), or when the parser's content
// is not a piece of the copy.
std::optional<std::string_view> own_encoded_content(GMimeObject* part, const Parsed& parsed) {
    if (!parsed.copied() || !GMIME_IS_PART(part)) return std::nullopt;
    auto range = encoded_range(GMIME_PART(part), parsed.bytes());
    if (!range || range->second == 0) return std::nullopt;
    return parsed.original_content(static_cast<size_t>(range->first), static_cast<size_t>(range->second));
}

GMimeContentEncoding encoding_of(GMimeObject* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
    return wrapper ? g_mime_data_wrapper_get_encoding(wrapper) : GMIME_CONTENT_ENCODING_DEFAULT;
}

// The decoded content as the reader and the saved file get it: text as UTF-8; an
// attached message as its bytes in the message. A part's content is that of the
// message's own bytes, whatever form the parser had them in.
std::string content_of(GMimeObject* part, const Parts& parts, const Parsed& parsed) {
    if (GMIME_IS_MESSAGE_PART(part))
        if (auto bytes = attached_message_bytes(part, parts, parsed)) return std::string(*bytes);
    const auto own = own_encoded_content(part, parsed);
    std::string bytes = own ? decoded(*own, encoding_of(part)) : raw_content(part);
    if (GMIME_IS_PART(part) && is_type(part, "text", "*")) {
        const char* charset = param(part, false, "charset");
        return decode_charset(bytes, charset ? charset : "");
    }
    return bytes;
}

// The length of content_of's answer. An attached message is measured where it
// stands and a part that is not text is counted as it is decoded, a piece at a
// time: neither is held whole. Text (its length depends on its character set) is
// decoded as content_of does it.
uint64_t content_size(GMimeObject* part, const Parts& parts, const Parsed& parsed) {
    if (GMIME_IS_MESSAGE_PART(part))
        if (auto bytes = attached_message_bytes(part, parts, parsed)) return bytes->size();
    if (GMIME_IS_PART(part) && !is_type(part, "text", "*")) {
        uint64_t size = 0;
        const auto count = [&](std::string_view piece) { size += piece.size(); };
        if (const auto own = own_encoded_content(part, parsed)) {
            BorrowedArray array;
            GPtr<GMimeStream> source = stream_over(*own, array);
            GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(source.get(), encoding_of(part)));
            read_decoded(wrapper.get(), count);
        } else {
            read_decoded(g_mime_part_get_content(GMIME_PART(part)), count);
        }
        return size;
    }
    return content_of(part, parts, parsed).size();
}

// The UTF-8 length of a bidirectional formatting character at the start of `s`
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), else 0: in a file name
// they can show "exe.pdf" for "fdp.exe".
size_t direction_control(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() >= 2 && b(0) == 0xD8 && b(1) == 0x9C) return 2;
    if (s.size() < 3 || b(0) != 0xE2) return 0;
    if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE))) return 3;
    if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return 3;
    return 0;
}

std::string without_direction_controls(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        if (const size_t n = direction_control(name.substr(i))) {
            i += n;
            continue;
        }
        out.push_back(name[i++]);
    }
    return out;
}

// A body's text for the view: at most `max` decoded bytes of the part, as UTF-8;
// `cut` is set when the part holds more.
std::string body_content(GMimeObject* part, size_t max, bool& cut) {
    std::string bytes = raw_content(part, max + 1);
    if (bytes.size() > max) {
        bytes.resize(max);
        cut = true;
    }
    const char* charset = param(part, false, "charset");
    return decode_charset(bytes, charset ? charset : "");
}

// Control characters other than tab, line feed and carriage return (C0, DEL and
// C1) and each ill-formed part of the UTF-8 as U+FFFD, and at most `max` bytes,
// cut on a character boundary.
std::string view_text(std::string_view text, size_t max, bool& cut) {
    std::string out;
    out.reserve(std::min(text.size(), max));
    for (size_t i = 0; i < text.size();) {
        if (out.size() >= max) {
            cut = true;
            break;
        }
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) out.append(kReplacementCharacter);
            else out.push_back(text[i]);
            ++i;
            continue;
        }
        const Utf8Step step = utf8_step(text, i);
        const bool c1 = step.valid && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (step.valid && !c1) out.append(text.substr(i, step.length));
        else out.append(kReplacementCharacter);
        i += step.length;
    }
    return out;
}

std::string name_of(GMimeObject* part) {
    const char* name = param(part, true, "filename");
    if (!name) name = param(part, false, "name");
    if (!name) return "attachment";
    return without_direction_controls(repair_utf8(name));
}

std::string decoded_header_text(const char* text) { return text ? repair_utf8(text) : std::string(); }

// A token character of RFC 2045, apart from "&" and "'" (which mean something in
// an HTML attribute value even when they cannot end it).
bool is_token_char(char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=&'").find(c) == std::string_view::npos;
}

// type "/" subtype, both of token characters; else application/octet-stream.
std::string data_media_type(const std::string& mime) {
    const size_t slash = mime.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == mime.size()) return "application/octet-stream";
    for (size_t i = 0; i < mime.size(); ++i)
        if (i != slash && !is_token_char(mime[i])) return "application/octet-stream";
    return mime;
}

// A Content-ID that may be written into the HTML: nothing that could end an
// attribute value or a tag.
bool safe_content_id(std::string_view id) {
    if (id.empty()) return false;
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '`')
            return false;
    }
    return true;
}

// ---- Plain text ----

bool link_tail_char(char c) { return c == ',' || c == '.' || c == ')' || c == ':' || c == ';'; }

void linkify_word(std::string& out, std::string_view piece) {
    size_t core_end = piece.size();
    while (core_end > 0 && link_tail_char(piece[core_end - 1])) --core_end;
    const std::string_view core = piece.substr(0, core_end);
    if ((core.starts_with("http://") || core.starts_with("https://")) && core.find('"') == std::string_view::npos) {
        out.append("<a href=\"");
        out.append(core);
        out.append("\">");
        out.append(core);
        out.append("</a>");
        out.append(piece.substr(core_end));
        return;
    }
    out.append(piece);
}

// Whether the HTML asks for a picture over the network: a src attribute or a CSS
// url() whose address, after white space and an optional quote (also written as
// an entity inside an attribute), begins with "http" in any letter case.
bool has_remote_pictures(std::string_view html) {
    auto at_word = [&](size_t at, std::string_view word) {
        return at <= html.size() && html.size() - at >= word.size() &&
               ascii_iequals(html.substr(at, word.size()), word);
    };
    auto skip_space = [&](size_t at) {
        while (at < html.size() && (html[at] == ' ' || html[at] == '\t' || html[at] == '\n' || html[at] == '\r' ||
                                    html[at] == '\f'))
            ++at;
        return at;
    };
    for (size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        size_t at;
        if ((c == 's' || c == 'S') && at_word(i, "src=\"")) {
            at = i + 5;
        } else if ((c == 'u' || c == 'U') && at_word(i, "url(")) {
            at = skip_space(i + 4);
            if (at < html.size() && (html[at] == '"' || html[at] == '\'')) ++at;
            else if (at_word(at, "&quot;")) at += 6;
            else if (at_word(at, "&#39;")) at += 5;
        } else {
            continue;
        }
        if (at_word(skip_space(at), "http")) return true;
    }
    return false;
}

}  // namespace

std::string text_to_html(std::string_view text) {
    bool cut = false;
    return text_to_html(text, SIZE_MAX, cut);
}

std::string text_to_html(std::string_view text, size_t max, bool& cut) {
    std::string escaped;
    escaped.reserve(std::min(text.size() + text.size() / 8, max));
    for (const char c : text) {
        // Links at most double a piece: half the bound for the escaped text.
        if (escaped.size() >= max / 2 && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            cut = true;
            break;
        }
        switch (c) {
            case '&': escaped.append("&amp;"); break;
            case '<': escaped.append("&lt;"); break;
            case '>': escaped.append("&gt;"); break;
            default: escaped.push_back(c);
        }
    }
    std::string out = "<div style=\"white-space:pre-wrap;word-break:break-word;font-family:inherit\">";
    out.reserve(out.size() + escaped.size() + 16);
    size_t start = 0;
    while (true) {
        const size_t space = escaped.find(' ', start);
        const std::string_view piece =
            std::string_view(escaped).substr(start, space == std::string::npos ? std::string::npos : space - start);
        linkify_word(out, piece);
        if (space == std::string::npos) break;
        out.push_back(' ');
        start = space + 1;
    }
    out.append("</div>");
    return out;
}

std::string safe_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        if (const size_t n = direction_control(name.substr(i))) {
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            const bool bad = c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                                                          std::string_view::npos;
            out.push_back(bad ? '_' : static_cast<char>(c));
            ++i;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(name[i + 1]) >= 0x80) {
            out.push_back('_');
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

Result<MessageView> render_message(uint32_t uid, std::string_view raw) {
    std::vector<TakenField> taken;
    Parsed parsed = parse(raw, &taken);
    const GPtr<GMimeMessage>& message = parsed.message;
    if (!message) return fail(std::string(kCouldNotRead));
    MessageView view;
    view.uid = uid;
    view.from = first_sender(g_mime_message_get_from(message.get()));
    view.to = address_list(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO));
    view.cc = address_list(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC));
    view.reply_to = address_list(g_mime_message_get_reply_to(message.get()));
    for (const TakenField& field : taken) {
        std::vector<Address> found = field_mailboxes(field.value);
        if (field.name == "from" && view.from == Address{} && !found.empty()) view.from = found.front();
        std::vector<Address>* list = field.name == "to"         ? &view.to
                                     : field.name == "cc"       ? &view.cc
                                     : field.name == "reply-to" ? &view.reply_to
                                                                : nullptr;
        if (list) list->insert(list->end(), found.begin(), found.end());
    }
    const char* subject = g_mime_message_get_subject(message.get());
    view.subject = subject ? repair_utf8(subject) : std::string("(no subject)");
    if (GDateTime* date = g_mime_message_get_date(message.get())) view.date = g_date_time_to_unix(date);
    if (const char* id = g_mime_message_get_message_id(message.get())) view.message_id = "<" + repair_utf8(id) + ">";
    if (const char* refs = g_mime_object_get_header(GMIME_OBJECT(message.get()), "References")) {
        GMimeReferences* list = g_mime_references_parse(nullptr, refs);
        if (list) {
            const int count = g_mime_references_length(list);
            for (int i = 0; i < count; ++i) {
                if (!view.references.empty()) view.references.push_back(' ');
                view.references += "<" + decoded_header_text(g_mime_references_get_message_id(list, i)) + ">";
            }
            g_mime_references_free(list);
        }
    }

    Parts parts = classify(message.get());
    GMimeObject* first_text = parts.text.empty() ? nullptr : parts.text.front();
    GMimeObject* html_part = !parts.html.empty() && is_type(parts.html.front(), "text", "html") ? parts.html.front()
                                                                                                 : nullptr;
    const bool text_is_html = first_text && is_type(first_text, "text", "html");
    const SanitizeLimits limits{kMaxViewHtml, kMaxViewText};
    bool html_cut = false, text_cut = false;
    std::string html_source;
    std::optional<SanitizedHtml> clean;
    if (html_part) {
        html_source = body_content(html_part, kMaxViewHtml, html_cut);
        // HTML nested too deeply to parse is shown as text instead (below).
        if (auto r = sanitize_html(html_source, first_text == html_part, limits)) clean = std::move(*r);
    }
    if (first_text == html_part && first_text) {
        if (clean) {
            view.text = std::move(clean->text);
            text_cut = clean->cut || html_cut;  // a walk cut short for its HTML is short of text too
        } else {
            view.text = html_text_without_tree(html_source, kMaxViewText, text_cut);
            text_cut = text_cut || html_cut;
        }
    } else if (text_is_html) {
        bool source_cut = false;
        const std::string source = body_content(first_text, kMaxViewHtml, source_cut);
        auto r = sanitize_html(source, true, limits);
        view.text = r ? std::move(r->text) : html_text_without_tree(source, kMaxViewText, text_cut);
        text_cut = text_cut || source_cut || (r && r->cut);
    } else if (first_text) {
        view.text = view_text(body_content(first_text, kMaxViewText, text_cut), kMaxViewText, text_cut);
    }
    if (text_cut) view.text += std::string("\n\n[") + std::string(kTooLarge) + "]";

    std::vector<CidSource> cids;
    if (clean) {
        view.html = std::move(clean->html);
        cids = std::move(clean->cid_sources);
        html_cut = html_cut || clean->cut;
    } else if (html_part && !first_text) {
        bool flat_cut = false;
        view.html = text_to_html(html_text_without_tree(html_source, kMaxViewText, flat_cut), kMaxViewHtml, html_cut);
        html_cut = html_cut || flat_cut;
    } else {
        view.html = text_to_html(view.text, kMaxViewHtml, html_cut);
    }
    html_source.clear();
    html_source.shrink_to_fit();

    // Pictures: an img whose whole src is "cid:" + a part's Content-ID shows that
    // part as a data: address. What they add is bounded by the message's size;
    // past it the img keeps its cid: address and the part stays listed.
    std::vector<char> inlined(parts.attachments.size(), 0), left_out(parts.attachments.size(), 0);
    if (!cids.empty()) {
        std::unordered_map<std::string, size_t> by_url;
        for (size_t n = 0; n < parts.attachments.size(); ++n) {
            const char* cid_header = g_mime_object_get_header(parts.attachments[n], "Content-ID");
            if (!cid_header) continue;
            std::string_view id(cid_header);
            while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
            while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
            if (safe_content_id(id)) by_url.emplace("cid:" + std::string(id), n);
        }
        const size_t budget = 2 * raw.size() + (size_t{1} << 20);
        size_t spent = 0, from = 0;
        std::vector<std::optional<std::string>> urls(parts.attachments.size());
        std::string out;
        out.reserve(view.html.size());
        for (const CidSource& source : cids) {
            const auto it = by_url.find(source.url);
            if (it == by_url.end()) continue;
            const size_t n = it->second;
            std::optional<std::string>& url = urls[n];
            if (!url)
                url = "data:" + data_media_type(mime_of(parts.attachments[n])) + ";base64," +
                      mail::base64_encode(content_of(parts.attachments[n], parts, parsed));
            out.append(view.html, from, source.offset - from);
            if (spent + url->size() <= budget) {
                out.append(*url);
                spent += url->size();
                inlined[n] = 1;
            } else {
                out.append(view.html, source.offset, source.length);
                left_out[n] = 1;
                html_cut = true;
            }
            from = source.offset + source.length;
        }
        out.append(view.html, from, std::string::npos);
        view.html = std::move(out);
    }
    if (html_cut) view.html += std::string("<p style=\"font-style:italic\">") + std::string(kTooLarge) + "</p>";

    for (size_t n = 0; n < parts.attachments.size(); ++n) {
        if (inlined[n] && !left_out[n]) continue;
        if (view.attachments.size() == kMaxListedAttachments) {
            ++view.more_attachments;
            continue;
        }
        GMimeObject* part = parts.attachments[n];
        view.attachments.push_back(Attachment{n, name_of(part), mime_of(part), content_size(part, parts, parsed)});
    }
    view.has_remote_images = has_remote_pictures(view.html);
    return view;
}

std::string write_message_view(const MessageView& v) {
    std::string out;
    out.reserve(v.html.size() + v.text.size() + 512);
    auto addresses = [&](const char* key, const std::vector<Address>& list) {
        out.append(",\"");
        out.append(key);
        out.append("\":[");
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out.push_back(',');
            append_address_json(out, list[i]);
        }
        out.push_back(']');
    };
    auto number = [&](auto value) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, static_cast<size_t>(r.ptr - buf));
    };
    out.append("{\"uid\":");
    number(v.uid);
    out.append(",\"from\":");
    append_address_json(out, v.from);
    addresses("to", v.to);
    addresses("cc", v.cc);
    addresses("reply_to", v.reply_to);
    out.append(",\"subject\":");
    append_json_string(out, v.subject);
    out.append(",\"date\":");
    number(v.date);
    out.append(",\"message_id\":");
    append_json_string(out, v.message_id);
    out.append(",\"references\":");
    append_json_string(out, v.references);
    out.append(",\"html\":");
    append_json_string(out, v.html);
    out.append(",\"text\":");
    append_json_string(out, v.text);
    out.append(v.has_remote_images ? ",\"has_remote_images\":true" : ",\"has_remote_images\":false");
    out.append(",\"attachments\":[");
    for (size_t i = 0; i < v.attachments.size(); ++i) {
        const Attachment& a = v.attachments[i];
        if (i) out.push_back(',');
        out.append("{\"index\":");
        number(a.index);
        out.append(",\"name\":");
        append_json_string(out, a.name);
        out.append(",\"mime\":");
        append_json_string(out, a.mime);
        out.append(",\"size\":");
        number(a.size);
        out.push_back('}');
    }
    out.append("],\"more_attachments\":");
    number(v.more_attachments);
    out.push_back('}');
    return out;
}

std::optional<AttachmentFile> attachment_bytes(std::string_view raw, uint64_t index) {
    Parsed parsed = parse(raw);
    if (!parsed.message) return std::nullopt;
    Parts parts = classify(parsed.message.get());
    if (index >= parts.attachments.size()) return std::nullopt;
    GMimeObject* part = parts.attachments[index];
    return AttachmentFile{name_of(part), content_of(part, parts, parsed)};
}

AttachmentMap map_attachments(std::string_view raw) {
    AttachmentMap map;
    Parsed parsed = parse(raw);
    if (!parsed.message) return map;
    Parts parts = classify(parsed.message.get());
    map.count = parts.attachments.size();
    const size_t mapped = std::min(parts.attachments.size(), kMappedAttachments);
    map.places.reserve(mapped);
    for (size_t n = 0; n < mapped; ++n) {
        GMimeObject* part = parts.attachments[n];
        AttachmentPlace place;
        place.name = name_of(part);
        if (GMIME_IS_MESSAGE_PART(part)) {
            if (auto bytes = attached_message_bytes(part, parts, parsed)) {
                place.kind = AttachmentPlace::Kind::message;
                place.begin = static_cast<uint64_t>(bytes->data() - raw.data());
                place.end = place.begin + bytes->size();
            }
        } else if (GMIME_IS_PART(part)) {
            auto range = encoded_range(GMIME_PART(part), raw);
            // From a copy that leaves bytes out, a part is placed only where the
            // copy's offsets are the message's own.
            if (range && range->second != 0 && !parsed.shifts.empty()) {
                const std::string_view own = parsed.original_content(range->first, range->second);
                if (own.data() != raw.data() + range->first || own.size() != range->second - range->first)
                    range.reset();
            }
            if (range) {
                GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part));
                place.encoding = wrapper ? g_mime_data_wrapper_get_encoding(wrapper) : GMIME_CONTENT_ENCODING_DEFAULT;
                std::tie(place.begin, place.end) = *range;
                place.kind = AttachmentPlace::Kind::part;
                if (is_type(part, "text", "*")) {
                    place.kind = AttachmentPlace::Kind::text;
                    const char* charset = param(part, false, "charset");
                    place.charset = charset ? charset : "";
                }
            }
        }
        map.places.push_back(std::move(place));
    }
    return map;
}

std::optional<AttachmentFile> attachment_bytes(const AttachmentMap& map, std::string_view raw, uint64_t index) {
    if (index >= map.count) return std::nullopt;
    if (index >= map.places.size()) return attachment_bytes(raw, index);
    const AttachmentPlace& place = map.places[index];
    if (place.kind == AttachmentPlace::Kind::parse_again || place.end > raw.size() || place.begin > place.end)
        return attachment_bytes(raw, index);
    const std::string_view bytes = raw.substr(place.begin, place.end - place.begin);
    if (place.kind == AttachmentPlace::Kind::message) return AttachmentFile{place.name, std::string(bytes)};
    std::string content = decoded(bytes, static_cast<GMimeContentEncoding>(place.encoding));
    if (place.kind == AttachmentPlace::Kind::text) content = decode_charset(content, place.charset);
    return AttachmentFile{place.name, std::move(content)};
}

}  // namespace quillery
