/*
 * A POP3 client: line framing and dot-terminated bodies over a byte buffer, parsers for UIDL and
 * LIST replies, a connection that reads and writes under a per-call time limit, and whole
 * operations that list a page of headers, fetch or delete one message, or check a sign-in. Bytes
 * come in through Pop3Connection::next_line, which refills a LineBuffer from the stream.
 * BodyReader keeps body lines and BodySkipper counts and discards them, both under a byte cap.
 * Each operation connects through net::open_line_session (greeting, optional STLS, USER and PASS),
 * runs its commands and ends with QUIT. Local message ids map to server message numbers through
 * the stored POP3 state and a UIDL list fetched on every connection.
 */
#include "pop3/client.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

// g++ 12 reports a false mismatched new/delete on the frames of Asio coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "net/line_protocol.hpp"

namespace quillery::pop3 {

using Clock = std::chrono::steady_clock;

// ---- Lines and bodies ----

void LineBuffer::feed(std::string_view bytes) {
    // Taken lines are dropped once they are most of the buffer, so that a long body
    // costs linear time and the buffer stays near the size of one line.
    if (start_ > 0 && start_ >= data_.size() / 2) {
        // Example: with 100 bytes held, start_ 60 and scan_ 80, the first 60 bytes are erased,
        // scan_ becomes 20 and start_ 0. The min keeps scan_ from wrapping below zero.
        data_.erase(0, start_);
        scan_ -= std::min(scan_, start_);
        start_ = 0;
    }
    data_.append(bytes);
}

// Hands out the next LF-terminated line with its line end kept. `line` views data_, so it is valid
// only until the next feed or take_rest. scan_ records how far an earlier call searched without
// finding an LF, so those bytes are not searched again.
LineBuffer::Got LineBuffer::next_line(std::size_t max, std::string_view& line) {
    const std::size_t from = std::max(start_, scan_);
    const std::size_t lf = data_.find('\n', from);
    if (lf == std::string::npos) {
        scan_ = data_.size();
        // An unfinished line is already too long once its pending bytes pass max. With max 512,
        // 513 pending bytes give too_long before the LF arrives. Nothing is consumed on too_long,
        // so the bytes stay buffered.
        return data_.size() - start_ > max ? Got::too_long : Got::more;
    }
    // The length includes the LF. With start_ 0 and the LF at 511, the line is 512 bytes and fits
    // a max of 512.
    if (lf + 1 - start_ > max) return Got::too_long;
    line = std::string_view(data_).substr(start_, lf + 1 - start_);
    start_ = lf + 1;
    scan_ = start_;
    return Got::line;
}

// Returns every byte not yet taken, including a partial last line, and leaves the buffer empty
// with both cursors at zero.
std::string LineBuffer::take_rest() {
    std::string rest = data_.substr(start_);
    data_.clear();
    start_ = scan_ = 0;
    return rest;
}

std::string decode_lossy(std::string_view bytes) { return repair_utf8(bytes); }

// The text is decoded first, so invalid bytes become U+FFFD instead of failing the reply. "+OK 2
// messages" succeeds with "2 messages". "-ERR locked" fails with "locked". Any other line fails
// with the whole trimmed line.
Result<std::string> judge_status_line(std::string_view bytes) {
    const std::string text = decode_lossy(bytes);
    if (text.starts_with("+OK")) return unicode_trim(std::string_view(text).substr(3));
    if (text.starts_with("-ERR")) return fail(unicode_trim(std::string_view(text).substr(4)));
    return fail(unicode_trim(text));
}

namespace {

std::string reply_too_large(uint64_t max_body) { return fmt::format("reply larger than the limit of {} bytes", max_body); }

}  // namespace

// An empty too_large means the caller named no error text, so the generic text naming max_body is
// used.
BodyReader::BodyReader(uint64_t max_body, std::string too_large) : max_(max_body), too_large_(std::move(too_large)) {
    if (too_large_.empty()) too_large_ = reply_too_large(max_);
}

// Gives an empty optional at the terminating dot line; otherwise gives the line with one stuffed
// leading dot removed. The cap counts unstuffed bytes, line ends included. With a cap of 10 and 8
// bytes taken, a 3-byte line fails and is not counted.
Result<std::optional<std::string_view>> BodyReader::take_line(std::string_view line) {
    // Both the CRLF and the bare-LF form of the terminator end the body.
    if (line == ".\r\n" || line == ".\n") return std::optional<std::string_view>();
    if (line.size() >= 2 && line.starts_with("..")) line.remove_prefix(1);
    if (taken_ + line.size() > max_) return fail(too_large_);
    taken_ += line.size();
    return std::optional(line);
}

// Answers true at the terminator and false after appending a body line, so callers loop until
// true.
Result<bool> BodyReader::add_line(std::string_view line) {
    auto taken = take_line(line);
    if (!taken) return fail(std::move(taken.error()));
    if (!*taken) return true;
    body_.append(**taken);
    return false;
}

// Counts the body bytes of a dot-terminated body without keeping them. Returns how many bytes of
// this piece were used, up to and including the terminator's LF, or nothing while the terminator
// has not arrived. at_ carries over between calls, so a terminator split across two reads is still
// found. body_ counts the same unstuffed bytes that BodyReader would keep.
std::optional<std::size_t> BodySkipper::feed(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Inside a line, everything up to the next LF is counted in one step.
        if (at_ == At::inside) {
            const std::size_t lf = bytes.find('\n', i);
            if (lf == std::string_view::npos) {
                body_ += bytes.size() - i;
                return std::nullopt;
            }
            body_ += lf + 1 - i;
            at_ = At::line_start;
            i = lf + 1;
            continue;
        }
        const char c = bytes[i++];
        switch (at_) {
            case At::line_start:
                // A leading dot is counted once the line shows whether it is the end.
                if (c == '.') {
                    // A line starting with a dot is held until the next byte shows whether it is
                    // the terminator.
                    at_ = At::dot;
                    break;
                }
                ++body_;
                at_ = c == '\n' ? At::line_start : At::inside;
                break;
            case At::dot:
                // ".\n" ends the body; i already points past the LF.
                if (c == '\n') return i;
                if (c == '\r') {
                    at_ = At::dot_cr;
                    break;
                }
                // "..x" counts 1 for the second dot, because the stuffed dot is dropped. ".x"
                // counts 2, the held dot and this byte, as BodyReader would keep them.
                body_ += c == '.' ? 1 : 2;  // ".." loses one dot
                at_ = At::inside;
                break;
            case At::dot_cr:
                if (c == '\n') return i;
                // ".\rx" is not the terminator, so all three bytes belong to the body.
                body_ += 3;  // the dot, the CR and this byte
                at_ = At::inside;
                break;
            // The inside state is handled before this switch, so this case is never reached.
            case At::inside: break;
        }
    }
    return std::nullopt;
}

