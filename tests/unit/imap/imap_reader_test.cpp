// The IMAP response reader, quoting and the helpers over parsed responses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "imap/pool.hpp"

namespace quillery::imap {
namespace {

// Escapes only CR, LF, the double quote and the backslash, so that expected pictures show line
// ends and quoting as plain text. Every other byte is copied unchanged, non-ASCII bytes included.
// Example: the bytes a"b followed by CR LF become a\"b\r\n.
std::string show_bytes(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    return out;
}

// Atoms print bare, strings print in quotes with show_bytes escaping, and lists recurse with
// single spaces between items. A literal and a quoted string that hold the same bytes therefore
// look alike, and "(a)(b)" on the wire shows as "(a) (b)".
std::string show(const Value& v) {
    switch (v.type) {
        case Value::Type::atom: return v.text;
        case Value::Type::string: return "\"" + show_bytes(v.text) + "\"";
        case Value::Type::nil: return "NIL";
        case Value::Type::list: {
            std::string out = "(";
            for (std::size_t k = 0; k < v.list.size(); ++k) out += (k ? " " : "") + show(v.list[k]);
            return out + ")";
        }
    }
    // Reached only when the type holds a value outside the four cases above.
    return "?";
}

// A compact picture of a response: its kind, then the fields that are set.
std::string show(const Response& r) {
    std::string out;
    switch (r.kind) {
        case Response::Kind::continuation: out = "+"; break;
        case Response::Kind::tagged: out = "tag " + r.tag; break;
        case Response::Kind::untagged: out = "*"; break;
    }
    // The message number, when the response has one, is marked with '#', so "* 5 EXISTS" pictures
    // as "* #5 EXISTS".
    if (r.number) out += fmt::format(" #{}", *r.number);
    if (!r.status.empty()) out += " " + r.status;
    // The code's text follows the code name inside the brackets only when it is not empty. This
    // gives "[ALERT]" alone but "[UIDVALIDITY 1700000000]".
    if (r.code) out += " [" + *r.code + (r.code_text.empty() ? "" : " " + r.code_text) + "]";
    // info is the free text after the status and code. It is quoted here so that leading, trailing
    // or embedded spaces stay visible.
    if (r.info) out += " info=\"" + show_bytes(*r.info) + "\"";
    if (!r.keyword.empty()) out += " " + r.keyword;
    for (const auto& v : r.values) out += " " + show(v);
    return out;
}

// Feeds the bytes in chunks of `step` bytes (0: all at once), takes every
// response out after each chunk, and pictures the outcome; an error ends it.
std::string read_all(std::string_view bytes, std::size_t step) {
    // A fresh reader for each call, so an error or leftover bytes from one row never reach the
    // next.
    ResponseReader reader;
    std::vector<std::string> seen;
    std::size_t at = 0;
    // The do-while feeds at least once, so even empty input calls next() and can end with no
    // entries at all.
    do {
        // A step of 0 takes the whole input as one chunk. Otherwise the last chunk is cut down to
        // what is left, so 10 bytes at step 7 are fed as 7 then 3.
        const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
        reader.feed(bytes.substr(at, n));
        at += n;
        while (true) {
            // next() gives an error, an empty result when it needs more bytes, or one finished
            // response. All finished responses are drained before the next chunk is fed.
            auto r = reader.next();
            if (!r) {
                seen.push_back("error: " + r.error());
                // Jumping past the partial check keeps the error as the last entry and stops any
                // further feeding.
                goto done;
            }
            if (!*r) break;
            seen.push_back(show(**r));
        }
    } while (at < bytes.size());
    // Bytes of an unfinished response still held after the whole input show as one "partial"
    // entry, after any finished responses.
    if (reader.has_partial()) seen.push_back("partial");
done:
    std::string out;
    // Entries are joined with " | ", the separator the expected column uses.
    for (std::size_t k = 0; k < seen.size(); ++k) out += (k ? " | " : "") + seen[k];
    return out;
}

// Builds a synchronizing literal: the byte count in braces, CRLF, then the bytes. The doubled
// braces in the format string are literal braces, so lit("abc") gives "{3}\r\nabc".
std::string lit(std::string_view data) { return fmt::format("{{{}}}\r\n{}", data.size(), data); }

// One table case: the raw bytes a server sends and the picture read_all must give for them.
struct Row {
    std::string bytes;
    std::string expected;
};

std::vector<Row> rows() {
    // 150 opening parentheses, past the nesting limit of 100 named in the expected error. The
    // reader fails on depth before the missing closers matter.
    const std::string nested(150, '(');
    // Each expected picture follows show and read_all's " | " joins. Several cases check that text
    // ending in "{n}", or text containing '[', is not taken as a literal or a section outside the
    // places where the reader looks for them.
    return {
        // Status responses, response codes and text.
        {"* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
         "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] info=\"Dovecot ready.\""},
        {"A0001 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n",
         "tag A0001 OK [READ-WRITE] info=\"Select completed (0.001 + 0.000 secs).\""},
        {"A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
         "tag A0001 NO [AUTHENTICATIONFAILED] info=\"Authentication failed.\""},
        {"A0002 bad\r\n", "tag A0002 BAD"},
        {"A0002 OK [ALERT]\r\n", "tag A0002 OK [ALERT]"},
        {"* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] Flags permitted.\r\n",
         "* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] info=\"Flags permitted.\""},
        {"* ok [uidvalidity 1700000000] UIDs valid\r\n", "* OK [UIDVALIDITY 1700000000] info=\"UIDs valid\""},
        {"* BYE Logging out\r\n", "* BYE info=\"Logging out\""},
        {"* PREAUTH welcome\r\n", "* PREAUTH info=\"welcome\""},
        {"* OK [unterminated code\r\n", "* OK info=\"[unterminated code\""},
        // Text that ends like a literal announcement is still text.
        {"A0003 OK done {5}\r\n", "tag A0003 OK info=\"done {5}\""},
        {"* NO quota {12}\r\n", "* NO info=\"quota {12}\""},
        // Continuation requests.
        {"+ OK\r\n", "+ info=\"OK\""},
        {"+\r\n", "+"},
        {"+ \r\n", "+"},
        {"+ idling\r\n", "+ info=\"idling\""},
        // Data responses.
        {"* 5 EXISTS\r\n", "* #5 EXISTS"},
        {"* 0 RECENT\r\n", "* #0 RECENT"},
        {"* 4294967295 EXPUNGE\r\n", "* #4294967295 EXPUNGE"},
        {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n",
         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)"},
        {"* CAPABILITY IMAP4rev1 SASL-IR IDLE\r\n", "* CAPABILITY IMAP4rev1 SASL-IR IDLE"},
        {"* SEARCH 2 4 9\r\n", "* SEARCH 2 4 9"},
        {"* SEARCH\r\n", "* SEARCH"},
        {"* SEARCH \r\n", "* SEARCH"},
        {"* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent"},
        {"* LIST (\\Noselect) NIL \"\"\r\n", "* LIST (\\Noselect) NIL \"\""},
        {"* list () \".\" nil\r\n", "* LIST () \".\" NIL"},
        {"* LIST () \"/\" \"a\\\"b\\\\c d\"\r\n", "* LIST () \"/\" \"a\\\"b\\\\c d\""},
        {"* LIST () \"/\" " + lit("two\r\nlines") + "\r\n", "* LIST () \"/\" \"two\\r\\nlines\""},
        {"* LIST () \"/\" Caf\xc3\xa9\r\n", "* LIST () \"/\" Caf\xc3\xa9"},
        {"* STATUS \"INBOX\" (MESSAGES 3 UNSEEN 1)\r\n", "* STATUS \"INBOX\" (MESSAGES 3 UNSEEN 1)"},
        {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", "* NAMESPACE ((\"\" \"/\")) NIL NIL"},
        // FETCH with sections, partial origins, several literals and nesting.
        {"* 1 FETCH (UID 10 FLAGS (\\Seen \\*) RFC822.SIZE 120 BODY[HEADER] " + lit("Subject: x\r\n") + ")\r\n",
         "* #1 FETCH (UID 10 FLAGS (\\Seen \\*) RFC822.SIZE 120 BODY[HEADER] \"Subject: x\\r\\n\")"},
        {"* 2 FETCH (BODY[HEADER.FIELDS (FROM TO)] " + lit("From: a\r\n\r\n") + " BODY[]<0> " + lit("") +
             " BODY[1.MIME] " + lit("x") + ")\r\n",
         "* #2 FETCH (BODY[HEADER.FIELDS (FROM TO)] \"From: a\\r\\n\\r\\n\" BODY[]<0> \"\" BODY[1.MIME] \"x\")"},
        {"* 3 FETCH (BODY[] {3+}\r\nabc UID 7)\r\n", "* #3 FETCH (BODY[] \"abc\" UID 7)"},
        {"* 3 FETCH (BINARY[1] ~{2}\r\nhi)\r\n", "* #3 FETCH (BINARY[1] \"hi\")"},
        // A literal whose bytes look like responses and announcements.
        {"* 4 FETCH (BODY[] " + lit("A0001 OK {9}\r\n* BYE\r\n") + ")\r\n",
         "* #4 FETCH (BODY[] \"A0001 OK {9}\\r\\n* BYE\\r\\n\")"},
        {"* 5 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL)(\"TEXT\" \"HTML\" NIL) \"ALTERNATIVE\"))\r\n",
         "* #5 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL) (\"TEXT\" \"HTML\" NIL) \"ALTERNATIVE\"))"},
        {"* 6 FETCH (X-GM-LABELS (\"a [b]\" \\Inbox) ENVELOPE (NIL \"subj\" ((\"N\" NIL \"a\" \"b.test\")) NIL))\r\n",
         "* #6 FETCH (X-GM-LABELS (\"a [b]\" \\Inbox) ENVELOPE (NIL \"subj\" ((\"N\" NIL \"a\" \"b.test\")) NIL))"},
        // '[' opens a section only after a fetch item name inside FETCH; elsewhere it
        // is an atom character (Dovecot sends such folder names unquoted).
        {"* LIST (\\HasNoChildren) \"/\" x[y\r\n", "* LIST (\\HasNoChildren) \"/\" x[y"},
        {"* LIST () \"/\" BODY[x\r\n", "* LIST () \"/\" BODY[x"},
        {"* LSUB () \"/\" a[b]c[\r\n", "* LSUB () \"/\" a[b]c["},
        {"* STATUS x[y (UNSEEN 2)\r\n", "* STATUS x[y (UNSEEN 2)"},
        {"* FLAGS (\\Seen $a[1)\r\n", "* FLAGS (\\Seen $a[1)"},
        {"* 1 FETCH (FLAGS ($a[1 \\Seen) UID 3)\r\n", "* #1 FETCH (FLAGS ($a[1 \\Seen) UID 3)"},
        {"* 1 FETCH (body.peek[HEADER] " + lit("x") + ")\r\n", "* #1 FETCH (body.peek[HEADER] \"x\")"},
        // Line ends: a bare LF is taken too.
        {"* 1 EXISTS\n", "* #1 EXISTS"},
        // Several responses in one stream, and an unfinished one.
        {"* 1 EXISTS\r\n* 1 RECENT\r\nA0002 OK done\r\n", "* #1 EXISTS | * #1 RECENT | tag A0002 OK info=\"done\""},
        {"* 1 EXISTS\r\n* 2 FETCH (BODY[] {10}\r\nabc", "* #1 EXISTS | partial"},
        {"A0002 OK", "partial"},
        // Errors: the parser's own description.
        {"* 1 FETCH (UID 1))\r\n", "error: unexpected character ')' in response"},
        {"* 1 FETCH (UID \"abc)\r\n", "error: unterminated quoted string in response"},
        {"* 1 FETCH (UID 1\r\n", "error: unterminated list in response"},
        {"* 1 FETCH (BODY[HEADER UID 1)\r\n", "error: unterminated '[' in response"},
        {"* 99999999999 EXISTS\r\n", "error: number out of range in response"},
        {"* 4294967296 EXISTS\r\n", "error: number out of range in response"},
        {"\x01 OK\r\n", "error: unexpected byte 0x01 at the start of a response"},
        {"* 1 FETCH (UID\x01)\r\n", "error: unexpected byte 0x01 in response"},
        {"*\r\n", "error: unexpected end of line in response"},
        {"* \r\n", "error: unexpected end of line in response"},
        {"* 1 FETCH (X {3}\r\nabc Y {2} Z)\r\n", "error: literal announcement not at the end of a line"},
        {"* 1 FETCH (BODY[] {4294967295}\r\n",
         "error: literal of 4294967295 bytes is larger than the limit of 268435456 bytes"},
        {"* 1 FETCH (BODY[] {268435457}\r\n",
         "error: literal of 268435457 bytes is larger than the limit of 268435456 bytes"},
        {"* 1 FETCH (BODY[] {99999999999999999999}\r\n",
         "error: literal of 99999999999999999999 bytes is larger than the limit of 268435456 bytes"},
        {"* 1 FETCH " + nested + "\r\n", "error: lists nested deeper than 100 in response"},
        // After an error the reader stays failed.
        {"* 1 FETCH (UID 1))\r\n* 2 EXISTS\r\n", "error: unexpected character ')' in response"},
    };
}

// Step 0 feeds everything at once, and step 1 splits every CRLF and every literal announcement
// between reads. Step 7 cuts at points that shift from line to line. All three must give the same
// picture, so nothing the reader keeps may depend on where a read ends.
TEST(ResponseReader, TableWholeAndByteByByte) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(show_bytes(row.bytes));
        EXPECT_EQ(read_all(row.bytes, 0), row.expected);
        EXPECT_EQ(read_all(row.bytes, 1), row.expected);
        EXPECT_EQ(read_all(row.bytes, 7), row.expected);
    }
}

// Tiny items cost far more memory than their bytes: a response is refused by what
// it would hold, long before its byte limit.
TEST(ResponseReader, ItemsAreCountedAgainstTheMemoryLimit) {
    // An atom and an empty list are the cheapest items to send, two and three bytes each counting
    // the space.
    for (const std::string item : {"a ", "() "}) {
        SCOPED_TRACE(item);
        // Lines stay under the line limit, joined by empty literals.
        std::string bytes = "* 1 FETCH (";
        // 30 lines of 100000 items give 200000 or 300000 bytes per line, well under the
        // 1048576-byte line limit. That is 3000000 items in all, while the whole response stays
        // under 10 MB of bytes.
        for (int line = 0; line < 30; ++line) {
            for (int k = 0; k < 100000; ++k) bytes += item;
            // An empty literal ends each line without ending the response, which continues on the
            // next line.
            bytes += "{0}\r\n";
        }
        bytes += ")\r\n";
        // The response is refused within 3000000 items at a limit of 335544320 bytes. Each item is
        // therefore counted, on average, at more than 100 bytes held, not at the two or three
        // bytes sent.
        const std::string outcome = read_all(bytes, 0);
        // Comparing with == rather than EXPECT_EQ keeps a failure message to the first 200
        // characters instead of the whole multi-megabyte outcome.
        EXPECT_TRUE(outcome == "error: response holds more than the limit of 335544320 bytes in memory")
            << outcome.substr(0, 200);
    }
    // The same items in a number that real replies reach pass.
    std::string search = "* SEARCH";
    // 100000 numbers of one to six digits make a single line of about 589000 bytes, below the line
    // limit.
    for (int k = 1; k <= 100000; ++k) search += fmt::format(" {}", k);
    ResponseReader reader;
    reader.feed(search + "\r\n");
    auto r = reader.next();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->values.size(), 100000u);
    // The memory figure counts more than the raw bytes, yet stays under 64 MiB, far below the
    // 335544320-byte limit.
    EXPECT_GT((*r)->memory, search.size());
    EXPECT_LT((*r)->memory, 64u << 20);
}

TEST(ResponseReader, OverlongLineFailsBeforeItsEnd) {
    ResponseReader reader;
    reader.feed("* OK ");
    const std::string chunk(64 * 1024, 'a');
    std::string error;
    // The line never ends. After "* OK " and 16 chunks, 1048581 bytes are held, 5 past the 1048576
    // limit. The error must therefore come by the 16th of the 20 chunks, without waiting for a
    // line end.
    for (int k = 0; k < 20 && error.empty(); ++k) {
        reader.feed(chunk);
        auto r = reader.next();
        if (!r) error = r.error();
        else EXPECT_FALSE(*r);
    }
    EXPECT_EQ(error, "response line longer than 1048576 bytes");
}

TEST(ResponseReader, LineJustUnderTheLimitPasses) {
    // 1048566 bytes of text, plus "* OK " and CRLF, make a line of 1048573 bytes, 3 under the
    // limit.
    const std::string text(1024 * 1024 - 10, 'a');
    EXPECT_EQ(read_all("* OK " + text + "\r\n", 0), "* OK info=\"" + text + "\"");
}

TEST(ResponseReader, BigLiteralInSmallReads) {
    std::string body;
    body.reserve(10 << 20);
    // Each body line ends in "{5}" and CRLF, so it looks like a literal announcement, yet inside a
    // literal it must stay data. The loop stops once the body reaches 10 MiB, far below the
    // literal limit of 268435456 bytes.
    for (int k = 0; body.size() < (10u << 20); ++k) body += fmt::format("line {} {{5}}\r\n", k);
    const std::string bytes =
        "* 1 FETCH (UID 42 BODY[] " + lit(body) + ")\r\n* 2 FETCH (UID 43 BODY[] " + lit("short") + ")\r\nA0002 OK\r\n";
    ResponseReader reader;
    std::vector<Response> got;
    bool partial_seen = false;
    // Reads of 16384 bytes make the 10 MiB literal span hundreds of reads, and the final read is
    // shorter.
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
        reader.feed(std::string_view(bytes).substr(at, 16384));
        while (true) {
            auto r = reader.next();
            ASSERT_TRUE(r) << r.error();
            if (!*r) break;
            got.push_back(std::move(**r));
        }
        // A held partial counts only while no response has finished, that is, while the big first
        // response is still arriving.
        if (got.empty() && reader.has_partial()) partial_seen = true;
    }
    EXPECT_TRUE(partial_seen);
    // After the final "A0002 OK" line nothing may be left over.
    EXPECT_FALSE(reader.has_partial());
    ASSERT_EQ(got.size(), 3u);
    // fetch_data takes the UID and the whole BODY[] out of the parsed FETCH items.
    const FetchData first = fetch_data(got[0]);
    EXPECT_EQ(first.uid, 42u);
    ASSERT_TRUE(first.body);
    EXPECT_EQ(first.body->size(), body.size());
    // Compared with ==, so a mismatch between two 10 MiB strings is not printed in full.
    EXPECT_TRUE(*first.body == body);
    EXPECT_EQ(fetch_data(got[1]).body, "short");
    EXPECT_EQ(got[2].tag, "A0002");
}

