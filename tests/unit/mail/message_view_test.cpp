// The reader view of raw messages: the fixture corpus, body and attachment
// classification, plain-text linking, charsets, inline pictures, file names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "mail/charset.hpp"
#include "mail/codec.hpp"
#include "mail/message_view.hpp"

namespace quillery {
namespace {

using JsonV = nlohmann::ordered_json;

std::string fixture(const std::string& name) {
    std::ifstream f(std::string(QUILLERY_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

MessageView view_of(std::string_view raw) {
    auto v = render_message(5, raw);
    EXPECT_TRUE(v) << error_text(v.error());
    return v ? *v : MessageView{};
}

std::string message(const std::string& headers, const std::string& body) {
    return "From: a@b.test\r\nMIME-Version: 1.0\r\n" + headers + "\r\n\r\n" + body;
}

const std::string kDiv = "<div style=\"white-space:pre-wrap;word-break:break-word;font-family:inherit\">";

TEST(MessageView, AlternativeHeadersAndJson) {
    const MessageView v = view_of(fixture("alternative.eml"));
    const JsonV j = JsonV::parse(write_message_view(v));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uid", "from", "to", "cc", "reply_to", "subject", "date", "message_id",
                                              "references", "html", "text", "has_remote_images", "attachments",
                                              "more_attachments"}));
    EXPECT_EQ(j["uid"], 5);
    EXPECT_EQ(j["from"], (JsonV{{"name", "Ann Lee"}, {"email", "ann@example.test"}}));
    ASSERT_EQ(j["to"].size(), 3u);  // group members in place
    EXPECT_EQ(j["to"][2]["email"], "dave@example.test");
    EXPECT_EQ(j["cc"][0]["email"], "erin@example.test");
    EXPECT_EQ(j["reply_to"][0]["email"], "replies@example.test");
    EXPECT_EQ(j["subject"], "Caf\xC3\xA9 news");
    EXPECT_EQ(j["date"], 1672653600);  // 12:00 +0200
    EXPECT_EQ(j["message_id"], "<alt-1@example.test>");
    EXPECT_EQ(j["references"], "<a@x.test> <b@x.test>");
    EXPECT_EQ(j["text"], "Plain part: see https://example.test/news.");
    EXPECT_EQ(j["html"],
              "<style>p { color: red }</style>\n<p>Hello <a href=\"https://example.test/\" rel=\"noopener "
              "noreferrer\">link</a></p>\n<img src=\"https://tracker.example.test/p.gif\">");
    EXPECT_EQ(j["has_remote_images"], true);
    EXPECT_EQ(j["attachments"], JsonV::array());
    EXPECT_EQ(j["more_attachments"], 0);
}

TEST(MessageView, RelatedPicturesAndAttachmentNames) {
    const std::string raw = fixture("related.eml");
    const MessageView v = view_of(raw);
    EXPECT_EQ(v.html,
              "<p>Logo: <img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
              "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\" alt=\"logo\"> and <img src=\"cid:missing@shop\"></p>");
    EXPECT_FALSE(v.has_remote_images);
    const std::vector<Attachment> expected = {
        {1, "r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", 54},    // RFC 2231
        {2, "notes \xE2\x80\x93 \xE2\x82\xAC.txt", "text/plain", 5},  // RFC 2047 in name=
        {3, "", "application/octet-stream", 1},                      // empty filename stays empty
        {4, "attachment", "application/x-unnamed", 14},
    };
    EXPECT_EQ(v.attachments, expected);
    // The same numbering, the inlined picture included.
    auto logo = attachment_bytes(raw, 0);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->name, "logo.png");
    EXPECT_EQ(logo->content.substr(1, 3), "PNG");
    for (const auto& a : expected) {
        auto file = attachment_bytes(raw, a.index);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->name, a.name);
        EXPECT_EQ(file->content.size(), a.size);
    }
    EXPECT_FALSE(attachment_bytes(raw, 5));
    EXPECT_FALSE(attachment_bytes("", 0));
}

