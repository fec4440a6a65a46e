/*
 * IMAP client over one stream. ResponseReader frames incoming bytes into whole responses,
 * following literal announcements so that line ends inside a literal do not end a response. Parser
 * turns one framed response into a Response. Client sends tagged commands and reads to the
 * matching tagged completion, collecting the untagged responses. open_imap_connection builds a
 * Client over implicit TLS or STARTTLS and logs in. The Pool keeps one idle connection per
 * account, with a generation per account so that forget_connection voids leases handed out before
 * it.
 */
#include "imap.hpp"
#include "lib.hpp"

#include <fmt/format.h>

// g++ 12 reports a false mismatched new/delete on the frames of Asio coroutines
// (operator new and delete of awaitable_frame_base do match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "net.hpp"

namespace quillery::imap {

namespace {

// A line of a response (outside its literals) may not be longer than this.
constexpr std::size_t kMaxLine = 1 << 20;
// A literal may not be announced larger than this.
constexpr uint64_t kMaxLiteral = kMaxLiteralSize;
// A whole response, literals included, may not be larger than this.
constexpr uint64_t kMaxResponse = uint64_t{512} << 20;
// Lists may not be nested deeper than this.
constexpr int kMaxDepth = 100;

// Case folding is ASCII only, so bytes of UTF-8 characters are never changed.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// A status word makes the rest of the line resp-text (an optional [CODE] and free text) rather
// than data values; both the framing and the parser decide with it.
bool is_status_word(std::string_view w) {
    return iequals(w, "OK") || iequals(w, "NO") || iequals(w, "BAD") || iequals(w, "BYE") || iequals(w, "PREAUTH");
}

// Control bytes and bytes from 0x7F up are shown in hex so error messages stay printable; "\r"
// becomes "byte 0x0d".
std::string describe_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("byte 0x{:02x}", u);
    return fmt::format("character '{}'", c);
}

// ---- Parsing one complete response ----
//
// The framing has already found where the response ends and which line ends are
// followed by a literal; the parser walks the bytes once.
struct Parser {
    std::string_view s;
    std::size_t i = 0;
    std::string error;

    // Only the first message is kept, so the innermost cause survives while callers return false
    // up the chain.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // A line ends with CRLF or a bare LF.
    bool at_line_end() const {
        // A lone CR is not a line end. The end of s counts as one, so lookahead never reads past
        // s.
        return i >= s.size() || s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
    }

    bool skip_line_end() {
        if (i < s.size() && s[i] == '\r') ++i;
        if (i < s.size() && s[i] == '\n') {
            ++i;
            return true;
        }
        return fail("missing line end");
    }

    bool skip_spaces() {
        const std::size_t from = i;
        while (i < s.size() && s[i] == ' ') ++i;
        return i > from;
    }

    // Space, controls, DEL and the bytes that start other values ('(', ')', '"', '{') end an atom.
    // '[' and ']' are allowed here, and atom handles brackets.
    static bool atom_char(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
        return c != '(' && c != ')' && c != '"' && c != '{';
    }