// Literals that have not arrived whole when announced are read apart from the
// other bytes; the responses, their memory figures and the literals' bytes are the
// same however the stream is cut.
TEST(ResponseReader, LiteralsReadApartGiveTheSameResponses) {
    std::string big(300 * 1024, '\0'), other(70 * 1024, '\0');
    // 131 is odd, so k*131 mod 256 runs through all 256 byte values in every 256 bytes, zero, CR
    // and LF among them.
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 131 % 256);
    // The indexed string literal has 9 characters plus its terminating zero, so k % 10 repeats a
    // 10-byte pattern. The pattern holds CRLFs, a "{3}" announcement and a zero byte, all data
    // that must not be read as protocol.
    for (std::size_t k = 0; k < other.size(); ++k) other[k] = "ab\r\n{3}\r\n"[k % 10];
    const std::string bytes = "* 1 FETCH (UID 7 BODY[HEADER] " + lit("Subject: x\r\n\r\n") + " BODY[] " + lit(big) +
                              ")\r\n* 2 FETCH (UID 8 BODY[] " + lit(other) + " FLAGS (\\Seen))\r\n" +
                              "* LIST () \"/\" " + lit("") + "\r\nA0003 OK done\r\n";
    // Feeds the bytes in reads of step bytes, the last one shorter, and drains every finished
    // response after each read.
    auto responses = [&](std::size_t step) {
        ResponseReader reader;
        std::vector<Response> got;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            reader.feed(std::string_view(bytes).substr(at, step));
            while (true) {
                auto r = reader.next();
                EXPECT_TRUE(r) << r.error();
                // Stops draining on an error as well as on an empty result, after the expectation
                // above has already recorded the failure.
                if (!r || !*r) break;
                got.push_back(std::move(**r));
            }
        }
        EXPECT_FALSE(reader.has_partial());
        return got;
    };
    // One read of all the bytes gives the reference that the cut streams are compared against.
    const std::vector<Response> whole = responses(bytes.size());
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(fetch_data(whole[0]).body, big);
    EXPECT_EQ(fetch_data(whole[1]).body, other);
    // 1000 cuts every literal many times, and 65536 cuts at a common buffer size. 300 KiB plus 40
    // puts a cut near the end of the big literal, which starts a little after the header literal.
    for (const std::size_t step : {std::size_t{1000}, std::size_t{65536}, std::size_t{300 * 1024 + 40}}) {
        SCOPED_TRACE(step);
        const std::vector<Response> cut = responses(step);
        ASSERT_EQ(cut.size(), whole.size());
        for (std::size_t k = 0; k < whole.size(); ++k) {
            // Both the picture and the memory figure must match, so the memory count cannot depend
            // on how the bytes were split.
            EXPECT_EQ(show(cut[k]), show(whole[k]));
            EXPECT_EQ(cut[k].memory, whole[k].memory);
        }
    }
}

