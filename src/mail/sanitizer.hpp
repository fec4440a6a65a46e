// The allow-list HTML sanitiser of the reader view, on Gumbo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quillery {

// An img whose src is a cid: address, as written into `html`.
struct CidSource {
    size_t offset = 0;  // where the attribute value starts in `html`
    size_t length = 0;  // its length there, escaped as written
    std::string url;    // the value itself ("cid:..."), unescaped
};

struct SanitizedHtml {
    std::string html;  // the kept markup, attribute values in double quotes
    std::string text;  // the document's plain-text rendering (only when asked for)
    std::vector<CidSource> cid_sources;  // in the order of `html`
    bool cut = false;  // `html` or `text` reached its bound and ends early
};

struct SanitizeLimits {
    size_t max_html = SIZE_MAX;  // the markup stops about here, its open elements closed
    size_t max_text = SIZE_MAX;  // the plain text stops here
};

// HTML nested deeper than this (as estimated before parsing) is refused: parsing
// costs grow with the square of the depth.
inline constexpr size_t kMaxHtmlNesting = 2000;

// Parses `html` as a fragment in a div and writes back only the allowed elements,
// attributes and URL schemes: script is dropped with its content, comments are
// dropped, every a gets rel="noopener noreferrer", other elements are dropped
// with their content kept. With `want_text` the plain-text rendering of the same
// parse comes along. Control characters other than tab, line feed and carriage
// return (C0, DEL, C1) come out as U+FFFD. Fails only for HTML nested too deeply.
Result<SanitizedHtml> sanitize_html(std::string_view html, bool want_text = false, const SanitizeLimits& limits = {});

// The text of HTML read without building its tree (for HTML too deep to parse):
// tags and comments dropped, script and style skipped, the common character
// references decoded, block tags as line breaks. At most `max` bytes; `cut` tells
// whether it stopped early.
std::string html_text_without_tree(std::string_view html, size_t max, bool& cut);

// Whether a URL would be kept in href or src: no scheme (a relative address), or
// one of the allowed schemes, read as a browser reads it (control characters and
// blanks around it and tabs and line breaks inside it ignored, any letter case).
bool url_allowed(std::string_view url);

}  // namespace quillery