    // An atom, with bracketed sections kept whole: BODY[HEADER.FIELDS (FROM TO)]<0>.
    bool atom(std::string& out) {
        // Inside brackets, everything up to ']' belongs to the atom, spaces and parentheses
        // included. A quoted string there is skipped whole, so a ']' in quotes does not close the
        // section.
        const std::size_t from = i;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '[') {
                ++i;
                while (true) {
                    if (at_line_end()) return fail("unterminated '[' in response");
                    const char d = s[i];
                    if (d == ']') {
                        ++i;
                        break;
                    }
                    if (d == '"') {
                        ++i;
                        std::string ignored;
                        if (!quoted_rest(ignored)) return false;
                        continue;
                    }
                    ++i;
                }
                continue;
            }
            if (!atom_char(c)) break;
            ++i;
        }
        // An atom must have at least one byte; the message names the byte found instead.
        if (i == from) {
            if (at_line_end()) return fail("unexpected end of line in response");
            return fail(fmt::format("unexpected {} in response", describe_byte(s[i])));
        }
        out.assign(s.substr(from, i - from));
        return true;
    }

    // After the opening double quote.
    bool quoted_rest(std::string& out) {
        // A backslash takes the next byte as it is. A quoted string cannot cross a line end.
        while (true) {
            if (i >= s.size() || s[i] == '\r' || s[i] == '\n') return fail("unterminated quoted string in response");
            const char c = s[i++];
            if (c == '"') return true;
            if (c == '\\') {
                if (i >= s.size() || s[i] == '\r' || s[i] == '\n')
                    return fail("unterminated quoted string in response");
                out.push_back(s[i++]);
                continue;
            }
            out.push_back(c);
        }
    }

    // At the '{' of {n} or {n+}.
    bool literal(std::string& out) {
        // Twelve digits at most keep n below 10^12, far from overflow, and the "+" of a
        // non-synchronizing literal is accepted. The announcement must be followed by a line end
        // and then the literal bytes. Their count is compared as n > size - i, so no sum can
        // overflow.
        ++i;
        uint64_t n = 0;
        std::size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++digits > 12) return fail("literal size out of range");
            n = n * 10 + static_cast<uint64_t>(s[i] - '0');
            ++i;
        }
        if (digits == 0) return fail("missing literal size");
        if (i < s.size() && s[i] == '+') ++i;
        if (i >= s.size() || s[i] != '}') return fail("malformed literal announcement");
        ++i;
        // at_line_end is also true at the end of s, so the second test refuses an announcement
        // that is the last thing in the response.
        if (!at_line_end() || i >= s.size()) return fail("literal announcement not at the end of a line");
        skip_line_end();
        if (n > s.size() - i) return fail("literal shorter than announced");
        out.assign(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
        return true;
    }

    // depth counts the lists already open, and refusing beyond kMaxDepth bounds the recursion.
    // "~{" is read as a string like a plain literal. NIL in any case becomes nil with empty text;
    // any other atom stays as written.
    bool value(Value& v, int depth) {
        if (at_line_end()) return fail("unexpected end of line in response");
        const char c = s[i];
        if (c == '(') {
            if (depth >= kMaxDepth) return fail(fmt::format("lists nested deeper than {} in response", kMaxDepth));
            ++i;
            v.type = Value::Type::list;
            while (true) {
                skip_spaces();
                if (at_line_end()) return fail("unterminated list in response");
                if (s[i] == ')') {
                    ++i;
                    return true;
                }
                Value item;
                if (!value(item, depth + 1)) return false;
                v.list.push_back(std::move(item));
            }
        }
        if (c == '"') {
            ++i;
            v.type = Value::Type::string;
            return quoted_rest(v.text);
        }
        if (c == '{') {
            v.type = Value::Type::string;
            return literal(v.text);
        }
        if (c == '~' && i + 1 < s.size() && s[i + 1] == '{') {
            ++i;
            v.type = Value::Type::string;
            return literal(v.text);
        }
        // A ')' outside any list; inside a list, the list loop consumes it first.
        if (c == ')') return fail("unexpected character ')' in response");
        if (!atom(v.text)) return false;
        if (iequals(v.text, "NIL")) {
            v.type = Value::Type::nil;
            v.text.clear();
        } else {
            v.type = Value::Type::atom;
        }
        return true;
    }

    bool values(std::vector<Value>& out) {
        while (true) {
            // Spaces between values are optional, so values that touch, such as ")(", still parse
            // as two.
            skip_spaces();
            if (at_line_end()) return true;
            Value v;
            if (!value(v, 0)) return false;
            out.push_back(std::move(v));
        }
    }

    // Optional [CODE args] and the human-readable text, up to the line end.
    void resp_text(Response& r) {
        // A [CODE args] section counts only when its ']' is on the same line; otherwise the '[' is
        // part of the text. Example: "[UIDNEXT 42] Predicted" gives code "UIDNEXT", code_text "42"
        // and info "Predicted". info stays empty when nothing follows.
        skip_spaces();
        if (at_line_end()) return;
        if (s[i] == '[') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != ']' && s[j] != '\r' && s[j] != '\n') ++j;
            if (j < s.size() && s[j] == ']') {
                std::string_view inner = s.substr(i + 1, j - i - 1);
                const std::size_t space = inner.find(' ');
                r.code = upper(inner.substr(0, space));
                if (space != std::string_view::npos) r.code_text.assign(inner.substr(space + 1));
                i = j + 1;
                skip_spaces();
            }
        }
        std::size_t end = i;
        while (end < s.size() && !(s[end] == '\n' || (s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n')))
            ++end;
        if (end > i) r.info.emplace(s.substr(i, end - i));
        i = end;
    }

    // Accepts at most ten digits and at most 0xFFFFFFFF. The check runs after each digit, so n
    // stays small.
    bool number32(uint32_t& out) {
        uint64_t n = 0;
        std::size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            n = n * 10 + static_cast<uint64_t>(s[i] - '0');
            if (++digits > 10 || n > 0xffffffffu) return fail("number out of range in response");
            ++i;
        }
        out = static_cast<uint32_t>(n);
        return true;
    }

    // At least one space is required; further spaces are absorbed.
    bool space() {
        if (i < s.size() && s[i] == ' ') {
            skip_spaces();
            return true;
        }
        if (at_line_end()) return fail("unexpected end of line in response");
        return fail(fmt::format("unexpected {} in response", describe_byte(s[i])));
    }

    // The first byte chooses the form. "+" is a continuation. "*" is untagged: numbered (e.g. "* 3
    // FETCH (...)" gives number 3 and keyword FETCH), a status word, or a keyword with data.
    // Anything else is tagged, and the tag is the atom characters before any '['. A tagged status
    // word is upper-cased but not checked here; judge does that.
    bool response(Response& r) {
        if (s.empty()) return fail("empty response");
        if (s[0] == '+') {
            r.kind = Response::Kind::continuation;
            i = 1;
            resp_text(r);
        } else if (s[0] == '*') {
            r.kind = Response::Kind::untagged;
            i = 1;
            if (!space()) return false;
            if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                uint32_t n = 0;
                if (!number32(n)) return false;
                r.number = n;
                if (!space()) return false;
                std::string word;
                if (!atom(word)) return false;
                r.keyword = upper(word);
                if (!values(r.values)) return false;
            } else {
                std::string word;
                if (!atom(word)) return false;
                if (is_status_word(word)) {
                    r.status = upper(word);
                    resp_text(r);
                } else {
                    r.keyword = upper(word);
                    if (!values(r.values)) return false;
                }
            }
        } else {
            r.kind = Response::Kind::tagged;
            const std::size_t from = i;
            while (i < s.size() && atom_char(s[i]) && s[i] != '[') ++i;
            if (i == from) return fail(fmt::format("unexpected {} at the start of a response", describe_byte(s[0])));
            r.tag.assign(s.substr(from, i - from));
            if (!space()) return false;
            std::string word;
            if (!atom(word)) return false;
            r.status = upper(word);
            resp_text(r);
        }
        // The framing hands over exactly one response, so after its form only one line end and
        // then the end of the bytes may follow.
        if (!at_line_end()) return fail(fmt::format("unexpected {} in response", describe_byte(s[i])));
        if (!skip_line_end()) return false;
        if (i != s.size()) return fail("unexpected data after the end of a response");
        return true;
    }
};

}  // namespace

