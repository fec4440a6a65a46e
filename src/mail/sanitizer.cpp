/*
 * Cleans a message's HTML for display and can derive a plain-text rendering in the same pass.
 * sanitize_html first rejects input whose estimated nesting exceeds kMaxHtmlNesting, then prefixes
 * a doctype and body, repairs the UTF-8, parses with Gumbo and hands the body element to Writer.
 * Writer walks the tree with an explicit stack, writing only allowed elements and the attributes
 * attribute_allowed and url_allowed accept, escaping text, recording cid: image sources and
 * building the plain text. Both outputs are bounded by SanitizeLimits, where reaching a bound sets
 * cut rather than failing. html_text_without_tree gets a plain text from a tag scan alone, with no
 * parse tree.
 */
#include "mail/sanitizer.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "mail/charset.hpp"

namespace quillery {

namespace {

using Tags = std::array<bool, GUMBO_TAG_LAST + 1>;

// Builds a table indexed by GumboTag in which unlisted tags stay false, so testing any tag up to
// GUMBO_TAG_LAST is one array read.
Tags tag_set(std::initializer_list<GumboTag> tags) {
    Tags out{};
    for (auto t : tags) out[t] = true;
    return out;
}

// The only elements written out; any other element is dropped but its children are still walked,
// so their text survives (script aside). The static table is built once, on the first call.
const Tags& allowed_tags() {
    static const Tags tags = tag_set({
        GUMBO_TAG_A,       GUMBO_TAG_ABBR,     GUMBO_TAG_ACRONYM,    GUMBO_TAG_AREA,       GUMBO_TAG_ARTICLE,
        GUMBO_TAG_ASIDE,   GUMBO_TAG_B,        GUMBO_TAG_BDI,        GUMBO_TAG_BDO,        GUMBO_TAG_BLOCKQUOTE,
        GUMBO_TAG_BR,      GUMBO_TAG_CAPTION,  GUMBO_TAG_CENTER,     GUMBO_TAG_CITE,       GUMBO_TAG_CODE,
        GUMBO_TAG_COL,     GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA,       GUMBO_TAG_DD,         GUMBO_TAG_DEL,
        GUMBO_TAG_DETAILS, GUMBO_TAG_DFN,      GUMBO_TAG_DIV,        GUMBO_TAG_DL,         GUMBO_TAG_DT,
        GUMBO_TAG_EM,      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,   GUMBO_TAG_FONT,       GUMBO_TAG_FOOTER,
        GUMBO_TAG_H1,      GUMBO_TAG_H2,       GUMBO_TAG_H3,         GUMBO_TAG_H4,         GUMBO_TAG_H5,
        GUMBO_TAG_H6,      GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_HR,         GUMBO_TAG_I,
        GUMBO_TAG_IMG,     GUMBO_TAG_INS,      GUMBO_TAG_KBD,        GUMBO_TAG_LI,         GUMBO_TAG_MAP,
        GUMBO_TAG_MARK,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,          GUMBO_TAG_PRE,
        GUMBO_TAG_Q,       GUMBO_TAG_RP,       GUMBO_TAG_RT,         GUMBO_TAG_RTC,        GUMBO_TAG_RUBY,
        GUMBO_TAG_S,       GUMBO_TAG_SAMP,     GUMBO_TAG_SMALL,      GUMBO_TAG_SPAN,       GUMBO_TAG_STRIKE,
        GUMBO_TAG_STRONG,  GUMBO_TAG_STYLE,    GUMBO_TAG_SUB,        GUMBO_TAG_SUMMARY,    GUMBO_TAG_SUP,
        GUMBO_TAG_TABLE,   GUMBO_TAG_TBODY,    GUMBO_TAG_TD,         GUMBO_TAG_TH,         GUMBO_TAG_THEAD,
        GUMBO_TAG_TIME,    GUMBO_TAG_TR,       GUMBO_TAG_TT,         GUMBO_TAG_U,          GUMBO_TAG_UL,
        GUMBO_TAG_VAR,     GUMBO_TAG_WBR,
    });
    return tags;
}

// Written without an end tag and with no frame pushed; run tests keep first, so this applies only
// to tags that are also allowed.
const Tags& void_tags() {
    static const Tags tags = tag_set({GUMBO_TAG_AREA, GUMBO_TAG_BR, GUMBO_TAG_COL, GUMBO_TAG_HR, GUMBO_TAG_IMG,
                                      GUMBO_TAG_WBR});
    return tags;
}

// Elements whose start and end put a line break into the plain-text rendering.
const Tags& block_tags() {
    static const Tags tags = tag_set({
        GUMBO_TAG_P,  GUMBO_TAG_DIV, GUMBO_TAG_TR,  GUMBO_TAG_LI, GUMBO_TAG_UL, GUMBO_TAG_OL,
        GUMBO_TAG_H1, GUMBO_TAG_H2,  GUMBO_TAG_H3,  GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6,
        GUMBO_TAG_TABLE, GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_PRE, GUMBO_TAG_HR, GUMBO_TAG_DL, GUMBO_TAG_DT,
        GUMBO_TAG_DD, GUMBO_TAG_HEADER, GUMBO_TAG_FOOTER, GUMBO_TAG_SECTION, GUMBO_TAG_ARTICLE, GUMBO_TAG_CENTER,
    });
    return tags;
}

// Accepted on every allowed element before the per-tag lists in attribute_allowed are consulted;
// names are compared exactly.
constexpr std::array<std::string_view, 16> kGlobalAttributes = {
    "style", "class", "align", "valign", "bgcolor", "color", "width", "height",
    "border", "cellpadding", "cellspacing", "dir", "lang", "title", "face", "size"};

// Example: "href" on A passes through the A list, while "href" on SPAN reaches default and is
// dropped. The value of href and src is judged separately by url_allowed in open_tag.
bool attribute_allowed(GumboTag tag, std::string_view name) {
    for (auto a : kGlobalAttributes)
        if (a == name) return true;
    auto in = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    switch (tag) {
        case GUMBO_TAG_A: return in({"href", "hreflang"});
        case GUMBO_TAG_BDO: return in({"dir"});
        case GUMBO_TAG_BLOCKQUOTE: return in({"cite"});
        case GUMBO_TAG_COL:
        case GUMBO_TAG_COLGROUP: return in({"align", "char", "charoff", "span"});
        case GUMBO_TAG_DEL:
        case GUMBO_TAG_INS: return in({"cite", "datetime"});
        case GUMBO_TAG_HR: return in({"align", "size", "width"});
        case GUMBO_TAG_IMG: return in({"align", "alt", "height", "src", "width"});
        case GUMBO_TAG_OL: return in({"start"});
        case GUMBO_TAG_Q: return in({"cite"});
        case GUMBO_TAG_TABLE: return in({"align", "char", "charoff", "summary"});
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TR: return in({"align", "char", "charoff"});
        case GUMBO_TAG_TD: return in({"align", "char", "charoff", "colspan", "headers", "rowspan"});
        case GUMBO_TAG_TH: return in({"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"});
        default: return false;
    }
}

// url_allowed lower-cases the scheme before comparing, so "HTTPS:" matches "https".
constexpr std::array<std::string_view, 27> kSchemes = {
    "bitcoin", "cid",  "data", "ftp",  "ftps", "geo",         "http", "https",  "im",
    "irc",     "ircs", "magnet", "mailto", "mms", "mx",       "news", "nntp",   "openpgp4fpr",
    "sip",     "sms",  "smsto", "ssh",  "tel",  "url",        "webcal", "wtai", "xmpp"};

// The length of a control character at text[i] that the view shows as U+FFFD
// (C0 but tab, line feed and carriage return; DEL; C1 as UTF-8), else 0.
size_t control_at(std::string_view text, size_t i) {
    // Examples: byte 01 answers 1; bytes C2 85 answer 2; C2 A0 (no-break space) answers 0 because
    // A0 is above 9F.
    const auto u = static_cast<unsigned char>(text[i]);
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) return 1;
    if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
        return 2;
    return 0;
}

// Text and attribute values (always written in double quotes) escape the same
// characters but the quote, which only a value needs. Control characters become
// U+FFFD. Stops at a character boundary once `out` reaches `max` bytes; answers
// whether all of `text` was written.
bool escape(std::string& out, std::string_view text, bool in_attribute, size_t max = SIZE_MAX) {
    // start is the first byte not yet copied, so plain runs are appended in one piece when a
    // replacement is due or at the end.
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound is tested only where a character starts (not on a 10xxxxxx byte), so a
        // multibyte character is never split; the pending run is flushed first. Example: max 10,
        // out holds 8 bytes, text "abc": at i=2, 8+2 >= 10, "ab" is appended and false returned.
        if (out.size() + (i - start) >= max && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            out.append(text.substr(start, i - start));
            return false;
        }
        std::string_view rep;
        size_t skip = 1;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"':
                // In text a double quote stays in the pending run and is copied unchanged.
                if (!in_attribute) continue;
                rep = "&quot;";
                break;
            default:
                skip = control_at(text, i);
                if (skip == 0) continue;
                rep = kReplacementCharacter;
        }
        out.append(text.substr(start, i - start));
        out.append(rep);
        // Steps over the rest of a two-byte C1 control; the loop's ++i makes the final step, and
        // start then lies just after the replaced bytes.
        i += skip - 1;
        start = i + 1;
    }
    out.append(text.substr(start));
    return true;
}