// Sets the budget for one header from the bytes a page already holds. When less than kMaxHeader
// remains of kMaxCommandMemory, the header gets only what remains and may not be cut: reaching
// that limit fails the page with the memory text. Otherwise it gets kMaxHeader, is cut at that
// size, and too_large stays empty.
HeaderLimit header_limit(uint64_t held) {
    // held at or above the cap gives 0 instead of an unsigned wrap.
    const uint64_t left = held < kMaxCommandMemory ? kMaxCommandMemory - held : 0;
    if (left < kMaxHeader)
        return {left, false,
                fmt::format("the headers of one page hold more than the limit of {} bytes in memory", kMaxCommandMemory)};
    return {kMaxHeader, true, {}};
}

namespace {

// Splits valid UTF-8 text at characters with the White_Space property.
std::vector<std::string_view> words(std::string_view text, std::size_t at_most) {
    // Stops once at_most words are out, so the rest of the text is not scanned. With at_most 2, "3
    // abc def" gives "3" and "abc". Bytes U8_NEXT reports as invalid (c < 0) count as word
    // characters.
    std::vector<std::string_view> out;
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t word_start = -1;
    while (i < n && out.size() < at_most) {
        const int32_t here = i;
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && word_start >= 0) {
            out.push_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(here - word_start)));
            word_start = -1;
        } else if (!space && word_start < 0) {
            word_start = here;
        }
    }
    // A last word with no white space after it is still added.
    if (word_start >= 0 && out.size() < at_most) out.push_back(text.substr(static_cast<std::size_t>(word_start)));
    return out;
}

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<uint32_t> read_u32(std::string_view word) {
    // A plus sign is accepted and a minus is not. The check after each digit keeps n within 64
    // bits: "4294967296" fails on its last digit.
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

// The text of one body line: its line end (LF, and a CR right before it) dropped,
// decoded as UTF-8 with U+FFFD for invalid bytes.
std::string line_text(std::string_view line) {
    // A CR is dropped only before an LF; a lone trailing CR stays in the text.
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return decode_lossy(line);
}

// Calls fn for the text of each line of the body (LF ends a line). Decoding line by
// line gives the same text as decoding the whole: LF is never part of a sequence.
template <class F>
void for_each_line(std::string_view body, F&& fn) {
    // A final line without an LF is passed on as well.
    while (!body.empty()) {
        const std::size_t lf = body.find('\n');
        const std::size_t len = lf == std::string_view::npos ? body.size() : lf + 1;
        fn(std::string_view(line_text(body.substr(0, len))));
        body.remove_prefix(len);
    }
}

}  // namespace

