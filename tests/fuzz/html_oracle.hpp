// The check shared by the sanitiser and reader-view targets. The HTML is parsed
// again by Gumbo as the reader's frame reads it (the body of a standards-mode
// document) and judged by what must never reach that frame, not by the
// sanitiser's own allow-list, so that a wrong list is caught too:
//   - elements that run script or load or embed another document or program
//     (script, frames, object, embed, applet, portal), forms and form controls,
//     base, link, meta that acts on the document (http-equiv), and SVG or MathML
//     content at all (both carry scripts and links of their own);
//   - event-handler attributes (on...), on any element, the frame's own html and
//     body included (a stray body tag lends its attributes to the real one);
//   - javascript:, vbscript:, file:, blob:, about: and filesystem: addresses in
//     any attribute a browser follows or loads, and data: addresses but where the
//     sanitiser keeps them on purpose: a picture's src (inline pictures) and a
//     link's href (which the page never follows; it opens http, https and mailto
//     only);
//   - comments, and a link without rel="noopener noreferrer" (the sanitiser
//     writes both rules for every message).
// Style elements and style attributes are the message's own layout and pass as
// written; the frame's content security policy loads nothing for them.
#pragma once

#include <gumbo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_oracle {

[[noreturn]] inline void fault(const char* target, const std::string& what, std::string_view html) {
    std::fprintf(stderr, "%s: %s\n--- output (first 2000 bytes) ---\n%.*s\n", target, what.c_str(),
                 static_cast<int>(std::min<size_t>(html.size(), 2000)), html.data());
    std::abort();
}

inline bool in(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that must never reach the frame, by the name the parser gives them.
inline bool forbidden_element(std::string_view name) {
    return in(name, {// script and other documents or programs
                     "script", "iframe", "frame", "frameset", "object", "embed", "applet", "portal", "noembed",
                     // forms and their controls
                     "form", "input", "button", "select", "option", "optgroup", "textarea", "datalist", "keygen",
                     "output", "fieldset", "isindex",
                     // what acts on the whole document
                     "base", "link"});
}

// Attributes whose value a browser follows or loads as an address.
inline bool address_attribute(std::string_view name) {
    return in(name, {"href", "src", "action", "formaction", "background", "poster", "srcset", "data", "codebase",
                     "lowsrc", "dynsrc", "ping", "manifest", "archive", "classid", "icon", "longdesc", "profile"});
}

// The scheme of an address as a browser reads it (control characters and blanks
// around it, tabs and line breaks inside it ignored, any letter case), or "" for
// an address without one.
inline std::string scheme_of(std::string_view url) {
    std::string s;
    size_t b = 0, e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    for (size_t i = b; i < e; ++i) {
        char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') return s;
        if (c == '/' || c == '?' || c == '#') return "";
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        s.push_back(c);
    }
    return "";
}

// What is wrong with an address in attribute `name` of element `tag`, or "".
inline std::string bad_address(std::string_view tag, std::string_view name, std::string_view value) {
    // srcset and ping hold several addresses, separated by commas or blanks.
    if (name == "srcset" || name == "ping") {
        std::string out;
        size_t i = 0;
        while (i < value.size() && out.empty()) {
            const size_t end = std::min(value.find_first_of(", \t\n\r\f", i), value.size());
            if (end > i) out = bad_address(tag, "src", value.substr(i, end - i));
            i = end + 1;
        }
        return out;
    }
    const std::string scheme = scheme_of(value);
    if (in(scheme, {"javascript", "vbscript", "file", "blob", "about", "filesystem"}))
        return "a " + scheme + ": address";
    if (scheme == "data" && !((tag == "img" && name == "src") || (tag == "a" && name == "href")))
        return "a data: address outside a picture's src or a link's href";
    return "";
}

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string name_of(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string_view(piece.data, piece.length));
}

// Checks `html` as the body of the reader's frame; `links_need_rel` asks for the
// rel of every link (the sanitised path writes it, the plain-text path does not).
inline void check_html(const char* target, std::string_view html, bool links_need_rel = true) {
    static constexpr std::string_view kFrame = "<!DOCTYPE html><html><head></head><body>";
    std::string document(kFrame);
    document.append(html);
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, document.data(), document.size());
    std::vector<const GumboNode*> stack{out->document};
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_COMMENT) fault(target, "a comment", html);
        if (node->type == GUMBO_NODE_DOCUMENT) {
            for (unsigned i = 0; i < node->v.document.children.length; ++i)
                stack.push_back(static_cast<const GumboNode*>(node->v.document.children.data[i]));
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& e = node->v.element;
        const std::string name = name_of(e);
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML) fault(target, "SVG or MathML content: " + name.substr(0, 40), html);
        if (forbidden_element(name)) fault(target, "a forbidden element " + name.substr(0, 40), html);
        if (e.tag == GUMBO_TAG_HEAD && e.children.length > 0) fault(target, "content in the frame's head", html);
        bool rel = false;
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            const std::string n = lower(a->name);
            const std::string_view v(a->value);
            if (n.starts_with("on")) fault(target, "an event attribute " + n.substr(0, 40) + " on " + name, html);
            if (e.tag == GUMBO_TAG_META && n == "http-equiv") fault(target, "a meta http-equiv", html);
            if (n == "srcdoc") fault(target, "a srcdoc document", html);
            if (address_attribute(n)) {
                const std::string bad = bad_address(name, n, v);
                if (!bad.empty()) fault(target, bad + " in " + n + " on " + name + ": " + std::string(v.substr(0, 80)), html);
            }
            if (n == "rel") rel = v == "noopener noreferrer";
        }
        if (e.tag == GUMBO_TAG_A && links_need_rel && !rel) fault(target, "a link without rel=\"noopener noreferrer\"", html);
        for (unsigned i = 0; i < e.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
    }
    gumbo_destroy_output(&options, out);
}

}  // namespace fuzz_oracle
