#include "mail/summary.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include "core/text.hpp"

namespace quillery {

namespace {

constexpr std::string_view kSendAtField = "X-Quillery-Send-At";
constexpr std::string_view kSnoozePrefix = "$SnoozedUntil";

// Reading a header block the way GMime's parser reads the top of a whole message,
// without building the message. The parser's rules, as far as they decide which
// From, To, Subject and Date values the message ends up with:
//  - lines end at LF (a CR before it belongs to the line ending); a line that
//    starts with a blank (space or tab) continues the field before it;
//  - an empty line ("\n" or "\r\n") ends the block, and so does the end of input;
//  - a field name runs to the colon: blanks may stand between name and colon, but
//    a non-blank after a blank, a control byte, or a colon as the very first byte
//    makes the line no field. Such a line (and its continuations) is skipped once
//    some field has been read; before the first field it is tolerated only as an
//    mbox "From " line (optionally ">From "), otherwise there is no message.
//    Header blocks from IMAP and POP3 never start with such a line; when one does,
//    the whole message is left to GMime, because the way GMime passes over these
//    lines depends on where its 4 KB reads end;
//  - the name must be complete within the parser's read window (kNameWindow bytes
//    from the start of the line) and before the end of input, otherwise there is
//    no message; empty input is no message either;
//  - a field's raw value is everything after the colon up to the end of its last
//    line, line ending included; GMime keeps it as a C string, so it ends at the
//    first NUL byte (the values go to GMime as C strings here too).
// The message then takes every From and every To field (their address lists
// joined in order), the last Subject field, and the last Date field whose text
// decodes (readable as a date or not).
constexpr size_t kNameWindow = 4224;

// A summary lists at most this many recipients (a list row shows a line of them),
// hands the address parser at most this many texts for its sender and as many for
// its recipients, of at most kSummaryFieldBytes bytes in all, and reads the
// addresses within the first kSummaryFieldBytes bytes of each field.
constexpr size_t kSummaryAddresses = 20;
constexpr size_t kSummaryPieces = 20;
constexpr size_t kSummaryFieldBytes = 8192;
// ... and of the texts the list parser refuses, reads this many as a message does.
constexpr size_t kSummaryFallbacks = 2;

enum class Target : uint8_t { none, from, to, subject, date };

struct RawField {
    Target target;
    std::string_view value;
};

// From and To fields in header order; a few live inline, the rest spill.
class RawFieldList {
public:
    void push(RawField field) {
        if (count_ < inline_.size()) {
            inline_[count_++] = field;
        } else {
            spill_.push_back(field);
        }
    }
    size_t size() const { return count_ + spill_.size(); }
    const RawField& operator[](size_t i) const { return i < inline_.size() ? inline_[i] : spill_[i - inline_.size()]; }

private:
    std::array<RawField, 8> inline_{};
    size_t count_ = 0;
    std::vector<RawField> spill_;
};

// The last few Date fields: the last of them whose text decodes gives the date.
class LastDates {
public:
    void push(std::string_view value) { ring_[count_++ % ring_.size()] = value; }
    size_t size() const { return std::min(count_, ring_.size()); }
    std::string_view from_last(size_t k) const { return ring_[(count_ - 1 - k) % ring_.size()]; }

private:
    std::array<std::string_view, 8> ring_{};
    size_t count_ = 0;
};

struct HeaderFields {
    bool message = false;    // GMime would build a message from these bytes
    bool mbox_line = false;  // an mbox "From " line comes first: read the whole message instead
    // The first kSummaryPieces From and as many To values, in order (a summary reads
    // no more), and the last Date values.
    RawFieldList fields;
    size_t from_fields = 0, to_fields = 0;
    LastDates dates;
    std::optional<std::string_view> subject;  // the last Subject value
    std::optional<std::string_view> send_at;  // the last X-Quillery-Send-At value, as last_raw_field gives it
};

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_ctrl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether name, with ASCII letters folded to lower case, equals the lower-case
// word (letters only).
bool is_word(std::string_view name, std::string_view word) {
    if (name.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if ((name[i] | 0x20) != word[i]) return false;
    return true;
}

// Called for every field name of a header block: kept inline and cheap.
Target target_of(std::string_view name) {
    switch (name.size()) {
    case 2:
        return is_word(name, "to") ? Target::to : Target::none;
    case 4:
        if (is_word(name, "from")) return Target::from;
        if (is_word(name, "date")) return Target::date;
        return Target::none;
    case 7:
        return is_word(name, "subject") ? Target::subject : Target::none;
    default:
        return Target::none;
    }
}

// The part of a line up to where the name scan stopped: an mbox separator line?
bool is_from_line(std::string_view scanned) {
    if (!scanned.empty() && scanned.front() == '>') scanned.remove_prefix(1);
    return scanned.size() >= 5 && scanned.substr(0, 5) == "From ";
}

HeaderFields scan_header(std::string_view header) {
    HeaderFields out;
    const size_t n = header.size();
    if (n == 0) return out;
    const char* data = header.data();

    // The field being read: its target (none for fields we do not want and for
    // lines that are no field) and where its value starts.
    Target pending = Target::none;
    size_t pending_begin = 0, pending_end = 0;
    bool any_field = false;     // some field has been read
    bool in_field = false;      // the previous line went into a field (or into a line that is none)
    bool pending_valid = false;  // the field being read has a valid name

    auto finish = [&] {
        if (pending_valid) any_field = true;
        if (pending != Target::none) {
            const std::string_view value(data + pending_begin, pending_end - pending_begin);
            if (pending == Target::subject) {
                out.subject = value;
            } else if (pending == Target::date) {
                out.dates.push(value);
            } else if ((pending == Target::from ? out.from_fields : out.to_fields)++ < kSummaryPieces) {
                out.fields.push(RawField{pending, value});
            }
        }
        pending = Target::none;
        pending_valid = false;
    };

    // X-Quillery-Send-At by the rules of last_raw_field (any line with a colon is a
    // field there, names trimmed before the colon).
    bool send_at_open = false;
    size_t send_at_begin = 0, send_at_end = 0;
    auto finish_send_at = [&] {
        if (send_at_open) out.send_at = header.substr(send_at_begin, send_at_end - send_at_begin);
        send_at_open = false;
    };

    size_t pos = 0;
    while (pos < n) {
        const void* nl = std::memchr(data + pos, '\n', n - pos);
        const size_t line_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : n;
        size_t content_end = nl ? line_end - 1 : n;
        if (content_end > pos && data[content_end - 1] == '\r') --content_end;
        const auto first = static_cast<unsigned char>(data[pos]);

        if (content_end == pos) {
            // "\n", "\r\n" or a lone CR at the very end: the block ends here.
            finish();
            break;
        }

        if (is_blank(first)) {
            if (send_at_open) send_at_end = content_end;
        } else {
            finish_send_at();
            if (first == 'X' || first == 'x') {
                const std::string_view line(data + pos, content_end - pos);
                const size_t colon = line.find(':');
                if (colon != std::string_view::npos) {
                    std::string_view name = line.substr(0, colon);
                    while (!name.empty() && is_blank(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
                    if (ascii_iequals(name, kSendAtField)) {
                        send_at_open = true;
                        send_at_begin = pos + colon + 1;
                        send_at_end = content_end;
                    }
                }
            }
        }

        if (!(in_field && is_blank(first))) {
            // A new field (or a line that is none).
            finish();
            in_field = false;
            size_t stop = pos;
            bool valid = true;
            if (first == ':') {
                valid = false;
            } else {
                const size_t limit = std::min(n, pos + kNameWindow);
                bool blank = false;
                for (;; ++stop) {
                    if (stop == limit) return out;  // the name never ends: no message
                    const auto c = static_cast<unsigned char>(data[stop]);
                    if (c == ':') break;
                    if (is_blank(c)) {
                        blank = true;
                    } else if (blank || is_ctrl(c)) {
                        valid = false;
                        break;
                    }
                }
            }
            if (!valid && !any_field) {
                out.mbox_line = is_from_line(std::string_view(data + pos, stop - pos));
                return out;
            }
            if (valid) {
                std::string_view name(data + pos, stop - pos);
                while (!name.empty() && is_blank(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
                pending = target_of(name);
                pending_valid = true;
                pending_begin = stop + 1;
            }
        }
        pending_end = line_end;
        in_field = true;
        pos = line_end;
    }
    finish();
    finish_send_at();
    out.message = true;
    return out;
}

// Parses bytes as a whole message; null when GMime finds none. The caller owns
// the reference.
GMimeMessage* parse_message(std::string_view bytes) {
    const char* data = bytes.empty() ? "" : bytes.data();  // GMime refuses a null buffer
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data, bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

// Calls fn with a NUL-terminated copy of text.
template <typename Fn>
void with_c_string(std::string_view text, Fn&& fn) {
    char local[512];
    if (text.size() < sizeof local) {
        std::memcpy(local, text.data(), text.size());
        local[text.size()] = '\0';
        fn(static_cast<const char*>(local));
    } else {
        const std::string copy(text);
        fn(copy.c_str());
    }
}

// A raw field value unfolded and decoded (encoded words, 8-bit text) as GMime
// decodes an unstructured field; null only when GMime gives nothing.
char* decoded_text(std::string_view raw) {
    char* text = nullptr;
    with_c_string(raw, [&](const char* value) {
        char* unfolded = g_mime_utils_header_unfold(value);
        text = g_mime_utils_header_decode_text(nullptr, unfolded);
        g_free(unfolded);
    });
    return text;
}

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

// Appends every mailbox of the list in order, group members in their place, until
// out holds limit addresses. Answers whether the limit was reached.
bool collect_mailboxes(InternetAddressList* list, std::vector<Address>& out, size_t limit) {
    if (!list) return out.size() >= limit;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count && out.size() < limit; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back(address_pair(INTERNET_ADDRESS_MAILBOX(address)));
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, limit);
        }
    }
    return out.size() >= limit;
}

// GMime's address parser recurses once per group ("name: members;"), and so does
// collect_mailboxes: a hostile field of a few thousand "g:" would overflow the
// thread's stack. Every group needs a colon, and a colon hidden from our own split
// (in an unclosed comment, quote or angle bracket) may still open one for GMime,
// so what reaches GMime holds at most this many colons anywhere.
constexpr size_t kMaxColons = 32;
// GMime's list parser takes time that grows with the square of the number of
// addresses without a domain ("a, a, a, ..."): a field holding more commas than
// this is read address by address, which gives the same mailboxes in linear time.
constexpr size_t kMaxCommas = 64;
// It also takes time that grows with the square of a field's length when a
// comment or angle bracket never closes, and reads a long text slowly even when
// all closes: a field longer than kWholeBytes is read address by address too (an
// opener that never closes then ends with its piece), so that a field read whole
// costs at most kMaxCommas passes over kWholeBytes, and a piece longer than
// kMaxPiece is no address (a real one is a few hundred bytes).
constexpr size_t kWholeBytes = 4096;
constexpr size_t kMaxPiece = 2048;

size_t colons(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), ':')); }
size_t commas(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), ',')); }