// ---- ResponseReader ----

struct ResponseReader::Impl {
    // buf holds received bytes from the response being framed onward. start, pos and line_start
    // are offsets into it and shift back together when feed drops handed-out bytes.
    std::string buf;
    std::size_t start = 0;       // first byte of the response being framed
    std::size_t pos = 0;         // next byte to look at
    std::size_t line_start = 0;  // first byte of the current line (outside literals)
    uint64_t literal_left = 0;   // bytes of a literal still to come
    // Once set, every next() returns it and feed ignores new bytes.
    std::optional<std::string> failure;

    std::unexpected<std::string> failed(std::string text) {
        failure = std::move(text);
        return std::unexpected(*failure);
    }

    // The first line of a status response or continuation request cannot announce
    // a literal: its text may end in "{5}" and still be plain text.
    bool first_line_is_status() const {
        // A continuation or tagged line is always a status line. An untagged line is one only when
        // its first word is a status word, so "* 5 FETCH (BODY[] {12}" can still announce a
        // literal.
        std::string_view line(buf.data() + start, pos - start);
        if (line.empty()) return false;
        if (line[0] == '+') return true;
        if (line[0] != '*') return true;  // tagged: always a status
        if (line.size() < 2 || line[1] != ' ') return false;
        std::size_t e = 2;
        while (e < line.size() && line[e] != ' ' && line[e] != '\r' && line[e] != '\n') ++e;
        return is_status_word(line.substr(2, e - 2));
    }

    // The size of the literal announced at the end of [line_start, end), if any.
    std::expected<std::optional<uint64_t>, std::string> announced_literal(std::size_t end) const {
        // Reads backwards from the end: '}', an optional '+', digits, then '{' inside the current
        // line. The digit scan stops after 32 digits, bounding the work per line. Over 12 digits
        // are refused with the digits quoted as written. Example: a line ending "BODY[] {2048}"
        // gives 2048.
        if (end - line_start < 3 || buf[end - 1] != '}') return std::nullopt;
        std::size_t j = end - 1;
        if (buf[j - 1] == '+') --j;
        const std::size_t digits_end = j;
        while (j > line_start && buf[j - 1] >= '0' && buf[j - 1] <= '9' && digits_end - j < 32) --j;
        if (j == digits_end || j == line_start || buf[j - 1] != '{') return std::nullopt;
        if (digits_end - j > 12) return std::unexpected(fmt::format(
            "literal of {} bytes is larger than the limit of {} bytes", std::string_view(buf).substr(j, digits_end - j),
            kMaxLiteral));
        uint64_t n = 0;
        for (std::size_t k = j; k < digits_end; ++k) n = n * 10 + static_cast<uint64_t>(buf[k] - '0');
        if (n > kMaxLiteral)
            return std::unexpected(
                fmt::format("literal of {} bytes is larger than the limit of {} bytes", n, kMaxLiteral));
        return n;
    }

