// The outgoing message: Base64 and quoted-printable, the strict address and
// media-type parsers, the draft reader, the MIME writer (read back with GMime),
// and the stored form of scheduled messages.
#include <fmt/format.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "mail/address.hpp"
#include "mail/codec.hpp"
#include "mail/draft.hpp"
#include "mail/outgoing.hpp"
#include "mail/scheduled.hpp"

using namespace quillery;
using namespace quillery::mail;

namespace {

// One non-multipart body part as GMime reads it back from the written message; collect fills it,
// and content holds the bytes after the transfer encoding is undone.
struct Part {
    std::string content_type;  // type/subtype
    std::string encoding;
    std::string filename;
    std::string content;  // decoded
};

// What parse returns: the top-level header lines with their undecoded raw values in message order,
// every leaf part in document order, and the media type of the outermost body.
struct Parsed {
    std::vector<std::pair<std::string, std::string>> headers;  // top-level, in order, raw values
    std::vector<Part> leaves;
    std::string top_type;
};

// Walks the MIME tree depth first and appends each leaf in the order it appears, so out[i] lines
// up with the i-th leaf of the message; for a multipart/mixed that holds a multipart/alternative,
// the two alternative bodies come first.
void collect(GMimeObject* obj, std::vector<Part>& out) {
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) collect(g_mime_multipart_get_part(mp, i), out);
        return;
    }
    auto* part = GMIME_PART(obj);
    Part p;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    // Only type and subtype are kept; parameters such as charset, name or boundary are dropped, so
    // the expected values compare bare media types.
    p.content_type = std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
    // The `?:` falls back to an empty string when GMime gives no name for the encoding.
    p.encoding = g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(part)) ?: "";
    if (const char* f = g_mime_part_get_filename(part)) p.filename = f;
    GMimeStream* mem = g_mime_stream_mem_new();
    // Writing the data wrapper to a stream yields the decoded content, which is why tests compare
    // content with the original bytes and not with Base64 or quoted-printable text.
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    // The bytes are copied out before the memory stream is released below, since the byte array
    // belongs to that stream.
    p.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
    out.push_back(std::move(p));
}

// Parses the whole written message with GMime. A message that fails to parse records a test
// failure but still returns an empty Parsed, so callers that index leaves should first check the
// count with ASSERT_EQ.
Parsed parse(const std::string& bytes) {
    // Each helper initialises GMime before its first GMime call, so any test can be the first one
    // run.
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    Parsed out;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_NE(message, nullptr);
    if (message) {
        GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            // Raw values keep encoded words and folding as written, so a test can look at the
            // exact header text rather than GMime's decoded form.
            out.headers.emplace_back(g_mime_header_get_name(h), g_mime_header_get_raw_value(h));
        }
        GMimeObject* body = g_mime_message_get_mime_part(message);
        GMimeContentType* ct = g_mime_object_get_content_type(body);
        out.top_type = std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
        collect(body, out.leaves);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

// The names of the message's header lines, in order, from the raw bytes.
std::string header_names(const std::string& bytes) {
    // Reads CRLF lines from the start of the message until the blank line that ends the header.
    // For "From: a\r\nTo: b\r\n c\r\n\r\n" the result is "From,To,", with the folded continuation
    // " c" not counted.
    std::string out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t nl = bytes.find("\r\n", pos);
        // An empty line (nl == pos) ends the header; a message without CRLF also stops here,
        // giving an empty result.
        if (nl == pos || nl == std::string::npos) break;
        // Lines that start with a space or tab are folded continuations of the previous header, so
        // they add no name.
        if (bytes[pos] != ' ' && bytes[pos] != '\t') out += bytes.substr(pos, bytes.find(':', pos) - pos) + ",";
        pos = nl + 2;
    }
    return out;
}

// Returns the first header of that name with its encoded words decoded to UTF-8. The result is an
// empty string both when the header is absent and when the message cannot be parsed, so tests
// compare against the text they expect rather than testing for presence.
std::string decoded_header(const std::string& bytes, const char* name) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::string out;
    if (message) {
        if (const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name)) {
            // The decoded text is newly allocated by GMime and freed with g_free once it has been
            // copied.
            char* d = g_mime_utils_header_decode_text(nullptr, v);
            out = d;
            g_free(d);
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
}

// A minimal draft that has both a text body and an HTML body, so the writer produces
// multipart/alternative. Tests change only the recipients or override single fields.
Draft draft_to(std::vector<std::string> to) {
    Draft d;
    d.to = std::move(to);
    d.subject = "Hello";
    d.text = "plain body\n";
    d.html = "<p>html body</p>";
    return d;
}

// Each LF must follow a CR and each CR must precede an LF; one bare byte of either kind fails at
// its offset. The ASSERT only leaves this helper; the calling test goes on running.
void expect_crlf_only(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
        }
        if (bytes[i] == '\r') {
            ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
        }
    }
}

// Each line, without its CRLF, may be at most 78 bytes. The last stretch, which has no CRLF, is
// measured up to the end of the bytes.
void expect_short_lines(const std::string& bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nl = bytes.find("\r\n", start);
        if (nl == std::string::npos) nl = bytes.size();
        ASSERT_LE(nl - start, 78u) << bytes.substr(start, 100);
        start = nl + 2;
    }
}

}  // namespace

// ---- Base64 and quoted-printable ----