// Calls fn(begin, end) for each stretch of the value between top-level separators
// (outside quoted strings, comments and angle brackets) among `separators`, until
// fn answers false.
template <typename Fn>
void split_top_level(std::string_view raw, std::string_view separators, Fn&& fn) {
    int comment = 0;
    bool quoted = false, angle = false;
    size_t piece = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && (quoted || comment > 0)) {
            ++i;
            continue;
        }
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        if (comment > 0) {
            if (c == '(') ++comment;
            if (c == ')') --comment;
            continue;
        }
        switch (c) {
        case '"': quoted = true; continue;
        case '(': comment = 1; continue;
        case '<': angle = true; continue;
        case '>': angle = false; continue;
        default: break;
        }
        if (angle) continue;
        if (separators.find(c) != std::string_view::npos) {
            if (!fn(piece, i)) return;
            piece = i + 1;
        }
    }
    fn(piece, raw.size());
}

// As split_top_level for one or two separators, but pieces of white space alone
// are left out, and a comment, quoted string or angle bracket that never closes
// ends with the piece it opens in: it hides no separator after it. Whether
// a comment or quoted string closes is found by reading on to its end; once one
// has not closed, later ones are taken as not closing either (a later quote
// cannot close; a later comment that does and that spans a separator is cut
// there, each half read on its own), so each byte is read at most twice. An angle
// bracket closes when a ">" follows it.
template <typename Fn>
void split_closing(std::string_view raw, std::string_view separators, Fn&& fn) {
    const size_t n = raw.size();
    const size_t last_gt = raw.rfind('>');
    bool comments_open = false, quotes_open = false;  // one never closed: the rest won't hide separators
    // Where the comment or quoted string opened at i ends (the closing byte), or n.
    auto end_of = [&](size_t i, bool comment) {
        int depth = 1;
        for (size_t k = i + 1; k < n; ++k) {
            const char c = raw[k];
            if (c == '\\') {
                ++k;
            } else if (comment) {
                if (c == '(') ++depth;
                if (c == ')' && --depth == 0) return k;
            } else if (c == '"') {
                return k;
            }
        }
        return n;
    };
    // Byte classes: 0 other, 1 white space, 2 opener, closer or separator.
    std::array<uint8_t, 256> kind{};
    for (unsigned char c : std::string_view(" \t\r\n")) kind[c] = 1;
    for (unsigned char c : std::string_view("(\"<>")) kind[c] = 2;
    for (char c : separators) kind[static_cast<unsigned char>(c)] = 2;
    bool angle = false;
    bool filled = false;  // the piece holds more than white space
    size_t piece = 0;
    for (size_t i = 0; i < n; ++i) {
        for (; i < n; ++i) {
            const uint8_t k = kind[static_cast<unsigned char>(raw[i])];
            if (k == 2) break;
            filled = filled || k == 0;
        }
        if (i == n) break;
        const char c = raw[i];
        if (c != separators.front() && c != separators.back()) filled = true;
        if ((c == '(' && !comments_open) || (c == '"' && !quotes_open)) {
            const size_t end = end_of(i, c == '(');
            if (end < n) {
                i = end;
            } else {
                (c == '(' ? comments_open : quotes_open) = true;
            }
            continue;
        }
        if (c == '<' || c == '>' || c == '(' || c == '"') {
            // An opener that does not close is an ordinary byte.
            if (c == '<') angle = angle || (last_gt != std::string_view::npos && last_gt > i);
            if (c == '>') angle = false;
            continue;
        }
        if (angle) continue;
        // A separator. Pieces of white space alone are passed over here.
        if (filled && !fn(piece, i)) return;
        piece = i + 1;
        filled = false;
    }
    if (filled) fn(piece, n);
}

