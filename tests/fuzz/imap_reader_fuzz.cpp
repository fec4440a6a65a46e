// The IMAP response reader on bytes from a server: the input is read three ways,
// whole, cut into pieces at places drawn from the input itself, and (when not too
// long) byte by byte. Every way must give the same responses, and the same error
// at the same place; the end must leave the same unfinished bytes behind. The
// helpers over responses run on every response read; a response code's text is
// also read as a COPYUID and checked against a plain expansion of its sets.
//
// One more check: an input that is a single untagged LIST, LSUB, STATUS, FLAGS,
// SEARCH or FETCH line made of plain atoms, simple quoted strings and
// parenthesised lists only must be read as exactly those values. In IMAP's
// grammar '[' is an atom character; a section in brackets exists only after a
// FETCH item name (BODY, BINARY; such lines are left out) and in a response code.
//
// And the memory one response costs is bounded: past kMaxResponseCost the reader
// must refuse the response rather than build it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/folders.hpp"
#include "imap/pool.hpp"

namespace {

// What one parsed response may cost in memory, strings and lists included.
constexpr size_t kMaxResponseCost = size_t{400} << 20;

using quillery::imap::Response;
using quillery::imap::ResponseReader;
using quillery::imap::Value;

// What a reader gives next: a response, its error, or the end of the input.
struct Outcome {
    enum class Kind { response, error, end } kind = Kind::end;
    Response response;
    std::string error;
    bool partial = false;  // at the end: bytes of an unfinished response are kept
};

// Feeds the input in pieces whose sizes come from `cuts` (0: all of it at once),
// taking out responses as a caller of the reader does: until it wants more bytes.
class Feeder {
public:
    Feeder(std::string_view input, std::vector<size_t> sizes) : input_(input), sizes_(std::move(sizes)) {}

    Outcome pull() {
        while (true) {
            auto r = reader_.next();
            if (!r) {
                Outcome o;
                o.kind = Outcome::Kind::error;
                o.error = r.error();
                // An error stays: asking again gives it again.
                auto again = reader_.next();
                if (again || again.error() != o.error) {
                    std::fprintf(stderr, "reader: error \"%s\" not repeated when asked again\n", o.error.c_str());
                    std::abort();
                }
                return o;
            }
            if (*r) {
                Outcome o;
                o.kind = Outcome::Kind::response;
                o.response = std::move(**r);
                return o;
            }
            if (at_ == input_.size()) {
                Outcome o;
                o.kind = Outcome::Kind::end;
                o.partial = reader_.has_partial();
                return o;
            }
            size_t n = input_.size() - at_;
            if (!sizes_.empty()) n = std::min(n, sizes_[piece_++ % sizes_.size()]);
            reader_.feed(input_.substr(at_, n));
            at_ += n;
        }
    }

private:
    ResponseReader reader_;
    std::string_view input_;
    std::vector<size_t> sizes_;
    size_t piece_ = 0;
    size_t at_ = 0;
};

bool same(const Value& a, const Value& b) {
    if (a.type != b.type || a.text != b.text || a.list.size() != b.list.size()) return false;
    for (size_t k = 0; k < a.list.size(); ++k)
        if (!same(a.list[k], b.list[k])) return false;
    return true;
}

bool same(const Response& a, const Response& b) {
    if (a.kind != b.kind || a.tag != b.tag || a.status != b.status || a.code != b.code ||
        a.code_text != b.code_text || a.info != b.info || a.number != b.number || a.keyword != b.keyword ||
        a.values.size() != b.values.size())
        return false;
    for (size_t k = 0; k < a.values.size(); ++k)
        if (!same(a.values[k], b.values[k])) return false;
    return true;
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Outcome::Kind::response: return same(a.response, b.response);
        case Outcome::Kind::error: return a.error == b.error;
        case Outcome::Kind::end: return a.partial == b.partial;
    }
    return false;
}

