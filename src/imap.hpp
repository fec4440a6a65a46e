// The IMAP client: response reader, command framing, quoting, the connection
// pool, and opening a signed-in connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account_store.hpp"
#include "async.hpp"
#include "error.hpp"

namespace quillery::imap {

// The largest literal the client accepts; also the cap on a whole POP3 body.
inline constexpr uint64_t kMaxLiteralSize = uint64_t{256} << 20;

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
Result<std::string> quote(std::string_view text);

// How the tagged completion and the end of the stream are judged.
enum class Completion {
    whole,      // OK passes; NO/BAD/other fail; end of stream is "connection lost"
    selection,  // SELECT, STATUS: judged as whole, but end of stream ends the reply quietly
    streamed,   // FETCH, STORE, SEARCH, LIST, EXPUNGE, NOOP: the tagged status is not judged
};

class ImapConnection;

// ---- Helpers over responses ----

// One FETCH response's items.
struct FetchData {
    std::optional<uint32_t> uid;
    std::vector<std::string> flags;     // flag texts; "\*" reported as "MayCreate"
    std::optional<uint32_t> size;       // RFC822.SIZE
    std::optional<std::string> header;  // RFC822.HEADER or BODY[HEADER] with data
    std::optional<std::string> body;    // RFC822 or BODY[] with data
};
FetchData fetch_data(const Response& r);  // for keyword "FETCH"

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

// ---- A signed-in connection ----

class ImapConnection {
public:
    virtual ~ImapConnection();
    // Sends "{tag} {text}\r\n" and reads to its tagged completion. Answers the
    // untagged responses that arrived meanwhile, in order.
    virtual asio::awaitable<Result<std::vector<Response>>> command(std::string text, Completion completion) = 0;
    // APPEND {quoted folder} [flags] {size} with a synchronising literal.
    virtual asio::awaitable<Status> append(std::string_view folder, std::optional<std::string_view> flags,
                                           std::string_view message) = 0;
    // False once the stream ended, failed, or sent something unreadable: such a
    // connection is never pooled again.
    virtual bool usable() const = 0;
};

// ---- The pool ----

struct Pool {
    Pool();
    ~Pool();
    AsyncMutex lock;
    std::unordered_map<std::string, std::unique_ptr<ImapConnection>> connections;
    // Bumped by forget_connection: a connection taken before is not pooled again.
    std::unordered_map<std::string, uint64_t> generations;
};

// A connection taken from the pool, with the account's generation at the time.
struct Lease {
    std::unique_ptr<ImapConnection> connection;
    uint64_t generation = 0;
    ImapConnection* operator->() const { return connection.get(); }
};

asio::awaitable<Result<Lease>> take_connection(Pool& pool, std::string account_id);
// Pools the connection unless it is unusable or its account was forgotten meanwhile.
asio::awaitable<void> return_connection(Pool& pool, std::string account_id, Lease lease);
// Drops the idle connection after a bounded LOGOUT; never fails.
asio::awaitable<void> forget_connection(Pool& pool, std::string account_id);

asio::awaitable<Result<std::unique_ptr<ImapConnection>>> open_imap_connection(Account account,
                                                                               std::string password);
// LOGOUT, outcome ignored, bounded in time; then the connection is closed.
asio::awaitable<void> logout(std::unique_ptr<ImapConnection> connection);

}  // namespace quillery::imap

