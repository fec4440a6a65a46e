// What snoozing writes from a server's flags. The input's first line is a folder's
// PERMANENTFLAGS text; the rest, cut at spaces, is a message's flags (any bytes).
// Besides not crashing:
// - the STORE line is printable ASCII, holds one flag list and ends with the new
//   keyword; each flag in it is an atom (or a backslash and an atom), never \Recent
//   and never another snooze keyword; when it replaces the list, every other flag
//   that is an atom is kept;
// - the snooze keywords taken off a waking message are "$SnoozedUntil" and a
//   decimal number, none twice;
// - whether PERMANENTFLAGS keeps the keyword is the same asked twice, and "\*" as a
//   word of its own always keeps it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/snooze.hpp"
#include "core/text.hpp"
#include "mail/scheduled.hpp"

namespace {

[[noreturn]] void failed(const char* what, std::string_view text) {
    std::fprintf(stderr, "snooze_flags: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool atom_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
           c != '\\' && c != ']';
}

bool flag_atom(std::string_view f) {
    if (f.starts_with('\\')) f.remove_prefix(1);
    if (f.empty()) return false;
    for (char c : f)
        if (!atom_char(c)) return false;
    return true;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == ' ') {
            if (i > start) out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t eol = input.find('\n');
    const std::string permanent(input.substr(0, eol));
    const std::string_view rest = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    const std::vector<std::string> flags = words(rest);
    const int64_t until = static_cast<int64_t>(size) * 7919 - 1000;
    const std::string keyword = quillery::mail::snooze_keyword(until);

    // The STORE line.
    const std::string line = quillery::snooze_store_line(7, flags, keyword);
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            failed("a byte outside printable ASCII in the STORE line", line);
    const bool replaces = line.starts_with("UID STORE 7 FLAGS.SILENT (");
    if (!replaces && line != "UID STORE 7 +FLAGS.SILENT (" + keyword + ")") failed("an unexpected STORE line", line);
    if (!line.ends_with(" " + keyword + ")") && !line.ends_with("(" + keyword + ")"))
        failed("the STORE line does not end with the keyword", line);
    const size_t open = line.find('(');
    if (line.find('(', open + 1) != std::string::npos || line.find(')') != line.size() - 1)
        failed("more than one flag list", line);
    const std::vector<std::string> written = words(std::string_view(line).substr(open + 1, line.size() - open - 2));
    for (size_t i = 0; i < written.size(); ++i) {
        const std::string& f = written[i];
        if (!flag_atom(f)) failed("a written flag that is no atom", f);
        if (quillery::ascii_iequals(f, "\\Recent")) failed("\\Recent written", line);
        if (f.starts_with("$SnoozedUntil") && (f != keyword || i + 1 != written.size()))
            failed("a snooze keyword other than the new one written", line);
    }
    if (replaces)
        for (const auto& f : flags) {
            if (!flag_atom(f) || f.starts_with("$SnoozedUntil") || quillery::ascii_iequals(f, "\\Recent")) continue;
            bool kept = false;
            for (const auto& w : written) kept = kept || w == f;
            if (!kept) failed("a flag dropped by the replacement", f);
        }

    // The STORE that takes the snooze back: printable, one flag list of atoms, never
    // the new keyword unless it was there before (when nothing is added, nothing is
    // taken back), and \Recent never written.
    const std::optional<std::string> restore = quillery::snooze_restore_line(7, flags, keyword);
    if (restore) {
        for (char c : *restore)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                failed("a byte outside printable ASCII in the restoring STORE", *restore);
        const size_t from = restore->find('(');
        if (from == std::string::npos || restore->find('(', from + 1) != std::string::npos ||
            restore->find(')') != restore->size() - 1)
            failed("not one flag list in the restoring STORE", *restore);
        const bool removes = *restore == "UID STORE 7 -FLAGS.SILENT (" + keyword + ")";
        if (!removes) {
            if (!restore->starts_with("UID STORE 7 FLAGS.SILENT (")) failed("an unexpected restoring STORE", *restore);
            for (const auto& w : words(std::string_view(*restore).substr(from + 1, restore->size() - from - 2))) {
                if (!flag_atom(w)) failed("a restored flag that is no atom", w);
                if (quillery::ascii_iequals(w, "\\Recent")) failed("\\Recent restored", *restore);
                if (w == keyword) {
                    bool before = false;
                    for (const auto& f : flags) before = before || f == keyword;
                    if (!before) failed("the new keyword restored", *restore);
                }
            }
        }
    } else if (replaces) {
        failed("a replaced list not restored", line);
    }

    // The keywords a waking message loses.
    const std::vector<std::string> removed = quillery::snooze_keywords_in(flags);
    for (size_t i = 0; i < removed.size(); ++i) {
        std::string_view number = std::string_view(removed[i]).substr(std::string_view("$SnoozedUntil").size());
        if (!removed[i].starts_with("$SnoozedUntil")) failed("a removed keyword without the prefix", removed[i]);
        if (number.starts_with('-')) number.remove_prefix(1);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos ||
            (number.size() > 1 && number[0] == '0'))
            failed("a removed keyword that is no decimal number", removed[i]);
        for (size_t j = 0; j < i; ++j)
            if (removed[j] == removed[i]) failed("a removed keyword twice", removed[i]);
    }

    // PERMANENTFLAGS.
    const bool kept = quillery::snooze_keyword_kept(permanent, keyword);
    if (kept != quillery::snooze_keyword_kept(permanent, keyword)) failed("two answers for one text", permanent);
    for (const auto& w : words(permanent))
        if (w == "\\*" && !kept) failed("\\* as a word does not keep the keyword", permanent);
    if (!quillery::snooze_keyword_kept(std::nullopt, keyword)) failed("no PERMANENTFLAGS refuses", keyword);
    return 0;
}
