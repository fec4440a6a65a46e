// Parsed IMAP server responses, the reader that splits a byte stream into them,
// and the helpers that read FETCH, LIST and STATUS responses.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::imap {

// ---- Parsed server responses ----

struct Value {
    enum class Type { atom, string, nil, list };
    Type type = Type::atom;
    std::string text;         // atom text (numbers are atoms) or string bytes (quoted or literal)
    std::vector<Value> list;  // items of a parenthesised list
};

struct Response {
    enum class Kind { tagged, untagged, continuation };
    Kind kind = Kind::untagged;
    std::string tag;  // tagged responses only

    // Status responses (every tagged one; untagged OK, NO, BAD, PREAUTH, BYE):
    std::string status;               // upper-cased; empty for data responses
    std::optional<std::string> code;  // the response code's name, e.g. "AUTHENTICATIONFAILED"
    std::string code_text;            // what follows the name inside the brackets, raw
    std::optional<std::string> info;  // human-readable text; none when absent (also for continuations)

    // Untagged data: "* 5 EXISTS" has number 5 and keyword "EXISTS";
    // "* LIST (\Noselect) "/" foo" has keyword "LIST" and the rest in values.
    std::optional<uint32_t> number;
    std::string keyword;  // upper-cased
    std::vector<Value> values;

    // What the response holds in memory, roughly: its bytes and its parsed items.
    uint64_t memory = 0;
};

// Splits a byte stream into responses. Each byte is looked at a bounded number of
// times, however the stream is cut into reads; literals of any count per response.
class ResponseReader {
public:
    ResponseReader();
    ~ResponseReader();
    ResponseReader(ResponseReader&&) noexcept;
    ResponseReader& operator=(ResponseReader&&) noexcept;

    void feed(std::string_view bytes);
    // A complete response; nothing when more bytes are needed; or the parser's description.
    std::expected<std::optional<Response>, std::string> next();
    // True when bytes of an unfinished response are buffered.
    bool has_partial() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A quoted string argument; a line break gives "validate: invalid character in input: '{}'".
// ---- Helpers over responses ----

// One FETCH response's items.
struct FetchData {
    std::optional<uint32_t> uid;
    std::vector<std::string> flags;     // flag texts; "\*" reported as "MayCreate"
    std::optional<uint32_t> size;       // RFC822.SIZE
    std::optional<std::string> header;  // RFC822.HEADER or BODY[HEADER] with data
    std::optional<std::string> body;    // RFC822 or BODY[] with data
    std::optional<uint64_t> modseq;     // MODSEQ (n), where the server keeps them
};
// Whether a UID set as a server writes it in a response code ("7,41:43", as in
// MODIFIED) holds the UID; a piece that is no number or range matches nothing.
bool uid_set_holds(std::string_view set, uint32_t uid);

// Where a COPYUID response code (RFC 4315: "{target UIDVALIDITY} {source UIDs}
// {target UIDs}", the two sets in the same order, as UIDPLUS servers answer UID COPY
// and UID MOVE) says the message of UID `uid` went. Nothing when the code does not
// name that UID, or its text is not that form: three parts, each set made of
// non-zero numbers and ranges (each range counted from its lower end), both sets of
// the same size.
struct CopiedUid {
    std::string uid_validity;  // the target folder's, as written
    uint32_t uid = 0;          // the copy's UID in the target folder
};
std::optional<CopiedUid> copyuid_target(std::string_view code_text, uint32_t uid);

FetchData fetch_data(const Response& r);  // for keyword "FETCH"
// The same, moving the header and body out of a response the caller gives up.
FetchData fetch_data(Response&& r);

struct MailboxEntry {
    std::vector<std::string> attributes;  // as sent, e.g. "\HasNoChildren", "\Sent"
    std::optional<std::string> delimiter; // none for NIL
    std::string name;                     // bytes as sent; inbox in any case reported as "INBOX"
};
std::optional<MailboxEntry> list_entry(const Response& r);  // for keyword "LIST"

struct StatusEntry {
    std::string mailbox;
    std::vector<std::pair<std::string, uint32_t>> items;  // e.g. {"UNSEEN", 3}
};
std::optional<StatusEntry> status_entry(const Response& r);  // for keyword "STATUS"

}  // namespace quillery::imap