std::string show_bytes(std::string_view s, size_t limit = 200) {
    std::string out;
    for (const char c : s.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    if (s.size() > limit) out += "...";
    return out;
}

std::string show(const Value& v) {
    switch (v.type) {
        case Value::Type::atom: return show_bytes(v.text);
        case Value::Type::string: return "\"" + show_bytes(v.text) + "\"";
        case Value::Type::nil: return "NIL";
        case Value::Type::list: {
            std::string out = "(";
            for (size_t k = 0; k < v.list.size() && k < 20; ++k) out += (k ? " " : "") + show(v.list[k]);
            if (v.list.size() > 20) out += " ...";
            return out + ")";
        }
    }
    return "?";
}

std::string show(const Outcome& o) {
    switch (o.kind) {
        case Outcome::Kind::error: return "error: " + o.error;
        case Outcome::Kind::end: return o.partial ? "end, unfinished bytes kept" : "end";
        case Outcome::Kind::response: break;
    }
    const Response& r = o.response;
    std::string out = r.kind == Response::Kind::continuation ? "+"
                      : r.kind == Response::Kind::tagged     ? "tag " + show_bytes(r.tag)
                                                              : "*";
    if (r.number) out += " #" + std::to_string(*r.number);
    if (!r.status.empty()) out += " " + show_bytes(r.status);
    if (r.code) out += " [" + show_bytes(*r.code) + " " + show_bytes(r.code_text) + "]";
    if (r.info) out += " info=\"" + show_bytes(*r.info) + "\"";
    if (!r.keyword.empty()) out += " " + show_bytes(r.keyword);
    for (size_t k = 0; k < r.values.size() && k < 20; ++k) out += " " + show(r.values[k]);
    return out;
}

// Piece sizes drawn from the input's own bytes: mostly short, now and then long.
std::vector<size_t> pieces_from(std::string_view input) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : input) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::vector<size_t> sizes;
    for (int k = 0; k < 64; ++k) {
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 32;
        const unsigned bits = static_cast<unsigned>(h % 13);  // up to 4 KiB
        sizes.push_back(1 + static_cast<size_t>((h >> 8) % (size_t{1} << bits)));
    }
    return sizes;
}

// The heap a value holds (its own size is counted by its owner).
size_t heap_cost(const Value& v) {
    size_t cost = v.text.capacity() > 15 ? v.text.capacity() + 1 : 0;
    cost += v.list.capacity() * sizeof(Value);
    for (const auto& item : v.list) cost += heap_cost(item);
    return cost;
}

size_t cost_of(const Response& r) {
    size_t cost = sizeof(Response) + r.values.capacity() * sizeof(Value);
    for (const auto& v : r.values) cost += heap_cost(v);
    for (const std::string* t : {&r.tag, &r.status, &r.code_text, &r.keyword})
        if (t->capacity() > 15) cost += t->capacity() + 1;
    if (r.info && r.info->capacity() > 15) cost += r.info->capacity() + 1;
    return cost;
}

// Where a COPYUID text sends `uid`, read the plain way: three parts split at single
// spaces, both sets written out number by number (ranges from their lower end), the
// UID's first place in the source set is its copy's place in the target set.
// Nothing when the text is not of that form or does not name the UID; `unknown`
// when the sets are too large to write out.
struct PlainCopy {
    bool unknown = false;
    std::optional<std::pair<std::string, uint32_t>> copy;
};

