// A POP3 server's side of one exchange: the status line, the multi-line body, and
// the UIDL and LIST parsers over it. Besides not crashing:
//  - the exchange answers exactly what a plain reading of the lines gives (a
//    positive status line of at most 64 KiB, then body lines of at most 1 MiB up to
//    the "." line, a leading ".." losing one dot), or an error where it fails;
//  - the line buffer fed the bytes in pieces of any size gives the same lines, with
//    a line limit taken from the input, as cutting them whole does;
//  - the UIDL and LIST parsers, fed the bytes directly, read pure ASCII lines as
//    "number unique-id" / "number size" words split at ASCII white space do, and on
//    any bytes give unique ids that are non-empty and hold no line end; the UIDL
//    reader fed the lines one by one gives the same list up to its cap on entries,
//    and refuses a list longer than that;
//  - the body skipper, fed the bytes in pieces of any size, ends the body right
//    after the first line that is exactly "." and a line end, as cutting the lines
//    whole finds it, and only once that line is complete; it counts the body's
//    bytes as the lines dot-unstuffed add up (a last line that is "." or "." CR,
//    not yet known to be the end, counted later).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pop3/client.hpp"

namespace {

using namespace quillery;
using namespace quillery::pop3;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "pop3_reply: %s\n", what.c_str());
    std::abort();
}

// ---- Lines ----

// The lines (LF kept) of the bytes, a last one without LF included; a line longer
// than max ends the list and sets too_long.
struct Cut {
    std::vector<std::string> lines;
    bool too_long = false;
};

Cut cut_whole(std::string_view bytes, std::size_t max) {
    Cut out;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::size_t len = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (len > max) {
            out.too_long = true;
            break;
        }
        out.lines.emplace_back(bytes.substr(0, len));
        bytes.remove_prefix(len);
    }
    return out;
}

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

void line_buffer_in_pieces(std::string_view bytes) {
    if (bytes.empty()) return;
    const uint64_t h = mix(bytes.size() * 31 + static_cast<unsigned char>(bytes[0]));
    const std::size_t max = 1 + static_cast<unsigned char>(bytes.back()) % 64 * (1 + h % 5);
    const Cut want = cut_whole(bytes, max);
    Cut got;
    LineBuffer buffer;
    std::size_t at = 0;
    uint64_t r = h;
    bool stop = false;
    while (at < bytes.size() && !stop) {
        r = mix(r + 1);
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, r % 4 == 0 ? 1 : 1 + r % 97);
        buffer.feed(bytes.substr(at, piece));
        at += piece;
        std::string_view line;
        while (true) {
            const auto g = buffer.next_line(max, line);
            if (g == LineBuffer::Got::more) break;
            if (g == LineBuffer::Got::too_long) {
                got.too_long = true;
                stop = true;
                break;
            }
            got.lines.emplace_back(line);
        }
    }
    if (!stop && buffer.buffered() > 0) got.lines.push_back(buffer.take_rest());
    if (got.too_long != want.too_long || got.lines != want.lines)
        fault("the line buffer fed in pieces cuts different lines (" + std::to_string(got.lines.size()) + " vs " +
              std::to_string(want.lines.size()) + ", limit " + std::to_string(max) + ")");
}

// ---- Skipping a body ----

void body_skipper_in_pieces(std::string_view bytes) {
    std::optional<std::size_t> want;
    uint64_t want_count = 0;
    std::size_t at = 0;
    for (const std::string& line : cut_whole(bytes, bytes.size() + 1).lines) {
        at += line.size();
        if (line == ".\r\n" || line == ".\n") {
            want = at;
            break;
        }
        if (line == "." || line == ".\r") continue;  // the last, not yet counted
        want_count += line.size() >= 2 && line.starts_with("..") ? line.size() - 1 : line.size();
    }
    BodySkipper skipper;
    std::optional<std::size_t> got;
    uint64_t r = mix(bytes.size() * 7 + 1);
    for (std::size_t from = 0; from < bytes.size() && !got;) {
        r = mix(r + 1);
        const std::size_t piece = std::min<std::size_t>(bytes.size() - from, r % 3 == 0 ? 1 : 1 + r % 300);
        if (const auto used = skipper.feed(bytes.substr(from, piece))) {
            if (*used == 0 || *used > piece) fault("the body skipper answers a count outside the piece");
            got = from + *used;
        }
        from += piece;
    }
    if (got != want) fault("the body skipper ends the body elsewhere than the first end line");
    if (skipper.bytes() != want_count)
        fault("the body skipper counts " + std::to_string(skipper.bytes()) + " bytes of the body, not " +
              std::to_string(want_count));
}

