// render_message on any bytes as a raw message. Besides not crashing: only bytes
// that are no message are refused; the view's body holds no control characters
// but tab, LF and CR; the view's JSON parses; its HTML, parsed again, holds no disallowed element, attribute,
// comment or URL scheme; every listed attachment is found by attachment_bytes
// under its number with the size the view reported, and the attachment map made
// once gives the same name and bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "html_oracle.hpp"
#include "mail/message_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto view = quillery::render_message(7, raw);
    if (!view) {
        const std::string text = quillery::error_text(view.error());
        if (text != "could not read this message") fuzz_oracle::fault("message_view", "refused: " + text, raw);
        return 0;
    }
    // Control characters other than tab, LF and CR never reach the view's body.
    for (const std::string* body : {&view->html, &view->text})
        for (const char c : *body)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                fuzz_oracle::fault("message_view", "a control character in the view", raw);
    const std::string json = quillery::write_message_view(*view);
    if (!nlohmann::json::accept(json)) fuzz_oracle::fault("message_view", "the view is not JSON", json);
    // The plain-text path writes its links with href alone.
    const bool plain = view->html.starts_with(
        "<div style=\"white-space:pre-wrap;word-break:break-word;font-family:inherit\">");
    fuzz_oracle::check_html("message_view", view->html, !plain);
    const quillery::AttachmentMap map = quillery::map_attachments(raw);
    for (const auto& a : view->attachments) {
        auto file = quillery::attachment_bytes(raw, a.index);
        if (!file) fuzz_oracle::fault("message_view", "a listed attachment is not found", raw);
        if (file->content.size() != a.size) fuzz_oracle::fault("message_view", "an attachment's size differs", raw);
        auto mapped = quillery::attachment_bytes(map, raw, a.index);
        if (!mapped || mapped->name != file->name || mapped->content != file->content)
            fuzz_oracle::fault("message_view", "the attachment map gives another attachment", raw);
    }
    return 0;
}
