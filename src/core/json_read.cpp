/*
 * A pull reader over a string view: callers ask what comes next with peek, then consume it with
 * the matching read, begin or next call, and every failure throws ReadError with a message and a
 * byte offset. stack_ keeps one character per open object or array, lowercase until its first
 * member is read and uppercase after; that is how next_key and next_element know a comma is
 * needed. Depth is capped at kMaxDepth. Free functions build typed integer readers, named unit
 * variants and field records on it. parse_whole runs a callback over a whole text and turns a
 * thrown ReadError into a Status.
 */
#include "core/json_read.hpp"

#include <fmt/format.h>
#include <limits>

#include "core/text.hpp"

namespace quillery::json {

namespace {

// Only JSON's four whitespace bytes; a form feed is not skipped, so peek reports it as "expected
// value".
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string position_suffix(std::string_view text, size_t offset) {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

// Both always throw, so no caller continues past a failure; fail reports the current position and
// fail_at an offset the caller kept.
void Reader::fail(std::string message) const { throw ReadError{std::move(message), pos_}; }
void Reader::fail_at(std::string message, size_t offset) const {
    throw ReadError{std::move(message), offset};
}

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

bool Reader::at_end() {
    skip_ws();
    return pos_ >= text_.size();
}

char Reader::get() {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    return text_[pos_++];
}

// Skips whitespace so that pos_ rests on the value, and classifies it by its first byte alone:
// "nul" still peeks as Null and only fails later in expect_literal. The end of input answers End
// instead of throwing.
Kind Reader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return Kind::End;
    switch (text_[pos_]) {
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
            fail("expected value");
    }
}

// Fails at the first byte that differs. The byte after the word is not checked, so "truex" reads
// true and leaves the x for the caller; parse_whole then reports trailing characters.
void Reader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        if (text_[pos_] != c) fail("expected ident");
        ++pos_;
    }
}

void Reader::read_null() {
    // type_error consumes and names the value actually found before it throws.
    if (peek() != Kind::Null) type_error("unit");
    expect_literal("null");
}

bool Reader::read_bool() {
    if (peek() != Kind::Bool) type_error("a boolean");
    if (text_[pos_] == 't') {
        expect_literal("true");
        return true;
    }
    expect_literal("false");
    return false;
}

std::string Reader::read_string() {
    if (peek() == Kind::End) fail("EOF while parsing a value");
    if (text_[pos_] != '"') type_error("a string");
    ++pos_;
    std::string out;
    // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9.
    auto hex4 = [this]() -> uint32_t {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else fail("invalid escape");
        }
        return v;
    };
    for (;;) {
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        // Copy a run of plain bytes at once.
        size_t start = pos_;
        while (pos_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            // A run stops at a quote, a backslash or a control byte. Bytes of 0x80 and above pass
            // through unchanged, so UTF-8 is not checked here.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(text_.substr(start, pos_ - start));
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        char c = text_[pos_++];
        if (c == '"') return out;
        // A raw control byte is rejected; only its escaped form is allowed.
        if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
        char e = get();
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        fail("unexpected end of hex escape");
                    pos_ += 2;
                    uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: fail("invalid escape");
        }
    }
}

// Only the integer part is given a value, in magnitude; fraction and exponent digits are checked
// and skipped, and text keeps the exact spelling.
Number Reader::read_number() {
    if (peek() != Kind::Number) type_error("a number");
    Number n;
    size_t start = pos_;
    if (text_[pos_] == '-') {
        n.negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    auto digit = [this] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) fail("invalid number");
    // "0" is allowed but "01" is not; "-0" reads as negative with magnitude 0.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit()) fail("invalid number");
    } else {
        while (digit()) {
            uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
            // Checked before the multiply. With magnitude 1844674407370955161, a last digit 5 fits
            // exactly (uint64 max), but 6 sets overflow, since (max - 6) / 10 rounds down to
            // 1844674407370955160.
            if (n.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) n.overflow = true;
            n.magnitude = n.magnitude * 10 + d;
            ++pos_;
        }
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        n.integer = false;
        ++pos_;
        // "1." fails: a fraction needs at least one digit, and likewise an exponent ("1e" fails).
        if (!digit()) fail("invalid number");
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        n.integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit()) fail("invalid number");
        while (digit()) ++pos_;
    }
    n.text = std::string(text_.substr(start, pos_ - start));
    // An integer that overflowed is reported as a float, so read_integer rejects it as "floating
    // point".
    if (n.integer && n.overflow) n.integer = false;  // read as a float, as a JSON reader would
    return n;
}