// Takes the first two words as message number and unique id and ignores any further words. "2 abc"
// gives (2, "abc"). A line whose first word is not a number gives nothing.
std::optional<std::pair<uint32_t, std::string>> parse_uidl_line(std::string_view line) {
    const auto w = words(line, 2);
    if (w.size() < 2) return std::nullopt;
    const auto number = read_u32(w[0]);
    if (!number) return std::nullopt;
    return std::pair{*number, std::string(w[1])};
}

// Lines that do not parse are skipped without an error.
UidlList parse_uidl_body(std::string_view body) {
    UidlList out;
    for_each_line(body, [&](std::string_view line) {
        if (auto pair = parse_uidl_line(line)) out.push_back(std::move(*pair));
    });
    return out;
}

// "3 1205" gives (3, 1205). Both words must be 32-bit numbers.
std::optional<std::pair<uint32_t, uint32_t>> parse_list_line(std::string_view line) {
    const auto w = words(line, 2);
    if (w.size() < 2) return std::nullopt;
    const auto number = read_u32(w[0]);
    const auto size = read_u32(w[1]);
    if (!number || !size) return std::nullopt;
    return std::pair{*number, *size};
}

// A message number listed twice keeps the size from its last line.
std::map<uint32_t, uint32_t> parse_list_sizes(std::string_view body) {
    std::map<uint32_t, uint32_t> sizes;
    for_each_line(body, [&](std::string_view line) {
        if (const auto pair = parse_list_line(line)) sizes[pair->first] = pair->second;
    });
    return sizes;
}

// A line that does not parse is skipped and costs nothing. The entry cap is checked before the
// memory cap, and neither is counted for a line that is refused.
Status UidlReader::add_line(std::string_view line) {
    auto pair = parse_uidl_line(line_text(line));
    if (!pair) return {};
    if (list_.size() >= kMaxUidlEntries)
        return fail(fmt::format("the server lists more than {} messages, more than this program reads over POP3",
                                kMaxUidlEntries));
    // An entry and its slot in a list that grows by doubling, besides the id's bytes.
    memory_ += 2 * sizeof(UidlList::value_type) + pair->second.size();
    if (memory_ > kMaxCommandMemory)
        return fail(fmt::format("the UIDL reply holds more than the limit of {} bytes in memory", kMaxCommandMemory));
    list_.push_back(std::move(*pair));
    return {};
}

// Applies a full multi-line reply's framing to bytes already in hand: a status line that must be
// +OK, then body lines up to the dot line. Returns the unstuffed body. If the bytes run out before
// the dot line, it fails as a closed connection.
Result<std::string> pop3_read_exchange(std::string_view bytes) {
    LineBuffer lines;
    lines.feed(bytes);
    std::string rest;
    bool rest_taken = false;
    // The next line as read_line gives it: a last line without LF counts, then the end.
    const auto next = [&](std::size_t max) -> Result<std::optional<std::string_view>> {
        std::string_view line;
        switch (lines.next_line(max, line)) {
            case LineBuffer::Got::line: return std::optional(line);
            case LineBuffer::Got::too_long: return fail(fmt::format("reply line longer than {} bytes", max));
            case LineBuffer::Got::more: break;
        }
        // A remainder without an LF is handed out once as a last line; the next call reports the
        // end, as Pop3Connection::next_line does.
        if (rest_taken || lines.buffered() == 0) return std::optional<std::string_view>();
        rest = lines.take_rest();
        rest_taken = true;
        return std::optional<std::string_view>(rest);
    };
    auto status = next(kMaxReplyLine);
    if (!status) return fail(std::move(status.error()));
    if (!*status) return fail("the server closed the connection");
    auto judged = judge_status_line(**status);
    if (!judged) return fail(std::move(judged.error()));
    BodyReader body;
    while (true) {
        auto line = next(kMaxBodyLine);
        if (!line) return fail(std::move(line.error()));
        if (!*line) return fail("the server closed the connection");
        auto done = body.add_line(**line);
        if (!done) return fail(std::move(done.error()));
        if (*done) break;
    }
    (void)parse_uidl_body(body.body());
    (void)parse_list_sizes(body.body());
    return std::move(body.body());
}