bool blank_piece(std::string_view piece) {
    for (char c : piece)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// The addresses of one raw field value, as a whole message's parser reads them.
// The plain list parser gives nothing at all when any part fails (an unclosed
// comment at the end, say); the message parser keeps the addresses before it,
// when `fallback` allows it (it costs a message) and is then counted down.
InternetAddressList* parse_address_field(Target target, const char* value, size_t& fallback) {
    if (InternetAddressList* list = internet_address_list_parse(nullptr, value)) return list;
    if (fallback == 0) return nullptr;
    --fallback;
    std::string bytes = target == Target::from ? "From:" : "To:";
    bytes += value;
    bytes += "\n\n";
    GMimeMessage* message = parse_message(bytes);
    if (!message) return nullptr;
    InternetAddressList* list = target == Target::from
                                    ? g_mime_message_get_from(message)
                                    : g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO);
    if (list) g_object_ref(list);
    g_object_unref(message);
    return list;
}

// What closes the quoted string, comments and angle bracket still open at the end
// of a piece, in that order; empty when nothing is left open.
std::string missing_closers(std::string_view piece) {
    int comment = 0;
    bool quoted = false, angle = false;
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '\\' && (quoted || comment > 0)) {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            if (c == '(') ++comment;
            if (c == ')') --comment;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        }
    }
    std::string out;
    if (quoted) out += '"';
    out.append(static_cast<size_t>(comment), ')');
    if (angle) out += '>';
    return out;
}