void Reader::begin_object() {
    if (peek() != Kind::Object) type_error("a map");
    // The depth is checked before the brace is consumed, so the error points at the brace.
    if (stack_.size() >= kMaxDepth) fail(std::string(kDepthExceeded));
    ++pos_;
    stack_ += 'o';
}

// Returns false and pops the level on '}', so callers must loop until false to keep stack_
// balanced. On true, pos_ is just after the colon and the caller must read the value before the
// next call.
bool Reader::next_key(std::string& key) {
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    char& state = stack_.back();
    if (text_[pos_] == '}') {
        ++pos_;
        stack_.pop_back();
        return false;
    }
    if (state == 'O') {
        if (text_[pos_] != ',') fail("expected `,` or `}`");
        ++pos_;
        skip_ws();
        // Rejects {"a":1,}; a comma before any member fails as "key must be a string".
        if (pos_ < text_.size() && text_[pos_] == '}') fail("trailing comma");
    }
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    if (text_[pos_] != '"') fail("key must be a string");
    key = read_string();
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing an object");
    if (text_[pos_] != ':') fail("expected `:`");
    ++pos_;
    state = 'O';
    return true;
}

void Reader::begin_array() {
    if (peek() != Kind::Array) type_error("a sequence");
    if (stack_.size() >= kMaxDepth) fail(std::string(kDepthExceeded));
    ++pos_;
    stack_ += 'a';
}

// Works like next_key with 'a' and 'A'. On true, pos_ rests on the element, which the caller must
// then read.
bool Reader::next_element() {
    skip_ws();
    if (pos_ >= text_.size()) fail("EOF while parsing a list");
    char& state = stack_.back();
    if (text_[pos_] == ']') {
        ++pos_;
        stack_.pop_back();
        return false;
    }
    if (state == 'A') {
        if (text_[pos_] != ',') fail("expected `,` or `]`");
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') fail("trailing comma");
    }
    state = 'A';
    return true;
}

// Checks everything it skips, so malformed content at any depth still throws. Nesting stays
// bounded because begin_object and begin_array enforce kMaxDepth.
void Reader::skip_value() {
    switch (peek()) {
        case Kind::Null: read_null(); return;
        case Kind::Bool: read_bool(); return;
        case Kind::Number: read_number(); return;
        case Kind::String: read_string(); return;
        case Kind::Array:
            begin_array();
            while (next_element()) skip_value();
            return;
        case Kind::Object: {
            begin_object();
            std::string key;
            while (next_key(key)) skip_value();
            return;
        }
        case Kind::End: fail("EOF while parsing a value");
    }
}

// Consumes the value it describes, so the error thrown afterwards carries the offset just past
// that value. A string is shown with its decoded text.
std::string Reader::describe_and_consume() {
    switch (peek()) {
        case Kind::Null: read_null(); return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", read_bool());
        case Kind::Number: {
            Number n = read_number();
            if (n.integer) return fmt::format("integer `{}`", n.text);
            return fmt::format("floating point `{}`", n.text);
        }
        case Kind::String: return fmt::format("string \"{}\"", read_string());
        case Kind::Array: skip_value(); return "sequence";
        case Kind::Object: skip_value(); return "map";
        case Kind::End: fail("EOF while parsing a value");
    }
    return "value";
}

// Always throws. For example, reading 5 as a string gives "invalid type: integer `5`, expected a
// string".
void Reader::type_error(std::string_view expected) {
    std::string what = describe_and_consume();
    fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

std::string read_text(Reader& r) {
    if (r.peek() != Kind::String) r.type_error("a string");
    return r.read_string();
}

bool read_boolean(Reader& r) {
    if (r.peek() != Kind::Bool) r.type_error("a boolean");
    return r.read_bool();
}

namespace {

// Fractions, exponents and overflowed integers are rejected as floating point. For signed types a
// negative value may reach max + 1: for i64, "-9223372036854775808" is accepted and
// "9223372036854775808" is not. For unsigned types "-0" reads as 0 and any other negative fails;
// for u16, "65536" fails.
template <class T>
T read_integer(Reader& r, std::string_view type_name) {
    if (r.peek() != Kind::Number) r.type_error(type_name);
    Number n = r.read_number();
    if (!n.integer) r.fail(fmt::format("invalid type: floating point `{}`, expected {}", n.text, type_name));
    if constexpr (std::is_signed_v<T>) {
        uint64_t limit = n.negative ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<T>::max());
        if (n.magnitude > limit) r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, type_name));
        // The limit case returns min directly, because negating a magnitude of max + 1 after the
        // cast would overflow.
        if (n.negative) return n.magnitude == limit ? std::numeric_limits<T>::min()
                                                    : -static_cast<T>(n.magnitude);
        return static_cast<T>(n.magnitude);
    } else {
        if ((n.negative && n.magnitude != 0) || n.magnitude > std::numeric_limits<T>::max())
            r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, type_name));
        return static_cast<T>(n.magnitude);
    }
}

}  // namespace

