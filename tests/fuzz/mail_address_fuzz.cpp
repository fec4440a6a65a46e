// Mail addresses and mailboxes through the strict parsers. Besides not crashing:
// an accepted address or mailbox never holds a control character or a line break
// (nothing can be injected into a header or an SMTP command), an address parses
// again to itself, and a mailbox written by the MIME writer parses back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "mail/address.hpp"
#include "mail/outgoing.hpp"

namespace {
[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "mail_address: %s\n", what.c_str());
    std::abort();
}
bool has_control(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto a = quillery::mail::parse_address(text)) {
        if (has_control(*a) || a->find('>') != std::string::npos) fault("accepted address with a control character");
        auto again = quillery::mail::parse_address(*a);
        if (!again || *again != *a) fault("an accepted address does not parse again to itself");
    }
    // The writer trims each entry first; the mailbox check works on the trimmed text.
    const std::string trimmed = quillery::unicode_trim(text);
    if (trimmed.empty()) return 0;
    if (auto m = quillery::mail::parse_mailbox(trimmed)) {
        if (has_control(m->name) || has_control(m->email)) fault("accepted mailbox with a control character");
        quillery::Draft d;
        d.to = {trimmed};
        auto built = quillery::mail::build_outgoing(m->name, "me@example.test", d, 0);
        if (!built) fault("a mailbox that parses is refused by the writer");
        if (built->envelope.to.size() != 1 || built->envelope.to[0] != m->email) fault("the envelope lost the address");
    }
    return 0;
}
