// Scanning a header block for the fields a summary reads, the way GMime's message
// parser reads the top of a whole message, without building the message.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillery {

// A summary reads at most this many From fields and as many To fields.
inline constexpr size_t kKeptAddressFields = 20;

// Which of the fields a summary reads a header field is.
enum class SummaryField : uint8_t { none, from, to, subject, date };

struct RawField {
    SummaryField target;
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

// What scan_header finds in a header block. The values are views into it.
struct HeaderFields {
    bool message = false;    // GMime would build a message from these bytes
    bool mbox_line = false;  // an mbox "From " line comes first: read the whole message instead
    // The first kKeptAddressFields From and as many To values, in order, and the
    // last Date values.
    RawFieldList fields;
    size_t from_fields = 0, to_fields = 0;
    LastDates dates;
    std::optional<std::string_view> subject;  // the last Subject value
    std::optional<std::string_view> send_at;  // the last X-Quillery-Send-At value, as last_raw_field gives it
};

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
//  - the name must be complete within the parser's read window (4224 bytes
//    from the start of the line) and before the end of input, otherwise there is
//    no message; empty input is no message either;
//  - a field's raw value is everything after the colon up to the end of its last
//    line, line ending included; GMime keeps it as a C string, so it ends at the
//    first NUL byte (the values go to GMime as C strings here too).
// The message then takes every From and every To field (their address lists
// joined in order), the last Subject field, and the last Date field whose text
// decodes (readable as a date or not).
HeaderFields scan_header(std::string_view header);

// Whether a header block holds what GMime's message parser cannot be trusted with:
// a field value that fits_address_parser refuses (more colons or commas than GMime
// reads safely or quickly, or longer than it reads quickly), or more From and To
// fields than a summary reads.
bool needs_own_reading(std::string_view header);

}  // namespace quillery