    // Resumes where the last call stopped. Literal bytes are skipped by count rather than
    // searched, since they may hold line ends. A response is parsed only once its last line is
    // complete; nothing is returned while more bytes are needed.
    std::expected<std::optional<Response>, std::string> next() {
        if (failure) return std::unexpected(*failure);
        while (true) {
            if (literal_left > 0) {
                const uint64_t available = buf.size() - pos;
                const uint64_t take = std::min(available, literal_left);
                pos += static_cast<std::size_t>(take);
                literal_left -= take;
                if (literal_left > 0) return std::nullopt;
                line_start = pos;
                continue;
            }
            const void* found = pos < buf.size() ? std::memchr(buf.data() + pos, '\n', buf.size() - pos) : nullptr;
            if (!found) {
                // No line end yet: pos moves to the end so the next search covers only new bytes,
                // and an overlong line fails before its end arrives.
                pos = buf.size();
                if (pos - line_start > kMaxLine)
                    return failed(fmt::format("response line longer than {} bytes", kMaxLine));
                return std::nullopt;
            }
            const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - buf.data());
            if (lf - line_start > kMaxLine) return failed(fmt::format("response line longer than {} bytes", kMaxLine));
            std::size_t end = lf;
            if (end > line_start && buf[end - 1] == '\r') --end;
            pos = lf + 1;
            // The first line of a status response or continuation is never read as announcing a
            // literal.
            if (!(line_start == start && first_line_is_status())) {
                auto literal = announced_literal(end);
                if (!literal) return failed(std::move(literal.error()));
                if (*literal) {
                    // The size of the whole response is checked when the literal is announced,
                    // before its bytes arrive.
                    if (pos - start + **literal > kMaxResponse)
                        return failed(fmt::format("response larger than the limit of {} bytes", kMaxResponse));
                    literal_left = **literal;
                    // A zero-length literal ends at once, so the next line starts here; otherwise
                    // line_start moves when the literal's last byte is taken.
                    if (literal_left == 0) line_start = pos;
                    continue;
                }
            }
            // The response is complete: [start, pos).
            Parser parser{std::string_view(buf.data() + start, pos - start), 0, {}};
            Response r;
            const bool ok = parser.response(r);
            // start moves past the response even when it fails to parse; the failure is kept and
            // returned from then on.
            start = pos;
            line_start = pos;
            if (!ok) return failed(parser.error);
            return r;
        }
    }
};

ResponseReader::ResponseReader() : impl_(std::make_unique<Impl>()) {}
ResponseReader::~ResponseReader() = default;
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;
ResponseReader& ResponseReader::operator=(ResponseReader&&) noexcept = default;

void ResponseReader::feed(std::string_view bytes) {
    Impl& s = *impl_;
    // Bytes after a failure are dropped; next keeps returning the failure.
    if (s.failure) return;
    if (s.start > 0) {
        // Drop the responses already handed out; each byte moves at most once here.
        s.buf.erase(0, s.start);
        s.pos -= s.start;
        s.line_start -= s.start;
        s.start = 0;
    }
    s.buf.append(bytes);
}

std::expected<std::optional<Response>, std::string> ResponseReader::next() { return impl_->next(); }

// True while bytes past the last handed-out response are waiting: part of a line or of a literal.
bool ResponseReader::has_partial() const { return impl_->buf.size() > impl_->start; }

// ---- Quoting and completion texts ----

namespace {

Error invalid_character(char c) { return Error::msg(fmt::format("validate: invalid character in input: '{}'", c)); }

// A line break would end the command line early.
Status check_line(std::string_view text) {
    if (text.find('\n') != std::string_view::npos) return std::unexpected(invalid_character('\n'));
    if (text.find('\r') != std::string_view::npos) return std::unexpected(invalid_character('\r'));
    return {};
}

// The text between double quotes with " and \ escaped and control characters as escapes.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x20 || u == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", u);
                else
                    out.push_back(c);
            }
        }
    }
    return out;
}

// Written as Some(...) or None, so a missing code or info can be told apart from an empty one.
std::string code_form(const Response& r) { return r.code ? fmt::format("Some({})", *r.code) : std::string("None"); }
std::string info_form(const Response& r) {
    return r.info ? fmt::format("Some(\"{}\")", escaped(*r.info)) : std::string("None");
}