TEST(Base64, RoundTripsEveryLengthAndCutsLines) {
    // A fixed seed, so the random bytes are the same on every run.
    std::mt19937 rng(7);
    // Lengths 0 to 199 cover every remainder modulo 3, and so each padding form: none, "=" and
    // "==".
    for (size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        // Without a line length the encoder writes one unbroken line; the "foobar" check below
        // shows that.
        auto back = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
        // 76 is the MIME line limit for Base64 bodies. Every line cut at CRLF must stay within it,
        // including a last line that is shorter.
        const std::string wrapped = base64_encode(bytes, 76);
        for (size_t start = 0; start < wrapped.size();) {
            size_t nl = wrapped.find("\r\n", start);
            if (nl == std::string::npos) nl = wrapped.size();
            EXPECT_LE(nl - start, 76u);
            start = nl + 2;
        }
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

// Inputs shorter than one 76-symbol line give the same text whether or not a line length is
// passed.
TEST(Base64, KnownValuesAndLineCuts) {
    const std::pair<std::string, std::string> plain[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFF\xFE\xFD\xFC", "//79/A=="},
    };
    for (const auto& [bytes, text] : plain) {
        EXPECT_EQ(base64_encode(bytes), text) << bytes;
        EXPECT_EQ(base64_encode(bytes, 76), text) << bytes;
    }
    // 57 bytes fill one line of 76 exactly; one more byte starts a second line.
    const std::string full = base64_encode(std::string(57, 'x'));
    // 57 bytes are 19 groups of 3, which encode to 19 × 4 = 76 symbols, so exactly one full line.
    ASSERT_EQ(full.size(), 76u);
    EXPECT_EQ(base64_encode(std::string(57, 'x'), 76), full);
    // The 58th byte forms a group on its own, "x" → "eA==", and this group starts the second line.
    EXPECT_EQ(base64_encode(std::string(58, 'x'), 76), full + "\r\neA==");
    EXPECT_EQ(base64_encode("foobar", 4), "Zm9v\r\nYmFy");
    // A line length that is not a multiple of 4 cuts through groups and even through padding:
    // "Zm9vYg==" cut every 3 symbols gives "Zm9", "vYg" and "==".
    EXPECT_EQ(base64_encode("foob", 3), "Zm9\r\nvYg\r\n==");
}

// The decoder takes only unbroken standard Base64 with padding. Error texts give the refused
// symbol as a decimal byte value and its offset: 13 is the CR at offset 4, 32 is the space at
// offset 2. A length with remainder 1 is a length error, while remainders 2 and 3 count as missing
// padding.
TEST(Base64, StrictDecoderRefuses) {
    struct Case {
        const char* input;
        const char* error;
    };
    // "Zm9=" is refused because '9' in the last position would leave non-zero bits that no output
    // byte takes; "Zm8=" is the form that is accepted.
    const Case cases[] = {
        {"Zm8", "Invalid padding"},             // padding required
        {"Zm9vY", "Invalid input length"},
        {"Zm8=\r\n", "Invalid symbol 13, offset 4."},
        {"Zm 8=", "Invalid symbol 32, offset 2."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},  // stray bits
        {"Zm=8", "Invalid padding"},
        {"=Zm8", "Invalid padding"},
        {"Zm-_", "Invalid symbol 45, offset 2."},     // URL-safe alphabet is not standard
        {"Z===", "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(error_text(r.error()), c.error) << c.input;
    }
    // Empty input is valid and decodes to an empty string.
    EXPECT_EQ(*base64_decode(""), "");
}

// The check without decoding takes exactly what the decoder takes.
TEST(Base64, ValidIsWhatTheDecoderTakes) {
    // Valid and invalid inputs are mixed, including the decoder's refusals above and a long valid
    // text with one extra '=', so that base64_valid and the decoder agree in both directions.
    const std::string inputs[] = {
        "",     "Zg==", "Zm8=", "Zm9v", "//79/A==", "Zm8",  "Zm9vY", "Zm8=\r\n", "Zm 8=", "Zm9=",
        "Zm=8", "=Zm8", "Zm-_", "Z===", "====",     "Zg=A", "Zm9vZm8", base64_encode(std::string(5000, 'q')),
        base64_encode(std::string(5000, 'q')) + "=",
    };
    for (const auto& text : inputs) EXPECT_EQ(base64_valid(text), base64_decode(text).has_value()) << text;
}

TEST(QuotedPrintable, LinesStayShortAndDecodeToTheInput) {
    std::string text;
    // Each repeat holds a two-byte UTF-8 letter, a literal '=' that must be escaped, and a space
    // and a tab that could land at a line end; 300 repeats force many soft line breaks.
    for (int i = 0; i < 300; ++i) text += "é=x \t";
    // A hard CRLF break, a space right before a break, and a lone CR and a lone LF, each of which
    // the encoder must keep apart from real line breaks.
    text += "\r\nend with space \r\nlone\rcr and lone\nlf";
    const std::string qp = quoted_printable_encode(text);
    expect_crlf_only(qp);
    size_t start = 0;
    while (start < qp.size()) {
        size_t nl = qp.find("\r\n", start);
        if (nl == std::string::npos) nl = qp.size();
        // Each encoded line, including its trailing soft-break '=', stays within 76 bytes.
        EXPECT_LE(nl - start, 76u);
        const std::string line = qp.substr(start, nl - start);
        // No line may end in a space or tab, since trailing whitespace can be stripped in transit
        // and the decoded text would then change.
        EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
        start = nl + 2;
    }
    // A space before a hard break is written as =20 so that it survives.
    EXPECT_NE(qp.find("space=20\r\n"), std::string::npos);
    // A lone CR and a lone LF are escaped as =0D and =0A rather than turned into line breaks, so
    // the text decodes back byte for byte.
    EXPECT_NE(qp.find("lone=0Dcr and lone=0Alf"), std::string::npos);
}

// ---- Parsers ----

TEST(AddressParser, AcceptsAndRefuses) {
    // result holds the accepted address when ok is true and the error text when it is false.
    struct Case {
        const char* input;
        const char* result;  // address, or the error
        bool ok;
    };
    // UTF-8 local parts and domains and bracketed domain literals are accepted. A CRLF followed by
    // further protocol text is refused as an invalid character, as are a leading dot, doubled
    // dots, a leading hyphen and an underscore in the domain.
    const Case cases[] = {
        {"ann@example.test", "ann@example.test", true},
        {"a.b+tag@sub.example.test", "a.b+tag@sub.example.test", true},
        {"jörg@bücher.example", "jörg@bücher.example", true},
        {"ann@[127.0.0.1]", "ann@[127.0.0.1]", true},
        {"ann.example.test", "missing @ in email address", false},
        {"@example.test", "missing local part in email address", false},
        {"ann@", "missing domain in email address", false},
        {"ann@exa mple.test", "invalid character in email address", false},
        {"ann@example.test\r\nRCPT TO:<x@y>", "invalid character in email address", false},
        {"ann>@example.test", "invalid character in email address", false},
        {".ann@example.test", "invalid local part in email address", false},
        {"a..nn@example.test", "invalid local part in email address", false},
        {"ann@-example.test", "invalid domain in email address", false},
        {"ann@example..test", "invalid domain in email address", false},
        {"ann@exa_mple.test", "invalid domain in email address", false},
    };
    for (const auto& c : cases) {
        auto r = parse_address(c.input);
        // ASSERT first, so *r is read only when a value is present and r.error() only when it is
        // not.
        ASSERT_EQ(r.has_value(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? *r : error_text(r.error()), c.result) << c.input;
    }
}

TEST(MailboxParser, NamesAndAddresses) {
    // The display name is read without its spaces before the angle bracket; the address is read
    // without the brackets.
    auto plain = parse_mailbox("Ann Lee <ann@example.test>");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "Ann Lee");
    EXPECT_EQ(plain->email, "ann@example.test");
    // A quoted display name may hold a comma and backslash-escaped quotes; the returned name has
    // the quotes and escapes removed.
    auto quoted = parse_mailbox(R"("Lee, Ann \"A\"" <ann@example.test>)");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->name, R"(Lee, Ann "A")");
    auto bare = parse_mailbox("<ann@example.test>");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "");
    // Refused: a line break inside the name, a missing closing bracket, an unclosed quote, text
    // between a quoted name and the address, an empty address, text after the address, and two
    // addresses in one entry.
    for (const char* bad : {"Ann\r\nBcc: x@y.test <ann@example.test>", "Ann <ann@example.test", "\"Ann <a@b.test>",
                            "\"Ann\" x <a@b.test>", "Ann <>", "Ann <a@b.test> x", "a@b.test, c@d.test"})
        EXPECT_FALSE(parse_mailbox(bad)) << bad;
}

// Accepted types come back in canonical form: surrounding spaces trimmed, type, subtype and
// parameter names lowercased, parameter values kept as written, "; " between parts, quoted values
// kept quoted, and a trailing ';' dropped.
TEST(MediaTypeParser, CanonicalFormOrError) {
    struct Case {
        const char* input;
        const char* result;
        bool ok;
    };
    // A CRLF inside the subtype or inside a quoted value is refused rather than carried into a
    // header. A parameter without '=', an unclosed quote, and an unquoted value with a space are
    // refused as well.
    const Case cases[] = {
        {"image/png", "image/png", true},
        {" Text/Plain ; Charset=UTF-8", "text/plain; charset=UTF-8", true},
        {"application/x-thing; name=\"a b.txt\"", "application/x-thing; name=\"a b.txt\"", true},
        {"text/plain;", "text/plain", true},
        {"", "missing / in media type", false},
        {"png", "missing / in media type", false},
        {"image/", "invalid subtype in media type", false},
        {"/png", "invalid type in media type", false},
        {"image/png\r\nX-Injected: yes", "invalid subtype in media type", false},
        {"text/plain; charset", "invalid parameter in media type", false},
        {"text/plain; a=\"x\r\ny\"", "invalid parameter in media type", false},
        {"text/plain; a=\"open", "invalid parameter in media type", false},
        {"text/plain; a=b c", "invalid parameter in media type", false},
    };
    for (const auto& c : cases) {
        auto r = parse_media_type(c.input);
        ASSERT_EQ(r.has_value(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? *r : error_text(r.error()), c.result) << c.input;
    }
}

// ---- Draft reader ----

namespace {
// Runs read_draft under json::parse_whole and stores the draft the callback produced; any failure
// that parse_whole reports becomes the error of the result.
Result<Draft> read(const std::string& json) {
    Draft d;
    auto st = json::parse_whole(json, [&](json::Reader& r) { d = read_draft(r); }, false);
    if (!st) return fail(std::move(st.error()));
    return d;
}
// A read that succeeds yields "(read)", so a case that should fail shows a readable marker when it
// is compared with the expected error.
std::string read_error(const std::string& json) {
    auto r = read(json);
    return r ? "(read)" : error_text(r.error());
}
}  // namespace

TEST(DraftReader, ObjectAndArrayForms) {
    // In object form, unknown fields such as "extra", even with nested values, are skipped, and
    // cc, bcc, attachments and in_reply_to default to empty.
    auto d = read(R"({"to":["a@b.test"],"subject":"s","html":"h","text":"t","extra":{"x":[1]}})");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->cc.empty() && d->bcc.empty() && d->attachments.empty() && d->in_reply_to.empty());
    // Array form is positional: to, cc, bcc, subject, html, text, in_reply_to, references,
    // attachments. Each attachment is a [name, mime, data] triple, and data stays the undecoded
    // Base64 text.
    auto full = read(R"([["a@b.test"],["c@b.test"],["d@b.test"],"s","h","t","<i@x>","<r@x>",[["n","m","QQ=="]]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->attachments.at(0).data, "QQ==");
    EXPECT_EQ(full->references, "<r@x>");
    // When a key repeats, the later value wins.
    auto repeated = read(R"({"to":[],"subject":"a","subject":"b","html":"","text":""})");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->subject, "b");

    struct Case {
        const char* json;
        const char* error;
    };
    // Required fields are to, subject, html and text; null is not taken for a list. An attachment
    // needs all three fields, whether it is written as an object or as an array.
    const Case cases[] = {
        {R"({"to":[],"subject":"s","html":"h"})", "missing field `text`"},
        {R"({"html":"h","text":"t"})", "missing field `to`"},
        {R"({"to":[],"cc":null,"subject":"s","html":"h","text":"t"})", "invalid type: null, expected a sequence"},
        {R"({"to":[1],"subject":"s","html":"h","text":"t"})", "invalid type: integer `1`, expected a string"},
        {R"({"to":[],"subject":"s","html":"h","text":"t","attachments":[{"name":"n","mime":"m"}]})",
         "missing field `data`"},
        {R"({"to":[],"subject":"s","html":"h","text":"t","attachments":[["n","m"]]})",
         "invalid length 2, expected struct OutgoingFile with 3 elements"},
        {R"([])", "invalid length 0, expected struct Draft with 9 elements"},
        {R"([[]])", "invalid length 3, expected struct Draft with 9 elements"},
        {R"([[],[],[],"s","h"])", "invalid length 5, expected struct Draft with 9 elements"},
        {R"([[],[],[],"s","h","t","","",[],1])", "invalid length 10, expected fewer elements in array"},
        {R"("draft")", "invalid type: string \"draft\", expected struct Draft"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
    // Six elements are enough, so the last three positions are optional; between six and nine
    // elements are accepted, and ten are refused.
    EXPECT_TRUE(read(R"([[],[],[],"s","h","t"])"));
}

// ---- The transfer-encoding rule ----

TEST(TransferEncoding, TheRuleAsATable) {
    // Text with lines of 75 bytes stays 7bit, while a single 76-byte line rules 7bit out.
    const std::string line75(75, 'a');
    const std::string line76(76, 'a');
    std::string binary;
    // Bytes i*4 for i = 0..63: index 0 is the NUL, and indexes 1..31 give values 4..124, which
    // contain control bytes but no CR, LF or NUL. So substr(1, 31) tests control bytes alone, and
    // substr(0, 32) adds one NUL.
    for (int i = 0; i < 64; ++i) binary += static_cast<char>(i * 4);
    struct Case {
        std::string data;
        bool text;
        TransferEncoding want;
        const char* why;
    };
    // As the cases show: a reason to leave 7bit is a 76-byte or longer line, a CR without LF, a
    // NUL, a byte outside ASCII, or, for attachments only, a bare LF. Once 7bit is ruled out, more
    // than a third of such bytes gives Base64 and otherwise quoted-printable. For attachments,
    // control bytes and the bare LF count toward that third, so "\x01\x02\x03\nxxxxxx" gives 4 of
    // 10 and Base64. Tabs never count.
    const Case cases[] = {
        {"short ascii\nlines\n", true, TransferEncoding::seven_bit, "text: bare LF is fine"},
        {"short ascii\r\nlines\r\n", true, TransferEncoding::seven_bit, "text: CR LF"},
        {line75 + "\n" + line75, true, TransferEncoding::seven_bit, "75-byte stretches"},
        {line76, true, TransferEncoding::quoted_printable, "a 76-byte stretch"},
        {"ab\rcd", true, TransferEncoding::quoted_printable, "text: CR without LF"},
        {"Caf\xC3\xA9 au lait", true, TransferEncoding::quoted_printable, "one accented letter"},
        {"caf\xC3\xA9", true, TransferEncoding::base64, "two of five bytes outside ASCII: more than a third"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true, TransferEncoding::base64, "Cyrillic"},
        {"", true, TransferEncoding::seven_bit, "empty"},
        {"a,b\r\n1,2\r\n", false, TransferEncoding::seven_bit, "attachment: CR LF, short"},
        {"a,b\n1,2\n", false, TransferEncoding::quoted_printable, "attachment: bare LF"},
        {"a,b\r1,2", false, TransferEncoding::quoted_printable, "attachment: bare CR"},
        {"caf\xC3\xA9", false, TransferEncoding::base64, "attachment: non-ASCII"},
        {binary.substr(1, 31), false, TransferEncoding::seven_bit, "control bytes other than NUL do not rule out 7bit"},
        {binary.substr(0, 32), false, TransferEncoding::quoted_printable, "attachment: a NUL rules out 7bit"},
        {std::string("name,value\r\nab\0c,2\r\n", 20), false, TransferEncoding::quoted_printable, "attachment: NUL in a line"},
        {std::string("short\0text\n", 11), true, TransferEncoding::quoted_printable, "text: a NUL rules out 7bit"},
        {std::string(8, '\0'), false, TransferEncoding::base64, "attachment: only NULs"},
        {std::string(998, 'a') + "\r\n", false, TransferEncoding::quoted_printable, "attachment: a 998-byte line"},
        {std::string(1200, 'a'), true, TransferEncoding::quoted_printable, "text: a line over 998 bytes"},
        {std::string(20, '\x01') + "\nxx", false, TransferEncoding::base64, "control bytes and a bare LF"},
        {"\x01\nxxxxxx", false, TransferEncoding::quoted_printable, "two of eight: not more than a third"},
        {"\x01\x02\nxxxxxx", false, TransferEncoding::quoted_printable, "three of nine: equal to a third"},
        {"\x01\x02\x03\nxxxxxx", false, TransferEncoding::base64, "four of ten: more than a third"},
        {"\x01\x02\x03\nxxxxxx", true, TransferEncoding::seven_bit, "the same as text: LF alone is fine"},
        {"\t\tx\t", false, TransferEncoding::seven_bit, "tabs do not count"},
    };
    // Names are compared rather than enum values, so a failure prints readable encodings.
    for (const auto& c : cases)
        EXPECT_EQ(encoding_name(choose_transfer_encoding(c.data, c.text)), encoding_name(c.want)) << c.why;
}

// ---- The MIME writer ----

TEST(OutgoingMessage, HeaderOrderEnvelopeAndBody) {
    // To entries are trimmed, and an entry that is only blanks is skipped instead of being
    // refused.
    Draft d = draft_to({" Ann Lee <ann@example.test> ", "bob@example.test", "  "});
    d.cc = {"\"Lee, Carl\" <carl@example.test>"};
    d.bcc = {"dan@example.test"};
    d.in_reply_to = "<orig@example.test>";
    d.references = "<a@example.test> <orig@example.test>";
    // A fixed send time makes the Date header checkable byte for byte; a display name outside
    // ASCII must come out as an encoded word.
    auto m = build_outgoing("Zoë Sender", "me@example.test", d, 1707127200);
    ASSERT_TRUE(m) << error_text(m.error());
    EXPECT_EQ(m->envelope.from, "me@example.test");
    // The envelope holds bare addresses from To, Cc and Bcc in that order, without display names.
    EXPECT_EQ(m->envelope.to,
              (std::vector<std::string>{"ann@example.test", "bob@example.test", "carl@example.test", "dan@example.test"}));
    Parsed p = parse(m->bytes);
    // The header order is fixed; no Bcc line appears, though its address is in the envelope.
    EXPECT_EQ(header_names(m->bytes),
              "From,Subject,To,Cc,In-Reply-To,References,MIME-Version,Date,Message-ID,Content-Type,");
    EXPECT_EQ(m->bytes.find("dan@example.test"), std::string::npos) << "Bcc must stay out of the message";
    EXPECT_NE(m->bytes.find("\r\nDate: Mon, 05 Feb 2024 10:00:00 +0000\r\n"), std::string::npos);
    EXPECT_NE(m->bytes.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    // To entries are joined with ", ", and an unquoted name with a space is left as written.
    EXPECT_NE(m->bytes.find("To: Ann Lee <ann@example.test>, bob@example.test\r\n"), std::string::npos);
    EXPECT_NE(m->bytes.find("Cc: \"Lee, Carl\" <carl@example.test>\r\n"), std::string::npos);
    EXPECT_EQ(decoded_header(m->bytes, "From"), "Zoë Sender <me@example.test>");
    EXPECT_TRUE(m->bytes.starts_with("From: =?utf-8?b?"));
    EXPECT_EQ(m->bytes.find("X-Mailer"), std::string::npos);
    // A text body and an HTML body with no attachments make a multipart/alternative with the plain
    // part first.
    EXPECT_EQ(p.top_type, "multipart/alternative");
    ASSERT_EQ(p.leaves.size(), 2u);
    EXPECT_EQ(p.leaves[0].content_type, "text/plain");
    EXPECT_EQ(p.leaves[0].encoding, "7bit");
    // The text body's bare LF comes back as CRLF, so the writer converts line ends in the text
    // body.
    EXPECT_EQ(p.leaves[0].content, "plain body\r\n");
    EXPECT_EQ(p.leaves[1].content_type, "text/html");
    EXPECT_EQ(p.leaves[1].content, "<p>html body</p>");
    expect_crlf_only(m->bytes);
    expect_short_lines(m->bytes);
}

TEST(OutgoingMessage, BoundariesAreFortyRandomCharacters) {
    // new_boundary draws a fresh 40-character alphanumeric value on each call; two calls in a row
    // must differ.
    const std::string a = new_boundary(), b = new_boundary();
    EXPECT_EQ(a.size(), 40u);
    EXPECT_NE(a, b);
    for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << a;
    // With an empty display name, From is the bare address (checked below), not an empty encoded
    // word or empty quotes.
    auto m = build_outgoing("", "me@example.test", draft_to({"ann@example.test"}), 0);
    ASSERT_TRUE(m);
    const size_t at = m->bytes.find("boundary=\"");
    ASSERT_NE(at, std::string::npos);
    // The offset skips the 10 characters of `boundary="` and the 40 boundary characters, and must
    // land on the closing quote.
    EXPECT_EQ(m->bytes[at + 10 + 40], '"');
    EXPECT_TRUE(m->bytes.starts_with("From: me@example.test\r\n"));
}

TEST(OutgoingMessage, MessageIdIsUniqueOnTheSendersDomain) {
    // Message-ID form: the send time in seconds, a dot, 32 lowercase hex digits, then '@' and the
    // sender's domain exactly as given, with its case and any brackets kept.
    const std::regex form(R"(<1707127200\.[0-9a-f]{32}@([^<>@]+)>)");
    struct Case {
        const char* sender;
        const char* domain;
    };
    const Case cases[] = {
        {"me@example.test", "example.test"},
        {"first.last+tag@Mail.Example.ORG", "Mail.Example.ORG"},
        {"me@[192.0.2.7]", "[192.0.2.7]"},
    };
    // Ids are collected across every sender and both builds, so any repeat fails.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        for (int i = 0; i < 2; ++i) {
            auto m = build_outgoing("Me", c.sender, draft_to({"ann@example.test"}), 1707127200);
            ASSERT_TRUE(m) << error_text(m.error());
            const size_t at = m->bytes.find("\r\nMessage-ID: ");
            ASSERT_NE(at, std::string::npos) << c.sender;
            // 14 is the length of "\r\nMessage-ID: ", so value indexes the first byte of the id.
            const size_t value = at + 14;
            const std::string id = m->bytes.substr(value, m->bytes.find("\r\n", value) - value);
            std::smatch match;
            ASSERT_TRUE(std::regex_match(id, match, form)) << id;
            EXPECT_EQ(match[1], c.domain);
            EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
            // Searching past the first id finds no second Message-ID header.
            EXPECT_EQ(m->bytes.find("Message-ID", value), std::string::npos) << "one Message-ID only";
            // GMime reads the same id (without its angle brackets).
            g_mime_init();
            GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m->bytes.data(), m->bytes.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
            ASSERT_NE(message, nullptr);
            const char* parsed = g_mime_message_get_message_id(message);
            // GMime gives the id without its angle brackets, so the brackets are trimmed from the
            // written id before comparing.
            EXPECT_EQ(std::string(parsed ? parsed : ""), id.substr(1, id.size() - 2));
            g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    // Two ids for the same domain and time still differ.
    EXPECT_NE(new_message_id("example.test", 0), new_message_id("example.test", 0));
}

TEST(OutgoingMessage, EncodedSubjectsAndNoHeaderInjection) {
    Draft d = draft_to({"ann@example.test"});
    // A subject with bytes outside ASCII, 120 more bytes long, must decode back exactly and still
    // be folded into short lines.
    d.subject = "Grüße aus Köln — " + std::string(120, 'x');
    // A display name holding CRLF and a header line must end up inside the encoded From, not as a
    // separate header line.
    auto m = build_outgoing("Evil\r\nBcc: victim@example.test", "me@example.test", d, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(decoded_header(m->bytes, "Subject"), d.subject);
    EXPECT_EQ(decoded_header(m->bytes, "From").find("Evil"), 0u);
    Parsed p = parse(m->bytes);
    for (const auto& [name, value] : p.headers) EXPECT_NE(name, "Bcc");
    expect_short_lines(m->bytes);

    // A CRLF in the subject must likewise stay within the encoded Subject, so no line starts with
    // "Bcc:".
    d.subject = "Hi\r\nBcc: victim@example.test";
    m = build_outgoing("", "me@example.test", d, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(decoded_header(m->bytes, "Subject").find("Hi"), 0u);

    struct Case {
        std::string in_reply_to, references;
        std::vector<std::string> to;
        const char* error;
    };
    // A line break in In-Reply-To or References refuses the whole message, and so does a recipient
    // whose entry holds a CRLF; the error quotes the entry. Only the start of each error text is
    // compared.
    const Case cases[] = {
        {"<a@b>\r\nBcc: v@x.test", "", {"ann@example.test"}, "the In-Reply-To id must not hold a line break"},
        {"", "<a@b>\nX: y", {"ann@example.test"}, "the References ids must not hold a line break"},
        {"", "", {"Ann\r\nBcc: v@x.test <ann@example.test>"}, "not a valid address: Ann\r\nBcc"},
    };
    for (const auto& c : cases) {
        Draft bad = draft_to(c.to);
        bad.in_reply_to = c.in_reply_to;
        bad.references = c.references;
        auto r = build_outgoing("", "me@example.test", bad, 0);
        ASSERT_FALSE(r);
        // find(...) == 0 means that the error starts with the expected text.
        EXPECT_EQ(error_text(r.error()).find(c.error), 0u) << error_text(r.error());
    }
}

// A message id that holds a control character cannot stand in a header: it is left
// out of In-Reply-To and References, and the message is still written (a line break
// is refused above, whatever it stands in).
TEST(OutgoingMessage, IdsThatCannotBeWrittenAreLeftOut) {
    struct Case {
        std::string in_reply_to, references;
        // nullopt means the header must not be written at all.
        std::optional<std::string> want_in_reply_to, want_references;  // none: no such header
    };
    // An id holding a control byte such as 0x01, DEL or ESC is dropped. References are split on
    // any run of spaces or tabs and rejoined with single spaces. An In-Reply-To with spaces around
    // it is trimmed, and blank References leave the header out.
    const Case cases[] = {
        {"<a@x>", "<r@x> <a@x>", "<a@x>", "<r@x> <a@x>"},
        {"<a\x01b@x>", "<r@x> <a\x01b@x>", std::nullopt, "<r@x>"},
        {"<a\x7f@x>", "<a\x7f@x>", std::nullopt, std::nullopt},
        {"<a\x1b[31m@x>", "<r@x>\t<s\x02@x>  <q@x>", std::nullopt, "<r@x> <q@x>"},
        {"", "", std::nullopt, std::nullopt},
        {"  <a@x>  ", " \t ", "<a@x>", std::nullopt},
    };
    for (const auto& c : cases) {
        Draft d = draft_to({"ann@example.test"});
        d.in_reply_to = c.in_reply_to;
        d.references = c.references;
        auto m = build_outgoing("", "me@example.test", d, 0);
        ASSERT_TRUE(m) << error_text(m.error());
        expect_crlf_only(m->bytes);
        // The head runs up to and including the CRLF of the last header line, so the find of
        // "\r\n" below can end that line's value.
        const std::string head = m->bytes.substr(0, m->bytes.find("\r\n\r\n") + 2);
        for (const auto& [name, want] : {std::pair{"In-Reply-To", c.want_in_reply_to},
                                         std::pair{"References", c.want_references}}) {
            // A leading CRLF makes the search match only at the start of a line; neither header
            // can be the first line, since From always is.
            const std::string line = std::string("\r\n") + name + ": ";
            const size_t at = head.find(line);
            if (!want) {
                EXPECT_EQ(at, std::string::npos) << name << " for " << c.in_reply_to << " / " << c.references;
                continue;
            }
            ASSERT_NE(at, std::string::npos) << name;
            const size_t value = at + line.size();
            EXPECT_EQ(head.substr(value, head.find("\r\n", value) - value), *want) << name;
        }
        // Across the whole head, no byte below 0x20 other than CR or LF and no DEL may appear.
        for (char ch : head)
            EXPECT_FALSE((static_cast<unsigned char>(ch) < 0x20 && ch != '\r' && ch != '\n') || ch == 0x7f)
                << "a control character in the header";
    }
}

// Subjects and display names are written as encoded words by one rule: a byte
// outside ASCII, a control character other than tab, or "=?". A subject longer
// than 900 bytes is encoded too, so that its line is folded.
TEST(OutgoingMessage, WhenSubjectAndDisplayNameAreEncoded) {
    struct Case {
        std::string text;
        bool subject_encoded, name_encoded;
    };
    // The last two cases show that only the subject has a length trigger: 901 bytes encode the
    // subject, 900 do not, and the name stays plain at either length.
    const Case cases[] = {
        {"Plain words", false, false},
        {"Tab\there", false, false},
        {"Caf\xc3\xa9", true, true},
        {"looks =?like one", true, true},
        {"bell \x07", true, true},
        {"del \x7f", true, true},
        {std::string(901, 'a'), true, false},
        {std::string(900, 'a'), false, false},
    };
    // Finds the first "name: " in the bytes and returns that line without its CRLF, or an empty
    // string when it is absent.
    auto line_of = [](const std::string& bytes, std::string_view name) {
        const size_t at = bytes.find(std::string(name) + ": ");
        return at == std::string::npos ? std::string() : bytes.substr(at, bytes.find("\r\n", at) - at);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        Draft d = draft_to({"ann@example.test"});
        d.subject = c.text;
        // The same text is used as both the display name and the subject, so one case checks both
        // rules.
        auto m = build_outgoing(c.text, "me@example.test", d, 0);
        ASSERT_TRUE(m) << error_text(m.error());
        EXPECT_EQ(line_of(m->bytes, "Subject").starts_with("Subject: =?utf-8?b?"), c.subject_encoded);
        EXPECT_EQ(line_of(m->bytes, "From").starts_with("From: =?utf-8?b?"), c.name_encoded);
        // Whether it is encoded or plain, the subject must decode back to the input.
        EXPECT_EQ(decoded_header(m->bytes, "Subject"), c.text);
    }
}

TEST(OutgoingMessage, RecipientAndSenderFaults) {
    struct Case {
        std::vector<std::string> to, cc, bcc;
        const char* sender;
        const char* error;
    };
    // When every To and Cc entry is blank, the missing recipient is reported even though the
    // sender is invalid too. A bad sender gives the address parser's own error, and a bad
    // recipient is quoted untrimmed.
    const Case cases[] = {
        {{" ", ""}, {"\t"}, {}, "not an address", "add at least one recipient"},
        {{"ann@example.test"}, {}, {}, "me.example.test", "missing @ in email address"},
        {{"ann@example.test", "  not an address "}, {}, {}, "me@example.test", "not a valid address:   not an address "},
    };
    for (const auto& c : cases) {
        Draft d = draft_to(c.to);
        d.cc = c.cc;
        d.bcc = c.bcc;
        auto r = build_outgoing("", c.sender, d, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), c.error);
    }
    // Bcc alone is enough to send. The envelope holds that address, and the header has neither To
    // nor Cc.
    Draft only_bcc = draft_to({});
    only_bcc.bcc = {"dan@example.test"};
    auto m = build_outgoing("", "me@example.test", only_bcc, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->envelope.to, std::vector<std::string>{"dan@example.test"});
    Parsed p = parse(m->bytes);
    EXPECT_EQ(header_names(m->bytes), "From,Subject,MIME-Version,Date,Message-ID,Content-Type,");
}

TEST(OutgoingMessage, AttachmentsDecodeToTheirBytes) {
    std::string binary;
    // 3000 bytes of i*7, which gives bytes outside ASCII and NULs, so this attachment goes to
    // Base64.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
    Draft d = draft_to({"ann@example.test"});
    // The 100-byte first line rules out 7bit and the few UTF-8 bytes keep the share under a third,
    // so the text becomes quoted-printable; the line that starts with a dot must come through
    // unchanged.
    d.text = std::string(100, 'y') + "\nGrüße\n.leading dot\n";
    // Media types are lowercased, an empty or invalid type becomes application/octet-stream rather
    // than failing, and names with quotes, backslashes, CRLF or bytes outside ASCII must be
    // written so that GMime reads the exact name back.
    d.attachments = {
        {"photo.bin", "Image/PNG", base64_encode(binary)},
        {"notes.csv", "text/csv", base64_encode("a,b\r\n1,2\r\n")},
        {"lf.txt", "", base64_encode("line one\nline two\n")},
        {"bad \"name\"\\.txt", "not a type\r\nX: y", base64_encode("x")},
        {"Übersicht\r\nX-Evil: 1.pdf", "application/pdf", base64_encode("%PDF")},
        {std::string(40, 'n') + "é" + std::string(80, 'm'), "application/pdf", base64_encode("long")},
        {"nul.dat", "application/octet-stream", base64_encode(std::string("abcdef\0ghij\r\n", 13))},
    };
    auto m = build_outgoing("", "me@example.test", d, 0);
    ASSERT_TRUE(m) << error_text(m.error());
    expect_crlf_only(m->bytes);
    expect_short_lines(m->bytes);
    EXPECT_EQ(m->bytes.find("\r\nX-Evil"), std::string::npos);
    EXPECT_EQ(m->bytes.find("\r\nX: y"), std::string::npos);
    Parsed p = parse(m->bytes);
    EXPECT_EQ(p.top_type, "multipart/mixed");
    // Two leaves for the alternative text and HTML bodies, then the seven attachments in draft
    // order.
    ASSERT_EQ(p.leaves.size(), 9u);
    EXPECT_EQ(p.leaves[0].encoding, "quoted-printable");
    EXPECT_EQ(p.leaves[0].content, std::string(100, 'y') + "\r\nGrüße\r\n.leading dot\r\n");
    struct Want {
        const char* type;
        const char* encoding;
        std::string filename;
        std::string content;
    };
    const Want want[] = {
        {"image/png", "base64", "photo.bin", binary},
        {"text/csv", "7bit", "notes.csv", "a,b\r\n1,2\r\n"},
        {"application/octet-stream", "quoted-printable", "lf.txt", "line one\nline two\n"},
        {"application/octet-stream", "7bit", "bad \"name\"\\.txt", "x"},
        {"application/pdf", "7bit", "Übersicht\r\nX-Evil: 1.pdf", "%PDF"},
        {"application/pdf", "7bit", std::string(40, 'n') + "é" + std::string(80, 'm'), "long"},
        {"application/octet-stream", "quoted-printable", "nul.dat", std::string("abcdef\0ghij\r\n", 13)},
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        // Offset by 2 to skip the text and HTML bodies.
        const Part& got = p.leaves[i + 2];
        EXPECT_EQ(got.content_type, want[i].type) << i;
        EXPECT_EQ(got.encoding, want[i].encoding) << i;
        EXPECT_EQ(got.filename, want[i].filename) << i;
        EXPECT_EQ(got.content, want[i].content) << i;
    }
    // A name with CRLF or bytes outside ASCII is written as an RFC 2231 filename* parameter with
    // its UTF-8 bytes percent-encoded.
    EXPECT_NE(m->bytes.find("filename*=utf-8''%C3%9Cbersicht%0D%0AX-Evil%3A%201.pdf"), std::string::npos);
    // An ASCII name is quoted, with its quotes and backslashes escaped by backslashes.
    EXPECT_NE(m->bytes.find("filename=\"bad \\\"name\\\"\\\\.txt\""), std::string::npos);

    // Unpadded attachment data refuses the message, and the decoder's error is carried after a
    // fixed prefix.
    d.attachments = {{"x", "text/plain", "QQ"}};
    auto bad = build_outgoing("", "me@example.test", d, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()), "bad attachment data: Invalid padding");
}

// An attachment sent as Base64 is written as the draft's own Base64 text in lines of
// 76, which is what encoding its bytes gives; a byte outside ASCII or a fault far into
// a long file is found as well as one at its start.
TEST(OutgoingMessage, LongAttachmentsAndTheirEncoding) {
    std::mt19937 rng(3);
    // 200000 random bytes, far more than one line of Base64.
    std::string binary(200000, '\0');
    for (auto& c : binary) c = static_cast<char>(rng());
    std::string lines;
    while (lines.size() < 9000) lines += "line of plain text\r\n";
    // Two UTF-8 bytes after 9000 ASCII bytes are far below a third, yet the expected encoding is
    // Base64, so for attachments a single byte outside ASCII is enough; the "one byte" case shows
    // the same.
    const std::string late_byte = lines + "caf\xC3\xA9\r\n";
    struct Case {
        std::string name, bytes, encoding;
    };
    const Case cases[] = {
        {"random bytes", binary, "base64"},
        {"ASCII lines", lines, "7bit"},
        {"a byte outside ASCII after 9000 ASCII bytes", late_byte, "base64"},
        {"one byte", "\x80", "base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Draft d = draft_to({"ann@example.test"});
        d.attachments = {{"f.bin", "application/octet-stream", base64_encode(c.bytes)}};
        auto m = build_outgoing("", "me@example.test", d, 0);
        ASSERT_TRUE(m) << error_text(m.error());
        expect_crlf_only(m->bytes);
        expect_short_lines(m->bytes);
        Parsed p = parse(m->bytes);
        ASSERT_EQ(p.leaves.size(), 3u);
        EXPECT_EQ(p.leaves[2].encoding, c.encoding);
        EXPECT_EQ(p.leaves[2].content, c.bytes);
        if (c.encoding == "base64") {
            // The Base64 body is the draft's own Base64 text cut into 76-symbol lines, sitting
            // between the blank line after the part header and the next boundary.
            EXPECT_NE(m->bytes.find("\r\n\r\n" + base64_encode(c.bytes, 76) + "\r\n--"), std::string::npos);
        }
    }

    std::string late_symbol = base64_encode(lines);
    // '*' at offset 6000 is byte value 42, and the error reports that offset, deep inside the
    // text.
    late_symbol[6000] = '*';
    std::string late_padding = base64_encode(binary.substr(0, 5000));
    // 5000 bytes leave a remainder of 2, so the text ends in three symbols and one '='. The symbol
    // at size − 2 is the last data symbol, and 'B' (66) there sets leftover bits.
    late_padding[late_padding.size() - 2] = 'B';  // "xB=": stray bits
    std::string short_text = base64_encode(binary.substr(0, 5000));
    // Dropping the final '=' leaves a length with remainder 3, which the decoder reports as
    // missing padding.
    short_text.pop_back();
    const std::pair<std::string, std::string> faults[] = {
        {late_symbol, "bad attachment data: Invalid symbol 42, offset 6000."},
        {late_padding, fmt::format("bad attachment data: Invalid last symbol 66, offset {}.", late_padding.size() - 2)},
        {short_text, "bad attachment data: Invalid padding"},
    };
    for (const auto& [data, error] : faults) {
        Draft d = draft_to({"ann@example.test"});
        d.attachments = {{"f.bin", "application/octet-stream", data}};
        auto m = build_outgoing("", "me@example.test", d, 0);
        ASSERT_FALSE(m);
        EXPECT_EQ(error_text(m.error()), error);
    }
}

TEST(OutgoingMessage, DateFormat) {
    // The format is RFC 5322 style: weekday, two-digit day, English month, 24-hour time and a
    // fixed +0000 zone; the cases include a leap day and the last second of a year.
    EXPECT_EQ(format_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(format_date(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
    EXPECT_EQ(format_date(1735689599), "Tue, 31 Dec 2024 23:59:59 +0000");
}

// ---- The stored form of scheduled messages ----

TEST(ScheduledForm, WrittenAndReadBack) {
    // Two headers are put before the message: the send time as a decimal number and the recipients
    // joined with ", ".
    const std::string stored = scheduled_form(1700000000, {"a@x.test", "b@x.test"}, "From: me\r\n\r\nbody");
    EXPECT_EQ(stored, "X-Quillery-Send-At: 1700000000\r\nX-Quillery-Rcpt: a@x.test, b@x.test\r\nFrom: me\r\n\r\nbody");
    // Reading takes off exactly the headers that scheduled_form added and returns the message
    // bytes unchanged.
    auto h = read_schedule_headers(stored);
    EXPECT_EQ(h.send_at, 1700000000);
    EXPECT_EQ(h.recipients, (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_EQ(h.message, "From: me\r\n\r\nbody");

    struct Case {
        std::string bytes;
        int64_t send_at;
        std::vector<std::string> recipients;
        std::string message;
    };
    // As the cases show: the two headers may come in any order and end in bare LF; an empty,
    // signed-only, trailing-junk or overflowing time reads as 0, while a negative one is kept;
    // empty recipient entries are dropped; the blank line stays with the message; names match
    // case-sensitively; a repeated header keeps its last value; and the message bytes need not be
    // UTF-8.
    const Case cases[] = {
        {"X-Quillery-Rcpt: a@x.test\nX-Quillery-Send-At: 5\nrest", 5, {"a@x.test"}, "rest"},
        {"X-Quillery-Send-At:\r\nm", 0, {}, "m"},
        {"X-Quillery-Send-At: +\r\nm", 0, {}, "m"},
        {"X-Quillery-Send-At: 12abc\r\nm", 0, {}, "m"},
        {"X-Quillery-Send-At: -7\r\nm", -7, {}, "m"},
        {"X-Quillery-Send-At: 99999999999999999999\r\nm", 0, {}, "m"},
        {"X-Quillery-Rcpt: a@x.test, , b@x.test,\r\n\r\nm", 0, {"a@x.test", "b@x.test"}, "\r\nm"},
        {"x-quillery-send-at: 5\r\nm", 0, {}, "x-quillery-send-at: 5\r\nm"},
        {"no headers", 0, {}, "no headers"},
        {"X-Quillery-Send-At: 1\r\nX-Quillery-Send-At: 2\r\n\xff\xfe", 2, {}, "\xff\xfe"},
    };
    for (const auto& c : cases) {
        auto r = read_schedule_headers(c.bytes);
        EXPECT_EQ(r.send_at, c.send_at) << c.bytes;
        EXPECT_EQ(r.recipients, c.recipients) << c.bytes;
        EXPECT_EQ(r.message, c.message) << c.bytes;
    }
    // Entries that are not addresses are dropped, and the rest keep their order.
    EXPECT_EQ(envelope_recipients({"a@x.test", "not an address", "b@x.test"}),
              (std::vector<std::string>{"a@x.test", "b@x.test"}));
    // No UID gives the set "1:*"; a given UID gives that number alone.
    EXPECT_EQ(uid_set_text(uid_text(std::nullopt)), "1:*");
    EXPECT_EQ(uid_set_text(uid_text(42u)), "42");
    EXPECT_EQ(snooze_keyword(1700000000), "$SnoozedUntil1700000000");
}