// Text is bounded by max, while an attribute value is written whole, so a start tag is never cut
// inside a value.
bool escape_text(std::string& out, std::string_view text, size_t max) { return escape(out, text, false, max); }
void escape_attribute(std::string& out, std::string_view text) { escape(out, text, true); }

// Control characters other than tab, line feed and carriage return as U+FFFD.
std::string without_controls(std::string_view text) {
    // Same control rule as escape but without escaping markup; open_tag applies it to attribute
    // values before they are judged, write_raw_style to style text.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (const size_t n = control_at(text, i)) {
            out.append(kReplacementCharacter);
            i += n - 1;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The text of a kept style element, written so that nothing in it can end the
// element early: every "</" followed by "style" (any case) becomes "<\/". Control
// characters become U+FFFD.
void write_raw_style(std::string& out, std::string_view raw) {
    // Example: "a</STYLE>b" becomes "a<\/STYLE>b": bytes up to and including "<" are copied, a
    // backslash added, and copying resumes at "/". A "</" not followed by "style" is left as it
    // is.
    const std::string text = without_controls(raw);
    size_t start = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '<' || text[i + 1] != '/') continue;
        // i + 7 <= size makes sure the five letters after "</" exist before they are compared.
        if (i + 7 <= text.size() && ascii_iequals(std::string_view(text).substr(i + 2, 5), "style")) {
            out.append(text, start, i + 1 - start);
            out.push_back('\\');
            start = i + 1;
        }
    }
    out.append(text, start, std::string::npos);
}