// Judges a tagged completion of a command awaited as a whole.
Status judge(const Response& r) {
    if (r.status == "OK") return {};
    if (r.status == "NO") return fail(fmt::format("no response: code: {}, info: {}", code_form(r), info_form(r)));
    if (r.status == "BAD") return fail(fmt::format("bad response: code: {}, info: {}", code_form(r), info_form(r)));
    return fail(fmt::format("io: status: {}, code: {}, information: {}", r.status, code_form(r), info_form(r)));
}

}  // namespace

// Only '"' and '\' are escaped; every other byte, non-ASCII included, is written as it is. CR or
// LF makes the call fail before anything is built. Example: a"b becomes "a\"b".
Result<std::string> quote(std::string_view text) {
    if (auto st = check_line(text); !st) return std::unexpected(std::move(st.error()));
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// ---- The client over one stream ----

namespace {

using Clock = std::chrono::steady_clock;

// Once failure_ is set, every later command or read returns that same error. ended_ marks a clean
// end of stream; after it, commands are not sent, and their completions see the end.
class Client final : public ImapConnection {
public:
    explicit Client(net::Stream stream) : stream_(std::move(stream)), buffer_(kReadSize) {}

    asio::awaitable<Result<std::vector<Response>>> command(std::string text, Completion completion) override {
        if (auto st = check_line(text); !st) co_return std::unexpected(std::move(st.error()));
        // The tag is taken before the failure check, so the counter advances even for a command
        // that is never sent. After a clean end, completion_of sees the end: "connection lost" for
        // Completion::whole, an empty list otherwise.
        const std::string tag = next_tag();
        if (failure_) co_return fail(*failure_);
        if (!ended_) {
            if (auto st = co_await send(fmt::format("{} {}\r\n", tag, text)); !st)
                co_return std::unexpected(std::move(st.error()));
        }
        co_return co_await completion_of(tag, completion);
    }

    // Uses a synchronizing literal. The command line ends in "{size}", and the first response read
    // must be the continuation request. Only then are the message bytes and the closing CRLF sent.
    // Any other first response, a tagged NO or the end of the stream included, gives "could not
    // append mail to mailbox".
    asio::awaitable<Status> append(std::string_view folder, std::optional<std::string_view> flags,
                                   std::string_view message) override {
        auto name = quote(folder);
        if (!name) co_return std::unexpected(std::move(name.error()));
        std::string line = "APPEND " + *name;
        if (flags) {
            if (auto st = check_line(*flags); !st) co_return st;
            line += ' ';
            line += *flags;
        }
        line += fmt::format(" {{{}}}", message.size());
        const std::string tag = next_tag();
        if (failure_) co_return fail(*failure_);
        if (ended_) co_return fail("could not append mail to mailbox");
        if (auto st = co_await send(fmt::format("{} {}\r\n", tag, line)); !st) co_return st;
        auto reply = co_await read_response();
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!*reply || (*reply)->kind != Response::Kind::continuation) co_return fail("could not append mail to mailbox");
        if (auto st = co_await send(message); !st) co_return st;
        if (auto st = co_await send("\r\n"); !st) co_return st;
        auto done = co_await completion_of(tag, Completion::whole);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return Status{};
    }

    bool usable() const override { return !ended_ && !failure_; }

    // Reads the first response, whatever it is; bounded by the greeting limit.
    asio::awaitable<Status> greeting() {
        // The deadline covers only the greeting read. It is cleared afterwards, so later reads
        // fall back to the per-response limit.
        deadline_ = Clock::now() + net::time_limits().greeting;
        auto r = co_await read_response();
        deadline_.reset();
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!*r) co_return fail("no greeting from the server");
        co_return Status{};
    }

    // From now on every read and write ends by this time.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

    net::Stream take_stream() { return std::move(stream_); }

private:
    static constexpr std::size_t kReadSize = 64 * 1024;

    // Tags run A0001 to A9999 and then wrap: counter 9999 gives (9999 + 1) % 10000 = 0, so
    // "A0000".
    std::string next_tag() {
        counter_ = (counter_ + 1) % 10000;
        return fmt::format("A{:04d}", counter_);
    }

    // Each read or write waits at most the response limit. Under a deadline it waits at most the
    // time left, and zero once the deadline has passed.
    std::chrono::milliseconds limit() const {
        const auto response = net::time_limits().response;
        if (!deadline_) return response;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), response);
    }

    // Setting failure_ is what makes usable() false and every later call fail with the same error.
    Error broken(std::string text) {
        failure_ = Error::msg(std::move(text));
        return *failure_;
    }

    Error broken_by(const net::IoError& e) {
        // Time-outs and a closed stream get fixed wordings; other failures pass their own message
        // on.
        switch (e.kind) {
            case net::IoError::Kind::timed_out: return broken("io: timed out waiting for the server");
            case net::IoError::Kind::end_of_stream: return broken("io: the server closed the connection");
            case net::IoError::Kind::failed: break;
        }
        return broken("io: " + e.message);
    }

    asio::awaitable<Status> send(std::string_view bytes) {
        auto st = co_await stream_.write_all(bytes, limit());
        if (!st) co_return std::unexpected(broken_by(st.error()));
        co_return Status{};
    }

    // One complete response; nothing when the stream ended cleanly between responses.
    asio::awaitable<Result<std::optional<Response>>> read_response() {
        // Responses already framed are handed out before anything more is read, so several
        // responses arriving in one read come out one per call. A stream that ends with part of a
        // response buffered is an error; one that ends between responses yields nothing.
        while (true) {
            if (failure_) co_return fail(*failure_);
            auto next = reader_.next();
            if (!next) co_return fail(broken("io: " + next.error()));
            if (*next) co_return std::move(*next);
            if (ended_) co_return std::optional<Response>{};
            auto got = co_await stream_.read_some(std::span<char>(buffer_.data(), buffer_.size()), limit());
            if (!got) {
                if (got.error().kind == net::IoError::Kind::end_of_stream) {
                    ended_ = true;
                    if (reader_.has_partial()) co_return fail(broken("io: bytes remaining in stream"));
                    co_return std::optional<Response>{};
                }
                co_return fail(broken_by(got.error()));
            }
            reader_.feed(std::string_view(buffer_.data(), *got));
        }
    }

    // Reads to the tagged response bearing `tag`; answers the untagged ones.
    asio::awaitable<Result<std::vector<Response>>> completion_of(const std::string& tag, Completion completion) {
        // Tagged responses with another tag are dropped. With Completion::streamed the tagged
        // status is not judged, so NO and BAD end the wait like OK. The untagged responses are
        // returned in arrival order.
        std::vector<Response> untagged;
        while (true) {
            auto r = co_await read_response();
            if (!r) co_return std::unexpected(std::move(r.error()));
            if (!*r) {
                if (completion == Completion::whole) co_return fail("connection lost");
                co_return untagged;
            }
            Response& response = **r;
            if (response.kind == Response::Kind::tagged) {
                if (response.tag != tag) continue;  // a stray completion of nothing we sent
                if (completion != Completion::streamed) {
                    if (auto st = judge(response); !st) co_return std::unexpected(std::move(st.error()));
                }
                co_return untagged;
            }
            untagged.push_back(std::move(response));
        }
    }

    net::Stream stream_;
    ResponseReader reader_;
    // One read buffer of kReadSize bytes, reused for every read; feed appends what was read to the
    // reader's own buffer.
    std::vector<char> buffer_;
    unsigned counter_ = 0;
    bool ended_ = false;            // the stream ended between responses
    std::optional<Error> failure_;  // an I/O error, a time-out or unreadable data
    std::optional<Clock::time_point> deadline_;
};

