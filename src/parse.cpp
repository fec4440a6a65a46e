#include "parse.hpp"

#include <gmime/gmime.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "imap.hpp"
#include "text.hpp"

namespace quillery {

namespace {

constexpr std::string_view kSendAtField = "X-Quillery-Send-At";
constexpr std::string_view kSnoozePrefix = "$SnoozedUntil";

// Parses bytes as a whole message; null when GMime finds none (empty bytes, or a
// first line that is no header). The caller owns the reference.
GMimeMessage* parse_message(std::string_view bytes) {
    ensure_gmime();
    // An empty view may carry no pointer at all, which GMime refuses.
    const char* data = bytes.empty() ? "" : bytes.data();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data, bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

// Appends every mailbox of the list in order, group members in their place. With
// stop_after_one, ends at the first mailbox and answers true (false: none found).
bool collect_mailboxes(InternetAddressList* list, std::vector<Address>& out, bool stop_after_one) {
    if (!list) return false;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back(address_pair(INTERNET_ADDRESS_MAILBOX(address)));
            if (stop_after_one) return true;
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            if (collect_mailboxes(members, out, stop_after_one) && stop_after_one) return true;
        }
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
        if (auto value = read_i64(std::string_view(flag).substr(kSnoozePrefix.size()))) return *value;
    }
    return 0;
}

int64_t send_at_of(std::string_view header) {
    auto raw = last_raw_field(header, kSendAtField);
    if (!raw || !valid_utf8(*raw)) return 0;
    return read_i64(unicode_trim(*raw)).value_or(0);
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
    collect_mailboxes(list, out, false);
    return out;
}

Address first_sender(InternetAddressList* list) {
    std::vector<Address> out;
    if (collect_mailboxes(list, out, true)) return std::move(out.front());
    return {};
}

Summary summary_from_header(uint32_t uid, std::string_view header, uint32_t size,
                            const std::vector<std::string>& flags) {
    Summary s;
    s.uid = uid;
    s.size = size;
    s.subject = "(no subject)";
    if (GMimeMessage* message = parse_message(header)) {
        s.from = first_sender(g_mime_message_get_from(message));
        s.to = address_list(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
        if (const char* subject = g_mime_message_get_subject(message)) s.subject = subject;
        if (GDateTime* date = g_mime_message_get_date(message)) s.date = g_date_time_to_unix(date);
        s.send_at = send_at_of(header);
        g_object_unref(message);
    }
    s.seen = has_flag(flags, "\\Seen");
    s.flagged = has_flag(flags, "\\Flagged");
    s.answered = has_flag(flags, "\\Answered");
    s.snoozed_until = snoozed_until_of(flags);
    return s;
}

std::optional<Summary> summary_from_fetch(const imap::FetchData& item) {
    if (!item.uid) return std::nullopt;
    return summary_from_header(*item.uid, item.header ? std::string_view(*item.header) : std::string_view(),
                               item.size.value_or(0), item.flags);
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

}  // namespace quillery