// The size the view lists is the length of the bytes a save writes, whatever the
// transfer encoding and however broken it is.
TEST(MessageView, ListedSizesAreTheSavedBytes) {
    std::string binary(70000, '\0');
    for (size_t k = 0; k < binary.size(); ++k) binary[k] = static_cast<char>(k * 31 % 256);
    const std::string b64 = mail::base64_encode(binary);
    std::string b64_lines;
    for (size_t k = 0; k < b64.size(); k += 76) b64_lines += b64.substr(k, 76) + "\r\n";
    struct Case {
        std::string headers;
        std::string body;
        std::optional<size_t> decoded;  // when known here
    };
    const std::vector<Case> cases{
        {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64", b64_lines, binary.size()},
        {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64", b64, binary.size()},
        // A run of characters outside the alphabet longer than a read, and padding
        // in the middle.
        {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64",
         "QUJD\r\n" + std::string(9000, '*') + "\r\nREVG=\r\nR0hJ\r\nSg\r\n", std::nullopt},
        {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64", "", 0},
        {"Content-Type: application/pdf\r\nContent-Transfer-Encoding: quoted-printable",
         "a=3Db=\r\nc=ZZd=\r\n" + std::string(5000, 'q') + "=0\r\nend", std::nullopt},
        {"Content-Type: application/zip\r\nContent-Transfer-Encoding: x-uuencode",
         "begin 644 f.zip\r\n#86)C\r\n`\r\nend\r\n", std::nullopt},
        {"Content-Type: application/zip\r\nContent-Transfer-Encoding: binary", binary, std::nullopt},
        {"Content-Type: application/zip\r\nContent-Transfer-Encoding: 8bit", "caf\xE9\r\n", std::nullopt},
        {"Content-Type: application/zip", "plain\r\nlines\r\n", std::nullopt},
        {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64",
         mail::base64_encode("caf\xE9 \xE0 la carte"), std::string("caf\xC3\xA9 \xC3\xA0 la carte").size()},
        {"Content-Type: message/rfc822", "Subject: inner\r\n\r\nhello\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string raw = message("Content-Type: multipart/mixed; boundary=\"b\"",
                                        "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\n" + c.headers +
                                            "\r\nContent-Disposition: attachment; filename=\"f\"\r\n\r\n" + c.body +
                                            "\r\n--b--\r\n");
        const MessageView v = view_of(raw);
        ASSERT_EQ(v.attachments.size(), 1u);
        auto file = attachment_bytes(raw, 0);
        ASSERT_TRUE(file);
        EXPECT_EQ(v.attachments[0].size, file->content.size());
        if (c.decoded) {
            EXPECT_EQ(v.attachments[0].size, *c.decoded);
        }
    }
    // The saved bytes themselves, for the common case.
    const std::string raw = message("Content-Type: multipart/mixed; boundary=\"b\"",
                                    "--b\r\nContent-Type: application/octet-stream\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\n" + b64_lines + "--b--\r\n");
    auto file = attachment_bytes(raw, 0);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->content == binary);
}

TEST(MessageView, CharsetsDecodeWithOneReplacementPerBadSequence) {
    const std::string raw = fixture("charsets.eml");
    const MessageView v = view_of(raw);
    EXPECT_EQ(v.text, "Caf\xC3\xA9 cr\xC3\xA8me");  // iso-8859-1 body
    EXPECT_EQ(v.html, kDiv + "Caf\xC3\xA9 cr\xC3\xA8me</div>");
    const std::pair<uint64_t, std::string> files[] = {
        {0, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // koi8-r
        {1, "na\xC3\xAFve"},                                      // unknown label, UTF-8 bytes
        {2, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},                 // utf-8 with two bad sequences
        {3, "d\xC3\xA9j\xC3\xA0"},                                // labelled us-ascii, really UTF-8
    };
    for (const auto& [index, content] : files) {
        auto file = attachment_bytes(raw, index);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->content, content) << index;
        EXPECT_EQ(v.attachments.at(index).size, content.size());
    }
}

TEST(MessageView, DecodeCharsetTable) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
        {"\x80", "windows-1252", "\xE2\x82\xAC"},
        {"caf\xE9", "", "caf\xC3\xA9"},                    // no label, not UTF-8: windows-1252
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},                // no label, UTF-8
        {"caf\xE9", "no-such-charset", "caf\xC3\xA9"},
        {"\xE9\xE9", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // one replacement each
        {"\xF0\x9F\x98", "utf-8", "\xEF\xBF\xBD"},         // a cut sequence is one
        {"\xED\xA0\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
        {"\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
        {"\x1B$B$\"\x1B(B", "iso-2022-jp", "\xE3\x81\x82"},
        {"\xA1", "iso-8859-7", "\xE2\x80\x98"},
        {"\xAE", "iso-8859-7", "\xEF\xBF\xBD"},            // unmapped byte
        {"\x1A", "iso-8859-7", "\x1A"},
    };
    for (const auto& [in, label, out] : cases) EXPECT_EQ(decode_charset(in, label), out) << label;
}

TEST(MessageView, AttachedMessageAndPlainText) {
    const MessageView v = view_of(fixture("attached.eml"));
    EXPECT_EQ(v.subject, "Forwarded");
    EXPECT_EQ(v.date, 0);
    ASSERT_EQ(v.attachments.size(), 1u);
    EXPECT_EQ(v.attachments[0].mime, "message/rfc822");
    EXPECT_EQ(v.attachments[0].name, "original.eml");
    auto file = attachment_bytes(fixture("attached.eml"), 0);
    ASSERT_TRUE(file);
    // The attached message's bytes as they stand in the message, not a rewrite.
    EXPECT_EQ(file->content, "From: Orig <orig@example.test>\nTo: fwd@example.test\nSubject: Original\n"
                             "Content-Type: text/plain\n\nThe original text.");
    EXPECT_EQ(file->content.size(), v.attachments[0].size);
    // A link glued to "(" is not linked.
    EXPECT_EQ(v.html, kDiv + "See the attached message (http://example.test/a), and (http://example.test/b).</div>");

    const MessageView p = view_of(fixture("plain.eml"));
    EXPECT_EQ(p.subject, "(no subject)");
    EXPECT_EQ(p.message_id, "");
    EXPECT_EQ(p.html, kDiv +
                          "Links: <a href=\"https://example.test/a\">https://example.test/a</a>), http://x.test/\"q\" "
                          "HTTP://caps.test &lt;b&gt;&amp;lt;\nend <a href=\"http://wrap.test/x\nnext\">"
                          "http://wrap.test/x\nnext</a>  two  spaces\n</div>");
}

TEST(MessageView, AttachedMessagesAreTheirBytesInTheMessage) {
    const std::string inner =
        "Received: from x\r\n\tby y\r\nFrom:  Orig   <o@x.test>\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n"
        "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\n"
        "text\r\n--in--\r\nepilogue  \r\n";
    const std::pair<std::string, std::string> cases[] = {
        // in a mixed multipart, CRLF line ends, a boundary with blanks after it
        {message("Content-Type: multipart/mixed; boundary=out",
                 "--out\r\nContent-Type: text/plain\r\n\r\nhi\r\n--out\r\nContent-Type: message/rfc822\r\n"
                 "Content-Disposition: attachment\r\n\r\n" + inner + "\r\n--out--  \r\n"),
         inner},
        // a digest part without a header of its own (message/rfc822 by default)
        {message("Content-Type: multipart/digest; boundary=d",
                 "--d\r\n\r\nFrom: a@x.test\r\nSubject: one\r\n\r\nbody\r\n--d--\r\n"),
         "From: a@x.test\r\nSubject: one\r\n\r\nbody"},
        // the whole message is one attached message: up to the end
        {message("Content-Type: message/rfc822", inner), inner},
    };
    for (const auto& [raw, bytes] : cases) {
        const MessageView v = view_of(raw);
        ASSERT_EQ(v.attachments.size(), 1u) << raw;
        EXPECT_EQ(v.attachments[0].size, bytes.size()) << raw;
        auto file = attachment_bytes(raw, v.attachments[0].index);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->content, bytes) << raw;
    }
}

TEST(MessageView, MediaTypeWithoutSubtype) {
    const std::pair<const char*, const char*> cases[] = {
        {"image", "image/octet-stream"},
        {"Image; name=a.png", "image/octet-stream"},
        {"image/", "image/octet-stream"},
        {"image/png", "image/png"},
        {"ima ge/png", "application/octet-stream"},  // no type at all
        {"", "application/octet-stream"},
    };
    for (const auto& [type, mime] : cases) {
        const MessageView v = view_of(message("Content-Type: multipart/mixed; boundary=b",
                                              std::string("--b\r\n\r\nbody\r\n--b\r\nContent-Type: ") + type +
                                                  "\r\n\r\nxx\r\n--b--\r\n"));
        ASSERT_EQ(v.attachments.size(), 1u) << type;
        EXPECT_EQ(v.attachments[0].mime, mime) << type;
    }
}

TEST(MessageView, TextToHtmlTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"see https://a.test/x).", "see <a href=\"https://a.test/x\">https://a.test/x</a>)."},
        {"http://a.test,", "<a href=\"http://a.test\">http://a.test</a>,"},
        {"http://", "<a href=\"http://\">http://</a>"},
        {"(http://a.test)", "(http://a.test)"},
        {"Https://a.test", "Https://a.test"},
        {"https://a.test/?q=\"x\"", "https://a.test/?q=\"x\""},
        // Escaping comes first, so the ";" of "&gt;" is peeled like any other.
        {"https://a.test/?a=1&b=<2>", "<a href=\"https://a.test/?a=1&amp;b=&lt;2&gt\">https://a.test/?a=1&amp;b=&lt;2&gt</a>;"},
        {"'quoted' \"x\"", "'quoted' \"x\""},
        {"a  b ", "a  b "},
        {"ftp://a.test", "ftp://a.test"},
        {"https://a.test:;", "<a href=\"https://a.test\">https://a.test</a>:;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text_to_html(in), kDiv + out + "</div>") << in;
}

TEST(MessageView, SanitiserAttacksInAMessage) {
    const MessageView v = view_of(fixture("attacks.eml"));
    EXPECT_EQ(v.html.find("onerror"), v.html.find("onerror=alert(6)"));  // only as CSS text inside a style
    EXPECT_EQ(v.html.find("javascript"), std::string::npos);
    EXPECT_EQ(v.html.find("<iframe"), std::string::npos);
    EXPECT_EQ(v.html.find("<script"), std::string::npos);
    EXPECT_EQ(v.html.find("background=\""), std::string::npos);
    // The crafted Content-Type does not reach the data: address.
    EXPECT_NE(v.html.find("<img src=\"data:application/octet-stream;base64,iVBORw0KGgo=\">"), std::string::npos);
    EXPECT_TRUE(v.has_remote_images);  // url(http in a style attribute
    EXPECT_TRUE(v.attachments.empty());
}

TEST(MessageView, PicturesFromTheInternet) {
    // The banner's test sees every way a sanitised body can ask for a remote picture.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<img src=\"http://a.test/p.gif\">", true},
        {"<img src=\"https://a.test/p.gif\">", true},
        {"<img src=\"HTTP://A.TEST/P.GIF\">", true},
        {"<img SRC='HttpS://a.test/p.gif'>", true},
        {"<img src=\" https://a.test/p.gif\">", true},
        {"<div style=\"background:url(http://a.test/b.png)\">x</div>", true},
        {"<div style=\"background:url('http://a.test/b.png')\">x</div>", true},
        {"<div style='background:url(\"https://a.test/b.png\")'>x</div>", true},
        {"<div style=\"background:URL( HTTPS://a.test/b.png )\">x</div>", true},
        {"<style>p { background: url( 'http://a.test/b.png') }</style><p>x</p>", true},
        {"<style>p { background: url(\"HTTP://a.test/b.png\") }</style><p>x</p>", true},
        {"<p><a href=\"https://a.test/\">a link is no picture</a></p>", false},
        {"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", false},
        {"<img src=\"cid:logo@shop\">", false},
        {"<div style=\"background:url(data:image/png;base64,AAAA)\">x</div>", false},
        {"<p>Write src= and url( in a sentence, then http.</p>", false},
    };
    for (const auto& [body, remote] : cases)
        EXPECT_EQ(view_of(message("Content-Type: text/html", body)).has_remote_images, remote) << body;
}