TEST(ResponseReader, ManySmallResponsesInOneRead) {
    std::string bytes;
    // Every response is small and complete, so after one feed all 50000 are waiting in the reader
    // at once.
    for (int k = 1; k <= 50000; ++k) bytes += fmt::format("* {} FETCH (UID {} FLAGS (\\Seen))\r\n", k, k + 100);
    ResponseReader reader;
    reader.feed(bytes);
    int count = 0;
    while (true) {
        auto r = reader.next();
        ASSERT_TRUE(r);
        if (!*r) break;
        ++count;
        // UID count+100 checks that responses come out in stream order, one per line.
        ASSERT_EQ(fetch_data(**r).uid, static_cast<uint32_t>(count + 100));
    }
    EXPECT_EQ(count, 50000);
}

// ---- Quoting ----

TEST(ImapQuote, Table) {
    struct Case {
        std::string in;
        std::string out;  // the quoted form, or the error text
    };
    // Quoting wraps the input in double quotes and escapes quotes and backslashes, while non-ASCII
    // bytes pass unescaped. CR and LF are refused with an error.
    const std::vector<Case> cases{
        {"", "\"\""},
        {"INBOX", "\"INBOX\""},
        {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
        {"p\xc3\xa4\"ss\\w\xc3\xb6rd", "\"p\xc3\xa4\\\"ss\\\\w\xc3\xb6rd\""},
        {"a\nb", "validate: invalid character in input: '\n'"},
        {"a\rb", "validate: invalid character in input: '\r'"},
        // The line feed is looked for first, wherever it is.
        {"a\rb\nc", "validate: invalid character in input: '\n'"},
    };
    for (const auto& c : cases) {
        auto q = quote(c.in);
        // A failure is turned into its text with error_text, so both outcomes compare against one
        // column.
        EXPECT_EQ(q ? *q : error_text(q.error()), c.out) << show_bytes(c.in);
    }
}

// ---- Helpers over responses ----

Response parse_one(const std::string& bytes) {
    // Reads exactly one response. On failure it records the failure but returns an empty Response,
    // so the calling test goes on.
    ResponseReader reader;
    reader.feed(bytes);
    auto r = reader.next();
    EXPECT_TRUE(r && *r) << bytes;
    return r && *r ? std::move(**r) : Response{};
}

TEST(ImapFetchData, ItemsAndSections) {
    // One FETCH carrying every item fetch_data reads: UID, flags, size, header and body.
    const FetchData d = fetch_data(parse_one("* 3 FETCH (UID 99 FLAGS (\\Seen \\* $Junk) RFC822.SIZE 2048 BODY[HEADER] " +
                                             lit("Subject: s\r\n\r\n") + " BODY[] " + lit("whole") + ")\r\n"));
    EXPECT_EQ(d.uid, 99u);
    // The flag \* is reported as "MayCreate", while the other flags keep their wire spelling.
    EXPECT_EQ(d.flags, (std::vector<std::string>{"\\Seen", "MayCreate", "$Junk"}));
    EXPECT_EQ(d.size, 2048u);
    EXPECT_EQ(d.header, "Subject: s\r\n\r\n");
    EXPECT_EQ(d.body, "whole");
}

// A response the caller gives up has its header and body moved out, not copied.
TEST(ImapFetchData, MovedOutOfTheResponse) {
    const std::string body(100000, 'b');
    Response r = parse_one("* 3 FETCH (UID 99 FLAGS (\\Seen) RFC822.SIZE 2048 BODY[HEADER] " +
                           lit("Subject: s\r\n\r\n") + " BODY[] " + lit(body) + ")\r\n");
    // The first call, on the lvalue, leaves r intact. The later moved call must still see the full
    // body, and the copy must hold it too.
    const FetchData copied = fetch_data(r);
    const FetchData moved = fetch_data(std::move(r));
    EXPECT_EQ(moved.uid, copied.uid);
    EXPECT_EQ(moved.flags, copied.flags);
    EXPECT_EQ(moved.size, copied.size);
    EXPECT_EQ(moved.header, "Subject: s\r\n\r\n");
    EXPECT_EQ(moved.body, body);
    EXPECT_EQ(copied.body, body);
}

TEST(ImapFetchData, OnlyWholeHeaderAndBodyCount) {
    struct Case {
        std::string items;
        std::optional<std::string> header, body;
    };
    // Only RFC822.HEADER and BODY[HEADER] give a header, and only RFC822 gives a body, with item
    // names matched without case. Listed header fields, a part's header or body, a body with an
    // origin, a NIL body and the structure form of BODY all give none.
    const std::vector<Case> cases{
        {"RFC822.HEADER \"h\"", "h", std::nullopt},
        {"RFC822 \"b\"", std::nullopt, "b"},
        {"body[header] \"h\"", "h", std::nullopt},
        {"BODY[HEADER.FIELDS (FROM)] \"h\"", std::nullopt, std::nullopt},
        {"BODY[1.HEADER] \"h\"", std::nullopt, std::nullopt},
        {"BODY[1] \"b\"", std::nullopt, std::nullopt},
        {"BODY[]<0> \"b\"", std::nullopt, std::nullopt},
        {"BODY[] NIL", std::nullopt, std::nullopt},
        {"BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const FetchData d = fetch_data(parse_one("* 1 FETCH (" + c.items + ")\r\n"));
        EXPECT_EQ(d.header, c.header) << c.items;
        EXPECT_EQ(d.body, c.body) << c.items;
        // None of these items carries a UID.
        EXPECT_FALSE(d.uid) << c.items;
    }
    // One past the 32-bit maximum gives no UID rather than a wrapped value.
    EXPECT_FALSE(fetch_data(parse_one("* 1 FETCH (UID 4294967296)\r\n")).uid);
    // A response that is not a FETCH gives no UID.
    EXPECT_FALSE(fetch_data(parse_one("* SEARCH 1 2\r\n")).uid);
}

// A mod-sequence is one positive number below 2^63 in parentheses; anything else is
// none, and a conditional store is then not made.
TEST(ImapFetchData, ModSequences) {
    // The largest accepted value is 2^63 - 1. 2^63, zero, a bare number, two numbers, a non-digit,
    // an empty list and a value past 64 bits all give none.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases{
        {"MODSEQ (12)", 12},
        {"modseq (9223372036854775807)", 9223372036854775807ull},
        {"MODSEQ (9223372036854775808)", std::nullopt},
        {"MODSEQ (0)", std::nullopt},
        {"MODSEQ 12", std::nullopt},
        {"MODSEQ (12 13)", std::nullopt},
        {"MODSEQ (1x)", std::nullopt},
        {"MODSEQ ()", std::nullopt},
        {"MODSEQ (99999999999999999999)", std::nullopt},
    };
    // The leading UID makes MODSEQ a later item rather than the first.
    for (const auto& [items, want] : cases)
        EXPECT_EQ(fetch_data(parse_one("* 1 FETCH (UID 4 " + items + ")\r\n")).modseq, want) << items;
}

TEST(ImapUidSet, WhichUidsASetHolds) {
    // A set is comma-separated UIDs or ranges, with range ends in either order. Parts that do not
    // parse are skipped rather than fatal, so "x,41" still holds 41. Open-ended ranges hold
    // nothing, and 4294967296 does not wrap to 0.
    const std::vector<std::tuple<std::string, uint32_t, bool>> cases{
        {"41", 41, true},   {"41", 42, false},     {"7,41:43", 42, true}, {"43:41", 41, true},
        {"1:3,5", 4, false}, {"", 1, false},       {"x,41", 41, true},    {"41:", 41, false},
        {":41", 41, false}, {"4294967296", 0, false}, {"1,,2", 2, true},
    };
    for (const auto& [set, uid, want] : cases) EXPECT_EQ(uid_set_holds(set, uid), want) << set << " " << uid;
}

// Where a COPYUID code says a message went: the UID's place in the source set is its
// copy's place in the target set; a code of another form names nothing.
TEST(ImapCopyUid, TheCopyOfAUid) {
    // text is the COPYUID code text: UIDVALIDITY, source set and target set, separated by single
    // spaces.
    struct Case {
        std::string text;
        uint32_t uid;
        std::optional<std::pair<std::string, uint32_t>> want;
    };
    // In "38505 304,319:320 3956:3958", the UIDs 304, 319 and 320 take places 0, 1 and 2 in the
    // source set, so their copies are 3956, 3957 and 3958. 305 has no place and names nothing.
    const std::vector<Case> cases{
        {"5 7 1", 7, std::pair{"5", 1u}},
        {"5 7 1", 8, std::nullopt},
        {"38505 304,319:320 3956:3958", 304, std::pair{"38505", 3956u}},
        {"38505 304,319:320 3956:3958", 319, std::pair{"38505", 3957u}},
        {"38505 304,319:320 3956:3958", 320, std::pair{"38505", 3958u}},
        {"38505 304,319:320 3956:3958", 305, std::nullopt},
        {"9 1:3 10,20,30", 2, std::pair{"9", 20u}},
        {"9 3:1 12:10", 3, std::pair{"9", 12u}},    // a range counts from its lower end
        {"9 1:4294967295 1:4294967295", 4294967295u, std::pair{"9", 4294967295u}},
        {"9 7 1,2", 7, std::nullopt},               // sets of different sizes
        {"9 6:7 1", 7, std::nullopt},
        {"9 7", 7, std::nullopt},                   // two parts
        {"9 7 1 2", 7, std::nullopt},               // four parts
        {"9  7 1", 7, std::nullopt},
        {"0 7 1", 7, std::nullopt},                 // UIDVALIDITY 0
        {"x 7 1", 7, std::nullopt},
        {"9 7 0", 7, std::nullopt},                 // UID 0
        {"9 0:7 1:8", 7, std::nullopt},
        {"9 +7 1", 7, std::nullopt},
        {"9 7, 1", 7, std::nullopt},
        {"9 7 1:", 7, std::nullopt},
        {"9 4294967296 1", 0, std::nullopt},
        {"9 7 *", 7, std::nullopt},
        {"", 7, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = copyuid_target(c.text, c.uid);
        // Presence is asserted first, so the value checks below run only when both sides hold a
        // value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text << " " << c.uid;
        if (!got) continue;
        EXPECT_EQ(got->uid_validity, c.want->first) << c.text;
        EXPECT_EQ(got->uid, c.want->second) << c.text;
    }
}

TEST(ImapListEntry, Table) {
    struct Case {
        std::string line;
        std::string expected;  // attributes|delimiter|name, or "none"
    };
    // INBOX is matched without case and written in capitals, but only as the whole name, so
    // INBOX.Sent keeps its spelling. A NIL delimiter is absent and shows as "(none)", and extended
    // data after the name is ignored.
    const std::vector<Case> cases{
        {"* LIST (\\HasNoChildren) \"/\" INBOX", "\\HasNoChildren|/|INBOX"},
        {"* LIST () \"/\" inbox", "|/|INBOX"},
        {"* LIST () \"/\" \"Inbox\"", "|/|INBOX"},
        {"* LIST () \".\" INBOX.Sent", "|.|INBOX.Sent"},
        {"* LIST (\\Noselect \\HasChildren) NIL Public", "\\Noselect \\HasChildren|(none)|Public"},
        {"* LIST (\\Sent) \"/\" \"Sent \\\"Items\\\"\"", "\\Sent|/|Sent \"Items\""},
        {"* LIST () \"/\" " + lit("Odd\\Name"), "|/|Odd\\Name"},
        {"* LIST () \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))", "|/|Foo"},
        {"* LIST () \"/\"", "none"},
        {"* STATUS INBOX (UNSEEN 1)", "none"},
    };
    for (const auto& c : cases) {
        // The CRLF is added here so the case lines stay readable.
        const auto e = list_entry(parse_one(c.line + "\r\n"));
        std::string got = "none";
        if (e) {
            got.clear();
            for (std::size_t k = 0; k < e->attributes.size(); ++k) got += (k ? " " : "") + e->attributes[k];
            got += "|" + e->delimiter.value_or("(none)") + "|" + e->name;
        }
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

TEST(ImapStatusEntry, Table) {
    // HIGHESTMODSEQ's value does not fit in 32 bits and is left out of items. The other items keep
    // their order, with names in capitals, and the quoted mailbox name is unescaped.
    auto e = status_entry(parse_one("* STATUS \"Sent \\\"x\\\"\" (MESSAGES 12 unseen 3 HIGHESTMODSEQ 99999999999)\r\n"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mailbox, "Sent \"x\"");
    EXPECT_EQ(e->items, (std::vector<std::pair<std::string, uint32_t>>{{"MESSAGES", 12}, {"UNSEEN", 3}}));
    auto atom = status_entry(parse_one("* STATUS INBOX (UNSEEN 0)\r\n"));
    ASSERT_TRUE(atom);
    EXPECT_EQ(atom->mailbox, "INBOX");
    // A STATUS without its item list, and a response of another kind, both give none.
    EXPECT_FALSE(status_entry(parse_one("* STATUS INBOX\r\n")));
    EXPECT_FALSE(status_entry(parse_one("* 1 EXISTS\r\n")));
}

}  // namespace
}  // namespace quillery::imap