// ---- The connection ----

namespace {

Error io_error(const net::IoError& e) { return Error::msg(net::io_failure_text(e)); }

// The explicit length 3 is needed to put the NUL into the set; a plain string literal would stop
// before it.
bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

Pop3Connection::Pop3Connection(net::Stream stream) : stream_(std::move(stream)) {}

// With no deadline set, each call gets the full response limit.
std::chrono::milliseconds Pop3Connection::limit() const { return net::read_limit(deadline_); }

// Loops until the buffer yields a line or a too-long line, or the stream has ended. After the end,
// leftover bytes without an LF come out once as a final line. They are kept in last_ so the
// returned view stays valid. After that the call returns a default Line.
asio::awaitable<Result<Pop3Connection::Line>> Pop3Connection::next_line(std::size_t max) {
    while (true) {
        std::string_view line;
        switch (lines_.next_line(max, line)) {
            case LineBuffer::Got::line: co_return Line{Line::Kind::line, line};
            case LineBuffer::Got::too_long: co_return Line{Line::Kind::too_long, {}};
            case LineBuffer::Got::more: break;
        }
        if (ended_) {
            if (lines_.buffered() == 0) co_return Line{};
            last_ = lines_.take_rest();
            co_return Line{Line::Kind::line, last_};
        }
        // The read buffer is allocated on first use and reused for every later read.
        if (chunk_.empty()) chunk_.resize(kReadBuffer);
        auto got = co_await stream_.read_some(std::span<char>(chunk_.data(), chunk_.size()), limit());
        if (!got) {
            // The end of the stream is not an error here. The loop goes round again so buffered
            // bytes are still handed out before the end is reported.
            if (got.error().kind == net::IoError::Kind::end_of_stream) {
                ended_ = true;
                continue;
            }
            co_return fail(io_error(got.error()));
        }
        lines_.feed(std::string_view(chunk_.data(), *got));
    }
}

// Turns a too-long line into an error that names max. An empty optional means the stream ended.
asio::awaitable<Result<std::optional<std::string_view>>> Pop3Connection::read_line(std::size_t max) {
    auto line = co_await next_line(max);
    if (!line) co_return fail(std::move(line.error()));
    switch (line->kind) {
        case Line::Kind::line: co_return std::optional(line->text);
        case Line::Kind::too_long: co_return fail(fmt::format("reply line longer than {} bytes", max));
        case Line::Kind::ended: break;
    }
    co_return std::optional<std::string_view>();
}

// Reads and discards a dot-terminated body and fails with `too_large` once its unstuffed size
// passes max_body. Bytes after the terminator, from the held buffer or the last chunk, go back
// into lines_ so the next reply is read from them.
asio::awaitable<Status> Pop3Connection::skip_body(uint64_t max_body, std::string too_large) {
    BodySkipper skipper;
    // What was received and not taken yet goes first; bytes after the body stay.
    const std::string held = lines_.take_rest();
    // held must start at the beginning of a line, because BodySkipper starts in its line_start
    // state.
    const auto held_used = skipper.feed(held);
    // The cap is checked after every piece, so an oversized body fails before it has been read to
    // the end.
    if (skipper.bytes() > max_body) co_return fail(std::move(too_large));
    if (held_used) {
        lines_.feed(std::string_view(held).substr(*held_used));
        co_return Status{};
    }
    if (chunk_.empty()) chunk_.resize(kReadBuffer);
    while (!ended_) {
        auto got = co_await stream_.read_some(std::span<char>(chunk_.data(), chunk_.size()), limit());
        if (!got) {
            if (got.error().kind == net::IoError::Kind::end_of_stream) break;
            co_return fail(io_error(got.error()));
        }
        const std::string_view piece(chunk_.data(), *got);
        const auto used = skipper.feed(piece);
        if (skipper.bytes() > max_body) co_return fail(std::move(too_large));
        if (used) {
            lines_.feed(piece.substr(*used));
            co_return Status{};
        }
    }
    // Reaching here means the stream ended before the terminator.
    ended_ = true;
    co_return fail("the server closed the connection");
}

asio::awaitable<Status> Pop3Connection::write(std::string_view bytes) {
    auto st = co_await stream_.write_all(bytes, limit());
    if (!st) co_return fail(io_error(st.error()));
    co_return Status{};
}

// A stream that ends before any status line fails as a closed connection.
asio::awaitable<Result<std::string>> pop3_read_reply(Pop3Connection& connection) {
    auto line = co_await connection.read_line(kMaxReplyLine);
    if (!line) co_return fail(std::move(line.error()));
    if (!*line) co_return fail("the server closed the connection");
    co_return judge_status_line(**line);
}

asio::awaitable<Result<std::string>> pop3_command(Pop3Connection& connection, std::string_view text) {
    // Without this check, "USER a\r\nDELE 1" would send two commands from one call.
    if (holds_line_break(text)) co_return fail("a command may not hold a line break or a NUL character");
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text);
    line += "\r\n";
    Status sent = co_await connection.write(line);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return co_await pop3_read_reply(connection);
}