TEST(MessageView, BodyClassification) {
    // HTML alone: its text rendering is the text.
    MessageView v = view_of(message("Content-Type: text/html", "<p>Hi <b>there</b></p><p>next</p>"));
    EXPECT_EQ(v.html, "<p>Hi <b>there</b></p><p>next</p>");
    EXPECT_EQ(v.text, "Hi there\nnext");
    // Alternative with only a text part: the plain path, even so.
    v = view_of(message("Content-Type: multipart/alternative; boundary=b",
                        "--b\r\nContent-Type: text/plain\r\n\r\nonly text\r\n--b--\r\n"));
    EXPECT_EQ(v.html, kDiv + "only text</div>");
    // A text/plain marked as attachment is no body.
    v = view_of(message("Content-Type: multipart/mixed; boundary=b",
                        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n"
                        "file\r\n--b--\r\n"));
    EXPECT_EQ(v.html, kDiv + "</div>");
    EXPECT_EQ(v.text, "");
    ASSERT_EQ(v.attachments.size(), 1u);
    EXPECT_EQ(v.attachments[0].name, "a.txt");
    // Alternative of text and related HTML with a picture; a picture that is not
    // referenced is listed.
    v = view_of(message(
        "Content-Type: multipart/alternative; boundary=a",
        "--a\r\nContent-Type: text/plain\r\n\r\ntext\r\n--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
        "--r\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--r\r\nContent-Type: image/gif\r\nContent-ID: <g>\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n--r--\r\n--a--\r\n"));
    EXPECT_EQ(v.text, "text");
    EXPECT_EQ(v.html, "<p>html</p>");
    EXPECT_EQ(v.attachments, (std::vector<Attachment>{{0, "attachment", "image/gif", 6}}));
    // A Content-Type without subtype; a part without Content-Type inside mixed.
    v = view_of(message("Content-Type: multipart/mixed; boundary=b",
                        "--b\r\n\r\nbody\r\n--b\r\nContent-Type: image\r\n\r\nxx\r\n--b--\r\n"));
    EXPECT_EQ(v.text, "body");
}

