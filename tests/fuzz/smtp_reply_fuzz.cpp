// Server bytes through the SMTP reply reader. Besides not crashing: the bytes fed
// whole, in pieces of 3 and byte by byte give the same replies (or the same
// error), and every reply has a code from 200 to 599 and at least one line. Each
// reply also goes through the reading of EHLO extensions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/client.hpp"

namespace {
std::string replay(std::string_view bytes, size_t piece) {
    quillery::smtp::ReplyReader reader;
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += piece) {
        reader.feed(bytes.substr(i, piece));
        while (true) {
            auto r = reader.next();
            if (!r) return out + "error: " + r.error();
            if (!*r) break;
            const auto& reply = **r;
            if (reply.code < 200 || reply.code > 599 || reply.lines.empty()) {
                std::fprintf(stderr, "smtp_reply: a reply with code %d and %zu lines\n", reply.code, reply.lines.size());
                std::abort();
            }
            // Each reply read as an EHLO reply as well: a limit only with SIZE.
            const auto ext = quillery::smtp::read_extensions(reply);
            if (ext.size_limit != 0 && !ext.size) {
                std::fprintf(stderr, "smtp_reply: a size limit without the SIZE keyword\n");
                std::abort();
            }
            out += std::to_string(reply.code) + ":" + reply.text() + "\n";
        }
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string whole = replay(bytes, bytes.size() ? bytes.size() : 1);
    if (replay(bytes, 3) != whole || replay(bytes, 1) != whole) {
        std::fprintf(stderr, "smtp_reply: the replies depend on how the bytes are cut\n");
        std::abort();
    }
    return 0;
}
