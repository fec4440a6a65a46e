// The reader's HTML sanitiser, input to output, attacks included.
#include <gtest/gtest.h>

#include <string>

#include "mail/sanitizer.hpp"

namespace quillery {
namespace {

// One row of the table: a label printed when the row fails, the markup given to the sanitiser, and
// the exact HTML it must return, so attribute order, quoting and the rel text all count.
struct Case {
    const char* what;
    std::string in;
    std::string out;
};

// A refusal records a non-fatal failure with the error text and then gives an empty string, so
// later rows are still checked; because of that failure, a row expecting empty output, such as the
// unterminated attribute, cannot pass by being refused.
std::string clean(std::string_view html) {
    auto r = sanitize_html(html);
    EXPECT_TRUE(r) << error_text(r.error());
    return r ? r->html : std::string();
}

TEST(Sanitizer, Table) {
    // Some rows rest on HTML parsing rather than the allow-list: a td with no table around it is
    // ignored as a tag, so only its text comes back, and a table gains the tbody the parser
    // inserts. In the control-character row the expected string is split after \xBD because a
    // following b would be read as one more hex digit of that escape.
    const Case cases[] = {
        {"plain text is escaped", "a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"read in standards mode, as the reader's frame reads it: a table closes the paragraph",
         "<p>a<table><tr><td>x</td></tr></table>", "<p>a</p><table><tbody><tr><td>x</td></tr></tbody></table>"},
        {"a whole document's head and body tags", "<html><head><title>t</title></head><body bgcolor=red>b</body></html>",
         "tb"},
        {"allowed element and attributes in double quotes", "<p align=center class='x' id=y>t</p>",
         "<p align=\"center\" class=\"x\">t</p>"},
        {"attribute values are escaped", "<p title='a\"b&c<d'>t</p>", "<p title=\"a&quot;b&amp;c&lt;d\">t</p>"},
        {"script goes with its content", "a<script>alert(1)</script>b", "ab"},
        {"comments are removed", "a<!-- x -->b<!--->c", "abc"},
        {"unknown elements go, content stays", "<form><blink>x</blink><custom-tag>y</custom-tag></form>", "xy"},
        {"event handlers go", "<img src=x.png onerror=alert(1)>", "<img src=\"x.png\">"},
        {"every link gets rel", "<a href='https://a.test/' rel=opener target=_blank>x</a>",
         "<a href=\"https://a.test/\" rel=\"noopener noreferrer\">x</a>"},
        {"link without href still gets rel", "<a name=n>x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        {"javascript scheme", "<a href='javascript:alert(1)'>x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        {"scheme in mixed case", "<a href='JaVaScRiPt:alert(1)'>x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        {"tab inside the scheme (entity)", "<a href='java&#9;script:alert(1)'>x</a>",
         "<a rel=\"noopener noreferrer\">x</a>"},
        {"line break inside the scheme", "<a href='java&#10;scr&#13;ipt:alert(1)'>x</a>",
         "<a rel=\"noopener noreferrer\">x</a>"},
        {"control characters in values become U+FFFD, then the scheme is read",
         "<a href='&#1;:x' title='a&#2;b'>x</a><img src='\x01javascript:x'>",
         "<a title=\"a\xEF\xBF\xBD" "b\" rel=\"noopener noreferrer\">x</a><img>"},
        {"leading blank and control characters", "<a href=' &#1;javascript:alert(1)'>x</a>",
         "<a rel=\"noopener noreferrer\">x</a>"},
        {"entity-encoded colon", "<a href='javascript&colon;alert(1)'>x</a>", "<a rel=\"noopener noreferrer\">x</a>"},
        {"vbscript on img", "<img src='vbscript:x'>", "<img>"},
        {"data and cid stay", "<img src='data:image/png;base64,AA=='><img src='cid:a@b'>",
         "<img src=\"data:image/png;base64,AA==\"><img src=\"cid:a@b\">"},
        {"relative addresses stay", "<a href='/p?q=1#f'>x</a><img src='pic.png'>",
         "<a href=\"/p?q=1#f\" rel=\"noopener noreferrer\">x</a><img src=\"pic.png\">"},
        {"mailto tel and friends", "<a href='mailto:a@b.test'>m</a><a href='tel:+1'>t</a>",
         "<a href=\"mailto:a@b.test\" rel=\"noopener noreferrer\">m</a><a href=\"tel:+1\" rel=\"noopener "
         "noreferrer\">t</a>"},
        {"href is not allowed on div", "<div href='https://a.test/' style='color:red'>x</div>",
         "<div style=\"color:red\">x</div>"},
        {"element-specific attributes", "<td colspan=2 scope=row>x</td>", "x"},
        {"table attributes", "<table summary=s><tr><th scope=col colspan=2>h</th></tr></table>",
         "<table summary=\"s\"><tbody><tr><th scope=\"col\" colspan=\"2\">h</th></tr></tbody></table>"},
        {"style element and attribute pass as written", "<style>p{background:url(x)}</style><p style='a:b'>t</p>",
         "<style>p{background:url(x)}</style><p style=\"a:b\">t</p>"},
        {"style text cannot end the style element", "<style>a{}</style ><style>b</style><img src=x onerror=y>",
         "<style>a{}</style><style>b</style><img src=\"x\">"},
        {"svg style: its text comes back as text",
         "<svg><style>&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;</style></svg>",
         "&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;"},
        {"html style inside mathml keeps its raw text",
         "<math><mi><style>&lt;/style&gt;<img src=y onerror=z></style></mi></math>",
         "<style>&lt;/style&gt;<img src=y onerror=z></style>"},
        {"style text holding an end tag", "<math><mi><style>a</style>b</mi></math>", "<style>a</style>b"},
        {"svg a is not an html a", "<svg><a href='javascript:x'>t</a></svg>", "t"},
        {"raw text of dropped elements is escaped", "<textarea><img src=x onerror=y></textarea>",
         "&lt;img src=x onerror=y&gt;"},
        {"title and xmp", "<xmp><b>x</b></xmp><title><i>t</i></title>", "&lt;b&gt;x&lt;/b&gt;&lt;i&gt;t&lt;/i&gt;"},
        {"noscript", "<noscript><p title='</noscript><img src=x onerror=y>'></noscript>",
         "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=y&gt;\"></p>"},
        {"iframe and object go, iframe text is raw", "<iframe src='https://e.test/'><b>f</b></iframe><object data=x>o</object>",
         "&lt;b&gt;f&lt;/b&gt;o"},
        {"unterminated tag at the end", "<p>a <b>b <i", "<p>a <b>b </b></p>"},
        {"unterminated attribute", "<p title='x>y", ""},
        {"void elements have no end tag", "<br><hr size=2><wbr>", "<br><hr size=\"2\"><wbr>"},
        {"template content is kept as text", "<template><b>x</b></template>", "<b>x</b>"},
        {"cdata in svg", "<svg><![CDATA[<img src=x onerror=y>]]></svg>", "&lt;img src=x onerror=y&gt;"},
        {"tfoot is not allowed", "<table><tfoot align=left><tr><td>x</td></tr></tfoot></table>",
         "<table><tr><td>x</td></tr></table>"},
        {"NUL bytes in text are dropped by the parser", std::string("a\0b", 3), "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.what;
}

// By these rows a value with no scheme passes (empty, relative, or whose colon comes after ? or
// #), letter case does not matter, data passes while blob, about and file do not, and a leading
// blank or control byte, or a tab, line feed or carriage return inside the name, still gets the
// value refused.
TEST(Sanitizer, UrlSchemes) {
    const std::pair<const char*, bool> cases[] = {
        {"https://a.test/", true},  {"HTTP://a.test/", true}, {"ftp://x", true},       {"xmpp:a@b", true},
        {"openpgp4fpr:AB", true},   {"rel/path", true},       {"?q=a:b", true},        {"#f:x", true},
        {"", true},                 {"javascript:x", false},  {" javascript:x", false}, {"\x01javascript:x", false},
        {"java\tscript:x", false},  {"java\nscript:x", false}, {"jav\rascript:x", false}, {"file:///etc", false},
        {"vbscript:x", false},      {"blob:x", false},        {"data:x", true},        {"about:blank", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(url_allowed(url), ok) << url;
}

// Depth is bounded at 2000 levels and a refusal carries that exact message; nothing here measures
// time, only the outcome.
TEST(Sanitizer, DeepNestingIsRefusedQuickly) {
    std::string deep;
    // One hundred thousand opening tags and no closing ones, so the open depth is fifty times the
    // limit.
    for (int i = 0; i < 100000; ++i) deep += "<div>";
    auto r = sanitize_html(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "its HTML is nested more than 2000 levels deep");

    // A quote inside an unquoted value opens nothing.
    std::string hidden = "<img src=Y'x>";
    // The quote sits inside an unquoted value; if it were read as opening a quoted string, these
    // 2100 b tags would vanish into an attribute value up to the closing '>, and a depth 100 past
    // the limit would go unseen.
    for (int i = 0; i < 2100; ++i) hidden += "<b>";
    hidden += "'>";
    EXPECT_FALSE(sanitize_html(hidden));

    // Closed elements do not add up; auto-closing ones do not count.
    std::string wide;
    // Each repetition opens four elements, 200000 in all, but end tags and the parser's closing of
    // an open p or li when the next one starts keep only a few open at once, so counting opened
    // tags instead of open depth would refuse this input.
    for (int i = 0; i < 50000; ++i) wide += "<div><span>x</span></div><p>y<li>z";
    EXPECT_TRUE(sanitize_html(wide));
    // Formatting elements the parser reopens make the tree deeper than the markup
    // shows: the tree is measured as well.
    std::string reopened;
    // The distinct id values make the forty b elements differ from one another, so none is treated
    // as a copy of another; the depth stays near forty and the input must pass.
    for (int i = 0; i < 40; ++i) reopened += "<b id=" + std::to_string(i) + ">";
    reopened += "<div></div>";
    for (int i = 0; i < 80; ++i) reopened += "<p>x</p>";
    EXPECT_TRUE(sanitize_html(reopened));
    // The markup holds at most 1901 of its own elements open, but the end of the div leaves its b
    // elements in the parser's formatting list, which may reopen them under the later i elements;
    // refusal and success are both accepted.
    std::string amplified = "<div>";
    for (int i = 0; i < 1900; ++i) amplified += "<b>";
    amplified += "</div>";
    for (int i = 0; i < 10; ++i) amplified += "<i>x";
    auto r3 = sanitize_html(amplified);
    // Only a successful first pass is checked further: whatever depth its rebuilt tree has, the
    // HTML written back must not be refused on a second pass.
    if (r3) {
        // Whatever the tree, what comes back is accepted again.
        EXPECT_TRUE(sanitize_html(r3->html));
    }
    // Deep within the limit: written back whole, with an explicit stack.
    std::string ok;
    // Fifteen hundred levels is under the limit; each div comes back with its end tag, five bytes
    // for <div> plus six for </div>, so 1500 × 11 = 16500 bytes, and 11u keeps the product
    // unsigned like size().
    for (int i = 0; i < 1500; ++i) ok += "<div>";
    auto r2 = sanitize_html(ok);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->html.size(), 1500 * 11u);
}

// With the second argument true the result also carries text: runs of blanks collapse to one,
// paragraph ends and br give a line break, script and style contents are left out, and cells in a
// row are joined by a tab.
TEST(Sanitizer, PlainTextRendering) {
    auto r = sanitize_html("<p>One  two</p><p>three<br>four</p><script>x</script><style>y</style><table><tr><td>a</td>"
                           "<td>b</td></tr></table>",
                           true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "One two\nthree\nfour\na\tb");
}

}  // namespace
}  // namespace quillery