TEST(MessageView, ContentIdsThatCouldBreakTheMarkupAreNotInlined) {
    // A Content-ID holding a quote would eat the attribute's closing quote.
    const std::string raw = message(
        "Content-Type: multipart/related; boundary=r",
        "--r\r\nContent-Type: text/html\r\n\r\n<img src='cid:x\"'>cid:x\" onmouseover=alert(1) \"\r\n"
        "--r\r\nContent-Type: image/png\r\nContent-ID: <x\">\r\n\r\nP\r\n--r--\r\n");
    const MessageView v = view_of(raw);
    EXPECT_EQ(v.html.find("data:"), std::string::npos);
    ASSERT_EQ(v.attachments.size(), 1u);
    // Only an img whose whole src is the cid: address shows the picture: not the
    // id in text, in a link, in a longer id or in a style.
    const MessageView w = view_of(message(
        "Content-Type: multipart/related; boundary=r",
        "--r\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:ab\"> cid:abc <a href=\"cid:ab\">l</a>"
        "<img src=\"cid:abc\"><p style=\"background:url(cid:ab)\">x</p><img src=\"cid:ab\">\r\n--r\r\n"
        "Content-Type: image/png\r\nContent-ID: ab\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--r--\r\n"));
    EXPECT_EQ(w.html,
              "<img src=\"data:image/png;base64,AAAA\"> cid:abc <a href=\"cid:ab\" rel=\"noopener noreferrer\">l</a>"
              "<img src=\"cid:abc\"><p style=\"background:url(cid:ab)\">x</p><img src=\"data:image/png;base64,AAAA\">");
    EXPECT_TRUE(w.attachments.empty());
}

TEST(MessageView, PicturesReferencedOverAndOverAreBounded) {
    // One 100 KiB picture and 2,000 img elements that show it (174 KB): the
    // pictures the view holds stay within twice the message and a mebibyte, the
    // rest keep their cid: address, the view says it is not whole, and the
    // picture stays listed so that it can be saved.
    std::string picture(100 * 1024, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7919 % 251);
    std::string html;
    for (int i = 0; i < 2000; ++i) html += "<img src=\"cid:p@x\">";
    std::string b64 = mail::base64_encode(picture), lines;
    for (size_t k = 0; k < b64.size(); k += 76) lines += b64.substr(k, 76) + "\r\n";
    const std::string raw = message("Content-Type: multipart/related; boundary=r",
                                    "--r\r\nContent-Type: text/html\r\n\r\n" + html +
                                        "\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <p@x>\r\n"
                                        "Content-Transfer-Encoding: base64\r\n\r\n" + lines + "--r--\r\n");
    const MessageView v = view_of(raw);
    EXPECT_LE(v.html.size(), 2 * raw.size() + (1u << 20) + html.size());
    EXPECT_NE(v.html.find("<img src=\"data:image/png;base64," + b64 + "\">"), std::string::npos);
    EXPECT_NE(v.html.find("<img src=\"cid:p@x\">"), std::string::npos);
    EXPECT_TRUE(v.html.ends_with("<p style=\"font-style:italic\">This message is too large to show whole.</p>"));
    EXPECT_EQ(v.attachments, (std::vector<Attachment>{{0, "attachment", "image/png", picture.size()}}));
    EXPECT_LE(write_message_view(v).size(), 3 * raw.size() + (2u << 20));
}

TEST(MessageView, ControlCharactersAndBoundsOfTheBody) {
    // Control characters other than tab, LF and CR are U+FFFD in both forms.
    const std::string fffd = "\xEF\xBF\xBD";
    MessageView v = view_of(message("Content-Type: text/plain", "a\x01" "b\tc\x7F" "d\x0C" "e\r\nf"));
    EXPECT_EQ(v.text, "a" + fffd + "b\tc" + fffd + "d" + fffd + "e\r\nf");
    EXPECT_EQ(v.html, kDiv + v.text + "</div>");
    EXPECT_EQ(write_message_view(v).find("\\u00"), std::string::npos);
    v = view_of(message("Content-Type: text/plain; charset=iso-8859-5", "a\x01\x80"));  // C1 after decoding
    EXPECT_EQ(v.text, "a" + fffd + fffd);
    v = view_of(message("Content-Type: text/html", "<p title=\"t\x02\">x\x03&#1;</p><style>\x04</style>"));
    EXPECT_EQ(v.html, "<p title=\"t" + fffd + "\">x" + fffd + fffd + "</p><style>" + fffd + "</style>");
    EXPECT_EQ(v.text, "x" + fffd + fffd);

    // 20 MiB of 0x01: text and html stop at their bounds and say so.
    const std::string raw = message("Content-Type: text/plain", std::string(20u << 20, '\x01'));
    v = view_of(raw);
    const std::string note = "This message is too large to show whole.";
    EXPECT_LE(v.text.size(), (4u << 20) + 64);
    EXPECT_TRUE(v.text.ends_with("\n\n[" + note + "]"));
    EXPECT_TRUE(v.text.starts_with(fffd + fffd));
    EXPECT_LE(v.html.size(), (8u << 20) + 256);
    EXPECT_NE(v.html.find(note), std::string::npos);
    EXPECT_LE(write_message_view(v).size(), raw.size());

    // An HTML body past its bound is cut with its open elements closed.
    std::string big = "<div><style>p{}</style><p>";
    while (big.size() < (9u << 20)) big += "<b>" + std::string(4000, 'w') + "</b> ";
    big += "</p><p>END</p></div>";
    v = view_of(message("Content-Type: text/html", big));
    EXPECT_LE(v.html.size(), (8u << 20) + 256);
    EXPECT_EQ(v.html.find("END"), std::string::npos);
    EXPECT_TRUE(v.html.ends_with("</p></div><p style=\"font-style:italic\">" + note + "</p>"));
    EXPECT_TRUE(v.text.ends_with("[" + note + "]"));
}

