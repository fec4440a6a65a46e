// The allow-list HTML sanitiser of the reader view, on Gumbo.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery {

struct SanitizedHtml {
    std::string html;  // the kept markup, attribute values in double quotes
    std::string text;  // the document's plain-text rendering (only when asked for)
};

// HTML nested deeper than this (as estimated before parsing) is refused: parsing
// costs grow with the square of the depth.
inline constexpr size_t kMaxHtmlNesting = 2000;

// Parses `html` as a fragment in a div and writes back only the allowed elements,
// attributes and URL schemes: script is dropped with its content, comments are
// dropped, every a gets rel="noopener noreferrer", other elements are dropped
// with their content kept. With `want_text` the plain-text rendering of the same
// parse comes along. Fails only for HTML nested too deeply.
Result<SanitizedHtml> sanitize_html(std::string_view html, bool want_text = false);

// Whether a URL would be kept in href or src: no scheme (a relative address), or
// one of the allowed schemes, read as a browser reads it (control characters and
// blanks around it and tabs and line breaks inside it ignored, any letter case).
bool url_allowed(std::string_view url);

}  // namespace quillery
