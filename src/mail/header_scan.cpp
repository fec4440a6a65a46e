#include "mail/header_scan.hpp"

#include <cstring>

#include "mail/address_list.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"

namespace quillery {

namespace {

// The parser's read window: a field name must end within this many bytes of the
// start of its line.
constexpr size_t kNameWindow = 4224;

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
SummaryField target_of(std::string_view name) {
    switch (name.size()) {
    case 2:
        return is_word(name, "to") ? SummaryField::to : SummaryField::none;
    case 4:
        if (is_word(name, "from")) return SummaryField::from;
        if (is_word(name, "date")) return SummaryField::date;
        return SummaryField::none;
    case 7:
        return is_word(name, "subject") ? SummaryField::subject : SummaryField::none;
    default:
        return SummaryField::none;
    }
}

// The part of a line up to where the name scan stopped: an mbox separator line?
bool is_from_line(std::string_view scanned) {
    if (!scanned.empty() && scanned.front() == '>') scanned.remove_prefix(1);
    return scanned.size() >= 5 && scanned.substr(0, 5) == "From ";
}

}  // namespace

HeaderFields scan_header(std::string_view header) {
    HeaderFields out;
    const size_t n = header.size();
    if (n == 0) return out;
    const char* data = header.data();

    // The field being read: its target (none for fields we do not want and for
    // lines that are no field) and where its value starts.
    SummaryField pending = SummaryField::none;
    size_t pending_begin = 0, pending_end = 0;
    bool any_field = false;     // some field has been read
    bool in_field = false;      // the previous line went into a field (or into a line that is none)
    bool pending_valid = false;  // the field being read has a valid name

    auto finish = [&] {
        if (pending_valid) any_field = true;
        if (pending != SummaryField::none) {
            const std::string_view value(data + pending_begin, pending_end - pending_begin);
            if (pending == SummaryField::subject) {
                out.subject = value;
            } else if (pending == SummaryField::date) {
                out.dates.push(value);
            } else if ((pending == SummaryField::from ? out.from_fields : out.to_fields)++ < kKeptAddressFields) {
                out.fields.push(RawField{pending, value});
            }
        }
        pending = SummaryField::none;
        pending_valid = false;
    };

    // The send-time field by the rules of last_raw_field (any line with a colon is
    // a field there, names trimmed before the colon).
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
                if (const auto start = raw_field_value_start(line, mail::kSendAtHeader)) {
                    send_at_open = true;
                    send_at_begin = pos + *start;
                    send_at_end = content_end;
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
            if (!fits_address_parser(value)) return true;
            std::string_view name = field.substr(0, colon);
            while (!name.empty() && is_blank(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
            const SummaryField target = target_of(name);
            if ((target == SummaryField::from || target == SummaryField::to) && ++address_fields > kKeptAddressFields)
                return true;
        }
        pos = end;
    }
    return false;
}

}  // namespace quillery
