// The reader's HTML sanitiser on any bytes. Besides not crashing: the output,
// parsed again as the reader's frame parses it, holds nothing that must never
// reach that frame (html_oracle.hpp); the only refusal is for deep nesting.
#include <cstdint>
#include <string>
#include <string_view>

#include "html_oracle.hpp"
#include "mail/sanitizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    auto clean = quillery::sanitize_html(html, size % 2 == 0);
    if (!clean) {
        const std::string text = quillery::error_text(clean.error());
        if (text != "its HTML is nested more than 2000 levels deep") fuzz_oracle::fault("sanitizer", "refused: " + text, html);
        return 0;
    }
    fuzz_oracle::check_html("sanitizer", clean->html);
    // Written back again, nothing more may be taken away or added that is unsafe.
    auto twice = quillery::sanitize_html(clean->html);
    if (!twice) fuzz_oracle::fault("sanitizer", "its own output refused", clean->html);
    fuzz_oracle::check_html("sanitizer", twice->html);
    return 0;
}