// ---- One exchange ----

// The body the exchange answers, or nothing for a failure.
std::optional<std::string> plain_exchange(std::string_view bytes) {
    // Each line is cut with its own limit; a long line fails only when reached.
    std::vector<std::string_view> lines;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::size_t len = lf == std::string_view::npos ? bytes.size() : lf + 1;
        lines.push_back(bytes.substr(0, len));
        bytes.remove_prefix(len);
    }
    if (lines.empty() || lines[0].size() > kMaxReplyLine || !lines[0].starts_with("+OK")) return std::nullopt;
    std::string body;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        std::string_view line = lines[k];
        if (line.size() > kMaxBodyLine) return std::nullopt;
        if (line == ".\r\n" || line == ".\n") return body;
        if (line.starts_with("..")) line.remove_prefix(1);
        body.append(line);
    }
    return std::nullopt;  // no end line
}

void exchange(std::string_view bytes) {
    const auto got = pop3_read_exchange(bytes);
    const auto want = plain_exchange(bytes);
    if (got.has_value() != want.has_value())
        fault(got ? "an exchange that should fail answers a body" : "an exchange fails: " + error_text(got.error()));
    if (got && *got != *want) fault("the exchange answers a different body");
}

// ---- UIDL and LIST ----

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::vector<std::string_view> ascii_words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (out.size() < 2) {
        while (i < line.size() && ascii_space(line[i])) ++i;
        if (i == line.size()) break;
        const std::size_t start = i;
        while (i < line.size() && !ascii_space(line[i])) ++i;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<uint32_t> plain_u32(std::string_view w) {
    if (w.starts_with('+')) w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

// The lines of a body: LF ends a line, a CR before it is dropped.
std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> out;
    while (!body.empty()) {
        const std::size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

bool pure_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void uidl_and_list(std::string_view bytes) {
    const UidlList uidl = parse_uidl_body(bytes);
    for (const auto& [number, uid] : uidl)
        if (uid.empty() || uid.find_first_of("\r\n") != std::string::npos) fault("a unique id is empty or holds a line end");
    UidlReader reader;
    Status read;
    for (std::string_view rest = bytes; read && !rest.empty();) {
        const std::size_t lf = rest.find('\n');
        const std::size_t len = lf == std::string_view::npos ? rest.size() : lf + 1;
        read = reader.add_line(rest.substr(0, len));
        rest.remove_prefix(len);
    }
    if (uidl.size() > kMaxUidlEntries) {
        if (read) fault("the UIDL reader takes more entries than its cap");
    } else if (!read || reader.list() != uidl) {
        fault("the UIDL reader reads lines one by one differently");
    }
    const auto sizes = parse_list_sizes(bytes);
    const auto one = parse_uidl_line(bytes);
    if (one && one->second.empty()) fault("a unique id of a single line is empty");
    if (!pure_ascii(bytes)) return;

    UidlList want_uidl;
    std::map<uint32_t, uint32_t> want_sizes;
    for (const std::string_view line : body_lines(bytes)) {
        const auto w = ascii_words(line);
        if (w.size() < 2) continue;
        const auto number = plain_u32(w[0]);
        if (!number) continue;
        want_uidl.emplace_back(*number, std::string(w[1]));
        if (const auto size = plain_u32(w[1])) want_sizes[*number] = *size;
    }
    if (uidl != want_uidl) fault("UIDL lines read differently (" + std::to_string(uidl.size()) + " pairs)");
    if (sizes != want_sizes) fault("LIST lines read differently (" + std::to_string(sizes.size()) + " sizes)");

    // The single line: its words, white space of any kind (LF too) between them.
    std::optional<std::pair<uint32_t, std::string>> want_one;
    if (const auto w = ascii_words(bytes); w.size() == 2)
        if (const auto number = plain_u32(w[0])) want_one = std::pair{*number, std::string(w[1])};
    if (one != want_one) fault("a single UIDL line reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    exchange(bytes);
    line_buffer_in_pieces(bytes);
    body_skipper_in_pieces(bytes);
    uidl_and_list(bytes);
    // The body alone, as if after a status line.
    if (const auto body = pop3_read_exchange("+OK\r\n" + std::string(bytes) + "\r\n.\r\n")) uidl_and_list(*body);
    return 0;
}