// ---- Depth estimate before parsing ----

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The HTML white-space set; shared by the depth estimate and by the plain-text collapsing.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An upper estimate of the element nesting: start tags that can hold others count
// one level, their end tags (when one of that name is open) give it back. Tags
// that close their open siblings by themselves (p, li, td ...) and void tags do
// not count; raw-text elements are skipped whole.
size_t estimated_nesting(std::string_view s) {
    // open counts open elements per lower-cased name, so an end tag gives a level back only while
    // one of that name is open; stray end tags change nothing.
    std::unordered_map<std::string, size_t> open;
    size_t depth = 0, deepest = 0;
    size_t i = 0;
    std::string name;
    while (true) {
        i = s.find('<', i);
        // A "<" as the last byte cannot start a tag, so the scan ends there.
        if (i == std::string_view::npos || i + 1 >= s.size()) break;
        const char next = s[i + 1];
        // Comments run to "-->", other "<!" forms to the next ">"; an unterminated one ends the
        // scan with the depth found so far.
        if (next == '!') {
            if (s.substr(i, 4) == "<!--") {
                const size_t end = s.find("-->", i + 4);
                if (end == std::string_view::npos) break;
                i = end + 3;
            } else {
                const size_t end = s.find('>', i);
                if (end == std::string_view::npos) break;
                i = end + 1;
            }
            continue;
        }
        const bool closing = next == '/';
        size_t p = i + (closing ? 2 : 1);
        // A "<" not followed by a letter is text, and scanning resumes after it.
        if (p >= s.size() || !is_alpha(s[p])) {
            i = p;
            continue;
        }
        name.clear();
        while (p < s.size() && !is_space(s[p]) && s[p] != '/' && s[p] != '>') {
            char c = s[p++];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            name.push_back(c);
        }
        // The rest of the tag: a quote opens a value only right after "=" (and
        // blanks); elsewhere it is an ordinary character.
        char quote = 0;
        bool value_starts = false;
        // Example: in <a title="x>y"> the ">" inside the quotes does not end the tag, while in <a
        // b"c> the quote is not after "=", so the ">" ends the tag.
        while (p < s.size()) {
            const char c = s[p];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '>') {
                break;
            } else if (c == '=') {
                value_starts = true;
            } else if (value_starts && (c == '"' || c == '\'')) {
                quote = c;
                value_starts = false;
            } else if (!is_space(c)) {
                value_starts = false;
            }
            ++p;
        }
        i = p;
        if (closing) {
            auto it = open.find(name);
            if (it != open.end() && it->second > 0) {
                --it->second;
                --depth;
            }
            continue;
        }
        // Everything after a plaintext start tag is text to the parser, so no later tag can deepen
        // the nesting.
        if (name == "plaintext") break;
        if (one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                          "noscript"})) {
            // Skip to the matching end tag.
            size_t q = i;
            // Looks for "</" followed by the same name, ignoring case; nothing between is scanned
            // for tags. Without such an end tag the rest is raw text, so the depth so far is the
            // answer.
            while (true) {
                q = s.find("</", q);
                if (q == std::string_view::npos) return deepest;
                if (q + 2 + name.size() <= s.size() && ascii_iequals(s.substr(q + 2, name.size()), name)) break;
                q += 2;
            }
            // The scan resumes at that end tag, which is read as closing but gives nothing back,
            // since raw-text names are never counted in open.
            i = q;
            continue;
        }
        if (one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                          "source", "track", "wbr", "keygen", "p", "li", "dt", "dd", "tr", "td", "th", "tbody",
                          "thead", "tfoot", "option", "optgroup", "rp", "rt", "rb", "rtc", "colgroup", "caption",
                          "html", "head", "body", "frame", "image"}))
            continue;
        // Example: "<div><b><div>" reaches depth 3; "</b></b>" then lowers it only once, since
        // only one b is open.
        ++open[name];
        deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