// Unlike pop3_read_reply, this requires valid UTF-8 instead of decoding lossily. An ended stream
// gives empty text, which fails with an empty message. On failure the whole trimmed line is the
// error, "-ERR" included.
asio::awaitable<Status> pop3_expect_ok(Pop3Connection& connection) {
    auto line = co_await connection.read_line(kMaxReplyLine);
    if (!line) co_return fail(std::move(line.error()));
    const std::string_view text = *line ? **line : std::string_view();
    if (!valid_utf8(text)) co_return fail("stream did not contain valid UTF-8");
    if (text.starts_with("+OK")) co_return Status{};
    co_return fail(unicode_trim(text));
}

namespace {

// Reads the lines of a multi-line body through `reader`, handing each line of the
// body (dot-unstuffed, line end kept) to `take`.
asio::awaitable<Status> read_body(Pop3Connection& connection, BodyReader& reader,
                                  const std::function<Status(std::string_view)>& take) {
    // A failure from `take` stops the read and leaves the rest of the body unread.
    while (true) {
        auto line = co_await connection.read_line(kMaxBodyLine);
        if (!line) co_return fail(std::move(line.error()));
        if (!*line) co_return fail("the server closed the connection");
        auto taken = reader.take_line(**line);
        if (!taken) co_return fail(std::move(taken.error()));
        if (!*taken) co_return Status{};
        if (Status st = take(**taken); !st) co_return st;
    }
}

}  // namespace

asio::awaitable<Result<std::string>> pop3_read_multiline(Pop3Connection& connection, uint64_t max_body,
                                                         std::string too_large) {
    BodyReader reader(max_body, std::move(too_large));
    std::string body;
    Status read = co_await read_body(connection, reader, [&](std::string_view line) -> Status {
        body.append(line);
        return {};
    });
    if (!read) co_return fail(std::move(read.error()));
    co_return body;
}

// Reads the answer to TOP n 0 within `limit`. Lines that fit are kept. With cut, the first line
// that does not fit, or a line too long to frame, ends the kept header and the rest of the answer
// is skipped. Without cut, either case fails.
asio::awaitable<Result<std::string>> pop3_read_header(Pop3Connection& connection, const HeaderLimit& limit) {
    std::string header;
    while (true) {
        auto line = co_await connection.next_line(kMaxBodyLine);
        if (!line) co_return fail(std::move(line.error()));
        if (line->kind == Pop3Connection::Line::Kind::ended) co_return fail("the server closed the connection");
        // A too-long line is never taken from the buffer, so with cut the skip starts at that
        // line's first byte.
        if (line->kind == Pop3Connection::Line::Kind::too_long && !limit.cut)
            co_return fail(fmt::format("reply line longer than {} bytes", kMaxBodyLine));
        // The bytes of the answer taken and not kept: the line that did not fit.
        uint64_t dropped = 0;
        if (line->kind == Pop3Connection::Line::Kind::line) {
            std::string_view text = line->text;
            if (text == ".\r\n" || text == ".\n") co_return header;
            if (text.size() >= 2 && text.starts_with("..")) text.remove_prefix(1);
            // With a limit of 100 bytes and 95 kept, a 6-byte line makes 101 and is not kept.
            if (header.size() + text.size() <= limit.bytes) {
                header.append(text);
                continue;
            }
            if (!limit.cut) co_return fail(limit.too_large);
            dropped = text.size();
        }
        // The header is longer than what is kept: it ends with the last whole line
        // kept, and the rest of the answer is read and dropped, from the start of the
        // line that did not fit (or, once taken, the line after it). The whole
        // answer, kept and dropped, is bounded as any other answer is.
        const uint64_t answered = header.size() + dropped;  // within 2 MiB
        Status skipped = co_await connection.skip_body(kMaxBody - answered, reply_too_large(kMaxBody));
        if (!skipped) co_return fail(std::move(skipped.error()));
        co_return header;
    }
}