Error sign_in_refused(const Error& e) { return Error::msg("sign-in refused: " + error_text(e)); }

}  // namespace

ImapConnection::~ImapConnection() = default;

asio::awaitable<Result<std::unique_ptr<ImapConnection>>> open_imap_connection(Account account, std::string password) {
    auto tcp = co_await net::tcp_connect(account.imap_host, account.imap_port);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    // The TLS settings are built before any handshake. With implicit TLS, the greeting is read
    // over TLS. Otherwise it is read in plain, STARTTLS is sent, and the handshake runs on the
    // same stream. LOGIN follows in both cases.
    auto settings = net::tls_connector(account);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    std::unique_ptr<Client> client;
    if (account.incoming_security == Security::tls) {
        auto tls = co_await net::tls_handshake(std::move(*tcp), *settings, account.imap_host);
        if (!tls) co_return std::unexpected(std::move(tls.error()));
        client = std::make_unique<Client>(std::move(*tls));
        if (auto st = co_await client->greeting(); !st) co_return std::unexpected(std::move(st.error()));
    } else {
        auto plain = std::make_unique<Client>(std::move(*tcp));
        if (auto st = co_await plain->greeting(); !st) co_return std::unexpected(std::move(st.error()));
        if (auto st = co_await plain->command("STARTTLS", Completion::whole); !st)
            co_return std::unexpected(std::move(st.error()).context("the server refused STARTTLS"));
        // Whatever the server sent after its answer goes with the plain client.
        auto tls = co_await net::tls_handshake(plain->take_stream(), *settings, account.imap_host);
        plain.reset();
        if (!tls) co_return std::unexpected(std::move(tls.error()));
        // No second greeting is read after STARTTLS; the new client goes straight to LOGIN.
        client = std::make_unique<Client>(std::move(*tls));
    }

    // A user name or password containing CR or LF fails here, before LOGIN is sent, and is
    // reported as a refused sign-in.
    auto user = quote(account.username);
    if (!user) co_return std::unexpected(sign_in_refused(user.error()));
    auto pass = quote(password);
    if (!pass) co_return std::unexpected(sign_in_refused(pass.error()));
    if (auto st = co_await client->command(fmt::format("LOGIN {} {}", *user, *pass), Completion::whole); !st)
        co_return std::unexpected(sign_in_refused(st.error()));
    co_return std::unique_ptr<ImapConnection>(std::move(client));
}

