#include "mail/summary.hpp"

#include <gmime/gmime.h>

#include "core/text.hpp"
#include "mail/header_scan.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"

namespace quillery {

namespace {

using mail::kSnoozePrefix;

// A summary lists at most this many recipients (a list row shows a line of them),
// hands the address parser at most this many texts for its sender and as many for
// its recipients, of at most kSummaryFieldBytes bytes in all, and reads the
// addresses within the first kSummaryFieldBytes bytes of each field.
constexpr size_t kSummaryAddresses = 20;
constexpr size_t kSummaryPieces = kKeptAddressFields;
constexpr size_t kSummaryFieldBytes = 8192;
// ... and of the texts the list parser refuses, reads this many as a message does.
constexpr size_t kSummaryFallbacks = 2;
// A row shows one line of the subject: at most this many raw bytes of it are
// decoded (GMime's decoder is slow on long runs of broken encoded words).
constexpr size_t kSummarySubjectBytes = 16384;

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

}  // namespace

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
        AddressBudget from_budget{1, kSummaryPieces, kSummaryFieldBytes, kSummaryFallbacks, kSummaryFieldBytes};
        for (size_t i = 0; i < list.size() && from_budget.addresses > 0 && from_budget.pieces > 0; ++i)
            if (list[i].target == SummaryField::from)
                collect_raw_mailboxes(AddressField::from, list[i].value, from, from_budget);
        if (!from.empty()) s.from = std::move(from.front());
        AddressBudget to_budget{kSummaryAddresses, kSummaryPieces, kSummaryFieldBytes, kSummaryFallbacks,
                                kSummaryFieldBytes};
        for (size_t i = 0; i < list.size() && to_budget.addresses > 0 && to_budget.pieces > 0; ++i)
            if (list[i].target == SummaryField::to)
                collect_raw_mailboxes(AddressField::to, list[i].value, s.to, to_budget);
        if (fields.subject) {
            if (char* subject = decoded_text(fields.subject->substr(0, kSummarySubjectBytes))) {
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
        s.send_at = send_time_of(fields.send_at);
    } else if (fields.mbox_line) {
        ensure_gmime();
        if (GMimeMessage* message = parse_message(header)) {
            s.from = first_sender(g_mime_message_get_from(message));
            s.to = address_list(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
            if (s.to.size() > kSummaryAddresses) s.to.resize(kSummaryAddresses);
            if (const char* subject = g_mime_message_get_subject(message)) s.subject = subject;
            if (GDateTime* date = g_mime_message_get_date(message)) s.date = g_date_time_to_unix(date);
            s.send_at = send_time_of(last_raw_field(header, mail::kSendAtHeader));
            g_object_unref(message);
        }
    }
    s.seen = has_flag(flags, "\\Seen");
    s.flagged = has_flag(flags, "\\Flagged");
    s.answered = has_flag(flags, "\\Answered");
    s.snoozed_until = snoozed_until_of(flags);
    s.scheduled_state = mail::scheduled_state(flags);
    return s;
}

}  // namespace quillery