asio::awaitable<Result<UidlList>> pop3_uidl(Pop3Connection& connection) {
    auto reply = co_await pop3_command(connection, "UIDL");
    // A refused UIDL fails under the added context.
    if (!reply) co_return fail(std::move(reply.error()).context("this server does not support UIDL"));
    // Each line is parsed as it comes: the reply itself is not kept.
    BodyReader reader;
    UidlReader uidl;
    Status read = co_await read_body(connection, reader, [&](std::string_view line) { return uidl.add_line(line); });
    if (!read) co_return fail(std::move(read.error()));
    co_return std::move(uidl.list());
}

// Maps a local id to unique ids through the stored state, then finds that unique id in a fresh
// UIDL list and returns its message number. The first match wins. unique_id is written only on
// success.
asio::awaitable<Result<uint32_t>> pop3_find_number(Pop3Connection& connection, std::string account_id,
                                                   uint32_t local_id, std::string* unique_id) {
    auto uidl = co_await pop3_uidl(connection);
    if (!uidl) co_return fail(std::move(uidl.error()));
    auto state = load_pop3_state(account_id);
    if (!state) co_return fail(std::move(state.error()));
    // A damaged file can give one local id to two messages: which one is meant
    // cannot be told, and a DELE or RETR for the other must not go out.
    const std::vector<std::string> ids = unique_ids_of(*state, local_id);
    if (ids.size() > 1)
        co_return fail(fmt::format("message {} cannot be told apart from another message - reload the list",
                                   local_id));
    if (ids.size() == 1) {
        for (const auto& [number, uid] : *uidl) {
            if (uid != ids.front()) continue;
            if (unique_id) *unique_id = uid;
            co_return number;
        }
    }
    co_return fail("message not found - it may have been deleted");
}

asio::awaitable<void> pop3_quit(Pop3Connection connection) {
    // The connection is taken by value, so the caller gives it up. QUIT gets the logout limit, and
    // its answer and any failure are ignored.
    connection.set_deadline(Clock::now() + net::time_limits().logout);
    (void)co_await pop3_command(connection, "QUIT");
}

namespace {

// The greeting: a status line over TLS, or a line that must begin with "+OK" on the
// plain stream; bounded by the greeting limit.
asio::awaitable<Status> read_greeting(Pop3Connection& connection, bool secure) {
    // The greeting has its own limit. The deadline is cleared on success so later reads fall back
    // to the response limit.
    connection.set_deadline(Clock::now() + net::time_limits().greeting);
    Status greeting;
    if (secure) {
        // Over TLS, a -ERR greeting fails. The text of a +OK greeting is not used.
        auto reply = co_await pop3_read_reply(connection);
        if (!reply) greeting = fail(std::move(reply.error()));
    } else {
        greeting = co_await pop3_expect_ok(connection);
    }
    if (!greeting) co_return fail(std::move(greeting.error()).context("no greeting from the server"));
    connection.set_deadline(std::nullopt);
    co_return Status{};
}

// STLS and its answer on the plain stream; a failed write is returned as it is.
asio::awaitable<Status> start_tls(Pop3Connection& connection) {
    // STLS goes out as raw bytes with its own CRLF, not through pop3_command.
    Status sent = co_await connection.write("STLS\r\n");
    if (!sent) co_return fail(std::move(sent.error()));
    Status accepted = co_await pop3_expect_ok(connection);
    if (!accepted) co_return fail(std::move(accepted.error()).context("the server refused STARTTLS"));
    co_return Status{};
}

// USER and PASS. A line break in a stored user name or password would end the
// command early and let the rest of the text go to the server as commands of its own.
asio::awaitable<Status> log_in(Pop3Connection& connection, const std::string& username, const std::string& password) {
    if (holds_line_break(username)) co_return fail("the user name holds a line break or a NUL character");
    if (holds_line_break(password)) co_return fail("the password holds a line break or a NUL character");
    auto user = co_await pop3_command(connection, "USER " + username);
    if (!user) co_return fail(std::move(user.error()));
    auto pass = co_await pop3_command(connection, "PASS " + password);
    if (!pass) co_return fail(std::move(pass.error()));
    co_return Status{};
}

}  // namespace

