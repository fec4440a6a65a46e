// A strict, position-aware JSON reader that pulls values straight into records.
// It refuses repeated keys in records, reports the first missing field, and
// words its messages the same way for the accounts file and for command arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery::json {

// Thrown inside the reader only; `parse_whole` and the argument reader turn it into an Error.
struct ReadError {
    std::string message;
    size_t offset;
};

enum class Kind { Null, Bool, Number, String, Array, Object, End };

// Arrays and objects may be nested this deep; deeper text fails with kDepthExceeded.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::string_view kDepthExceeded = "recursion limit exceeded";

struct Number {
    bool integer = true;      // no fraction and no exponent
    bool negative = false;
    bool overflow = false;    // integer magnitude beyond 64 bits
    uint64_t magnitude = 0;
    std::string text;         // as written
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Kind peek();
    std::string read_string();
    Number read_number();
    bool read_bool();
    void read_null();
    void skip_value();

    void begin_object();
    // Reads the next key of the current object; false at its closing brace.
    bool next_key(std::string& key);
    void begin_array();
    // True when another element follows; false at the closing bracket.
    bool next_element();

    // Consumes the value under the cursor and throws "invalid type: {it}, expected {what}".
    [[noreturn]] void type_error(std::string_view expected);
    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void fail_at(std::string message, size_t offset) const;

    void skip_ws();
    bool at_end();
    size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }

private:
    char get();
    void expect_literal(std::string_view word);
    std::string describe_and_consume();

    std::string_view text_;
    size_t pos_ = 0;
    // Per open container: whether an element has been read (for commas).
    std::string stack_;  // 'o' / 'O' object (O = has members), 'a' / 'A' array
};

// " at line L column C" for an offset in text.
std::string position_suffix(std::string_view text, size_t offset);

// Typed values, with the reader's wording for wrong types and ranges.
std::string read_text(Reader& r);
bool read_boolean(Reader& r);
uint16_t read_u16(Reader& r);
uint32_t read_u32(Reader& r);
uint64_t read_u64(Reader& r);
int64_t read_i64(Reader& r);

// A unit enumeration: an exact name, or an object {"name": null}. Returns the index in names.
size_t read_variant(Reader& r, std::span<const std::string_view> names);

// A record in object form (keys in any order, unknown keys skipped, repeats refused)
// or array form (values in field order; the first `required_in_array` must be there).
struct Field {
    std::string_view name;
    std::function<void(Reader&)> read;
    bool required;
};
void read_record(Reader& r, std::string_view record_name, std::span<Field> fields,
                 size_t required_in_array);

// Reads one whole text with `fn`; only white space may follow. With `with_position`,
// messages end in " at line L column C".
Status parse_whole(std::string_view text, const std::function<void(Reader&)>& fn,
                   bool with_position);

}  // namespace quillery::json
