#include "imap/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/numbers.hpp"
#include "net/connect.hpp"

namespace quillery::imap {

namespace {

// A line of a response (outside its literals) may not be longer than this.
constexpr std::size_t kMaxLine = 1 << 20;
// A literal may not be announced larger than this.
constexpr uint64_t kMaxLiteral = net::kMaxMessageSize;
// A whole response, literals included, may not be larger than this.
constexpr uint64_t kMaxResponse = uint64_t{512} << 20;
// Lists may not be nested deeper than this.
constexpr int kMaxDepth = 100;
// What one parsed item costs in memory at most (the value and its slot in a list
// that grows by doubling), beyond its bytes.
constexpr uint64_t kItemMemory = 2 * sizeof(Value);
// What one response may hold in memory: tiny atoms cost far more than their bytes.
// Room for the largest literal and what comes with it.
constexpr uint64_t kMaxResponseMemory = uint64_t{320} << 20;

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

bool is_status_word(std::string_view w) {
    return iequals(w, "OK") || iequals(w, "NO") || iequals(w, "BAD") || iequals(w, "BYE") || iequals(w, "PREAUTH");
}

std::string describe_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("byte 0x{:02x}", u);
    return fmt::format("character '{}'", c);
}

// ---- Parsing one complete response ----
//
// The framing has already found where the response ends and which line ends are
// followed by a literal; the parser walks the bytes once.
// A literal whose bytes were kept apart from the response's other bytes: it
// stands right after the line end at `at` (an offset into the response's bytes).
struct ApartLiteral {
    std::size_t at = 0;
    std::string bytes;
};

struct Parser {
    std::string_view s;
    std::size_t i = 0;
    std::string error;
    // The literals kept apart, in order, and the response's size with them.
    std::vector<ApartLiteral>* apart = nullptr;
    uint64_t size = 0;
    std::size_t next_apart = 0;
    // Inside a FETCH response, where item names such as BODY[HEADER] carry sections.
    bool fetch_items = false;
    uint64_t items = 0;

    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // A line ends with CRLF or a bare LF.
    bool at_line_end() const {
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

    static bool atom_char(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
        return c != '(' && c != ')' && c != '"' && c != '{';
    }

    // The fetch item names that a bracketed section follows.
    static bool section_name(std::string_view name) {
        return iequals(name, "BODY") || iequals(name, "BODY.PEEK") || iequals(name, "BINARY") ||
               iequals(name, "BINARY.PEEK") || iequals(name, "BINARY.SIZE");
    }

    // An atom. In a FETCH response a section after an item name is kept whole:
    // BODY[HEADER.FIELDS (FROM TO)]<0>; anywhere else '[' is an ordinary atom
    // character (a folder named x[y, a keyword $a[1).
    bool atom(std::string& out) {
        const std::size_t from = i;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '[' && fetch_items && section_name(s.substr(from, i - from))) {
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
        if (i == from) {
            if (at_line_end()) return fail("unexpected end of line in response");
            return fail(fmt::format("unexpected {} in response", describe_byte(s[i])));
        }
        out.assign(s.substr(from, i - from));
        return true;
    }

    // After the opening double quote.
    bool quoted_rest(std::string& out) {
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
        if (!at_line_end() || i >= s.size()) return fail("literal announcement not at the end of a line");
        skip_line_end();
        if (apart && next_apart < apart->size() && (*apart)[next_apart].at == i) {
            // The reader framed exactly this literal, so its size is the announced one.
            out = std::move((*apart)[next_apart++].bytes);
            return true;
        }
        if (n > s.size() - i) return fail("literal shorter than announced");
        out.assign(s.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
        return true;
    }

    bool value(Value& v, int depth) {
        if (at_line_end()) return fail("unexpected end of line in response");
        if (++items * kItemMemory + size > kMaxResponseMemory)
            return fail(fmt::format("response holds more than the limit of {} bytes in memory", kMaxResponseMemory));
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
            skip_spaces();
            if (at_line_end()) return true;
            Value v;
            if (!value(v, 0)) return false;
            out.push_back(std::move(v));
        }
    }

    // Optional [CODE args] and the human-readable text, up to the line end.
    void resp_text(Response& r) {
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

    bool space() {
        if (i < s.size() && s[i] == ' ') {
            skip_spaces();
            return true;
        }
        if (at_line_end()) return fail("unexpected end of line in response");
        return fail(fmt::format("unexpected {} in response", describe_byte(s[i])));
    }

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
                fetch_items = r.keyword == "FETCH";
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
        if (!at_line_end()) return fail(fmt::format("unexpected {} in response", describe_byte(s[i])));
        if (!skip_line_end()) return false;
        if (i != s.size()) return fail("unexpected data after the end of a response");
        r.memory = 2 * sizeof(Response) + size + items * kItemMemory;
        return true;
    }
};

}  // namespace

// ---- ResponseReader ----

struct ResponseReader::Impl {
    std::string buf;
    std::size_t start = 0;       // first byte of the response being framed
    std::size_t pos = 0;         // next byte to look at
    std::size_t line_start = 0;  // first byte of the current line (outside literals)
    uint64_t literal_left = 0;   // bytes of a literal still to come
    // A literal that had not arrived whole when it was announced is read into a
    // string of its own, sized once, instead of the buffer: a message of many
    // megabytes is neither moved as the buffer grows nor copied out of it. The
    // response's literals kept so, and their bytes.
    std::vector<ApartLiteral> apart;
    uint64_t apart_bytes = 0;
    bool filling_apart = false;  // the bytes fed go to apart.back() first
    std::optional<std::string> failure;