TEST(MessageView, AttachmentNamesLoseDirectionControls) {
    const std::string raw = message("Content-Type: multipart/mixed; boundary=b",
                                    "--b\r\nContent-Type: application/octet-stream\r\n"
                                    "Content-Disposition: attachment; filename*=utf-8''invoice%E2%80%AEfdp.exe\r\n\r\n"
                                    "MZ\r\n--b--\r\n");
    const MessageView v = view_of(raw);
    ASSERT_EQ(v.attachments.size(), 1u);
    EXPECT_EQ(v.attachments[0].name, "invoicefdp.exe");
    EXPECT_EQ(attachment_bytes(raw, 0)->name, "invoicefdp.exe");
}

TEST(MessageView, HostileStructure) {
    EXPECT_FALSE(render_message(1, ""));
    EXPECT_EQ(error_text(render_message(1, "").error()), "could not read this message");
    // 100,000 nested multiparts and 20,000 nested address groups: no stack overflow.
    std::string deep = "From: a@b.test\r\nSubject: deep\r\n";
    for (int i = 0; i < 100000; ++i) deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
    deep += "Content-Type: text/plain\r\n\r\nhello\r\n";
    auto v = render_message(1, deep);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->subject, "deep");
    std::string groups = "From: ";
    for (int i = 0; i < 20000; ++i) groups += "g:";
    groups += "a@b.test\r\nTo: x@y.test\r\nSubject: groups\r\n\r\nbody";
    auto g = render_message(1, groups);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->subject, "groups");
    EXPECT_EQ(g->from, (Address{"", "a@b.test"}));
    // 150,000 addresses without a domain (quadratic in GMime's list parser) and the
    // same hostile groups in To and Cc: read in linear time, the mailboxes kept.
    std::string many = "From: Ann <ann@b.test>\r\nTo: Team: x@y.test, \"Q, R\" <q@r.test>;, ";
    for (int i = 0; i < 150000; ++i) many += "a,";
    many += "z\r\nCc: " + groups.substr(6, 40000) + " c@d.test\r\nSubject: many\r\n\r\nbody";
    auto m = render_message(1, many);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, (Address{"Ann", "ann@b.test"}));
    ASSERT_EQ(m->to.size(), 150003u);
    EXPECT_EQ(m->to[1], (Address{"Q, R", "q@r.test"}));
    EXPECT_EQ(m->to.back(), (Address{"", "z"}));
    EXPECT_EQ(m->cc, (std::vector<Address>{{"", "c@d.test"}}));
    EXPECT_EQ(m->subject, "many");
}

TEST(MessageView, HtmlTooDeepIsShownAsText) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<div>";
    deep += "Hello &amp; <b>bye</b><script>x()</script>";
    // Alone: the HTML's own text, in the plain-text view.
    MessageView v = view_of(message("Content-Type: text/html", deep));
    EXPECT_EQ(v.text, "Hello & bye");
    EXPECT_EQ(v.html, kDiv + "Hello &amp; bye</div>");
    // With a plain alternative: that one.
    v = view_of(message("Content-Type: multipart/alternative; boundary=b",
                        "--b\r\nContent-Type: text/plain\r\n\r\nplain https://a.test/\r\n--b\r\n"
                        "Content-Type: text/html\r\n\r\n" + deep + "\r\n--b--\r\n"));
    EXPECT_EQ(v.text, "plain https://a.test/");
    EXPECT_EQ(v.html, kDiv + "plain <a href=\"https://a.test/\">https://a.test/</a></div>");
}

std::string fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "A: b\r\n";
    return out;
}