asio::awaitable<void> logout(std::unique_ptr<ImapConnection> connection) {
    if (!connection) co_return;
    // The logout time limit is set only when the connection is a Client. The LOGOUT result is
    // ignored, and the connection is destroyed either way.
    if (auto* client = dynamic_cast<Client*>(connection.get()))
        client->set_deadline(Clock::now() + net::time_limits().logout);
    (void)co_await connection->command("LOGOUT", Completion::whole);
    connection.reset();
}

// ---- The pool ----

Pool::Pool() = default;
Pool::~Pool() = default;

namespace {

uint64_t generation_of(const Pool& pool, const std::string& account_id) {
    const auto it = pool.generations.find(account_id);
    // An account never forgotten is at generation 0.
    return it == pool.generations.end() ? 0 : it->second;
}

}  // namespace

asio::awaitable<Result<Lease>> take_connection(Pool& pool, std::string account_id) {
    std::unique_ptr<ImapConnection> idle;
    uint64_t generation = 0;
    {
        // The pool lock is held only to take the idle connection and read the generation; the NOOP
        // check and any new connection happen outside it. The generation goes into the lease so
        // that return_connection can refuse it if forget_connection ran meanwhile.
        co_await pool.lock.lock();
        AsyncLockGuard guard(pool.lock);
        if (auto it = pool.connections.find(account_id); it != pool.connections.end()) {
            idle = std::move(it->second);
            pool.connections.erase(it);
        }
        generation = generation_of(pool, account_id);
    }
    if (idle) {
        // Any tagged answer passes; an error does not, and neither does a stream the
        // server closed while the connection sat idle: handing that one out would make
        // the operation fail ("connection lost") or, for SELECT, see an empty folder.
        auto check = co_await idle->command("NOOP", Completion::streamed);
        if (check && idle->usable()) co_return Lease{std::move(idle), generation};
        idle.reset();
    }
    // No usable idle connection: the account is looked up, the password is loaded on a blocking
    // thread, and a new connection is opened.
    auto account = find_account(account_id);
    if (!account) co_return std::unexpected(std::move(account.error()));
    // Captured by reference: g++ 12 destroys a lambda temporary with owning captures
    // twice when it is an argument of a coroutine inside co_await.
    auto password = co_await run_blocking([&account_id] { return load_password(account_id); });
    if (!password) co_return std::unexpected(std::move(password.error()));
    auto connection = co_await open_imap_connection(std::move(*account), std::move(*password));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return Lease{std::move(*connection), generation};
}

asio::awaitable<void> return_connection(Pool& pool, std::string account_id, Lease lease) {
    // A broken or cleanly ended connection is dropped rather than pooled.
    if (!lease.connection || !lease.connection->usable()) co_return;
    co_await pool.lock.lock();
    AsyncLockGuard guard(pool.lock);
    // The account was forgotten after this lease was taken, so the connection is dropped instead
    // of pooled.
    if (lease.generation != generation_of(pool, account_id)) co_return;
    // A connection given back meanwhile by another task is replaced and closed.
    pool.connections[account_id] = std::move(lease.connection);
}

asio::awaitable<void> forget_connection(Pool& pool, std::string account_id) {
    co_await pool.lock.lock();
    AsyncLockGuard guard(pool.lock);
    // The generation rises even when no idle connection exists, so leases already out are not
    // taken back.
    ++pool.generations[account_id];
    const auto it = pool.connections.find(account_id);
    if (it == pool.connections.end()) co_return;
    std::unique_ptr<ImapConnection> connection = std::move(it->second);
    pool.connections.erase(it);
    // The pool lock stays held while the idle connection logs out.
    co_await logout(std::move(connection));
}

// ---- Helpers over responses ----

