/*
 * Reads a Draft, or an OutgoingFile, from a JSON reader in either of two forms. An object is read
 * by key, in any order. An array is read by position in kDraftKeys order. Both forms share one
 * per-field reader, so the two forms fill the same members. Required fields are checked after
 * reading. Arrays longer than the struct are consumed whole before failing, so the error can
 * report their full length.
 */
#include "mail/draft.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

namespace quillery {

namespace {

// The order sets both each field's position in the array form and the index that read_draft_field
// switches on.
constexpr std::array<std::string_view, 9> kDraftKeys = {"to",   "cc",          "bcc",        "subject",    "html",
                                                        "text", "in_reply_to", "references", "attachments"};

std::vector<std::string> read_text_list(json::Reader& r) {
    if (r.peek() != json::Kind::Array) r.type_error("a sequence");
    std::vector<std::string> out;
    r.begin_array();
    while (r.next_element()) out.push_back(json::read_text(r));
    return out;
}

std::vector<OutgoingFile> read_file_list(json::Reader& r) {
    if (r.peek() != json::Kind::Array) r.type_error("a sequence");
    std::vector<OutgoingFile> out;
    r.begin_array();
    while (r.next_element()) out.push_back(read_outgoing_file(r));
    return out;
}

// An out-of-range index, including the -1 for an unknown key, skips the value, so unknown object
// keys are ignored. A repeated key overwrites the earlier value.
void read_draft_field(json::Reader& r, Draft& d, int index) {
    switch (index) {
        case 0: d.to = read_text_list(r); break;
        case 1: d.cc = read_text_list(r); break;
        case 2: d.bcc = read_text_list(r); break;
        case 3: d.subject = json::read_text(r); break;
        case 4: d.html = json::read_text(r); break;
        case 5: d.text = json::read_text(r); break;
        case 6: d.in_reply_to = json::read_text(r); break;
        case 7: d.references = json::read_text(r); break;
        case 8: d.attachments = read_file_list(r); break;
        default: r.skip_value(); break;
    }
}

// Skips the rest of an array and fails with its whole length.
[[noreturn]] void too_long(json::Reader& r, size_t read_so_far) {
    size_t count = read_so_far;
    r.skip_value();
    ++count;
    while (r.next_element()) {
        r.skip_value();
        ++count;
    }
    r.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
}

}  // namespace

int draft_field_index(std::string_view key) {
    for (size_t i = 0; i < kDraftKeys.size(); ++i)
        if (kDraftKeys[i] == key) return static_cast<int>(i);
    return -1;
}

Draft read_draft(json::Reader& r) {
    Draft d;
    const json::Kind k = r.peek();
    if (k == json::Kind::Object) {
        std::array<bool, 9> seen{};
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            const int i = draft_field_index(key);
            read_draft_field(r, d, i);
            if (i >= 0) seen[static_cast<size_t>(i)] = true;
        }
        // To, subject, html and text are required. The other five fields keep their defaults when
        // absent.
        for (int required : {0, 3, 4, 5})
            if (!seen[static_cast<size_t>(required)])
                r.fail(fmt::format("missing field `{}`", kDraftKeys[static_cast<size_t>(required)]));
        return d;
    }
    if (k == json::Kind::Array) {
        r.begin_array();
        size_t count = 0;
        while (r.next_element()) {
            // The check runs before reading, so up to nine elements are accepted and the tenth
            // triggers too_long.
            if (count == kDraftKeys.size()) too_long(r, count);
            read_draft_field(r, d, static_cast<int>(count));
            ++count;
        }
        // The position of the first required field the array lacks.
        size_t missing = count == 0 ? 0 : count < 6 ? std::max<size_t>(count, 3) : 9;
        if (missing < 6) r.fail(fmt::format("invalid length {}, expected struct Draft with 9 elements", missing));
        return d;
    }
    // Reaching the end of input gets its own message, not a type error.
    if (k == json::Kind::End) r.fail("EOF while parsing a value");
    r.type_error("struct Draft");
}

OutgoingFile read_outgoing_file(json::Reader& r) {
    OutgoingFile f;
    const json::Kind k = r.peek();
    auto field = [&](size_t i) {
        switch (i) {
            case 0: f.name = json::read_text(r); break;
            case 1: f.mime = json::read_text(r); break;
            case 2: f.data = json::read_text(r); break;
            default: r.skip_value(); break;
        }
    };
    if (k == json::Kind::Object) {
        std::array<bool, 3> seen{};
        constexpr std::array<std::string_view, 3> keys = {"name", "mime", "data"};
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            // An unknown key leaves i at 3, which `field` skips and `seen` ignores.
            size_t i = 0;
            while (i < keys.size() && keys[i] != key) ++i;
            field(i);
            if (i < keys.size()) seen[i] = true;
        }
        for (size_t i = 0; i < keys.size(); ++i)
            if (!seen[i]) r.fail(fmt::format("missing field `{}`", keys[i]));
        return f;
    }
    if (k == json::Kind::Array) {
        r.begin_array();
        size_t count = 0;
        while (r.next_element()) {
            if (count == 3) too_long(r, count);
            field(count++);
        }
        // All three fields are required, so a file array must have exactly three elements.
        if (count < 3) r.fail(fmt::format("invalid length {}, expected struct OutgoingFile with 3 elements", count));
        return f;
    }
    if (k == json::Kind::End) r.fail("EOF while parsing a value");
    r.type_error("struct OutgoingFile");
}

}  // namespace quillery
