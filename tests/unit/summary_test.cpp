// Summaries from header blocks and flags, and their JSON form.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imap.hpp"
#include "parse.hpp"
#include "text.hpp"

namespace quillery {
namespace {

using Flags = std::vector<std::string>;

// A GLib warning or critical (GMime refusing an argument) ends the program, so that
// misuse cannot pass unnoticed.
const bool glib_warnings_fatal = [] {
    // Running this from a namespace-scope initialiser sets the levels before any test body runs.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return true;
}();

// Tasks build summaries on several worker threads at once, the first of them
// possibly before anything else has set GMime up.
TEST(Summary, SeveralThreadsAtOnce) {
    // One header covers an ISO-8859-1 encoded word, a group in To, a UTF-8 encoded word, a zone
    // offset and the send-at field. Every thread therefore exercises decoding, group flattening,
    // date conversion and raw field lookup at once.
    const std::string header =
        "From: =?ISO-8859-1?Q?Jos=E9?= <jose@x.example>\r\nTo: Grp: a@x.example, b@x.example;\r\n"
        "Subject: =?UTF-8?B?w6lsw6lwaGFudA==?=\r\nDate: Mon, 3 Jun 2024 12:00:00 +0200\r\n"
        "X-Quillery-Send-At: 77\r\n\r\n";
    // Each thread counts only in its own slot, so the threads share no counter. The slots are
    // compared only after every join.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 300; ++i) {
                const Summary s = summary_from_header(i, header, 0, {"\\Seen"});
                // 1717408800 is 10:00 UTC on that day, once the +0200 offset is taken off.
                const bool ok = s.uid == i && s.from == Address{"José", "jose@x.example"} && s.to.size() == 2 &&
                                s.subject == "éléphant" && s.date == 1717408800 && s.send_at == 77 && s.seen;
                if (!ok) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

TEST(Summary, EmptyHeaderGivesDefaultsButFlagsStillCount) {
    // With no header fields, every header value falls back to a default, and "(no subject)" stands
    // in for the subject. The flags are still read, so "$SnoozedUntil99" gives 99.
    const Summary s = summary_from_header(7, "", 0, {"\\Seen", "\\Flagged", "\\Answered", "$SnoozedUntil99"});
    EXPECT_EQ(s.uid, 7u);
    EXPECT_EQ(s.from, Address{});
    EXPECT_TRUE(s.to.empty());
    EXPECT_EQ(s.subject, "(no subject)");
    EXPECT_EQ(s.date, 0);
    EXPECT_EQ(s.send_at, 0);
    EXPECT_EQ(s.size, 0u);
    EXPECT_TRUE(s.seen);
    EXPECT_TRUE(s.flagged);
    EXPECT_TRUE(s.answered);
    EXPECT_EQ(s.snoozed_until, 99);
}

// One row of the flag table: the flag list and the seen, flagged, answered and snooze values it
// must produce.
struct FlagCase {
    const char* label;
    Flags flags;
    bool seen, flagged, answered;
    int64_t snoozed_until;
};

TEST(Summary, FlagsAndSnoozeKeyword) {
    const int64_t min = std::numeric_limits<int64_t>::min();
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The rows pin the rules. A backslash flag matches in any letter case, but only as the exact
    // name. The snooze keyword needs the exact-case prefix, then at most one sign, then digits
    // that fit int64. An unreadable keyword is skipped, and the first readable one wins.
    const std::vector<FlagCase> cases = {
        {"none", {}, false, false, false, 0},
        {"other letter case", {"\\SEEN", "\\flagged"}, true, true, false, 0},
        {"answered any case", {"\\aNsWeReD"}, false, false, true, 0},
        {"answered with a digit", {"\\Answered1"}, false, false, false, 0},
        {"seen with a space", {"\\Seen "}, false, false, false, 0},
        {"without backslash", {"Seen", "Flagged"}, false, false, false, 0},
        {"may-create sets nothing", {"MayCreate"}, false, false, false, 0},
        {"prefix alone", {"$SnoozedUntil"}, false, false, false, 0},
        {"prefix and plus", {"$SnoozedUntil+"}, false, false, false, 0},
        {"prefix and minus", {"$SnoozedUntil-"}, false, false, false, 0},
        {"prefix and letter", {"$SnoozedUntilx"}, false, false, false, 0},
        {"prefix lower case", {"$snoozeduntil600"}, false, false, false, 0},
        {"plus twelve", {"$SnoozedUntil+12"}, false, false, false, 12},
        {"minus twelve", {"$SnoozedUntil-12"}, false, false, false, -12},
        {"unreadable then readable", {"$SnoozedUntilx", "$SnoozedUntil600"}, false, false, false, 600},
        {"first readable wins", {"$SnoozedUntil5", "$SnoozedUntil6"}, false, false, false, 5},
        {"two signs", {"$SnoozedUntil+-5"}, false, false, false, 0},
        {"inner space", {"$SnoozedUntil 5"}, false, false, false, 0},
        {"trailing space", {"$SnoozedUntil5 "}, false, false, false, 0},
        {"largest", {"$SnoozedUntil9223372036854775807"}, false, false, false, max},
        {"smallest", {"$SnoozedUntil-9223372036854775808"}, false, false, false, min},
        {"too large", {"$SnoozedUntil9223372036854775808"}, false, false, false, 0},
        {"too small", {"$SnoozedUntil-9223372036854775809"}, false, false, false, 0},
        {"mixed with marks", {"\\Seen", "$SnoozedUntil1700000000", "\\Draft"}, true, false, false, 1700000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The header and the size stay fixed, so only the flags decide the result.
        const Summary s = summary_from_header(1, "Subject: x\r\n", 10, c.flags);
        EXPECT_EQ(s.seen, c.seen);
        EXPECT_EQ(s.flagged, c.flagged);
        EXPECT_EQ(s.answered, c.answered);
        EXPECT_EQ(s.snoozed_until, c.snoozed_until);
    }
}

struct SendAtCase {
    const char* label;
    std::string header;
    int64_t send_at;
};

TEST(Summary, SendAtFromTheLastRawField) {
    // Only the last field with this name counts, matched in any letter case. If that field is
    // unreadable the result is 0, with no fallback to an earlier field. The value is trimmed of
    // white space, including non-ASCII spaces, but it is not unfolded or decoded. Only the header
    // block before the blank line is searched. A first line without a colon gives 0, yet a
    // colon-less line after a valid field does not stop the search.
    const std::vector<SendAtCase> cases = {
        {"none", "Subject: a\r\n\r\n", 0},
        {"plain", "Subject: a\r\nX-Quillery-Send-At: 1700000000\r\n\r\n", 1700000000},
        {"lower-case name, spaces around", "Subject: a\r\nx-quillery-send-at: 600 \r\n\r\n", 600},
        {"last wins", "X-Quillery-Send-At: 100\r\nSubject: a\r\nX-QUILLERY-SEND-AT: 200\r\n\r\n", 200},
        {"last unreadable wins", "X-Quillery-Send-At: 100\r\nX-Quillery-Send-At: 2x\r\n\r\n", 0},
        {"letter inside", "X-Quillery-Send-At: 6a0\r\n\r\n", 0},
        {"folded", "X-Quillery-Send-At: 12\r\n 34\r\nSubject: a\r\n\r\n", 0},
        {"folded before the digits", "X-Quillery-Send-At:\r\n 600\r\n\r\n", 600},
        {"too large", "X-Quillery-Send-At: 9223372036854775808\r\n\r\n", 0},
        {"largest", "X-Quillery-Send-At: 9223372036854775807\r\n\r\n", std::numeric_limits<int64_t>::max()},
        {"negative", "X-Quillery-Send-At: -5\r\n\r\n", -5},
        {"plus sign", "X-Quillery-Send-At: +5\r\n\r\n", 5},
        {"sign alone", "X-Quillery-Send-At: -\r\n\r\n", 0},
        {"empty", "X-Quillery-Send-At:\r\n\r\n", 0},
        {"not UTF-8", "X-Quillery-Send-At: 5\xff\r\n\r\n", 0},
        {"Unicode white space trimmed", "X-Quillery-Send-At:\xc2\xa0" "600\xe2\x80\x83\r\n\r\n", 600},
        {"encoded word is not decoded", "X-Quillery-Send-At: =?UTF-8?Q?600?=\r\n\r\n", 0},
        {"longer name", "X-Quillery-Send-At-Later: 5\r\n\r\n", 0},
        {"in the body", "Subject: a\r\n\r\nX-Quillery-Send-At: 5\r\n", 0},
        {"bare line feeds", "Subject: a\nX-Quillery-Send-At: 42\n\n", 42},
        {"no final line break", "Subject: a\r\nX-Quillery-Send-At: 42", 42},
        {"after a line without colon", "Subject: a\r\ngarbage\r\nX-Quillery-Send-At: 43\r\n", 43},
        {"no message at all", "not a header\r\nX-Quillery-Send-At: 44\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(summary_from_header(1, c.header, 0, {}).send_at, c.send_at);
    }
}

TEST(Summary, LastRawFieldKeepsFoldedBytes) {
    // X-A appears twice in the header in different letter cases, the second one folded, and once
    // more after the blank line.
    const std::string header = "X-A: one\r\nx-a: two\r\n\tthree\r\nX-B: b\r\n\r\nX-A: body\r\n";
    auto raw = last_raw_field(header, "X-A");
    ASSERT_TRUE(raw);
    // The raw value keeps the space after the colon and the folding bytes as they are. The send-at
    // reading trims and refuses such values instead.
    EXPECT_EQ(*raw, " two\r\n\tthree");
    // An absent field gives an empty result.
    EXPECT_FALSE(last_raw_field(header, "X-C"));
}

TEST(Summary, ReadI64) {
    // A single optional sign followed by ASCII digits is accepted, and leading zeros are allowed.
    EXPECT_EQ(read_i64("0"), 0);
    EXPECT_EQ(read_i64("007"), 7);
    EXPECT_EQ(read_i64("+12"), 12);
    EXPECT_EQ(read_i64("-12"), -12);
    // Rejected inputs: empty text, a sign alone, doubled signs, surrounding spaces, exponent or
    // hex forms, and a non-ASCII digit.
    for (const char* bad : {"", "+", "-", "++1", "+-1", " 1", "1 ", "1e3", "0x10", "١"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_i64(bad));
    }
}

TEST(Summary, SenderAndRecipients) {
    // A group in From yields its first member. In To, groups are flattened in order, between the
    // addresses outside them.
    const Summary s = summary_from_header(
        1,
        "From: Team: a@b.example, B <b@c.example>;\r\n"
        "To: one@x.example, Grp: m1@x.example, \"M 2\" <m2@x.example>;, z@z.example\r\n\r\n",
        0, {});
    EXPECT_EQ(s.from, (Address{"", "a@b.example"}));
    EXPECT_EQ(s.to, (std::vector<Address>{{"", "one@x.example"},
                                          {"", "m1@x.example"},
                                          {"M 2", "m2@x.example"},
                                          {"", "z@z.example"}}));

    // Only the first of two From addresses is kept, with its encoded name decoded. To is empty
    // because this header has no To field.
    const Summary named = summary_from_header(
        1, "From: =?UTF-8?B?Wm/DqyDDhW5nc3Ryw7Zt?= <zoe@x.example>, other@x.example\r\n\r\n", 0, {});
    EXPECT_EQ(named.from, (Address{"Zoë Ångström", "zoe@x.example"}));
    EXPECT_TRUE(named.to.empty());

    // An empty group yields an empty Address, just as a missing From does.
    EXPECT_EQ(summary_from_header(1, "From: undisclosed-recipients:;\r\n\r\n", 0, {}).from, Address{});
    EXPECT_EQ(summary_from_header(1, "Subject: a\r\n\r\n", 0, {}).from, Address{});
    // Null inputs give empty results instead of failing.
    EXPECT_EQ(first_sender(nullptr), Address{});
    EXPECT_EQ(address_pair(nullptr), Address{});
    EXPECT_TRUE(address_list(nullptr).empty());
}

TEST(Summary, DateInUtcSeconds) {
    // The same instant written in two zones gives the same UTC seconds. A Date that cannot be
    // parsed, or no Date at all, gives 0.
    const int64_t noon_plus2 = summary_from_header(1, "Date: Mon, 3 Jun 2024 12:00:00 +0200\r\n\r\n", 0, {}).date;
    const int64_t ten_utc = summary_from_header(1, "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\n", 0, {}).date;
    EXPECT_EQ(noon_plus2, 1717408800);
    EXPECT_EQ(ten_utc, 1717408800);
    EXPECT_EQ(summary_from_header(1, "Date: not a date at all\r\n\r\n", 0, {}).date, 0);
    EXPECT_EQ(summary_from_header(1, "Subject: a\r\n\r\n", 0, {}).date, 0);
}

TEST(Summary, SubjectDecoding) {
    struct Case {
        const char* label;
        std::string header;
        std::string subject;
    };
    // A folded subject is joined with one space. A missing Subject gets the placeholder, but an
    // empty one stays empty.
    const std::vector<Case> cases = {
        {"ISO-8859-1 encoded word", "Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=\r\n\r\n", "Café crème"},
        {"UTF-8 encoded word", "Subject: =?UTF-8?B?w6lsw6lwaGFudA==?= and more\r\n\r\n", "éléphant and more"},
        {"plain", "Subject: Hello there\r\n\r\n", "Hello there"},
        {"folded", "Subject: Hello\r\n there\r\n\r\n", "Hello there"},
        {"missing", "From: a@b.example\r\n\r\n", "(no subject)"},
        {"empty", "Subject:\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(summary_from_header(1, c.header, 0, {}).subject, c.subject);
    }
    // Raw 8-bit text comes out as UTF-8 through the parser's charset fallback.
    const std::string raw = summary_from_header(1, "Subject: Caf\xe9\r\n\r\n", 0, {}).subject;
    EXPECT_TRUE(valid_utf8(raw)) << raw;
    EXPECT_EQ(raw.substr(0, 3), "Caf");
}

TEST(Summary, FromFetch) {
    // This fetch carries flags and a header but no uid, and it must produce no summary.
    imap::FetchData none;
    none.flags = {"\\Seen"};
    none.header = "Subject: a\r\n\r\n";
    EXPECT_FALSE(summary_from_fetch(none));

    imap::FetchData bare;
    bare.uid = 9;
    bare.flags = {"MayCreate"};
    auto s = summary_from_fetch(bare);
    ASSERT_TRUE(s);
    // A fetch without a header gives the same summary as an empty header.
    EXPECT_EQ(*s, summary_from_header(9, "", 0, {}));
    EXPECT_EQ(s->size, 0u);
    EXPECT_FALSE(s->seen || s->flagged || s->answered);

    imap::FetchData full;
    full.uid = 42;
    full.size = 1234;
    full.flags = {"\\Seen", "$SnoozedUntil77"};
    full.header = "Subject: Hi\r\nX-Quillery-Send-At: 55\r\n\r\n";
    s = summary_from_fetch(full);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->uid, 42u);
    EXPECT_EQ(s->size, 1234u);
    EXPECT_EQ(s->subject, "Hi");
    EXPECT_TRUE(s->seen);
    EXPECT_EQ(s->send_at, 55);
    EXPECT_EQ(s->snoozed_until, 77);
}

TEST(Summary, JsonForm) {
    Summary s;
    s.uid = 3;
    s.from = {"Ann", "ann@x.example"};
    s.subject = "Hi \"there\"";
    s.date = -1;
    s.seen = true;
    // 4000000000 does not fit a 32-bit int, so the JSON must carry it in full. The negative date
    // and the escaped quotes are checked as well.
    s.size = 4000000000u;
    s.send_at = 9;
    s.snoozed_until = 8;
    EXPECT_EQ(compact(write_summary(s)),
              R"({"uid":3,"from":{"name":"Ann","email":"ann@x.example"},"to":[],"subject":"Hi \"there\"",)"
              R"("date":-1,"seen":true,"flagged":false,"answered":false,"size":4000000000,"send_at":9,)"
              R"("snoozed_until":8})");
    // Addresses with an empty name or email are still written with both keys.
    s.to = {{"", "b@x.example"}, {"C", ""}};
    EXPECT_EQ(compact(write_summary(s)["to"]), R"([{"name":"","email":"b@x.example"},{"name":"C","email":""}])");
    EXPECT_EQ(compact(write_address(Address{})), R"({"name":"","email":""})");
    // Bad bytes never stop the writer.
    s.subject = "bad \xff";
    // The invalid byte comes out as U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_NE(compact(write_summary(s)).find("bad \xef\xbf\xbd"), std::string::npos);
}

TEST(Summary, OddBytesNeverBreakIt) {
    // The odd headers: NUL bytes, a lone colon, an empty header block, a leading space, a bare CR,
    // a broken address, a group with no closing semicolon, an impossible date, and a 5000-byte
    // field name.
    const std::vector<std::string> odd = {
        std::string("\0\0\0", 3), ":", "\r\n\r\n", " leading: space\r\n", "A:\r\n\r", "From: <<<@@@>>>\r\n",
        "To: Grp: a@b.example\r\n", "Date: Mon, 99 Foo 99999 99:99:99 +9999\r\n", std::string(5000, 'x') + ":",
    };
    for (const auto& h : odd) {
        const Summary s = summary_from_header(1, h, 0, {});
        EXPECT_TRUE(valid_utf8(s.subject));
        (void)compact(write_summary(s));
    }
    // The fixed seed makes the 200 headers the same on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        std::string h = "Subject: ";
        for (int i = 0; i < 300; ++i) {
            const int b = byte(rng);
            // Byte values below 40, about a sixth of all draws, become line breaks, spaces, colons
            // or encoded-word marks. This way folding and encoded-word syntax turn up often.
            h.push_back(b < 40 ? "\r\n :=?QB"[b % 8] : static_cast<char>(b));
        }
        (void)compact(write_summary(summary_from_header(1, h, 0, {})));
    }
}

}  // namespace
}  // namespace quillery