    std::unexpected<std::string> failed(std::string text) {
        failure = std::move(text);
        return std::unexpected(*failure);
    }

    // The first line of a status response or continuation request cannot announce
    // a literal: its text may end in "{5}" and still be plain text.
    bool first_line_is_status() const {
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

    std::expected<std::optional<Response>, std::string> next() {
        if (failure) return std::unexpected(*failure);
        while (true) {
            if (literal_left > 0) {
                if (filling_apart) return std::nullopt;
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
            if (!(line_start == start && first_line_is_status())) {
                auto literal = announced_literal(end);
                if (!literal) return failed(std::move(literal.error()));
                if (*literal) {
                    if (pos - start + apart_bytes + **literal > kMaxResponse)
                        return failed(fmt::format("response larger than the limit of {} bytes", kMaxResponse));
                    literal_left = **literal;
                    if (literal_left == 0) line_start = pos;
                    if (literal_left > buf.size() - pos) {
                        // What has come of it is at the end of the buffer.
                        std::string bytes;
                        bytes.reserve(static_cast<std::size_t>(literal_left));
                        bytes.append(buf, pos, std::string::npos);
                        literal_left -= buf.size() - pos;
                        apart_bytes += **literal;
                        buf.resize(pos);
                        apart.push_back(ApartLiteral{pos - start, std::move(bytes)});
                        filling_apart = true;
                        return std::nullopt;
                    }
                    continue;
                }
            }
            // The response is complete: [start, pos) and the literals kept apart.
            Parser parser{std::string_view(buf.data() + start, pos - start), 0, {}, &apart,
                          pos - start + apart_bytes};
            Response r;
            const bool ok = parser.response(r);
            start = pos;
            line_start = pos;
            apart.clear();
            apart_bytes = 0;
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
    if (s.failure) return;
    if (s.filling_apart) {
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), s.literal_left));
        s.apart.back().bytes.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        s.literal_left -= take;
        if (s.literal_left > 0) return;
        // The literal is whole: the line after it begins where it was taken out.
        s.filling_apart = false;
        s.line_start = s.pos;
    }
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

bool ResponseReader::has_partial() const { return impl_->buf.size() > impl_->start; }

// ---- Helpers over responses ----

namespace {

std::optional<uint32_t> number_of(const Value& v) {
    if (v.type != Value::Type::atom || v.text.empty() || v.text.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (const char c : v.text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xffffffffu) return std::nullopt;
    return static_cast<uint32_t>(n);
}

// A mod-sequence: "(n)", n a positive number below 2^63.
std::optional<uint64_t> modseq_of(const Value& v) {
    if (v.type != Value::Type::list || v.list.size() != 1) return std::nullopt;
    const Value& n = v.list[0];
    if (n.type != Value::Type::atom || n.text.empty() || n.text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (const char c : n.text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > 0x7fffffffffffffffull) return std::nullopt;
    return value;
}

// A string's bytes: copied from a const value, moved out of one the caller gives up.
template <class V>
std::optional<std::string> data_of(V& v) {
    if (v.type != Value::Type::string) return std::nullopt;
    if constexpr (std::is_const_v<V>) return v.text;
    else return std::move(v.text);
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

namespace {

template <class R>  // const Response copies the data, Response moves it
FetchData fetch_items(R& r) {
    FetchData out;
    if (r.keyword != "FETCH" || r.values.empty() || r.values[0].type != Value::Type::list) return out;
    auto& items = r.values[0].list;
    for (std::size_t k = 0; k + 1 < items.size(); k += 2) {
        const Value& key = items[k];
        auto& value = items[k + 1];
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
        } else if (name == "MODSEQ") {
            out.modseq = modseq_of(value);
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

}  // namespace

FetchData fetch_data(const Response& r) { return fetch_items(r); }

bool uid_set_holds(std::string_view set, uint32_t uid) {
    while (!set.empty()) {
        const size_t comma = set.find(',');
        const std::string_view range = set.substr(0, comma);
        const size_t colon = range.find(':');
        auto low = parse_decimal<uint32_t>(range.substr(0, colon));
        auto high = colon == std::string_view::npos ? low : parse_decimal<uint32_t>(range.substr(colon + 1));
        if (low && high && std::min(*low, *high) <= uid && uid <= std::max(*low, *high)) return true;
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

// One piece of a UID set: a number, or a range in either order.
struct UidRange {
    uint32_t low = 0, high = 0;
    uint64_t size() const { return uint64_t{high} - low + 1; }
};

// The pieces of a UID set as a COPYUID code writes it; nothing when any piece is
// not a non-zero number or a range of two.
std::optional<std::vector<UidRange>> uid_ranges(std::string_view set) {
    std::vector<UidRange> ranges;
    while (true) {
        const size_t comma = set.find(',');
        const std::string_view piece = set.substr(0, comma);
        const size_t colon = piece.find(':');
        auto first = parse_digits<uint32_t>(piece.substr(0, colon));
        auto second = colon == std::string_view::npos ? first : parse_digits<uint32_t>(piece.substr(colon + 1));
        if (!first || !second || *first == 0 || *second == 0) return std::nullopt;
        ranges.push_back(UidRange{std::min(*first, *second), std::max(*first, *second)});
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    return ranges;
}

uint64_t uid_count(const std::vector<UidRange>& ranges) {
    uint64_t count = 0;
    for (const auto& r : ranges) count += r.size();
    return count;
}

}  // namespace

std::optional<CopiedUid> copyuid_target(std::string_view text, uint32_t uid) {
    const size_t first_space = text.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    const size_t second_space = text.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) return std::nullopt;
    const std::string_view validity = text.substr(0, first_space);
    const std::string_view source_set = text.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view target_set = text.substr(second_space + 1);
    auto validity_number = parse_digits<uint32_t>(validity);
    if (!validity_number || *validity_number == 0) return std::nullopt;
    auto source = uid_ranges(source_set);
    auto target = uid_ranges(target_set);
    if (!source || !target || uid_count(*source) != uid_count(*target)) return std::nullopt;
    // The UID's place in the source set, counted from 0...
    std::optional<uint64_t> place;
    uint64_t before = 0;
    for (const auto& r : *source) {
        if (r.low <= uid && uid <= r.high) {
            place = before + (uid - r.low);
            break;
        }
        before += r.size();
    }
    if (!place) return std::nullopt;
    // ...is its copy's place in the target set.
    for (const auto& r : *target) {
        if (*place < r.size()) return CopiedUid{std::string(validity), static_cast<uint32_t>(r.low + *place)};
        *place -= r.size();
    }
    return std::nullopt;
}

FetchData fetch_data(Response&& r) { return fetch_items(r); }

std::optional<MailboxEntry> list_entry(const Response& r) {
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
