// The reader's view of one raw message: header fields, the body as safe HTML,
// inline pictures, the attachment list; and the attachments' names and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "mail/summary.hpp"

namespace quillery {

struct Attachment {
    uint64_t index = 0;  // the attachment's number, inlined pictures counted
    std::string name;
    std::string mime;
    uint64_t size = 0;  // decoded bytes (an attached message: its text)
    bool operator==(const Attachment&) const = default;
};

struct MessageView {
    uint32_t uid = 0;
    Address from;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::vector<Address> reply_to;
    std::string subject;
    int64_t date = 0;
    std::string message_id;
    std::string references;
    std::string html;
    std::string text;
    bool has_remote_images = false;
    std::vector<Attachment> attachments;  // at most kMaxListedAttachments
    uint64_t more_attachments = 0;        // attachments past those, not listed
};

// How many attachments a view lists; the rest are only counted.
inline constexpr size_t kMaxListedAttachments = 1000;

// The view of a raw message. Fails with "could not read this message" when the
// bytes are no message at all. HTML too deep to parse is shown as text; a body or
// pictures past the view's bounds end with a note that the message is too large
// to show whole.
Result<MessageView> render_message(uint32_t uid, std::string_view raw);

// The message as the MIME parser is given it when one of its header blocks (the
// message's, a part's, an attached message's) holds more than 10,000 fields or
// 4 MiB: past that, only the first of each field the view reads is kept, and the
// colons of the other fields' lines become spaces so that the parser skips them.
// A Subject longer than 16 KiB is cut too, so offsets after it move: the copy is for
// the parser only, and parts are saved from the message's own bytes. Nothing when
// no block needs it.
std::optional<std::string> limit_header_blocks(std::string_view raw);

// The compact JSON object of a view, keys in record order.
std::string write_message_view(const MessageView& view);

struct AttachmentFile {
    std::string name;     // as the message names it; "attachment" when it does not
    std::string content;  // decoded bytes; text parts as UTF-8
};
// Attachment number `index` as render_message numbers them; nothing when the
// message cannot be read or has no such attachment.
std::optional<AttachmentFile> attachment_bytes(std::string_view raw, uint64_t index);

// Where an attachment's content lies in the message's bytes.
struct AttachmentPlace {
    enum class Kind : uint8_t {
        part,         // encoded content: decoded as the part's transfer encoding says
        text,         // the same, then converted from `charset` to UTF-8
        message,      // an attached message: the bytes as they stand
        parse_again,  // not found in the bytes: the message is parsed again for it
    };
    Kind kind = Kind::parse_again;
    std::string name;
    uint64_t begin = 0, end = 0;
    int encoding = 0;  // the part's GMimeContentEncoding
    std::string charset;
};
// The attachments of one message, found with one parse, so that saving them one
// after another does not parse the message again. The first kMappedAttachments
// have their place; the others are found by parsing again.
struct AttachmentMap {
    std::vector<AttachmentPlace> places;
    uint64_t count = 0;  // attachments in the message; 0 when it cannot be read
};
inline constexpr size_t kMappedAttachments = 10'000;
AttachmentMap map_attachments(std::string_view raw);
// attachment_bytes(raw, index) by the map made of the same bytes.
std::optional<AttachmentFile> attachment_bytes(const AttachmentMap& map, std::string_view raw, uint64_t index);

// "/", "\", ":", "*", "?", '"', "<", ">", "|" and the C0 and C1 control characters
// (and DEL) each become "_"; bidirectional formatting characters (U+202E and its
// kin), which can disguise an extension, are dropped.
std::string safe_file_name(std::string_view name);

// The plain-text body as the reader shows it: escaped, web addresses linked,
// inside a pre-wrapping div.
std::string text_to_html(std::string_view text);
// The same, the escaped text stopping at half of `max` (links at most double it);
// `cut` is set when it stopped early.
std::string text_to_html(std::string_view text, size_t max, bool& cut);

}  // namespace quillery