// ---- The walk ----

bool is_html(const GumboNode* node) { return node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML; }

// Writes sanitized HTML into out.html, plain text into out.text when wanted and cid sources into
// out.cid_sources, all held by reference, so the SanitizedHtml passed in must outlive the writer.
class Writer {
public:
    Writer(SanitizedHtml& out, bool want_text, const SanitizeLimits& limits)
        : html_(out.html), text_(want_text ? &out.text : nullptr), cids_(out.cid_sources), limits_(limits) {}

    // Depth-first walk with an explicit stack: each Frame keeps its node and next child index, so
    // end tags are written when frames pop, in reverse order of opening, without recursion.
    void run(const GumboNode* root) {
        struct Frame {
            const GumboNode* node;
            unsigned next;     // the next child to visit
            bool kept;         // the element was written: write its end tag
            bool no_text;      // the plain text leaves out this element's content
        };
        std::vector<Frame> stack;
        stack.reserve(64);
        const GumboVector& top = root->v.element.children;
        // The message's nodes are the children of the body element.
        stack.push_back(Frame{root, 0, false, false});
        (void)top;
        while (!stack.empty()) {
            Frame& f = stack.back();
            const GumboVector& children = f.node->v.element.children;
            // Once html reaches max_html no more children are taken, but frames still unwind, so
            // every written start tag gets its end tag and the output ends a little past max_html.
            if (!cut_ && html_.size() >= limits_.max_html) cut_ = true;
            if (cut_) f.next = children.length;  // the bound: only the end tags are still written
            if (f.next >= children.length) {
                if (f.kept) {
                    html_.append("</");
                    html_.append(gumbo_normalized_tagname(f.node->v.element.tag));
                    html_.push_back('>');
                }
                // Block elements break the line at their end as well as their start; the root
                // frame itself adds no break.
                if (text_ && f.node != root && is_html(f.node) && block_tags()[f.node->v.element.tag]) line_break();
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
            const bool no_text = f.no_text;
            // Text directly under a kept style element is written unescaped through
            // write_raw_style; under a dropped style element it is escaped like any text.
            const bool in_style = f.kept && f.node->v.element.tag == GUMBO_TAG_STYLE;
            switch (child->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                case GUMBO_NODE_CDATA: {
                    const std::string_view t(child->v.text.text);
                    if (in_style) {
                        write_raw_style(html_, t);
                    } else {
                        // A false answer means max_html was reached inside this text; the next
                        // round closes every open element.
                        if (!escape_text(html_, t, limits_.max_html)) cut_ = true;
                        if (text_ && !no_text) plain(t);
                    }
                    break;
                }
                case GUMBO_NODE_COMMENT:
                // Comments are dropped from both outputs.
                case GUMBO_NODE_DOCUMENT: break;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    const GumboElement& e = child->v.element;
                    const bool html = is_html(child);
                    // No frame is pushed, so the whole subtree is skipped, for the plain text too.
                    if (html && e.tag == GUMBO_TAG_SCRIPT) break;  // gone with its content
                    // Elements outside the HTML namespace (svg, math) are never written, but their
                    // children are still walked.
                    const bool keep = html && allowed_tags()[e.tag];
                    if (keep) open_tag(child);
                    // no_text is inherited, so everything under style, title, head, noscript or
                    // template stays out of the plain text.
                    bool child_no_text = no_text;
                    if (text_ && html) {
                        if (e.tag == GUMBO_TAG_STYLE || e.tag == GUMBO_TAG_TITLE || e.tag == GUMBO_TAG_HEAD ||
                            e.tag == GUMBO_TAG_NOSCRIPT || e.tag == GUMBO_TAG_TEMPLATE)
                            child_no_text = true;
                        // br always adds a newline, where line_break never doubles one.
                        if (e.tag == GUMBO_TAG_BR) text_->push_back('\n');
                        if (block_tags()[e.tag]) line_break();
                        // A cell start adds a tab to part it from the previous cell; tab adds
                        // nothing at a line start or after another tab.
                        if (e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH) tab();
                    }
                    // A kept void element gets no frame, so it gets no end tag and any children
                    // the parser gave it are not visited.
                    if (keep && void_tags()[e.tag]) break;
                    // The estimate before parsing can fall short (the parser
                    // reopens formatting elements): the tree itself is measured too.
                    if (stack.size() > kMaxHtmlNesting) {
                        // The outputs are left partial; sanitize_html discards them and fails with
                        // the nesting message.
                        too_deep_ = true;
                        return;
                    }
                    stack.push_back(Frame{child, 0, keep, child_no_text});
                    break;
                }
            }
        }
    }