TEST(MessageView, HeaderBlocksAreCountedBeforeTheParser) {
    const std::string over = fields(10000) + "A: c\r\nSubject: s\r\n";
    const std::string cut = fields(10000) + "A  c\r\nSubject: s\r\n";  // colons made spaces past the limit
    // top block; part blocks after a boundary; an attached message's block; a
    // block in a digest (no Content-Type); a continuation line stays with its field.
    const std::tuple<const char*, std::string, std::optional<std::string>> cases[] = {
        {"top", over + "\r\nbody", cut + "\r\nbody"},
        {"within the limit", fields(10000) + "\r\nbody", std::nullopt},
        {"part", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + over + "\r\nx\r\n--b--\r\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + cut + "\r\nx\r\n--b--\r\n"},
        {"attached message", "Content-Type: message/rfc822\r\n\r\n" + over + "\r\nx",
         "Content-Type: message/rfc822\r\n\r\n" + cut + "\r\nx"},
        {"folded type", "Content-Type:\r\n Message/RFC822\r\n\r\n" + over,
         "Content-Type:\r\n Message/RFC822\r\n\r\n" + cut},
        {"no type", "From: a\r\n\r\n" + over, "From: a\r\n\r\n" + cut},
        {"text body", "Content-Type: text/plain\r\n\r\n" + over, std::nullopt},
        {"folded past the limit", fields(10000) + "B: x:y\r\n z:w\r\n", fields(10000) + "B  x y\r\n z:w\r\n"},
        // Past the limit, the first of each field the view reads is kept, no other.
        {"kept fields", fields(10001) + "To: t\r\nContent-Type: text/html\r\nTo: u\r\n",
         fields(10000) + "A  b\r\nTo: t\r\nContent-Type: text/html\r\nTo  u\r\n"},
    };
    for (const auto& [name, in, out] : cases) EXPECT_EQ(limit_header_blocks(in), out) << name;
    // 4 MiB of header bytes count as well.
    const std::string wide = "X: " + std::string(4u << 20, 'x') + "\r\nY: y\r\nSubject: s\r\n\r\n";
    auto limited = limit_header_blocks(wide);
    ASSERT_TRUE(limited);
    EXPECT_NE(limited->find("Y  y\r\nSubject: s\r\n"), std::string::npos);

    // A message whose header holds 300,000 fields still shows what matters.
    const std::string raw = "From: Ann <ann@b.test>\r\n" + fields(300000) + "Subject: flood\r\n"
                            "Content-Type: text/plain\r\n\r\nhello";
    const MessageView v = view_of(raw);
    EXPECT_EQ(v.subject, "flood");
    EXPECT_EQ(v.from, (Address{"Ann", "ann@b.test"}));
    EXPECT_EQ(v.text, "hello");
}

// At most 16 KiB of a Subject field reach the parser: the rest of its line, and
// whole continuation lines past it, are left out, never leaving a blank line.
TEST(MessageView, LongSubjectsAreCutBeforeTheParser) {
    const std::string head = "Subject: " + std::string(16384 - 9, 'a');
    const std::tuple<const char*, std::string, std::optional<std::string>> cases[] = {
        {"within the limit", head + "\r\nX: y\r\n\r\nbody", std::nullopt},
        {"one long line", head + "bbbb\r\nX: y\r\n\r\nbody", head + "\r\nX: y\r\n\r\nbody"},
        {"folded", head + "\r\n cc\r\n dd\r\nX: y\r\n\r\nbody", head + "\r\nX: y\r\n\r\nbody"},
        {"bare line feeds", head + "bb\n c\nX: y\n\nbody", head + "\nX: y\n\nbody"},
        {"other fields stay whole", "X: " + std::string(20000, 'x') + "\r\n\r\nb", std::nullopt},
        // The cut Subject ends with its block: indented lines after it are the body's.
        {"indented body", head + "bbbb\r\n\r\n  indented\r\n more\r\n", head + "\r\n\r\n  indented\r\n more\r\n"},
        {"indented part", head + "bb\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n X: y\r\n\r\nz\r\n--b--\r\n",
         head + "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n X: y\r\n\r\nz\r\n--b--\r\n"},
    };
    for (const auto& [name, in, out] : cases) {
        const auto got = limit_header_blocks(in);
        EXPECT_EQ(got.has_value(), out.has_value()) << name;
        if (got && out) {
            EXPECT_TRUE(*got == *out) << name;
        }
    }
    std::string broken = "Subject: ";
    for (int i = 0; i < 20000; ++i) broken += "=?UTF-8?B?rom:";
    const MessageView v = view_of(broken + "\r\nContent-Type: text/plain\r\n\r\nhello");
    EXPECT_LE(v.subject.size(), 16384u);
    EXPECT_EQ(v.text, "hello");
}

TEST(MessageView, SafeFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b:c?.txt", "a_b_c_.txt"},
        {"x\\y*z\"w<v>u|t", "x_y_z_w_v_u_t"},
        {"tab\there\nline", "tab_here_line"},
        {"del\x7F" "c1\xC2\x85" "end", "del_c1_end"},
        {"r\xC3\xA9sum\xC3\xA9 (1).pdf", "r\xC3\xA9sum\xC3\xA9 (1).pdf"},
        {"  spaces ", "  spaces "},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        // Direction controls that would show "invoice_fdp.exe" as "invoice_exe.pdf" go.
        {"invoice_\xE2\x80\xAE" "fdp.exe", "invoice_fdp.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\x8E\xE2\x80\x8F" "a\xE2\x81\xA6\xE2\x81\xA7"
         "\xE2\x81\xA8\xE2\x81\xA9\xD8\x9C.txt", "a.txt"},
        {"\xE2\x80\xAF\xE2\x81\xA5ok", "\xE2\x80\xAF\xE2\x81\xA5ok"},  // neighbours stay
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;
}

TEST(MessageView, DataUrlMediaTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"image/p&ng", "application/octet-stream"},
        {"image/p'ng", "application/octet-stream"},
        {"image/svg+xml", "image/svg+xml"},
    };
    for (const auto& [type, media] : cases) {
        const MessageView v = view_of(message("Content-Type: multipart/related; boundary=r",
                                              std::string("--r\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:p\">\r\n"
                                                          "--r\r\nContent-ID: <p>\r\nContent-Type: ") +
                                                  type + "\r\n\r\nP\r\n--r--\r\n"));
        EXPECT_EQ(v.html, std::string("<img src=\"data:") + media + ";base64,UA==\">") << type;
    }
}

// A message of `count` attachments after a text body; the first is a picture the
// HTML shows when `inline_first`.
std::string many_parts(size_t count, bool inline_first) {
    std::string body = "--m\r\nContent-Type: text/html\r\n\r\n<p>hi</p>" +
                       std::string(inline_first ? "<img src=\"cid:pic\">" : "") + "\r\n";
    for (size_t n = 0; n < count; ++n)
        body += "--m\r\nContent-Type: application/octet-stream\r\nContent-ID: <" +
                std::string(n == 0 ? "pic" : "p" + std::to_string(n)) +
                ">\r\nContent-Disposition: attachment; filename=\"f" + std::to_string(n) + "\"\r\n\r\n" +
                std::to_string(n) + "\r\n";
    return message("Content-Type: multipart/related; boundary=m", body + "--m--\r\n");
}

