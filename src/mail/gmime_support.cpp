/*
 * Initialises GMime once per process, then parses a byte span into a message through a memory
 * stream and parser that are unreferenced before returning.
 */
#include "mail/gmime_support.hpp"

#include <gmime/gmime.h>

#include <mutex>

namespace quillery {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

GMimeMessage* parse_message(std::string_view bytes) {
    const char* data = bytes.empty() ? "" : bytes.data();  // GMime refuses a null buffer
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data, bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // Both local references are dropped whether or not a message was built, so a null result
    // leaves nothing behind.
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

}  // namespace quillery