// The sign_in lambda captures account and password by reference. Both are parameters of this
// coroutine, whose frame lives until open_line_session completes, because this coroutine awaits
// it.
asio::awaitable<Result<Pop3Connection>> pop3_connect(Account account, std::string password) {
    net::Endpoint where = net::incoming_endpoint(account);
    net::LineProtocol<Pop3Connection> pop3{
        .start = [](net::Stream stream) { return Pop3Connection(std::move(stream)); },
        .greet = [](Pop3Connection& connection, bool secure) { return read_greeting(connection, secure); },
        .upgrade = [](Pop3Connection& connection) { return start_tls(connection); },
        .unread = [](const Pop3Connection& connection) { return connection.buffered(); },
        // Bytes that came with the answer were sent before the handshake: they could
        // have been put there by anyone on the path.
        .unread_after_upgrade = Error::msg("unexpected data from the server after STARTTLS"),
        .take_stream = [](Pop3Connection& connection) { return connection.take_stream(); },
        .upgraded = {},
        .sign_in = [&](Pop3Connection& connection) { return log_in(connection, account.username, password); },
    };
    co_return co_await net::open_line_session(std::move(where), std::move(pop3));
}

// ---- Operations ----

namespace {

asio::awaitable<Result<std::string>> saved_password(const Account& account) {
    // The password is loaded on the blocking pool. Capturing account by reference holds because it
    // is awaited here.
    auto password = co_await run_blocking([&account] { return load_password(account.id); });
    co_return password;
}

}  // namespace

asio::awaitable<Result<Pop3Page>> pop3_page(Account account, uint32_t before, uint32_t limit) {
    auto password = co_await saved_password(account);
    if (!password) co_return fail(std::move(password.error()));
    co_return co_await pop3_page_with_password(std::move(account), std::move(*password), before, limit);
}

// `before` counts messages skipped from the newest end. With 100 messages, before 10 and limit 20:
// end is 90, start is 70, and the page is entries 70 to 89. If before is at least total, the page
// is empty. If limit is larger than end, start is 0.
asio::awaitable<Result<Pop3Page>> pop3_page_with_password(Account account, std::string password, uint32_t before,
                                                          uint32_t limit) {
    auto connection = co_await pop3_connect(account, std::move(password));
    if (!connection) co_return fail(std::move(connection.error()));
    auto uidl = co_await pop3_uidl(*connection);
    if (!uidl) co_return fail(std::move(uidl.error()));
    // One entry per usable UIDL line, oldest first; the page is a slice of them.
    const auto total = static_cast<uint32_t>(std::min<std::size_t>(uidl->size(), 0xFFFFFFFFu));
    const uint32_t end = before > total ? 0 : total - before;
    const uint32_t start = limit > end ? 0 : end - limit;

    // Of the LIST reply only the sizes of the page's messages are kept.
    std::unordered_set<uint32_t> wanted;
    // The set of page message numbers lets the LIST pass keep only the sizes it needs.
    for (uint32_t k = start; k < end; ++k) wanted.insert((*uidl)[k].first);
    auto listed = co_await pop3_command(*connection, "LIST");
    if (!listed) co_return fail(std::move(listed.error()));
    std::unordered_map<uint32_t, uint32_t> sizes;
    BodyReader list_reader;
    // LIST lines for messages outside the page are parsed and dropped.
    Status list_read = co_await read_body(*connection, list_reader, [&](std::string_view line) -> Status {
        if (const auto pair = parse_list_line(line_text(line)); pair && wanted.contains(pair->first))
            sizes[pair->first] = pair->second;
        return {};
    });
    if (!list_read) co_return fail(std::move(list_read.error()));

    std::vector<std::string> headers;
    headers.reserve(end - start);
    uint64_t held = 0;
    for (uint32_t k = start; k < end; ++k) {
        const uint32_t number = (*uidl)[k].first;
        // TOP with 0 lines asks for the header and no body lines.
        auto top = co_await pop3_command(*connection, fmt::format("TOP {} 0", number));
        if (!top) co_return fail(std::move(top.error()));
        // held grows with each header, so later headers on the page get less room.
        auto header = co_await pop3_read_header(*connection, header_limit(held));
        if (!header) co_return fail(std::move(header.error()));
        // The cost of the string object is counted along with its bytes.
        held += sizeof(std::string) + header->size();
        headers.push_back(std::move(*header));
    }
    // The connection is closed before the state is touched; a failed QUIT does not stop the page.
    co_await pop3_quit(std::move(*connection));

    // The state is loaded, reconciled and saved in one locked step after the
    // exchange, so that a mark set meanwhile by another command is kept, and a page
    // that failed above leaves the file as it was.
    struct Mark {
        uint32_t local_id;
        bool seen, flagged;
    };
    std::vector<Mark> marks;
    Status saved = update_pop3_state(account.id, [&](State& state) -> Result<bool> {
        // The reconciled entries are indexed with the same k as the UIDL list, so entry k belongs
        // to UIDL line k.
        auto entries = reconcile_pop3_state(state, *uidl);
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (uint32_t k = start; k < end; ++k) {
            const uint32_t local = (*entries)[k].second;
            marks.push_back({local, state.seen.contains(local), state.flagged.contains(local)});
        }
        return true;
    });
    if (!saved) co_return fail(std::move(saved.error()));

    Pop3Page page;
    page.total = total;
    page.items.reserve(headers.size());
    // marks and headers were both filled for k from start to end, so index k matches in both. A
    // message LIST did not name gets size 0.
    for (std::size_t k = 0; k < headers.size(); ++k) {
        std::vector<std::string> flags;
        if (marks[k].seen) flags.emplace_back("\\Seen");
        if (marks[k].flagged) flags.emplace_back("\\Flagged");
        const auto size = sizes.find((*uidl)[start + k].first);
        // The summary's uid is the local id, not the server's message number.
        page.items.push_back(summary_from_header(marks[k].local_id, headers[k], size == sizes.end() ? 0 : size->second,
                                                 flags));
    }
    co_return page;
}