TEST(MessageView, AThousandAttachmentsAreListedAndTheRestCounted) {
    const std::tuple<const char*, size_t, bool, size_t, uint64_t, uint64_t> cases[] = {
        // name, attachments, first inlined, listed, more, the last listed number
        {"under the bound", 999, false, 999, 0, 998},
        {"at the bound", 1000, false, 1000, 0, 999},
        {"past it", 1003, false, 1000, 3, 999},
        {"past it, the first inlined", 1003, true, 1000, 2, 1000},
    };
    for (const auto& [name, count, inline_first, listed, more, last] : cases) {
        SCOPED_TRACE(name);
        const std::string raw = many_parts(count, inline_first);
        const MessageView v = view_of(raw);
        ASSERT_EQ(v.attachments.size(), listed);
        EXPECT_EQ(v.more_attachments, more);
        EXPECT_EQ(v.attachments.back().index, last);
        EXPECT_EQ(v.attachments.back().name, "f" + std::to_string(last));
        const JsonV j = JsonV::parse(write_message_view(v));
        EXPECT_EQ(j["attachments"].size(), listed);
        EXPECT_EQ(j["more_attachments"], more);
        // What is not listed is still an attachment of the message.
        auto file = attachment_bytes(raw, count - 1);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->content, std::to_string(count - 1));
    }
}

std::string base64_lines(std::string_view bytes) {
    const std::string flat = mail::base64_encode(bytes);
    std::string out;
    for (size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\r\n";
    return out;
}

// Every attachment through the map made once, against a parse for each. With
// `found`, every one was found in the bytes; without, some are parsed again.
void expect_map_matches(const std::string& raw, bool found) {
    const AttachmentMap map = map_attachments(raw);
    for (uint64_t i = 0; i <= map.count; ++i) {
        SCOPED_TRACE(i);
        const auto direct = attachment_bytes(raw, i);
        const auto mapped = attachment_bytes(map, raw, i);
        ASSERT_EQ(direct.has_value(), mapped.has_value());
        if (!direct) continue;
        EXPECT_EQ(mapped->name, direct->name);
        EXPECT_TRUE(mapped->content == direct->content) << mapped->content.size() << " " << direct->content.size();
    }
    EXPECT_FALSE(attachment_bytes(map, raw, map.count));
    const bool parsed_again = std::any_of(map.places.begin(), map.places.end(), [](const AttachmentPlace& p) {
        return p.kind == AttachmentPlace::Kind::parse_again;
    });
    EXPECT_EQ(parsed_again, !found);
}

TEST(MessageView, AttachmentMapGivesWhatAParseGives) {
    for (const char* name : {"alternative.eml", "related.eml", "charsets.eml", "attached.eml", "plain.eml",
                             "attacks.eml"}) {
        SCOPED_TRACE(name);
        expect_map_matches(fixture(name), true);
    }
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
    const std::string parts =
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b\r\nContent-Type: image/png; name=a.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64_lines(binary) +
        "--b\r\nContent-Type: text/plain; charset=iso-8859-1; name=q.txt\r\nContent-Transfer-Encoding: "
        "quoted-printable\r\nContent-Disposition: attachment\r\n\r\ncaf=E9 au=\r\n lait\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=u.bin\r\nContent-Transfer-Encoding: x-uuencode\r\n"
        "\r\nbegin 644 u.bin\r\n#86)C\r\n`\r\nend\r\n"
        "--b\r\nContent-Type: text/csv; charset=utf-16le\r\nContent-Disposition: attachment; filename=t.csv\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(std::string("a\0,\0b\0", 6)) +
        "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@y.test\r\nSubject: inner\r\n\r\ninner body\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=empty.pdf\r\n\r\n"
        "--b\r\nContent-Type: application/zip; name=\"cut.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "UEsDBAo=\r\nnot base64 at all !!\r\n";  // and no closing boundary
    expect_map_matches(message("Content-Type: multipart/mixed; boundary=b", parts), true);
    // Bytes the parser is handed in another form (a subject cut short before it): the
    // parts are found by parsing again, and give the same.
    expect_map_matches("Subject: " + std::string(20000, 's') + "\r\n" +
                           message("Content-Type: multipart/mixed; boundary=b", parts),
                       false);
    // Unreadable bytes have no attachments.
    const AttachmentMap none = map_attachments("");
    EXPECT_EQ(none.count, 0u);
    EXPECT_FALSE(attachment_bytes(none, "", 0));
}

TEST(MessageView, AttachmentMapPlacesTheFirstOnesOnly) {
    const std::string raw = many_parts(kMappedAttachments + 2, false);
    const AttachmentMap map = map_attachments(raw);
    EXPECT_EQ(map.count, kMappedAttachments + 2);
    EXPECT_EQ(map.places.size(), kMappedAttachments);
    for (const uint64_t i : {uint64_t{0}, uint64_t{kMappedAttachments - 1}, uint64_t{kMappedAttachments + 1}}) {
        auto file = attachment_bytes(map, raw, i);
        ASSERT_TRUE(file) << i;
        EXPECT_EQ(file->name, "f" + std::to_string(i));
        EXPECT_EQ(file->content, std::to_string(i));
    }
    EXPECT_FALSE(attachment_bytes(map, raw, kMappedAttachments + 2));
}

// The listed attachments of `raw`, in order, against their names and decoded bytes:
// the listed size, the bytes saved after a parse of their own, and those saved
// through the attachment map.
void expect_own_bytes(const std::string& raw, const std::vector<std::pair<std::string, std::string>>& expected) {
    const MessageView v = view_of(raw);
    ASSERT_EQ(v.attachments.size(), expected.size());
    const AttachmentMap map = map_attachments(raw);
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, bytes] = expected[i];
        SCOPED_TRACE(name);
        const Attachment& a = v.attachments[i];
        EXPECT_EQ(a.name, name);
        EXPECT_EQ(a.size, bytes.size());
        const auto file = attachment_bytes(raw, a.index);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->content == bytes) << file->content.size() << " bytes: " << file->content.substr(0, 60);
        const auto mapped = attachment_bytes(map, raw, a.index);
        ASSERT_TRUE(mapped);
        EXPECT_TRUE(mapped->content == bytes) << mapped->content.size() << " bytes: " << mapped->content.substr(0, 60);
    }
}