// How much of a field reading may take: out is filled up to `addresses`, and at
// most `pieces` texts are handed to the parser. Both are counted down over the
// fields read with the same budget.
// Of a longer field only the addresses that end within its first `field_bytes`
// bytes are read.
// A text the list parser refuses goes to the message parser at most `fallbacks`
// times, and the texts handed to the parser hold at most `parser_bytes` in all.
struct Budget {
    size_t addresses = SIZE_MAX;
    size_t pieces = SIZE_MAX;
    size_t field_bytes = SIZE_MAX;
    size_t fallbacks = SIZE_MAX;
    size_t parser_bytes = SIZE_MAX;  // bytes handed to the parser in all
};

// Appends the mailboxes of one raw address field value, as collect_mailboxes does
// for a parsed list, within the budget.
void collect_raw_mailboxes(Target target, std::string_view raw, std::vector<Address>& out, Budget& budget) {
    const size_t limit = budget.addresses > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + budget.addresses;
    auto parse_piece = [&](std::string_view piece) {
        --budget.pieces;
        if (piece.size() > budget.parser_bytes) {
            budget.parser_bytes = 0;
            budget.pieces = 0;
            return;
        }
        budget.parser_bytes -= piece.size();
        const size_t before = out.size();
        with_c_string(piece, [&](const char* value) {
            if (InternetAddressList* list = parse_address_field(target, value, budget.fallbacks)) {
                collect_mailboxes(list, out, limit);
                g_object_unref(list);
            }
        });
        budget.addresses -= out.size() - before;
    };
    if (raw.size() > budget.field_bytes) {
        const size_t cut = raw.find_last_of(",;", budget.field_bytes);
        if (cut == std::string_view::npos) return;
        raw = raw.substr(0, cut);
    }
    if (budget.addresses == 0 || budget.pieces == 0 || blank_piece(raw)) return;
    if (raw.size() <= kWholeBytes && colons(raw) <= kMaxColons && commas(raw) <= kMaxCommas) {
        parse_piece(raw);
        return;
    }
    // Long, or possibly grouped too deep: read flat, each address between commas
    // and semicolons on its own, without the group names before the colons (group
    // members are listed in their place either way). Empty pieces are passed
    // over; a comment, quoted string or angle bracket still open at the end of a
    // piece is closed there. A piece that still holds many colons is hostile;
    // they become spaces.
    //
    // Plain pieces in a row (no colon, nothing left open, between commas)
    // go to the parser together, a few at a time, as the text they stand in; the
    // pieces of a run that the parser refuses are read one by one.
    constexpr size_t kRun = 16;
    size_t run_begin = 0, run_end = 0, run_count = 0;
    auto flush = [&] {
        if (run_count == 0) return;
        const std::string_view run = raw.substr(run_begin, run_end - run_begin);
        const size_t count = run_count;
        run_count = 0;
        if (count == 1) return parse_piece(run);
        InternetAddressList* list = nullptr;
        if (run.size() <= budget.parser_bytes && budget.pieces > 0) {
            --budget.pieces;
            budget.parser_bytes -= run.size();
            with_c_string(run, [&](const char* value) { list = internet_address_list_parse(nullptr, value); });
        }
        if (list) {
            const size_t before = out.size();
            collect_mailboxes(list, out, limit);
            g_object_unref(list);
            budget.addresses -= out.size() - before;
            return;
        }
        split_top_level(run, ",", [&](size_t begin, size_t end) {
            if (budget.addresses == 0 || budget.pieces == 0) return false;
            parse_piece(run.substr(begin, end - begin));
            return true;
        });
    };
    split_closing(raw, ",;", [&](size_t begin, size_t end) {
        if (budget.addresses == 0 || budget.pieces == 0) return false;
        std::string_view piece = raw.substr(begin, end - begin);
        size_t colon = std::string_view::npos;
        split_top_level(piece, ":", [&](size_t, size_t stop) {
            if (stop < piece.size()) colon = stop;
            return true;
        });
        if (colon != std::string_view::npos) piece.remove_prefix(colon + 1);
        if (blank_piece(piece) || piece.size() > kMaxPiece) {
            flush();
            return true;
        }
        const std::string closers = missing_closers(piece);
        if (colon == std::string_view::npos && closers.empty() && colons(piece) == 0) {
            // Joins the run when it follows the run's last piece across a comma.
            const bool follows = run_count > 0 && begin == run_end + 1 && raw[run_end] == ',';
            if (!follows || run_count == kRun || run_count >= budget.addresses || end - run_begin > kWholeBytes)
                flush();
            if (run_count == 0) run_begin = begin;
            run_end = end;
            ++run_count;
            return true;
        }
        flush();
        if (budget.addresses == 0 || budget.pieces == 0) return false;
        if (closers.empty() && colons(piece) <= kMaxColons) {
            parse_piece(piece);
        } else {
            std::string text(piece);
            if (colons(piece) > kMaxColons) std::replace(text.begin(), text.end(), ':', ' ');
            parse_piece(text + closers);
        }
        return true;
    });
    flush();
}

