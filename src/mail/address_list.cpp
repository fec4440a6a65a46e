#include "mail/address_list.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "mail/gmime_support.hpp"

namespace quillery {

namespace {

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
InternetAddressList* parse_address_field(AddressField field, const char* value, size_t& fallback) {
    if (InternetAddressList* list = internet_address_list_parse(nullptr, value)) return list;
    if (fallback == 0) return nullptr;
    --fallback;
    std::string bytes = field == AddressField::from ? "From:" : "To:";
    bytes += value;
    bytes += "\n\n";
    GMimeMessage* message = parse_message(bytes);
    if (!message) return nullptr;
    InternetAddressList* list = field == AddressField::from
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

}  // namespace

bool fits_address_parser(std::string_view raw_value) {
    return raw_value.size() <= kWholeBytes && colons(raw_value) <= kMaxColons && commas(raw_value) <= kMaxCommas;
}

void collect_raw_mailboxes(AddressField field, std::string_view raw, std::vector<Address>& out,
                           AddressBudget& budget) {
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
            if (InternetAddressList* list = parse_address_field(field, value, budget.fallbacks)) {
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
    if (fits_address_parser(raw)) {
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
    AddressBudget unbounded;
    collect_raw_mailboxes(AddressField::to, raw_value, out, unbounded);
    return out;
}

Address first_sender(InternetAddressList* list) {
    std::vector<Address> out;
    if (collect_mailboxes(list, out, 1)) return std::move(out.front());
    return {};
}

}  // namespace quillery