std::optional<std::vector<uint32_t>> written_out(std::string_view set, bool& too_large) {
    std::vector<uint32_t> out;
    size_t start = 0;
    while (true) {
        const size_t comma = set.find(',', start);
        const std::string_view piece = set.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const size_t colon = piece.find(':');
        const std::string_view texts[2] = {piece.substr(0, colon), colon == std::string_view::npos
                                                                        ? piece.substr(0, colon)
                                                                        : piece.substr(colon + 1)};
        uint64_t ends[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            if (texts[k].empty() || texts[k].size() > 10) return std::nullopt;
            for (const char c : texts[k]) {
                if (c < '0' || c > '9') return std::nullopt;
                ends[k] = ends[k] * 10 + static_cast<uint64_t>(c - '0');
            }
            if (ends[k] == 0 || ends[k] > 0xffffffffull) return std::nullopt;
        }
        const uint64_t low = std::min(ends[0], ends[1]), high = std::max(ends[0], ends[1]);
        if (too_large || out.size() + (high - low + 1) > 100000)
            too_large = true;
        else
            for (uint64_t u = low; u <= high; ++u) out.push_back(static_cast<uint32_t>(u));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

PlainCopy plain_copy(std::string_view text, uint32_t uid) {
    PlainCopy result;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t space = text.find(' ', start);
        parts.push_back(text.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (parts.size() != 3 || parts[0].empty() || parts[0].size() > 10) return result;
    uint64_t validity = 0;
    for (const char c : parts[0]) {
        if (c < '0' || c > '9') return result;
        validity = validity * 10 + static_cast<uint64_t>(c - '0');
    }
    if (validity == 0 || validity > 0xffffffffull) return result;
    bool too_large = false;
    auto source = written_out(parts[1], too_large);
    auto target = written_out(parts[2], too_large);
    if (!source || !target) return result;
    if (too_large) {
        result.unknown = true;
        return result;
    }
    if (source->size() != target->size()) return result;
    for (size_t k = 0; k < source->size(); ++k)
        if ((*source)[k] == uid) {
            result.copy = std::pair{std::string(parts[0]), (*target)[k]};
            break;
        }
    return result;
}

void check_copyuid(std::string_view text) {
    // The UIDs asked for: 41, and the first numbers written in the text.
    std::vector<uint32_t> uids{41};
    uint64_t n = 0;
    bool in_number = false;
    for (size_t k = 0; k <= text.size() && uids.size() < 6; ++k) {
        const bool digit = k < text.size() && text[k] >= '0' && text[k] <= '9';
        if (digit) {
            n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(text[k] - '0'), 0xffffffffull);
        } else if (in_number) {
            uids.push_back(static_cast<uint32_t>(n));
            n = 0;
        }
        in_number = digit;
    }
    for (const uint32_t uid : uids) {
        const auto got = quillery::imap::copyuid_target(text, uid);
        if (got && (got->uid == 0 || got->uid_validity.empty())) {
            std::fprintf(stderr, "reader: a COPYUID copy of UID %u without a UID or a UIDVALIDITY\n", uid);
            std::abort();
        }
        const PlainCopy want = plain_copy(text, uid);
        if (want.unknown) continue;
        if (got.has_value() != want.copy.has_value() ||
            (got && (got->uid_validity != want.copy->first || got->uid != want.copy->second))) {
            std::fprintf(stderr, "reader: COPYUID \"%.*s\" for UID %u: read %s, written out %s\n",
                         static_cast<int>(std::min<size_t>(text.size(), 200)), text.data(), uid,
                         got ? std::to_string(got->uid).c_str() : "nothing",
                         want.copy ? std::to_string(want.copy->second).c_str() : "nothing");
            std::abort();
        }
    }
}

// The helpers read fields out of responses of any shape; they must not trip.
void use_helpers(const Response& r) {
    if (r.keyword == "FETCH") {
        const auto data = quillery::imap::fetch_data(r);
        (void)data;
    }
    if (auto entry = quillery::imap::list_entry(r)) {
        if (auto folder = quillery::folder_from_mailbox(*entry)) (void)quillery::write_folder(*folder);
    }
    if (auto entry = quillery::imap::status_entry(r)) (void)entry->items.size();
    if (r.code) (void)quillery::imap::uid_set_holds(r.code_text, 41);
    if (r.code) check_copyuid(r.code_text);
}

// The response a plain line stands for, or nothing when the input is not one.
std::optional<Response> plain_line(std::string_view in) {
    if (in.ends_with("\r\n")) in.remove_suffix(2);
    else if (in.ends_with("\n")) in.remove_suffix(1);
    else return std::nullopt;
    if (!in.starts_with("* ")) return std::nullopt;
    in.remove_prefix(2);
    Response r;
    r.kind = Response::Kind::untagged;
    if (!in.empty() && in[0] >= '1' && in[0] <= '9') {
        size_t d = 0;
        uint32_t n = 0;
        while (d < in.size() && d < 9 && in[d] >= '0' && in[d] <= '9') n = n * 10 + static_cast<uint32_t>(in[d++] - '0');
        if (d == in.size() || in[d] != ' ') return std::nullopt;
        r.number = n;
        in.remove_prefix(d + 1);
    }
    const size_t space = in.find(' ');
    const std::string_view keyword = in.substr(0, space);
    if (r.number ? keyword != "FETCH"
                 : keyword != "LIST" && keyword != "LSUB" && keyword != "STATUS" && keyword != "FLAGS" &&
                       keyword != "SEARCH")
        return std::nullopt;
    r.keyword = std::string(keyword);
    if (space == std::string_view::npos) return r;
    std::string_view rest = in.substr(space + 1);
    // Items separated by single spaces; lists open and close without spaces inside.
    std::vector<std::vector<Value>*> open{&r.values};
    size_t i = 0;
    bool need_item = true;  // at the start, after a space or after '('
    while (i < rest.size()) {
        const char c = rest[i];
        if (c == ' ') {
            if (need_item) return std::nullopt;
            need_item = true;
            ++i;
        } else if (c == '(') {
            if (!need_item || open.size() > 50) return std::nullopt;
            Value v;
            v.type = Value::Type::list;
            open.back()->push_back(std::move(v));
            open.push_back(&open.back()->back().list);
            ++i;
        } else if (c == ')') {
            if (open.size() == 1 || (need_item && !open.back()->empty())) return std::nullopt;
            open.pop_back();
            need_item = false;
            ++i;
        } else if (c == '"') {
            if (!need_item) return std::nullopt;
            const size_t end = rest.find('"', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            Value v;
            v.type = Value::Type::string;
            v.text = std::string(rest.substr(i + 1, end - i - 1));
            for (const char q : v.text)
                if (q == '\\' || static_cast<unsigned char>(q) < 0x20 || static_cast<unsigned char>(q) >= 0x7f)
                    return std::nullopt;
            open.back()->push_back(std::move(v));
            need_item = false;
            i = end + 1;
        } else {
            if (!need_item) return std::nullopt;
            const size_t from = i;
            while (i < rest.size()) {
                const auto u = static_cast<unsigned char>(rest[i]);
                if (u <= 0x20 || u >= 0x7f || rest[i] == '(' || rest[i] == ')' || rest[i] == '{' ||
                    rest[i] == '"' || rest[i] == ']')
                    break;
                ++i;
            }
            if (i == from) return std::nullopt;
            Value v;
            v.text = std::string(rest.substr(from, i - from));
            if (r.keyword == "FETCH") {
                // BODY[..., BINARY.PEEK[... open a section in a FETCH.
                std::string name;
                for (const char q : v.text.substr(0, v.text.find('['))) name.push_back(static_cast<char>(q & ~0x20));
                if (v.text.find('[') != std::string::npos && (name.starts_with("BODY") || name.starts_with("BINARY")))
                    return std::nullopt;
            }
            if (v.text.size() == 3 && (v.text[0] | 0x20) == 'n' && (v.text[1] | 0x20) == 'i' &&
                (v.text[2] | 0x20) == 'l') {
                v.type = Value::Type::nil;
                v.text.clear();
            }
            open.back()->push_back(std::move(v));
            need_item = false;
        }
    }
    if (open.size() != 1 || need_item) return std::nullopt;
    return r;
}

void check_plain_line(std::string_view input) {
    const auto expected = plain_line(input);
    if (!expected) return;
    ResponseReader reader;
    reader.feed(input);
    auto got = reader.next();
    Outcome want, have;
    want.kind = Outcome::Kind::response;
    want.response = *expected;
    if (!got) {
        have.kind = Outcome::Kind::error;
        have.error = got.error();
    } else if (*got) {
        have.kind = Outcome::Kind::response;
        have.response = std::move(**got);
    }
    if (!same(want, have)) {
        std::fprintf(stderr, "reader: a plain line of atoms and lists is read wrongly\n  line: %s\n  want: %s\n  got:  %s\n",
                     show_bytes(input).c_str(), show(want).c_str(), show(have).c_str());
        std::abort();
    }
}

// QUILLERY_FUZZ_SKIP=name[,name]: leaves out a check, to look past a known fault.
bool skipped(const char* check) {
    static const char* const list = std::getenv("QUILLERY_FUZZ_SKIP");
    return list && std::strstr(list, check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Feeder whole(input, {});
    std::vector<Feeder> others;
    others.emplace_back(input, pieces_from(input));
    if (size <= (size_t{64} << 10)) others.emplace_back(input, std::vector<size_t>{1});
    const char* names[] = {"in pieces", "byte by byte"};
    if (!skipped("plain_line")) check_plain_line(input);

    size_t count = 0;
    while (true) {
        const Outcome expected = whole.pull();
        for (size_t k = 0; k < others.size(); ++k) {
            const Outcome got = others[k].pull();
            if (!same(expected, got)) {
                std::fprintf(stderr,
                             "reader: response %zu differs when the input is fed %s\n  whole: %s\n  %s: %s\n",
                             count, names[k], show(expected).c_str(), names[k], show(got).c_str());
                std::abort();
            }
        }
        if (expected.kind != Outcome::Kind::response) break;
        if (const size_t cost = cost_of(expected.response); cost > kMaxResponseCost) {
            std::fprintf(stderr, "reader: response %zu costs %zu MiB of memory, more than the %zu MiB allowed\n",
                         count, cost >> 20, kMaxResponseCost >> 20);
            std::abort();
        }
        use_helpers(expected.response);
        ++count;
    }
    return 0;
}