    bool too_deep() const { return too_deep_; }
    bool cut() const { return cut_ || text_cut_; }

private:
    // Only attributes without a namespace that attribute_allowed accepts are written, each in
    // double quotes; an href or src that url_allowed rejects is left out entirely rather than
    // emptied.
    void open_tag(const GumboNode* node) {
        const GumboElement& e = node->v.element;
        html_.push_back('<');
        html_.append(gumbo_normalized_tagname(e.tag));
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
            const std::string_view name(a->name);
            if (!attribute_allowed(e.tag, name)) continue;
            // Control characters become U+FFFD before anything else: parsers
            // disagree on them, so the address is judged as it will be read again.
            const std::string value = without_controls(a->value);
            if ((name == "href" || name == "src") && !url_allowed(value)) continue;
            html_.push_back(' ');
            html_.append(name);
            html_.append("=\"");
            // start is where the escaped value begins in html_; for a cid: image source the
            // offset, the escaped length and the unescaped value are recorded. Example: "cid:a&b"
            // is written "cid:a&amp;b", so the length is 11.
            const size_t start = html_.size();
            escape_attribute(html_, value);
            if (e.tag == GUMBO_TAG_IMG && name == "src" && value.starts_with("cid:"))
                cids_.push_back(CidSource{start, html_.size() - start, value});
            html_.push_back('"');
        }
        // rel is in no allowed list, so this is the only rel the link can carry.
        if (e.tag == GUMBO_TAG_A) html_.append(" rel=\"noopener noreferrer\"");
        html_.push_back('>');
    }

    // Plain text: runs of white space become one space; breaks stay breaks;
    // control characters U+FFFD.
    void plain(std::string_view t) {
        // Example: after "x", the text " \n\t b" adds " b": a space is pushed only when the last
        // character is not a space, newline or tab. Leading white space on an empty text is
        // dropped.
        for (size_t i = 0; i < t.size(); ++i) {
            const char c = t[i];
            // Tested at character starts like escape; once max_text is reached every later call
            // stops at its first character.
            if (text_->size() >= limits_.max_text && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                text_cut_ = true;
                return;
            }
            if (is_space(c)) {
                if (!text_->empty() && text_->back() != ' ' && text_->back() != '\n' && text_->back() != '\t')
                    text_->push_back(' ');
            } else if (const size_t n = control_at(t, i)) {
                text_->append(kReplacementCharacter);
                i += n - 1;
            } else {
                text_->push_back(c);
            }
        }
    }
    // Trailing spaces go first; no newline starts the text and none follows another.
    void line_break() {
        while (!text_->empty() && text_->back() == ' ') text_->pop_back();
        if (!text_->empty() && text_->back() != '\n') text_->push_back('\n');
    }
    void tab() {
        if (!text_->empty() && text_->back() != '\n' && text_->back() != '\t') text_->push_back('\t');
    }

    // html_ and cids_ are references; text_ is null when no text is wanted, and every text helper
    // is reached only after checking it.
    std::string& html_;
    std::string* text_;
    std::vector<CidSource>& cids_;
    const SanitizeLimits& limits_;
    // too_deep_ makes the whole result unusable, while cut_ and text_cut_ only mark truncation.
    bool too_deep_ = false;
    bool cut_ = false;
    bool text_cut_ = false;
};

}  // namespace

