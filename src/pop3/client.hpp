// The POP3 client: sign-in over implicit TLS or STLS, status lines, multi-line
// bodies, UIDL, LIST, TOP and RETR, and the operations built on them (a page of
// summaries with stable local ids, one whole message, the sign-in test).
//
// Every connection serves one operation and ends with QUIT, or is dropped after a
// failure. Reads and writes give up after the IMAP client's silence limit
// (net::time_limits().response); a reply line may hold at most kMaxReplyLine bytes
// and a multi-line body at most kMaxBody. What one command's reply leaves in memory
// is bounded as for IMAP: of a TOP answer at most kMaxHeader bytes are kept (a longer
// header is cut after its last whole line within them and the rest of the answer is
// read and dropped, the whole answer still within kMaxBody), the TOP answers of one
// page together by kMaxCommandMemory, a UIDL reply by kMaxUidlEntries entries and
// kMaxCommandMemory, and of a LIST reply only the sizes of the page are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/store.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "mail/summary.hpp"
#include "net/connect.hpp"
#include "pop3/state.hpp"

namespace quillery::pop3 {

// The read buffer in front of the stream.
inline constexpr std::size_t kReadBuffer = 8192;
// A status line, line end included.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;
// One line of a multi-line body, line end included.
inline constexpr std::size_t kMaxBodyLine = 1 << 20;
// A whole multi-line body (a message, a header, a UIDL or LIST reply).
inline constexpr uint64_t kMaxBody = net::kMaxMessageSize;
// What the replies to one command may hold in memory (the IMAP client's limit for
// one command); the TOP answers of one page count together, as the headers of an
// IMAP page do in their one FETCH.
inline constexpr uint64_t kMaxCommandMemory = uint64_t{320} << 20;
// What is kept of one TOP answer, a message's header block: real headers stay far
// below this; of a longer one the summary is built from the whole lines within it.
inline constexpr uint64_t kMaxHeader = uint64_t{1} << 20;
// Usable lines of a UIDL reply: far more messages than a real mailbox holds.
inline constexpr std::size_t kMaxUidlEntries = 500'000;

// ---- Reading bytes from the server (no I/O; safe on any input) ----

// Cuts received bytes into lines that end with LF (the line end kept).
class LineBuffer {
public:
    void feed(std::string_view bytes);
    enum class Got { line, more, too_long };
    // The next complete line, valid until the next feed or next_line; `more` when its
    // end has not come yet; `too_long` when it holds (or would hold) more than `max`.
    Got next_line(std::size_t max, std::string_view& line);
    // Bytes received and not yet taken as a line.
    std::size_t buffered() const { return data_.size() - start_; }
    // Takes what is left (a last line without its line end).
    std::string take_rest();

private:
    std::string data_;
    std::size_t start_ = 0;  // first byte not yet taken
    std::size_t scan_ = 0;   // no LF before this offset after start_
};

// Judges one status line: the text after "+OK" (trimmed), or an error whose whole
// text is what follows "-ERR" (trimmed) or else the whole trimmed line.
Result<std::string> judge_status_line(std::string_view bytes);

// Gathers a multi-line body line by line: the terminating "." line ends it, a
// leading ".." loses one dot, line ends stay as received. When the lines pass
// `max_body` bytes together the body fails with `too_large` (by default "reply
// larger than the limit of {max_body} bytes").
class BodyReader {
public:
    explicit BodyReader(uint64_t max_body = kMaxBody, std::string too_large = {});
    // The line as it belongs to the body, counted but not kept; nothing for the
    // terminating line.
    Result<std::optional<std::string_view>> take_line(std::string_view line);
    // take_line, keeping the line: true once the terminating line came.
    Result<bool> add_line(std::string_view line);
    std::string& body() { return body_; }

private:
    uint64_t max_;
    uint64_t taken_ = 0;
    std::string too_large_;
    std::string body_;
};

// The unique ids of a UIDL reply, one body line at a time: the usable lines in
// order, refused past kMaxUidlEntries of them or past kMaxCommandMemory in memory.
class UidlReader {
public:
    Status add_line(std::string_view line);
    UidlList& list() { return list_; }

private:
    UidlList list_;
    uint64_t memory_ = 0;
};

// Finds the end of a multi-line body without keeping it: fed the bytes that follow
// the start of one of its lines, in pieces of any size, it finds the terminating
// "." line however long the body or its lines are, holding no byte of them, and
// counts the body's bytes as BodyReader does.
class BodySkipper {
public:
    // How many bytes of `bytes` belong to the body, its terminating line included,
    // once that line is complete; nothing while the body goes on.
    std::optional<std::size_t> feed(std::string_view bytes);
    // The bytes of the body fed so far as a BodyReader counts them (a leading ".."
    // losing one dot, the terminating line not counted). A line's leading dot (and
    // a CR right after it) is counted once the byte after it has come.
    uint64_t bytes() const { return body_; }

private:
    enum class At { line_start, dot, dot_cr, inside };
    At at_ = At::line_start;
    uint64_t body_ = 0;
};

// How much the next TOP answer of a page may keep when the answers before it hold
// `held` bytes. With `cut`, a longer header is cut to its whole lines within
// `bytes` and the page goes on; without, the page fails with `too_large` (the
// headers of the page have used up what one command may hold).
struct HeaderLimit {
    uint64_t bytes;
    bool cut;
    std::string too_large;
};
HeaderLimit header_limit(uint64_t held);

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// "{number} {unique id} ..." -> the pair; nothing for any other line.
std::optional<std::pair<uint32_t, std::string>> parse_uidl_line(std::string_view line);
// The usable lines of a UIDL body, in order.
UidlList parse_uidl_body(std::string_view body);
// "{number} {size} ..." -> the pair; nothing for any other line.
std::optional<std::pair<uint32_t, uint32_t>> parse_list_line(std::string_view line);
// "{number} {size} ..." lines of a LIST body: number -> size (the later line wins).
std::map<uint32_t, uint32_t> parse_list_sizes(std::string_view body);

// Fuzz entry point: reads `bytes` as the server's side of one exchange (a status
// line, then for a positive one a multi-line body) and runs the UIDL and LIST
// parsers over the body. Answers the body, or the error the client would report.
Result<std::string> pop3_read_exchange(std::string_view bytes);

// ---- A connection ----

class Pop3Connection {
public:
    explicit Pop3Connection(net::Stream stream);

