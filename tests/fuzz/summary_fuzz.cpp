// Message summaries from a header block as a server sends it: through
// summary_from_header, the header scanner, the reading of address fields, the
// raw-field finder and the reading of send and snooze times. The input is the
// header block; after a line "\x01\x01" (if any) come the message's flags, one
// a line. Besides not crashing: the summary's JSON text parses as strict JSON,
// carries the record's uid and size, and is the compact text of what it parses
// to (keys in order, texts escaped and repaired as in every answer); and a header
// of one From or To line that starts with a plain address (of at most 1 KB) and a
// comma keeps that address, whatever follows the comma (the addresses that parse
// are kept).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/summary.hpp"

namespace {

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "summary: %s\n", what.c_str());
    std::abort();
}

bool plain_address_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// "From: " or "To: ", then local@domain of plain characters, then a comma, on
// the only line of the header (a blank line and anything after it may follow).
// Answers the field's name and the address, or nothing.
std::optional<std::pair<std::string, std::string>> leading_plain_address(std::string_view header) {
    std::string field;
    if (header.starts_with("From: ")) field = "From";
    else if (header.starts_with("To: ")) field = "To";
    else return std::nullopt;
    std::string_view line = header.substr(field.size() + 2);
    const size_t nl = line.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view after = line.substr(nl + 1);
    if (!after.empty() && !after.starts_with("\n") && !after.starts_with("\r\n")) return std::nullopt;
    line = line.substr(0, nl);
    if (line.find('\r') != std::string_view::npos && line.find('\r') + 1 != line.size()) return std::nullopt;
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    size_t i = 0, at = std::string_view::npos;
    while (i < line.size() && (plain_address_char(line[i]) || (line[i] == '@' && at == std::string_view::npos))) {
        if (line[i] == '@') at = i;
        ++i;
    }
    if (at == std::string_view::npos || at == 0 || at + 1 == i || i == line.size() || line[i] != ',')
        return std::nullopt;
    const std::string_view address = line.substr(0, i);
    // An address longer than any real one may be left out of a summary.
    if (address.size() > 1024) return std::nullopt;
    if (address.front() == '.' || address.back() == '.' || address.find("..") != std::string_view::npos ||
        line[at - 1] == '.' || line[at + 1] == '.')
        return std::nullopt;
    return std::pair{field, std::string(address)};
}

// QUILLERY_FUZZ_SKIP=name[,name]: leaves out a check, to look past a known fault.
bool skipped(const char* check) {
    static const char* const list = std::getenv("QUILLERY_FUZZ_SKIP");
    return list && std::strstr(list, check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> flags;
    constexpr std::string_view kMark = "\n\x01\x01\n";
    if (const size_t at = header.find(kMark); at != std::string_view::npos) {
        std::string_view rest = header.substr(at + kMark.size());
        header = header.substr(0, at + 1);
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            flags.emplace_back(rest.substr(0, nl));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }

    const quillery::Summary s = quillery::summary_from_header(7, header, 1234, flags);
    std::string direct;
    quillery::append_summary_json(direct, s);
    if (!nlohmann::json::accept(direct)) fault("the summary's JSON does not parse: " + direct);
    const quillery::Json parsed = quillery::Json::parse(direct);
    if (parsed.size() != 11 || parsed.begin().key() != "uid" || parsed["uid"] != 7 || parsed["size"] != 1234)
        fault("the summary's JSON lost its keys, uid or size: " + direct);
    if (const std::string again = quillery::compact(parsed); again != direct)
        fault("the summary's JSON is not the compact text of its value:\n  " + direct + "\n  " + again);
    if (auto plain = skipped("leading_address") ? std::nullopt : leading_plain_address(header)) {
        const auto& [field, address] = *plain;
        const std::string got = field == "From" ? s.from.email : s.to.empty() ? std::string() : s.to.front().email;
        if (got != address)
            fault(field + ": the leading address " + address + " is lost; the summary has \"" + got + "\"");
    }
    if (s.uid != 7 || s.size != 1234) fault("uid or size changed on the way");
    return 0;
}