// Answers true for a relative address or one whose scheme is listed. Examples: " JavaScript:x" is
// trimmed, its scheme "javascript" is not listed, false; "java\tscript:x" also reads "javascript";
// "/a:b" meets the slash first, true; "page.html" has no colon, true.
bool url_allowed(std::string_view url) {
    // Control characters and spaces around the address and tabs and line breaks
    // inside it are ignored by browsers.
    size_t b = 0, e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    std::string scheme;
    for (size_t i = b; i < e; ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') {
            if (scheme.empty()) return true;  // ":x" is a relative address
            return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
        }
        if (c == '/' || c == '?' || c == '#') return true;  // no scheme: relative
        scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return true;
}

// Fails only for nesting, either estimated before parsing or met in the walk; truncation to the
// limits is reported in cut instead.
Result<SanitizedHtml> sanitize_html(std::string_view html, bool want_text, const SanitizeLimits& limits) {
    const auto too_deep = [] { return fail(fmt::format("its HTML is nested more than {} levels deep", kMaxHtmlNesting)); };
    if (estimated_nesting(html) > kMaxHtmlNesting) return too_deep();
    // Parsed as the body of a standards-mode document, which is how the reader's
    // frame (a srcdoc document) reads it. Not as a fragment: this Gumbo leaves the
    // document's quirks mode unset on that path, so "<p><table>" would nest
    // differently from one process to the next.
    static constexpr std::string_view kPrefix = "<!DOCTYPE html><body>";
    std::string document;
    document.reserve(kPrefix.size() + html.size());
    document.append(kPrefix);
    // Ill-formed UTF-8 is repaired here by the program's own rule rather than left
    // to Gumbo's decoder (which also turns noncharacters and C1 controls into U+FFFD).
    append_repaired_utf8(document, html);
    GumboOptions options = kGumboDefaultOptions;
    // No parse errors are recorded; the tree is built the same either way.
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, document.data(), document.size());
    // Falls back to the root html element when no body element is among its children.
    const GumboNode* body = output->root;
    const GumboVector& parts = output->root->v.element.children;
    for (unsigned i = 0; i < parts.length; ++i) {
        const auto* node = static_cast<const GumboNode*>(parts.data[i]);
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) body = node;
    }
    SanitizedHtml out;
    out.html.reserve(std::min(html.size(), limits.max_html));
    Writer writer(out, want_text, limits);
    writer.run(body);
    // The tree is freed before the result is judged; everything written out was copied from it.
    gumbo_destroy_output(&options, output);
    if (writer.too_deep()) return too_deep();
    out.cut = writer.cut();
    // Trailing newlines and spaces and leading newlines are removed; tabs and leading spaces are
    // kept.
    if (want_text) {
        while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) out.text.pop_back();
        size_t lead = 0;
        while (lead < out.text.size() && out.text[lead] == '\n') ++lead;
        out.text.erase(0, lead);
    }
    return out;
}