    // The next line from the server, line end included; a last line without LF
    // counts as a line; nothing once the stream has ended.
    asio::awaitable<Result<std::optional<std::string_view>>> read_line(std::size_t max);
    // read_line, except that a line longer than `max` is not an error: it comes back
    // as `too_long` and stays unread (for skip_body).
    struct Line {
        enum class Kind { line, too_long, ended } kind = Kind::ended;
        std::string_view text;
    };
    asio::awaitable<Result<Line>> next_line(std::size_t max);
    // Reads and drops the rest of a multi-line body from the start of a line not yet
    // taken, up to and including its terminating line; memory stays at the read
    // buffer however long the rest is. Past `max_body` bytes of it (counted as
    // BodyReader counts them) it fails with `too_large`. Bounded like every read by
    // the exchange's time limit.
    asio::awaitable<Status> skip_body(uint64_t max_body, std::string too_large);
    asio::awaitable<Status> write(std::string_view bytes);
    std::size_t buffered() const { return lines_.buffered(); }
    net::Stream take_stream() { return std::move(stream_); }
    // From now on every read and write ends by this time (QUIT, the greeting).
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

private:
    std::chrono::milliseconds limit() const;

    net::Stream stream_;
    LineBuffer lines_;
    std::vector<char> chunk_;  // the read buffer
    std::string last_;  // a last line without LF, handed out by read_line
    bool ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

asio::awaitable<Result<std::string>> pop3_read_reply(Pop3Connection& connection);
// Sends the command and CR LF (refusing a text with CR, LF or NUL), then reads one status line.
asio::awaitable<Result<std::string>> pop3_command(Pop3Connection& connection, std::string_view text);
// A status line on the plain stream before STLS: valid UTF-8, beginning with "+OK".
asio::awaitable<Status> pop3_expect_ok(Pop3Connection& connection);
// A multi-line body whole; past `max_body` bytes it fails with `too_large` (see BodyReader).
asio::awaitable<Result<std::string>> pop3_read_multiline(Pop3Connection& connection, uint64_t max_body = kMaxBody,
                                                         std::string too_large = {});
// A TOP answer's header under `limit` (see HeaderLimit).
asio::awaitable<Result<std::string>> pop3_read_header(Pop3Connection& connection, const HeaderLimit& limit);
asio::awaitable<Result<UidlList>> pop3_uidl(Pop3Connection& connection);
// The message number of a local id on this connection, by UIDL and the saved state;
// refused when the state gives the local id to more than one message. `unique_id`,
// when given, is set to the message's UIDL.
asio::awaitable<Result<uint32_t>> pop3_find_number(Pop3Connection& connection, std::string account_id,
                                                   uint32_t local_id, std::string* unique_id = nullptr);
// QUIT, whatever comes of it (bounded by the logout limit); the connection is closed.
asio::awaitable<void> pop3_quit(Pop3Connection connection);

// TCP, TLS (implicit or STLS), USER and PASS.
asio::awaitable<Result<Pop3Connection>> pop3_connect(Account account, std::string password);

struct Pop3Page {
    std::vector<Summary> items;  // oldest first
    uint32_t total = 0;
};

// The `limit` messages just before the `before` newest ones, with the account's
// saved password.
asio::awaitable<Result<Pop3Page>> pop3_page(Account account, uint32_t before, uint32_t limit);
asio::awaitable<Result<Pop3Page>> pop3_page_with_password(Account account, std::string password, uint32_t before,
                                                          uint32_t limit);

// One whole message by its local id (RETR), then the seen mark when asked for.
// `unique_id`, when given, is set to the message's UIDL.
asio::awaitable<Result<std::string>> pop3_fetch_message(Account account, uint32_t local_id, bool mark_read,
                                                        std::string* unique_id = nullptr);
asio::awaitable<Result<std::string>> pop3_fetch_message_with_password(Account account, std::string password,
                                                                      uint32_t local_id, bool mark_read,
                                                                      std::string* unique_id = nullptr);

// Deletes one message by its local id for good: DELE, then QUIT, which must be
// answered positively (only then does the server remove the message). The account's
// saved password is read on the blocking pool.
asio::awaitable<Status> pop3_delete_message(Account account, uint32_t local_id);
asio::awaitable<Status> pop3_delete_message_with_password(Account account, std::string password, uint32_t local_id);

// Signs in as pop3_connect does, then QUIT; stores nothing.
asio::awaitable<Status> pop3_check_sign_in(Account account, std::string password);

}  // namespace quillery::pop3
