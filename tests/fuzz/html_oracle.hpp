// The check shared by the sanitiser and reader-view targets: HTML parsed again
// by Gumbo (as a fragment in a div, as the reader's frame gets it) holds only
// allowed elements and attributes, no comment, and no href or src with a scheme
// outside the list; every link carries rel="noopener noreferrer".
#pragma once

#include <gumbo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/sanitizer.hpp"

namespace fuzz_oracle {

[[noreturn]] inline void fault(const char* target, const std::string& what, std::string_view html) {
    std::fprintf(stderr, "%s: %s\n--- output (first 2000 bytes) ---\n%.*s\n", target, what.c_str(),
                 static_cast<int>(std::min<size_t>(html.size(), 2000)), html.data());
    std::abort();
}

inline bool allowed_element(GumboTag t) {
    static const GumboTag tags[] = {
        GUMBO_TAG_A,       GUMBO_TAG_ABBR,     GUMBO_TAG_ACRONYM,    GUMBO_TAG_AREA,    GUMBO_TAG_ARTICLE,
        GUMBO_TAG_ASIDE,   GUMBO_TAG_B,        GUMBO_TAG_BDI,        GUMBO_TAG_BDO,     GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_BR,      GUMBO_TAG_CAPTION,  GUMBO_TAG_CENTER,     GUMBO_TAG_CITE,    GUMBO_TAG_CODE,
        GUMBO_TAG_COL,     GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA,       GUMBO_TAG_DD,      GUMBO_TAG_DEL,
        GUMBO_TAG_DETAILS, GUMBO_TAG_DFN,      GUMBO_TAG_DIV,        GUMBO_TAG_DL,      GUMBO_TAG_DT,
        GUMBO_TAG_EM,      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,   GUMBO_TAG_FONT,    GUMBO_TAG_FOOTER,
        GUMBO_TAG_H1,      GUMBO_TAG_H2,       GUMBO_TAG_H3,         GUMBO_TAG_H4,      GUMBO_TAG_H5,
        GUMBO_TAG_H6,      GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_HR,      GUMBO_TAG_I,
        GUMBO_TAG_IMG,     GUMBO_TAG_INS,      GUMBO_TAG_KBD,        GUMBO_TAG_LI,      GUMBO_TAG_MAP,
        GUMBO_TAG_MARK,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,       GUMBO_TAG_PRE,
        GUMBO_TAG_Q,       GUMBO_TAG_RP,       GUMBO_TAG_RT,         GUMBO_TAG_RTC,     GUMBO_TAG_RUBY,
        GUMBO_TAG_S,       GUMBO_TAG_SAMP,     GUMBO_TAG_SMALL,      GUMBO_TAG_SPAN,    GUMBO_TAG_STRIKE,
        GUMBO_TAG_STRONG,  GUMBO_TAG_STYLE,    GUMBO_TAG_SUB,        GUMBO_TAG_SUMMARY, GUMBO_TAG_SUP,
        GUMBO_TAG_TABLE,   GUMBO_TAG_TBODY,    GUMBO_TAG_TD,         GUMBO_TAG_TH,      GUMBO_TAG_THEAD,
        GUMBO_TAG_TIME,    GUMBO_TAG_TR,       GUMBO_TAG_TT,         GUMBO_TAG_U,       GUMBO_TAG_UL,
        GUMBO_TAG_VAR,     GUMBO_TAG_WBR};
    for (auto a : tags)
        if (a == t) return true;
    return false;
}

inline bool in(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

inline bool allowed_attribute(GumboTag t, std::string_view n) {
    if (in(n, {"style", "class", "align", "valign", "bgcolor", "color", "width", "height", "border", "cellpadding",
               "cellspacing", "dir", "lang", "title", "face", "size"}))
        return true;
    switch (t) {
        case GUMBO_TAG_A: return in(n, {"href", "hreflang", "rel"});
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_Q: return n == "cite";
        case GUMBO_TAG_COL:
        case GUMBO_TAG_COLGROUP: return in(n, {"char", "charoff", "span"});
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_INS: return in(n, {"cite", "datetime"});
        case GUMBO_TAG_IMG: return in(n, {"alt", "src"});
        case GUMBO_TAG_OL: return n == "start";
        case GUMBO_TAG_TABLE: return in(n, {"char", "charoff", "summary"});
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TR: return in(n, {"char", "charoff"});
        case GUMBO_TAG_TD: return in(n, {"char", "charoff", "colspan", "headers", "rowspan"});
        case GUMBO_TAG_TH: return in(n, {"char", "charoff", "colspan", "headers", "rowspan", "scope"});
        default: return false;
    }
}

// An independent reading of the scheme, as a browser's URL parser takes it.
inline bool dangerous_url(std::string_view url) {
    std::string s;
    size_t b = 0, e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    for (size_t i = b; i < e; ++i) {
        char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        s.push_back(c);
    }
    for (std::string_view bad : {"javascript:", "vbscript:", "file:", "blob:", "about:", "filesystem:"})
        if (s.starts_with(bad)) return true;
    return !quillery::url_allowed(url);
}

inline void check_html(const char* target, std::string_view html, bool links_need_rel = true) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    std::vector<const GumboNode*> stack{out->root};
    bool root = true;
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_COMMENT) fault(target, "a comment", html);
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& e = node->v.element;
        if (!root) {
            if (e.tag_namespace != GUMBO_NAMESPACE_HTML)
                fault(target, std::string("a foreign element ") + gumbo_normalized_tagname(e.tag), html);
            if (!allowed_element(e.tag)) {
                std::string name(e.original_tag.data, e.original_tag.length);
                fault(target, "a disallowed element " + name.substr(0, 40), html);
            }
            bool rel = false;
            for (unsigned i = 0; i < e.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                const std::string_view n(a->name), v(a->value);
                if (!allowed_attribute(e.tag, n))
                    fault(target, std::string("attribute ") + a->name + " on " + gumbo_normalized_tagname(e.tag), html);
                if ((n == "href" || n == "src") && dangerous_url(v)) fault(target, "a disallowed URL " + std::string(v), html);
                if (n == "rel") rel = v == "noopener noreferrer";
            }
            if (e.tag == GUMBO_TAG_A && links_need_rel && !rel) fault(target, "a link without rel=\"noopener noreferrer\"", html);
        }
        root = false;
        for (unsigned i = 0; i < e.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
    }
    gumbo_destroy_output(&options, out);
}

}  // namespace fuzz_oracle