// Whether a header block holds what GMime's message parser cannot be trusted with:
// a field with more colons or commas than it reads safely or quickly, a field
// longer than it reads quickly, or more From and To fields than a summary reads.
bool needs_own_reading(std::string_view header) {
    size_t address_fields = 0;
    size_t pos = 0;
    while (pos < header.size()) {
        // One field: its first line and the continuation lines after it.
        size_t end = pos;
        do {
            const size_t nl = header.find('\n', end);
            end = nl == std::string_view::npos ? header.size() : nl + 1;
        } while (end < header.size() && is_blank(static_cast<unsigned char>(header[end])));
        std::string_view field = header.substr(pos, end - pos);
        if (const size_t colon = field.find(':'); colon != std::string_view::npos) {
            const std::string_view value = field.substr(colon + 1);
            if (value.size() > kWholeBytes || colons(value) > kMaxColons || commas(value) > kMaxCommas) return true;
            std::string_view name = field.substr(0, colon);
            while (!name.empty() && is_blank(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
            const Target target = target_of(name);
            if ((target == Target::from || target == Target::to) && ++address_fields > kSummaryPieces) return true;
        }
        pos = end;
    }
    return false;
}

bool has_flag(const std::vector<std::string>& flags, std::string_view wanted) {
    for (const auto& flag : flags)
        if (ascii_iequals(flag, wanted)) return true;
    return false;
}

int64_t snoozed_until_of(const std::vector<std::string>& flags) {
    for (const auto& flag : flags) {
        if (flag.size() <= kSnoozePrefix.size()) continue;
        if (std::string_view(flag).substr(0, kSnoozePrefix.size()) != kSnoozePrefix) continue;
        if (auto value = read_time(std::string_view(flag).substr(kSnoozePrefix.size()))) return *value;
    }
    return 0;
}

int64_t send_at_of(std::optional<std::string_view> raw) {
    if (!raw || !valid_utf8(*raw)) return 0;
    return read_time(unicode_trim(*raw)).value_or(0);
}

}  // namespace

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::optional<int64_t> read_i64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a leading minus but no plus.
    std::string_view number = text.front() == '+' ? digits : text;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> read_time(std::string_view text) {
    const auto value = read_i64(text);
    if (!value || *value > kTimeLimit || *value < -kTimeLimit) return std::nullopt;
    return value;
}

std::optional<std::string_view> last_raw_field(std::string_view header, std::string_view name) {
    // One pass over the lines. A field starts at a line that does not begin with
    // white space; its name runs to the colon (white space before the colon is not
    // part of it), its value to the end of the last continuation line. An empty
    // line ends the header block; a line without a colon is no field.
    std::optional<std::string_view> found;
    bool in_match = false;  // the field being read is one we look for
    size_t value_begin = 0, value_end = 0;
    auto finish = [&] {
        if (in_match) found = header.substr(value_begin, value_end - value_begin);
        in_match = false;
    };

    const size_t n = header.size();
    size_t pos = 0;
    while (pos < n) {
        const void* nl = std::memchr(header.data() + pos, '\n', n - pos);
        const size_t line_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - header.data()) : n;
        size_t content_end = line_end;
        if (content_end > pos && header[content_end - 1] == '\r') --content_end;
        const size_t next = nl ? line_end + 1 : n;

        if (content_end == pos) break;  // the empty line after the header block
        const char first = header[pos];
        if (first == ' ' || first == '\t') {
            if (in_match) value_end = content_end;
        } else {
            finish();
            const std::string_view line = header.substr(pos, content_end - pos);
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view field_name = line.substr(0, colon);
                while (!field_name.empty() && (field_name.back() == ' ' || field_name.back() == '\t'))
                    field_name.remove_suffix(1);
                if (ascii_iequals(field_name, name)) {
                    in_match = true;
                    value_begin = pos + colon + 1;
                    value_end = content_end;
                }
            }
        }
        pos = next;
    }
    finish();
    return found;
}