// Plain text without a parse tree: tags are dropped, script and style content skipped, br and some
// block names break the line, seven entities decoded. Example: "<p>a &amp; b</p><p>c" gives "a &
// b\nc"; cut is set when out reaches max.
std::string html_text_without_tree(std::string_view html, size_t max, bool& cut) {
    cut = false;
    std::string out;
    auto line_break = [&] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
    };
    size_t i = 0;
    while (i < html.size()) {
        if (out.size() >= max) {
            cut = true;
            break;
        }
        const char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                const size_t end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            size_t p = i + 1;
            const bool closing = p < html.size() && html[p] == '/';
            if (closing) ++p;
            size_t name_end = p;
            while (name_end < html.size() && is_alpha(html[name_end])) ++name_end;
            // A "<" not followed by a letter after an optional "/" is text.
            if (name_end == p) {  // not a tag: the "<" is text
                out.append("<");
                ++i;
                continue;
            }
            const std::string name = ascii_lower(html.substr(p, name_end - p));
            // The tag runs to the next ">" with no regard to quotes; without one the rest of the
            // input is dropped.
            const size_t end = html.find('>', name_end);
            i = end == std::string_view::npos ? html.size() : end + 1;
            if (!closing && (name == "script" || name == "style")) {
                size_t q = i;
                while (true) {
                    q = html.find("</", q);
                    if (q == std::string_view::npos || ascii_iequals(html.substr(q + 2, name.size()), name)) break;
                    q += 2;
                }
                i = q == std::string_view::npos ? html.size() : q;
                continue;
            }
            // Both start and end tags break the line, since closing is not tested here.
            if (name == "br" || one_of(name, {"p", "div", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table",
                                              "blockquote", "pre", "hr", "ul", "ol", "dl", "dt", "dd"}))
                line_break();
            continue;
        }
        if (c == '&') {
            // Only these seven are decoded; any other "&" falls through as text, so "&copy;" stays
            // "&copy;".
            static constexpr std::pair<std::string_view, std::string_view> entities[] = {
                {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
                {"&apos;", "'"}, {"&nbsp;", "\xC2\xA0"}};
            bool found = false;
            for (const auto& [entity, text] : entities) {
                if (html.substr(i, entity.size()) == entity) {
                    out.append(text);
                    i += entity.size();
                    found = true;
                    break;
                }
            }
            if (found) continue;
        }
        // A line break in the source becomes a space, and none is added after a newline already
        // written.
        if (is_space(c)) {
            if (!out.empty() && out.back() != ' ' && out.back() != '\n') out.push_back(' ');
            ++i;
            continue;
        }
        if (const size_t n = control_at(html, i)) {
            out.append(kReplacementCharacter);
            i += n;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Repaired here, not afterwards: bytes on both sides of a dropped tag
        // must not join into one character.
        const Utf8Step step = utf8_step(html, i);
        // An invalid sequence becomes one U+FFFD for all step.length bytes it covers.
        if (step.valid) out.append(html.substr(i, step.length));
        else out.append(kReplacementCharacter);
        i += step.length;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace quillery