// `text` with each CR LF made `eol`.
std::string with_line_ends(std::string_view text, std::string_view eol) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text.substr(at, 2) == "\r\n") {
            out += eol;
            at += 2;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// The parser may be handed the message in another form (a Subject cut at 16 KiB,
// fields past a header block's bounds turned into lines it skips): the parts are
// listed and saved as their own bytes all the same.
TEST(MessageView, AttachmentsAreTheirOwnBytesWhenTheHeaderIsCutForTheParser) {
    std::string large;
    for (int i = 0; i < 3000; ++i) large.push_back(static_cast<char>(i * 7 % 256));
    std::string small = "0123456789";
    const std::string inner = "From: x@y.test\r\nSubject: inner\r\n\r\ninner body";
    // A Subject of one word of this many bytes, then the same message.
    const auto with_subject = [&](size_t length, const std::string& before) {
        return "From: a@b.test\r\nSubject: " + std::string(length, 's') +
               "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
               "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               base64_lines(before) +
               "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"m.eml\"\r\n\r\n" +
               inner + "\r\n--b--\r\n";
    };
    for (const std::string_view eol : {"\r\n", "\n"}) {
        for (const size_t length : {100, 16384, 16385, 16500, 17000, 40000}) {
            for (const std::string* before : {&small, &large}) {
                SCOPED_TRACE(testing::Message() << "subject of " << length << " bytes, " << before->size()
                                                << " bytes before, line ends " << eol.size());
                expect_own_bytes(with_line_ends(with_subject(length, *before), eol),
                                 {{"a.bin", *before}, {"m.eml", with_line_ends(inner, eol)}});
            }
        }
    }
    // The other bounds: more than 10,000 fields, more than 4 MiB of fields.
    for (const std::string& head : {fields(10005), "X: " + std::string(4u << 20, 'x') + "\r\n" + fields(3)}) {
        SCOPED_TRACE(head.size());
        expect_own_bytes(head + with_subject(17000, small), {{"a.bin", small}, {"m.eml", inner}});
    }
}

// Bytes of the parts themselves that the parser is handed in another form: they
// are saved as they stand in the message, and what follows them as well.
TEST(MessageView, AttachmentsAreTheirOwnBytesWhenTheirContentIsCutForTheParser) {
    std::string colons;  // read as a header block (its type names a message), past its bounds
    for (int i = 0; i < 10005; ++i) colons += "k" + std::to_string(i) + ": v\r\n";
    colons += "last: line";
    std::string commas = "Cc: a";  // an address field the parser is not handed
    for (int i = 0; i < 100; ++i) commas += ", a";
    const std::string cut_subject = "Subject: " + std::string(17000, 's');  // cut short in a block of its own
    const std::string folded = cut_subject + "\r\n folded\r\n more";
    const std::string long_inner = "From: x@y.test\r\nSubject: " + std::string(40000, 'i') + "\r\n\r\ninner body";
    const std::string many_inner = fields(10005) + "Subject: many\r\n\r\ninner body";
    const std::string tail = "From: t@y.test\r\nSubject: tail\r\n\r\nlast";
    const auto part = [](const std::string& header, const std::string& content) {
        return "--b\r\n" + header + "\r\n\r\n" + content + "\r\n";
    };
    const std::tuple<const char*, std::string, std::vector<std::pair<std::string, std::string>>> cases[] = {
        {"colons",
         part("Content-Type: text/plain; name=\"message.txt\"", colons) +
             part("Content-Type: message/rfc822; name=\"t.eml\"", tail),
         {{"message.txt", colons}, {"t.eml", tail}}},
        {"commas",
         part("Content-Type: text/plain; name=\"list.txt\"", "list:\r\n" + commas) +
             part("Content-Type: message/rfc822; name=\"t.eml\"", tail),
         {{"list.txt", "list:\r\n" + commas}, {"t.eml", tail}}},
        {"a subject in a part without a type",
         part("Content-Disposition: attachment; filename=\"s.txt\"", cut_subject) +
             part("Content-Type: message/rfc822; name=\"t.eml\"", tail),
         {{"s.txt", cut_subject}, {"t.eml", tail}}},
        {"a folded subject in a part without a type",
         part("Content-Disposition: attachment; filename=\"f.txt\"", folded) +
             part("Content-Type: application/octet-stream; name=\"a.bin\"", "0123456789") +
             part("Content-Type: message/rfc822; name=\"t.eml\"", tail),
         {{"f.txt", folded}, {"a.bin", "0123456789"}, {"t.eml", tail}}},
        {"attached messages with long headers",
         part("Content-Type: message/rfc822; name=\"long.eml\"", long_inner) +
             part("Content-Type: message/rfc822; name=\"many.eml\"", many_inner) +
             part("Content-Type: message/rfc822; name=\"t.eml\"", tail),
         {{"long.eml", long_inner}, {"many.eml", many_inner}, {"t.eml", tail}}},
    };
    for (const std::string_view eol : {"\r\n", "\n"}) {
        for (const auto& [name, body, expected] : cases) {
            SCOPED_TRACE(testing::Message() << name << ", line ends " << eol.size());
            const std::string text = part("Content-Type: text/plain", "see attached");
            std::vector<std::pair<std::string, std::string>> own;
            for (const auto& [file, bytes] : expected) own.emplace_back(file, with_line_ends(bytes, eol));
            expect_own_bytes(
                with_line_ends(message("Content-Type: multipart/mixed; boundary=b", text + body + "--b--\r\n"), eol),
                own);
        }
    }
}

}  // namespace
}  // namespace quillery