Address address_pair(InternetAddressMailbox* mailbox) {
    if (!mailbox) return {};
    return Address{text_or_empty(internet_address_get_name(INTERNET_ADDRESS(mailbox))),
                   text_or_empty(internet_address_mailbox_get_addr(mailbox))};
}

std::vector<Address> address_list(InternetAddressList* list) {
    std::vector<Address> out;
    collect_mailboxes(list, out, SIZE_MAX);
    return out;
}

std::vector<Address> field_mailboxes(std::string_view raw_value) {
    ensure_gmime();
    std::vector<Address> out;
    Budget unbounded;
    collect_raw_mailboxes(Target::to, raw_value, out, unbounded);
    return out;
}

Address first_sender(InternetAddressList* list) {
    std::vector<Address> out;
    if (collect_mailboxes(list, out, 1)) return std::move(out.front());
    return {};
}

Summary summary_from_header(uint32_t uid, std::string_view header, uint32_t size,
                            const std::vector<std::string>& flags) {
    Summary s;
    s.uid = uid;
    s.size = size;
    s.subject = "(no subject)";
    HeaderFields fields = scan_header(header);
    if (fields.mbox_line && needs_own_reading(header)) {
        // GMime would read the whole block, hostile fields and all: pass over the
        // separator lines and read the fields here instead.
        do {
            const size_t nl = header.find('\n');
            header.remove_prefix(nl == std::string_view::npos ? header.size() : nl + 1);
            fields = scan_header(header);
        } while (fields.mbox_line);
    }
    if (fields.message) {
        ensure_gmime();
        const RawFieldList& list = fields.fields;
        // A list row needs one sender and a few recipients: the fields are read
        // until those are found or the parser has been asked often enough.
        std::vector<Address> from;
        Budget from_budget{1, kSummaryPieces, kSummaryFieldBytes, kSummaryFallbacks, kSummaryFieldBytes};
        for (size_t i = 0; i < list.size() && from_budget.addresses > 0 && from_budget.pieces > 0; ++i)
            if (list[i].target == Target::from) collect_raw_mailboxes(Target::from, list[i].value, from, from_budget);
        if (!from.empty()) s.from = std::move(from.front());
        Budget to_budget{kSummaryAddresses, kSummaryPieces, kSummaryFieldBytes, kSummaryFallbacks, kSummaryFieldBytes};
        for (size_t i = 0; i < list.size() && to_budget.addresses > 0 && to_budget.pieces > 0; ++i)
            if (list[i].target == Target::to) collect_raw_mailboxes(Target::to, list[i].value, s.to, to_budget);
        if (fields.subject) {
            if (char* subject = decoded_text(*fields.subject)) {
                s.subject = subject;
                g_free(subject);
            }
        }
        // The last Date field whose text decodes decides, readable or not.
        for (size_t k = 0; k < fields.dates.size(); ++k) {
            char* text = decoded_text(fields.dates.from_last(k));
            if (!text) continue;
            GDateTime* date = g_mime_utils_header_decode_date(text);
            g_free(text);
            if (date) {
                s.date = g_date_time_to_unix(date);
                g_date_time_unref(date);
            }
            break;
        }
        s.send_at = send_at_of(fields.send_at);
    } else if (fields.mbox_line) {
        ensure_gmime();
        if (GMimeMessage* message = parse_message(header)) {
            s.from = first_sender(g_mime_message_get_from(message));
            s.to = address_list(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
            if (s.to.size() > kSummaryAddresses) s.to.resize(kSummaryAddresses);
            if (const char* subject = g_mime_message_get_subject(message)) s.subject = subject;
            if (GDateTime* date = g_mime_message_get_date(message)) s.date = g_date_time_to_unix(date);
            s.send_at = send_at_of(last_raw_field(header, kSendAtField));
            g_object_unref(message);
        }
    }
    s.seen = has_flag(flags, "\\Seen");
    s.flagged = has_flag(flags, "\\Flagged");
    s.answered = has_flag(flags, "\\Answered");
    s.snoozed_until = snoozed_until_of(flags);
    return s;
}

Json write_address(const Address& a) {
    Json j = Json::object();
    j["name"] = a.name;
    j["email"] = a.email;
    return j;
}

Json write_summary(const Summary& s) {
    Json to = Json::array();
    for (const auto& a : s.to) to.push_back(write_address(a));
    Json j = Json::object();
    j["uid"] = s.uid;
    j["from"] = write_address(s.from);
    j["to"] = std::move(to);
    j["subject"] = s.subject;
    j["date"] = s.date;
    j["seen"] = s.seen;
    j["flagged"] = s.flagged;
    j["answered"] = s.answered;
    j["size"] = s.size;
    j["send_at"] = s.send_at;
    j["snoozed_until"] = s.snoozed_until;
    return j;
}

void append_address_json(std::string& out, const Address& a) {
    out.append("{\"name\":");
    append_json_string(out, a.name);
    out.append(",\"email\":");
    append_json_string(out, a.email);
    out.push_back('}');
}

void append_summary_json(std::string& out, const Summary& s) {
    out.append("{\"uid\":");
    append_json_number(out, s.uid);
    out.append(",\"from\":");
    append_address_json(out, s.from);
    out.append(",\"to\":[");
    for (size_t i = 0; i < s.to.size(); ++i) {
        if (i) out.push_back(',');
        append_address_json(out, s.to[i]);
    }
    out.append("],\"subject\":");
    append_json_string(out, s.subject);
    out.append(",\"date\":");
    append_json_number(out, s.date);
    out.append(s.seen ? ",\"seen\":true" : ",\"seen\":false");
    out.append(s.flagged ? ",\"flagged\":true" : ",\"flagged\":false");
    out.append(s.answered ? ",\"answered\":true" : ",\"answered\":false");
    out.append(",\"size\":");
    append_json_number(out, s.size);
    out.append(",\"send_at\":");
    append_json_number(out, s.send_at);
    out.append(",\"snoozed_until\":");
    append_json_number(out, s.snoozed_until);
    out.push_back('}');
}

}  // namespace quillery