uint16_t read_u16(Reader& r) { return read_integer<uint16_t>(r, "u16"); }
uint32_t read_u32(Reader& r) { return read_integer<uint32_t>(r, "u32"); }
uint64_t read_u64(Reader& r) { return read_integer<uint64_t>(r, "u64"); }
int64_t read_i64(Reader& r) { return read_integer<int64_t>(r, "i64"); }

// Accepts either "name" or {"name": null} and answers the index of that name in names. An unknown
// name fails with the whole list, as in "`a`, `b` or `c`".
size_t read_variant(Reader& r, std::span<const std::string_view> names) {
    auto expected_list = [&] {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
            out += fmt::format("`{}`", names[i]);
        }
        return out;
    };
    auto lookup = [&](const std::string& name, size_t at) -> size_t {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        // The offset given is just past the closing quote for the string form, and just past the
        // colon for the map form.
        r.fail_at(fmt::format("unknown variant `{}`, expected {}", name, expected_list()), at);
    };
    Kind k = r.peek();
    if (k == Kind::String) {
        std::string s = r.read_string();
        return lookup(s, r.offset());
    }
    if (k == Kind::Object) {
        r.begin_object();
        std::string key;
        // An empty map fails here, and a second key fails at the next check. The single key's
        // value must be null.
        if (!r.next_key(key)) r.fail("invalid type: map, expected map with a single key");
        size_t index = lookup(key, r.offset());
        if (r.peek() != Kind::Null) r.type_error("unit variant");
        r.read_null();
        std::string extra;
        if (r.next_key(extra)) r.fail("invalid type: map, expected map with a single key");
        return index;
    }
    r.type_error("string or map");
}

// An object matches keys by name: unknown keys are skipped, a repeated known key fails and a
// missing required field fails. An array fills fields by position. With 3 fields and
// required_in_array 2, [1,2] is accepted, while [1] and [1,2,3,4] fail as "invalid length 1" and
// "invalid length 4".
void read_record(Reader& r, std::string_view record_name, std::span<Field> fields,
                 size_t required_in_array) {
    Kind k = r.peek();
    if (k == Kind::Object) {
        r.begin_object();
        std::vector<bool> seen(fields.size(), false);
        std::string key;
        while (r.next_key(key)) {
            size_t i = 0;
            while (i < fields.size() && fields[i].name != key) ++i;
            if (i == fields.size()) {
                r.skip_value();
                continue;
            }
            if (seen[i]) r.fail(fmt::format("duplicate field `{}`", key));
            seen[i] = true;
            fields[i].read(r);
        }
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) r.fail(fmt::format("missing field `{}`", fields[i].name));
        return;
    }
    if (k == Kind::Array) {
        r.begin_array();
        size_t count = 0;
        while (r.next_element()) {
            if (count == fields.size())
                r.fail(fmt::format("invalid length {}, expected {} with {} elements", count + 1, record_name,
                                   fields.size()));
            fields[count].read(r);
            ++count;
        }
        if (count < required_in_array)
            r.fail(fmt::format("invalid length {}, expected {} with {} elements", count, record_name,
                               fields.size()));
        return;
    }
    if (k == Kind::End) r.fail("EOF while parsing a value");
    r.type_error(record_name);
}

// fn must consume the value, and any non-whitespace left afterwards is "trailing characters". Only
// ReadError is caught and turned into a Status; with_position appends the line and column of its
// offset.
Status parse_whole(std::string_view text, const std::function<void(Reader&)>& fn, bool with_position) {
    Reader r(text);
    try {
        fn(r);
        if (!r.at_end()) r.fail("trailing characters");
    } catch (const ReadError& e) {
        std::string message = e.message;
        if (with_position) message += position_suffix(text, e.offset);
        return fail(std::move(message));
    }
    return {};
}

}  // namespace quillery::json