asio::awaitable<Result<std::string>> pop3_fetch_message(Account account, uint32_t local_id, bool mark_read,
                                                        std::string* unique_id) {
    auto password = co_await saved_password(account);
    if (!password) co_return fail(std::move(password.error()));
    co_return co_await pop3_fetch_message_with_password(std::move(account), std::move(*password), local_id, mark_read,
                                                        unique_id);
}

asio::awaitable<Result<std::string>> pop3_fetch_message_with_password(Account account, std::string password,
                                                                      uint32_t local_id, bool mark_read,
                                                                      std::string* unique_id) {
    auto connection = co_await pop3_connect(account, std::move(password));
    if (!connection) co_return fail(std::move(connection.error()));
    auto number = co_await pop3_find_number(*connection, account.id, local_id, unique_id);
    if (!number) co_return fail(std::move(number.error()));
    // RETR's status line is checked before the body is read.
    auto reply = co_await pop3_command(*connection, fmt::format("RETR {}", *number));
    if (!reply) co_return fail(std::move(reply.error()));
    auto message = co_await pop3_read_multiline(*connection);
    if (!message) co_return fail(std::move(message.error()));
    // The connection is closed before marking. A failed mark fails the call even though the
    // message was read.
    co_await pop3_quit(std::move(*connection));
    if (mark_read) {
        Status marked = pop3_set_flag(account.id, local_id, "\\Seen", true);
        if (!marked) co_return fail(std::move(marked.error()));
    }
    co_return std::move(*message);
}

asio::awaitable<Status> pop3_delete_message(Account account, uint32_t local_id) {
    auto password = co_await saved_password(account);
    if (!password) co_return fail(std::move(password.error()));
    co_return co_await pop3_delete_message_with_password(std::move(account), std::move(*password), local_id);
}

// QUIT goes through pop3_command instead of pop3_quit so that its answer is checked.
asio::awaitable<Status> pop3_delete_message_with_password(Account account, std::string password, uint32_t local_id) {
    auto connection = co_await pop3_connect(account, std::move(password));
    if (!connection) co_return fail(std::move(connection.error()));
    auto number = co_await pop3_find_number(*connection, account.id, local_id);
    if (!number) co_return fail(std::move(number.error()));
    auto deleted = co_await pop3_command(*connection, fmt::format("DELE {}", *number));
    if (!deleted) co_return fail(std::move(deleted.error()));
    // The server removes the message only when it answers QUIT positively.
    auto quit = co_await pop3_command(*connection, "QUIT");
    if (!quit) co_return fail(std::move(quit.error()));
    co_return Status{};
}

// Succeeds once greeting, upgrade and sign-in have passed. QUIT's outcome does not change the
// result.
asio::awaitable<Status> pop3_check_sign_in(Account account, std::string password) {
    auto connection = co_await pop3_connect(std::move(account), std::move(password));
    if (!connection) co_return fail(std::move(connection.error()));
    co_await pop3_quit(std::move(*connection));
    co_return Status{};
}

}  // namespace quillery::pop3