namespace {

std::optional<uint32_t> number_of(const Value& v) {
    // Accepts only an atom of one to ten ASCII digits within 32 bits; "4294967296" is too large
    // and gives nothing.
    if (v.type != Value::Type::atom || v.text.empty() || v.text.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (const char c : v.text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xffffffffu) return std::nullopt;
    return static_cast<uint32_t>(n);
}

std::optional<std::string> data_of(const Value& v) {
    // Only quoted strings and literals count; NIL or an atom gives nothing.
    if (v.type == Value::Type::string) return v.text;
    return std::nullopt;
}

// Atom, quoted string or literal as text; NIL as the name "NIL".
std::optional<std::string> astring_of(const Value& v) {
    switch (v.type) {
        case Value::Type::atom:
        case Value::Type::string: return v.text;
        case Value::Type::nil: return std::string("NIL");
        case Value::Type::list: break;
    }
    return std::nullopt;
}

}  // namespace

FetchData fetch_data(const Response& r) {
    FetchData out;
    // Reads the list as key/value pairs. A trailing key without a value is ignored, unknown keys
    // are skipped, a repeated key overwrites, and keys match in any case. The flag "\*" is
    // reported as "MayCreate". Example: (UID 7 FLAGS (\Seen)) gives uid 7 and flags ["\Seen"].
    if (r.keyword != "FETCH" || r.values.empty() || r.values[0].type != Value::Type::list) return out;
    const auto& items = r.values[0].list;
    for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
        const Value& key = items[k];
        const Value& value = items[k + 1];
        if (key.type != Value::Type::atom) continue;
        const std::string name = upper(key.text);
        if (name == "UID") {
            out.uid = number_of(value);
        } else if (name == "FLAGS") {
            if (value.type != Value::Type::list) continue;
            for (const auto& flag : value.list) {
                if (flag.type != Value::Type::atom) continue;
                out.flags.push_back(flag.text == "\\*" ? std::string("MayCreate") : flag.text);
            }
        } else if (name == "RFC822.SIZE") {
            out.size = number_of(value);
        } else if (name == "RFC822.HEADER" || name == "BODY[HEADER]") {
            if (auto data = data_of(value)) out.header = std::move(data);
        } else if (name == "RFC822" || name == "BODY[]") {
            if (auto data = data_of(value)) out.body = std::move(data);
        }
    }
    return out;
}

std::optional<MailboxEntry> list_entry(const Response& r) {
    // Needs attributes, delimiter and name. Any attribute that is not an atom, or a delimiter that
    // is a list, refuses the whole entry. A name equal to INBOX in any case is given as "INBOX".
    if ((r.keyword != "LIST" && r.keyword != "LSUB") || r.values.size() < 3) return std::nullopt;
    const Value& attributes = r.values[0];
    const Value& delimiter = r.values[1];
    const Value& name = r.values[2];
    if (attributes.type != Value::Type::list) return std::nullopt;
    MailboxEntry entry;
    for (const auto& a : attributes.list) {
        if (a.type != Value::Type::atom) return std::nullopt;
        entry.attributes.push_back(a.text);
    }
    if (delimiter.type == Value::Type::string || delimiter.type == Value::Type::atom)
        entry.delimiter = delimiter.text;
    else if (delimiter.type != Value::Type::nil)
        return std::nullopt;
    auto text = astring_of(name);
    if (!text) return std::nullopt;
    entry.name = iequals(*text, "INBOX") ? std::string("INBOX") : std::move(*text);
    return entry;
}

std::optional<StatusEntry> status_entry(const Response& r) {
    // Items are name/number pairs. Pairs whose name is not an atom or whose value is not a number
    // are skipped, and names are upper-cased. Example: "* STATUS INBOX (MESSAGES 3 UNSEEN 1)"
    // gives INBOX with MESSAGES 3 and UNSEEN 1.
    if (r.keyword != "STATUS" || r.values.size() < 2) return std::nullopt;
    auto mailbox = astring_of(r.values[0]);
    const Value& items = r.values[1];
    if (!mailbox || items.type != Value::Type::list) return std::nullopt;
    StatusEntry entry;
    entry.mailbox = std::move(*mailbox);
    for (std::size_t k = 0; k + 1 < items.list.size(); k += 2) {
        if (items.list[k].type != Value::Type::atom) continue;
        if (auto n = number_of(items.list[k + 1])) entry.items.emplace_back(upper(items.list[k].text), *n);
    }
    return entry;
}

}  // namespace quillery::imap

namespace quillery {
std::shared_ptr<imap::Pool> make_pool() { return std::make_shared<imap::Pool>(); }
}  // namespace quillery
