// Summaries from header blocks and flags, and their JSON form.
#include <glib.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "imap/pool.hpp"
#include "imap/operations.hpp"
#include "mail/raw_field.hpp"
#include "mail/summary.hpp"
#include "core/text.hpp"

namespace quillery {
namespace {

using Flags = std::vector<std::string>;

// A GLib warning or critical (GMime refusing an argument) ends the program, so that
// misuse cannot pass unnoticed.
const bool glib_warnings_fatal = [] {
    // Runs while static objects are built, before any test body, so every GMime call in this
    // binary, the reference parse included, runs under the rule; the bool exists only to make the
    // lambda run.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return true;
}();

// Tasks build summaries on several worker threads at once, the first of them
// possibly before anything else has set GMime up.
TEST(Summary, SeveralThreadsAtOnce) {
    // The expected values in the loop come from this block: the Latin-1 encoded word gives "José",
    // the group in To yields two mailboxes, the Base64 subject decodes to "éléphant", and 12:00 at
    // +0200 is 10:00 UTC, the 1717408800 that DateInUtcSeconds also pins.
    const std::string header =
        "From: =?ISO-8859-1?Q?Jos=E9?= <jose@x.example>\r\nTo: Grp: a@x.example, b@x.example;\r\n"
        "Subject: =?UTF-8?B?w6lsw6lwaGFudA==?=\r\nDate: Mon, 3 Jun 2024 12:00:00 +0200\r\n"
        "X-Quillery-Send-At: 77\r\n\r\n";
    // One counter per thread, each written only by its own thread through index t, so no lock is
    // needed; comparing the whole vector after the joins shows which threads went wrong.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < mismatches.size(); ++t) {
        // t is copied into the lambda so each thread keeps its own index while the loop moves on;
        // everything else is shared by reference and outlives the threads because of the joins
        // below.
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 300; ++i) {
                // The uid changes on every call, so a summary carried over from another call or
                // thread would show up as a wrong uid.
                const Summary s = summary_from_header(i, header, 0, {"\\Seen"});
                const bool ok = s.uid == i && s.from == Address{"José", "jose@x.example"} && s.to.size() == 2 &&
                                s.subject == "éléphant" && s.date == 1717408800 && s.send_at == 77 && s.seen;
                if (!ok) ++mismatches[t];
            }
        });
    }
    // Every thread must finish before the counters are read, or the comparison could race with
    // their writes.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// With no fields at all the uid is kept, the subject falls back to "(no subject)" and every value
// read from the header stays zero or empty, while the four flags still apply, the snooze keyword
// giving 99.
TEST(Summary, EmptyHeaderGivesDefaultsButFlagsStillCount) {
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

// One flag-list row: the label shown on failure, the flags given, and the three marks and snooze
// time the summary must end up with.
struct FlagCase {
    const char* label;
    Flags flags;
    bool seen, flagged, answered;
    int64_t snoozed_until;
};

// By these rows a system flag counts only when its whole text, backslash included, matches in any
// letter case; the snooze keyword must start with $SnoozedUntil in exactly that case and be
// followed by one optional sign and decimal digits within ±8640000000000, with nothing after. The
// first keyword that reads wins, and unreadable ones are passed over so a later readable one still
// counts.
TEST(Summary, FlagsAndSnoozeKeyword) {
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
        {"latest a date holds", {"$SnoozedUntil8640000000000"}, false, false, false, 8640000000000},
        {"earliest a date holds", {"$SnoozedUntil-8640000000000"}, false, false, false, -8640000000000},
        {"one second too late", {"$SnoozedUntil8640000000001"}, false, false, false, 0},
        {"one second too early", {"$SnoozedUntil-8640000000001"}, false, false, false, 0},
        {"too late then readable", {"$SnoozedUntil8640000000001", "$SnoozedUntil600"}, false, false, false, 600},
        {"largest 64-bit", {"$SnoozedUntil9223372036854775807"}, false, false, false, 0},
        {"smallest 64-bit", {"$SnoozedUntil-9223372036854775808"}, false, false, false, 0},
        {"too large", {"$SnoozedUntil9223372036854775808"}, false, false, false, 0},
        {"too small", {"$SnoozedUntil-9223372036854775809"}, false, false, false, 0},
        {"mixed with marks", {"\\Seen", "$SnoozedUntil1700000000", "\\Draft"}, true, false, false, 1700000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The header and size stay fixed so that only the flag list can change the four values
        // compared.
        const Summary s = summary_from_header(1, "Subject: x\r\n", 10, c.flags);
        EXPECT_EQ(s.seen, c.seen);
        EXPECT_EQ(s.flagged, c.flagged);
        EXPECT_EQ(s.answered, c.answered);
        EXPECT_EQ(s.snoozed_until, c.snoozed_until);
    }
}

// One header-block row for the send time: a label, the raw block, and the value expected in
// send_at.
struct SendAtCase {
    const char* label;
    std::string header;
    int64_t send_at;
};

// By these rows only the last X-Quillery-Send-At field counts, even when it does not read and an
// earlier one did; its name matches whole in any case, its value is trimmed of Unicode blanks, may
// be folded before the digits but not inside them, and must be valid UTF-8 without encoded words.
// Lines after the first empty line are body, and a block whose first line is no field yields no
// message and so no time.
TEST(Summary, SendAtFromTheLastRawField) {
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
        {"largest 64-bit", "X-Quillery-Send-At: 9223372036854775807\r\n\r\n", 0},
        {"latest a date holds", "X-Quillery-Send-At: 8640000000000\r\n\r\n", 8640000000000},
        {"one second too late", "X-Quillery-Send-At: 8640000000001\r\n\r\n", 0},
        {"earliest a date holds", "X-Quillery-Send-At: -8640000000000\r\n\r\n", -8640000000000},
        {"one second too early", "X-Quillery-Send-At: -8640000000001\r\n\r\n", 0},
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
        // Flags are empty and size zero, so send_at is the only value under test.
        EXPECT_EQ(summary_from_header(1, c.header, 0, {}).send_at, c.send_at);
    }
}

// A group in From gives its first member as sender, and groups in To are flattened into the list
// in order among the plain mailboxes; the group names never appear as addresses.
TEST(Summary, SenderAndRecipients) {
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

    // The Base64 word decodes to the UTF-8 name; a From with two mailboxes gives the first, and
    // with no To field the list is empty.
    const Summary named = summary_from_header(
        1, "From: =?UTF-8?B?Wm/DqyDDhW5nc3Ryw7Zt?= <zoe@x.example>, other@x.example\r\n\r\n", 0, {});
    EXPECT_EQ(named.from, (Address{"Zoë Ångström", "zoe@x.example"}));
    EXPECT_TRUE(named.to.empty());

    // An empty group in From, or no From at all, gives a default Address rather than an error.
    EXPECT_EQ(summary_from_header(1, "From: undisclosed-recipients:;\r\n\r\n", 0, {}).from, Address{});
    EXPECT_EQ(summary_from_header(1, "Subject: a\r\n\r\n", 0, {}).from, Address{});
    // The helpers take a null list pointer and give empty results.
    EXPECT_EQ(first_sender(nullptr), Address{});
    EXPECT_EQ(address_pair(nullptr), Address{});
    EXPECT_TRUE(address_list(nullptr).empty());
}

// A field that fails at its end keeps the addresses before it, as a whole
// message's parser reads them.
TEST(Summary, AddressesBeforeAnUnreadablePartAreKept) {
    // One row: the text used as both From and To, and the list the To field must yield.
    struct Case {
        std::string field;
        std::vector<Address> to;
    };
    // In the second row Ann is kept and the stray text before > reads as the bare address x, the
    // open comment after it being what fails; a lone "(" leaves no address at all.
    const std::vector<Case> cases{
        {"a@b.example, (", {{"", "a@b.example"}}},
        {"Ann <a@b.example>, x>(", {{"Ann", "a@b.example"}, {"", "x"}}},
        {"a@b.example, b@c.example (unclosed", {{"", "a@b.example"}}},
        {"(", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // From must be the first address of the same field, or a default one when the field yields
        // none.
        const Summary s = summary_from_header(1, "From: " + c.field + "\r\nTo: " + c.field + "\r\n\r\n", 0, {});
        EXPECT_EQ(s.to, c.to);
        EXPECT_EQ(s.from, c.to.empty() ? Address{} : c.to.front());
    }
}

// GMime's address parser recurses once per group: a few thousand "g:" would take
// the thread's stack. Such a field is read flat and the listing goes on.
TEST(Summary, DeeplyGroupedFieldsAreReadFlat) {
    // 45000 repetitions of "g:" open 45000 nested groups, far deeper than a recursive parse per
    // group could take on a thread's stack.
    std::string deep;
    for (int k = 0; k < 45000; ++k) deep += "g:";
    const std::string fields = "From: " + deep + " Ann <a@b.example>;\r\nTo: " + deep +
                               " x@y.example, \"Z, W\" <z@w.example>;\r\nSubject: still here\r\n\r\n";
    // The second prefix is an mbox separator line, which must not change how the fields after it
    // are read.
    for (const std::string prefix : {"", "From sender@x.example Mon Jun  3 12:00:00 2024\r\n"}) {
        SCOPED_TRACE(prefix);
        const Summary s = summary_from_header(1, prefix + fields, 0, {});
        // A summary reads only the addresses that end early in a field; the reader
        // reads them all.
        EXPECT_EQ(s.from, Address{});
        EXPECT_TRUE(s.to.empty());
        // The field after the deep ones is still read, so the listing continues past them.
        EXPECT_EQ(s.subject, "still here");
    }
    // field_mailboxes reads the same values flat: the 45000 group openings are passed over and the
    // mailboxes at the end come back, the quoted comma in "Z, W" not splitting the name.
    EXPECT_EQ(field_mailboxes(deep + " Ann <a@b.example>;"), (std::vector<Address>{{"Ann", "a@b.example"}}));
    EXPECT_EQ(field_mailboxes(deep + " x@y.example, \"Z, W\" <z@w.example>;"),
              (std::vector<Address>{{"", "x@y.example"}, {"Z, W", "z@w.example"}}));
    // 200 bytes is 100 groups, shallow enough that the summary reads through them and finds Ann as
    // sender.
    EXPECT_EQ(summary_from_header(1, "From: " + deep.substr(0, 200) + " Ann <a@b.example>;\r\n\r\n", 0, {}).from,
              (Address{"Ann", "a@b.example"}));
    // Colons that our own split does not see as groups (spaced names, an unclosed
    // angle bracket, comment or quote) may still be groups to GMime.
    auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += unit;
        return out;
    };
    // Each tail follows a readable first address: runs of open groups, closed empty groups then
    // open ones, group names with blanks inside, and group openings after an unclosed angle
    // bracket, comment or quote. Whatever the tail, that first address must survive and the
    // Subject after it must still be read.
    for (const std::string& tail : {repeat("t:", 20000), repeat("t:;", 20000) + repeat("t:", 20000),
                                    repeat("ct 1e9: ", 45000), "<" + repeat("g:", 45000),
                                    "(" + repeat("g:", 45000), "\"" + repeat("g:", 45000)}) {
        // The first 12 bytes are enough to tell the six tails apart in a failure message.
        SCOPED_TRACE(tail.substr(0, 12));
        const Summary hostile = summary_from_header(1, "To: a@b.example, " + tail + "\r\nSubject: s\r\n\r\n", 0, {});
        ASSERT_FALSE(hostile.to.empty());
        EXPECT_EQ(hostile.to.front(), (Address{"", "a@b.example"}));
        EXPECT_EQ(hostile.subject, "s");
    }
    // Thousands of addresses without a domain: read one by one, in linear time, with
    // the same mailboxes a whole reading gives; a summary keeps the first 20.
    const std::string many_value = " Team: x@y.example, \"Q, R\" <q@r.example>;, " + repeat("a,", 150000) + "z";
    // many_value holds a two-member group, then 150000 bare "a" pieces and a final "z"; the
    // summary gives the group's two members and then 18 copies of "a", reaching its cap of 20 long
    // before z.
    for (const std::string prefix : {"", "From sender@x.example Mon Jun  3 12:00:00 2024\r\n"}) {
        const Summary many = summary_from_header(1, prefix + "To:" + many_value + "\r\n\r\n", 0, {});
        ASSERT_EQ(many.to.size(), 20u);
        EXPECT_EQ(many.to[0], (Address{"", "x@y.example"}));
        EXPECT_EQ(many.to[1], (Address{"Q, R", "q@r.example"}));
        EXPECT_EQ(many.to[2], (Address{"", "a"}));
        EXPECT_EQ(many.to.back(), (Address{"", "a"}));
    }
    const std::vector<Address> all = field_mailboxes(many_value);
    // Reading the field whole gives 2 + 150000 + 1 = 150003 mailboxes, the quoted comma staying
    // inside "Q, R".
    ASSERT_EQ(all.size(), 150003u);
    EXPECT_EQ(all[1], (Address{"Q, R", "q@r.example"}));
    EXPECT_EQ(all.back(), (Address{"", "z"}));
    // Groups of ordinary depth are read as groups.
    const Summary s = summary_from_header(1, "To: A: B: c@d.example;;, e@f.example\r\n\r\n", 0, {});
    EXPECT_EQ(s.to, (std::vector<Address>{{"", "c@d.example"}, {"", "e@f.example"}}));
}

// Declared here for failure messages in the next test; its body sits further down, next to the
// reference reader.
std::string describe(const Summary& s);

// Hostile address fields: a comment or angle bracket that never closes ends with
// its piece, empty pieces are passed over, and a summary reads a fixed number of
// addresses from the start of its fields; the fields after them are still read.
TEST(Summary, HostileAddressFieldsAreReadBounded) {
    auto repeat = [](std::string_view unit, size_t n) {
        std::string out;
        for (size_t k = 0; k < n; ++k) out += unit;
        return out;
    };
    std::vector<Address> twenty_bx;  // the comment closed at the end of its piece names the address
    for (int k = 0; k < 20; ++k) twenty_bx.push_back({"x", "b@c.example"});
    // Twenty copies, the number a summary keeps, of the plain address the many-address rows
    // repeat.
    std::vector<Address> twenty_x;
    for (int k = 0; k < 20; ++k) twenty_x.push_back({"", "x@y.example"});
    struct Case {
        const char* label;
        std::string fields;
        Address from;
        std::vector<Address> to;
    };
    // Every row is followed by the same Subject, Date and X-Quillery-Send-At fields. An unclosed
    // angle bracket yields the bare a, while an unclosed quote keeps its quote marks in the
    // address; many From fields that hold no address leave the sender empty even though a readable
    // From follows them.
    const std::vector<Case> cases = {
        {"unclosed comments", "From: " + repeat("a (x, ", 13000) + "\r\n", {"", "a"}, {}},
        {"unclosed comments after addresses", "To: " + repeat("b@c.example (x, ", 4800) + "\r\n", {}, twenty_bx},
        {"unclosed comment, then a closed one across a comma",
         "To: " + repeat("x, ", 2000) + "a@b.example (one, b@c.example (two, three), c@d.example\r\n", {},
         std::vector<Address>(20, Address{"", "x"})},
        {"unclosed angle bracket", "From: <" + repeat("a,", 38000) + "\r\n", {"", "a"}, {}},
        {"unclosed quote", "From: \"" + repeat("a,", 38000) + "\r\n", {"", "\"a\""}, {}},
        {"100,000 empty pieces", "From: " + repeat(",", 100000) + "\r\nTo: " + repeat(" ,", 1000) + "x@y.example\r\n",
         {}, {{"", "x@y.example"}}},
        {"an address after the bytes a summary reads", "To: " + repeat(", ", 50000) + "x@y.example\r\n", {}, {}},
        {"many addresses", "To: " + repeat("x@y.example, ", 5000) + "\r\n", {}, twenty_x},
        {"many address fields", repeat("To: x@y.example\r\n", 5000) + "From: a@b.example\r\n", {"", "a@b.example"},
         twenty_x},
        {"many From fields without an address", repeat("From: x (\r\n", 8000) + "From: a@b.example\r\n", {}, {}},
        {"one piece longer than any address", "To: " + std::string(6000, 't') + "@x.example\r\n " +
                                                  std::string(3000, 'u') + "@x.example\r\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Fields after the hostile ones must still be read: the subject, the date as 1717408800
        // and the send time 9 are checked on every row.
        const Summary s = summary_from_header(
            1, c.fields + "Subject: after\r\nDate: Mon, 3 Jun 2024 10:00:00 +0000\r\nX-Quillery-Send-At: 9\r\n\r\n", 0, {});
        // Only the first 300 characters of the description are shown, since some rows hold
        // thousands of addresses.
        EXPECT_EQ(s.from, c.from) << describe(s).substr(0, 300);
        EXPECT_EQ(s.to, c.to) << describe(s).substr(0, 300);
        EXPECT_EQ(s.subject, "after");
        EXPECT_EQ(s.date, 1717408800);
        EXPECT_EQ(s.send_at, 9);
    }
    // The reader reads every address of such fields, still in linear time.
    const std::string comments = repeat("b@c.example (x, ", 4800) + "d@e.example";
    const std::vector<Address> read = field_mailboxes(comments);
    ASSERT_EQ(read.size(), 4801u);
    EXPECT_EQ(read.front(), (Address{"x", "b@c.example"}));
    EXPECT_EQ(read.back(), (Address{"", "d@e.example"}));
    // One hundred thousand empty pieces are passed over and only the one real address comes back.
    const std::vector<Address> empties = field_mailboxes(repeat(",", 100000) + " x@y.example");
    ASSERT_EQ(empties.size(), 1u);
    EXPECT_EQ(empties.front(), (Address{"", "x@y.example"}));
    // A comment that closes keeps its comma; one that does not ends with its piece.
    const std::vector<Address> mixed = field_mailboxes(repeat("x, ", 70) + "a@b.example, (one, two) c@d.example (three");
    ASSERT_EQ(mixed.size(), 72u);
    EXPECT_EQ(mixed[70], (Address{"", "a@b.example"}));
    EXPECT_EQ(mixed[71], (Address{"three", "c@d.example"}));
}

// Dates come back as UTC seconds: 12:00 at +0200 and 10:00 at +0000 name the same instant,
// 1717408800; an unreadable date or no Date field gives 0.
TEST(Summary, DateInUtcSeconds) {
    const int64_t noon_plus2 = summary_from_header(1, "Date: Mon, 3 Jun 2024 12:00:00 +0200\r\n\r\n", 0, {}).date;
    const int64_t ten_utc = summary_from_header(1, "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\n", 0, {}).date;
    EXPECT_EQ(noon_plus2, 1717408800);
    EXPECT_EQ(ten_utc, 1717408800);
    EXPECT_EQ(summary_from_header(1, "Date: not a date at all\r\n\r\n", 0, {}).date, 0);
    EXPECT_EQ(summary_from_header(1, "Subject: a\r\n\r\n", 0, {}).date, 0);
}

// An empty Subject field gives an empty subject, unlike a missing one, which gives "(no subject)";
// a folded subject keeps the blank that starts the continuation, giving "Hello there".
TEST(Summary, SubjectDecoding) {
    struct Case {
        const char* label;
        std::string header;
        std::string subject;
    };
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
    // Only validity and the ASCII start are pinned, since which character the stray 0xE9 becomes
    // depends on the fallback charset.
    EXPECT_TRUE(valid_utf8(raw)) << raw;
    EXPECT_EQ(raw.substr(0, 3), "Caf");
}

// A row shows one line: only the start of a very long subject is decoded, so
// runs of broken encoded words (slow to decode) cost a bounded amount.
TEST(Summary, VeryLongSubjectsAreCut) {
    // A 50000-byte subject comes back cut to between 16000 and 16384 bytes, all still x.
    const std::string plain = summary_from_header(1, "Subject: " + std::string(50000, 'x') + "\r\n\r\n", 0, {}).subject;
    EXPECT_GE(plain.size(), 16000u);
    EXPECT_LE(plain.size(), 16384u);
    EXPECT_EQ(plain.find_first_not_of('x'), std::string::npos);
    std::string broken = "Subject: ";
    // 20000 broken encoded words of 14 bytes each make 280000 bytes; the result stays within 16384
    // bytes and begins with the undecoded text.
    for (int i = 0; i < 20000; ++i) broken += "=?UTF-8?B?rom:";
    broken += "\r\n\r\n";
    const std::string subject = summary_from_header(1, broken, 0, {}).subject;
    EXPECT_LE(subject.size(), 16384u);
    EXPECT_TRUE(subject.starts_with("=?UTF-8?B?rom:"));
}

// Flags and a header but no uid set give no summary at all.
TEST(Summary, FromFetch) {
    imap::FetchData none;
    none.flags = {"\\Seen"};
    none.header = "Subject: a\r\n\r\n";
    EXPECT_FALSE(summary_from_fetch(none));

    imap::FetchData bare;
    bare.uid = 9;
    bare.flags = {"MayCreate"};
    // A uid alone gives the same summary as an empty header; MayCreate is a flag none of the marks
    // reads.
    auto s = summary_from_fetch(bare);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, summary_from_header(9, "", 0, {}));
    EXPECT_EQ(s->size, 0u);
    EXPECT_FALSE(s->seen || s->flagged || s->answered);

    // With header, size and flags all present, each reaches its own field: subject and send time
    // from the header, the size as given, seen and snooze from the flags.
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

// Header bytes in a readable form for failure messages.
std::string visible(std::string_view bytes) {
    // A real backslash is doubled so it cannot be mistaken for the start of an escape; printable
    // ASCII passes through and every other byte becomes \x and two hex digits, so 0xFF becomes the
    // four characters \xff, which with the terminating NUL fit the eight-byte buffer.
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Wraps append_summary_json into a fresh string; address_json below does the same for one address.
std::string summary_json(const Summary& s) {
    std::string out;
    append_summary_json(out, s);
    return out;
}

std::string address_json(const Address& a) {
    std::string out;
    append_address_json(out, a);
    return out;
}

// The expected text pins key order, no blanks between tokens, the escaped inner quotes, the
// negative date, and size 4000000000, above the largest signed 32-bit value, written as an
// unsigned number.
TEST(Summary, JsonForm) {
    Summary s;
    s.uid = 3;
    s.from = {"Ann", "ann@x.example"};
    s.subject = "Hi \"there\"";
    s.date = -1;
    s.seen = true;
    s.size = 4000000000u;
    s.send_at = 9;
    s.snoozed_until = 8;
    EXPECT_EQ(summary_json(s),
              R"({"uid":3,"from":{"name":"Ann","email":"ann@x.example"},"to":[],"subject":"Hi \"there\"",)"
              R"("date":-1,"seen":true,"flagged":false,"answered":false,"size":4000000000,"send_at":9,)"
              R"("snoozed_until":8})");
    // One address with only an email and one with only a name; both are written with both keys.
    s.to = {{"", "b@x.example"}, {"C", ""}};
    EXPECT_NE(summary_json(s).find(R"("to":[{"name":"","email":"b@x.example"},{"name":"C","email":""}],)"),
              std::string::npos);
    EXPECT_EQ(address_json(Address{}), R"({"name":"","email":""})");
    // Bad bytes never stop the writer.
    s.subject = "bad \xff";
    // The 0xFF byte is written as the UTF-8 form of U+FFFD, the bytes EF BF BD.
    EXPECT_NE(summary_json(s).find("bad \xef\xbf\xbd"), std::string::npos);
}

TEST(Summary, OddBytesNeverBreakIt) {
    // An odd header need not give a useful summary, only a subject in valid UTF-8 and JSON a
    // strict reader accepts.
    const std::vector<std::string> odd = {
        std::string("\0\0\0", 3), ":", "\r\n\r\n", " leading: space\r\n", "A:\r\n\r", "From: <<<@@@>>>\r\n",
        "To: Grp: a@b.example\r\n", "Date: Mon, 99 Foo 99999 99:99:99 +9999\r\n", std::string(5000, 'x') + ":",
    };
    for (const auto& h : odd) {
        const Summary s = summary_from_header(1, h, 0, {});
        EXPECT_TRUE(valid_utf8(s.subject));
        // visible keeps the failure message printable when the header holds NUL or high bytes.
        EXPECT_TRUE(Json::accept(summary_json(s))) << visible(h);
    }
    // Fixed seed, so a failing round repeats on every run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        std::string h = "Subject: ";
        for (int i = 0; i < 300; ++i) {
            const int b = byte(rng);
            // A byte below 40 is swapped for one of eight characters that shape headers, picked by
            // b % 8, so 9 gives the line feed at index 1; any other byte goes in raw, so high
            // bytes still appear.
            h.push_back(b < 40 ? "\r\n :=?QB"[b % 8] : static_cast<char>(b));
        }
        const std::string text = summary_json(summary_from_header(1, h, 0, {}));
        EXPECT_TRUE(Json::accept(text)) << visible(text);
    }
}

// ---------------------------------------------------------------------------
// summary_from_header reads the header block itself and hands GMime only the
// field values. The reference below is the straightforward way: let GMime parse
// the bytes as a whole message and read the fields from the message. Both must
// agree on every input.

Summary reference_summary(uint32_t uid, std::string_view header, uint32_t size, const Flags& flags) {
    // Builds the summary the plain way: GMime parses the bytes as one message, From, To, Subject
    // and Date come from that message, the send time from the last raw field, and the flags by the
    // rules the flag tests pin. When no message is built, only uid, size, the default subject and
    // the flags are set.
    ensure_gmime();
    Summary s;
    s.uid = uid;
    s.size = size;
    s.subject = "(no subject)";
    // An empty view's data pointer may be null, so an empty literal is passed instead; the length
    // stays zero.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(header.empty() ? "" : header.data(), header.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (message) {
        s.from = first_sender(g_mime_message_get_from(message));
        s.to = address_list(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
        if (const char* subject = g_mime_message_get_subject(message)) s.subject = subject;
        if (GDateTime* date = g_mime_message_get_date(message)) s.date = g_date_time_to_unix(date);
        auto raw = last_raw_field(header, "X-Quillery-Send-At");
        // The send time comes from the raw header bytes, not through GMime, and only when the
        // value is valid UTF-8; a value that does not read after trimming leaves 0.
        if (raw && valid_utf8(*raw)) s.send_at = read_time(unicode_trim(*raw)).value_or(0);
        g_object_unref(message);
    }
    // Any matching flag sets its mark, compared in any letter case; once true, a mark stays true.
    for (const auto& flag : flags) {
        s.seen = s.seen || ascii_iequals(flag, "\\Seen");
        s.flagged = s.flagged || ascii_iequals(flag, "\\Flagged");
        s.answered = s.answered || ascii_iequals(flag, "\\Answered");
    }
    for (const auto& flag : flags) {
        // 13 is the length of "$SnoozedUntil", so the size test asks for at least one byte after
        // it, and starts_with matches case-sensitively; the break on the first keyword that reads
        // makes the first readable one win.
        if (flag.size() > 13 && flag.starts_with("$SnoozedUntil")) {
            if (auto value = read_time(std::string_view(flag).substr(13))) {
                s.snoozed_until = *value;
                break;
            }
        }
    }
    return s;
}

std::string describe(const Summary& s) {
    // One line per summary for failure output, every text passed through visible.
    std::string out = "from=" + visible(s.from.name) + " <" + visible(s.from.email) + "> to=[";
    for (const auto& a : s.to) out += visible(a.name) + " <" + visible(a.email) + ">,";
    out += "] subject=" + visible(s.subject) + " date=" + std::to_string(s.date) +
           " send_at=" + std::to_string(s.send_at);
    return out;
}

// How many of the compared headers gave each kind of result, so that a generator
// that stopped producing some kind would be noticed.
struct Coverage {
    int defaults = 0;  // nothing read from the header (no message, or no wanted field)
    // Each counts headers whose reference summary had that value set; groups_or_lists counts a To
    // list of more than one address.
    int from = 0, to = 0, groups_or_lists = 0, subject = 0, empty_subject = 0, date = 0, send_at = 0;
};

// Compares both ways on every header; reports the first few differences in full.
// With long_addresses_left_out, an address longer than any real one (2000 bytes)
// is taken out of both before they are compared, and must not be in the summary
// when it is longer than the longest field a summary hands the parser whole.
Coverage expect_same_as_reference(const std::vector<std::string>& headers, const char* what,
                                  bool long_addresses_left_out = false) {
    // Returns counts of what the reference read, so callers can check that their inputs produce
    // every kind of result.
    Coverage seen;
    int mismatches = 0;
    // Addresses whose name and email together pass 2000 bytes are dropped from both sides before
    // comparing.
    auto leave_out_long = [](Summary& s) {
        std::erase_if(s.to, [](const Address& a) { return a.name.size() + a.email.size() > 2000; });
    };
    for (const auto& h : headers) {
        // Both readers get the same uid, size and flags, so any difference comes from how the
        // header is read.
        Summary fast = summary_from_header(5, h, 77, {"\\Seen"});
        Summary slow = reference_summary(5, h, 77, {"\\Seen"});
        if (long_addresses_left_out) {
            // Before anything is dropped, no address the summary kept may pass 4096 bytes.
            for (const auto& a : fast.to) EXPECT_LE(a.name.size() + a.email.size(), 4096u);
            leave_out_long(fast);
            leave_out_long(slow);
        }
        // Coverage counts the reference result, so whatever the fast reader gets wrong cannot
        // inflate it.
        seen.from += !slow.from.email.empty();
        seen.to += !slow.to.empty();
        seen.groups_or_lists += slow.to.size() > 1;
        seen.subject += slow.subject != "(no subject)" && !slow.subject.empty();
        seen.empty_subject += slow.subject.empty();
        seen.date += slow.date != 0;
        seen.send_at += slow.send_at != 0;
        // Compares with the reference summary of an empty header, that is, nothing read.
        seen.defaults += slow == reference_summary(5, "", 77, {"\\Seen"});
        if (fast == slow) continue;
        // Only the first five mismatches are written out in full so the log stays short; the total
        // is checked after the loop.
        if (++mismatches <= 5)
            ADD_FAILURE() << what << ": header \"" << visible(h) << "\"\n  fast: " << describe(fast)
                          << "\n  slow: " << describe(slow);
    }
    EXPECT_EQ(mismatches, 0) << what << ": " << headers.size() << " headers compared";
    return seen;
}

TEST(SummaryReference, TrickyHeaders) {
    // A NUL has to be built with an explicit length, since a literal would end at it.
    const std::string nul("\0", 1);
    // A 4223-byte field name; rows below add one more letter, a control byte or a blank to put
    // names on either side of the parser's read window.
    const std::string long_name(4223, 'n');
    // Rows run from near-empty input and lines that are no field, through mbox separator lines,
    // repeated fields and odd bytes, to names sized around the read window and a 9000-byte
    // subject; for each, the fast reader must give exactly what GMime gives on the whole message.
    const std::vector<std::string> headers = {
        "",
        "\r\n",
        "\n",
        "\r",
        " ",
        ":",
        "x:",
        "Subject: a",
        "Subject: a\r\n",
        "Subject: a\r\n\r",
        "Subject: a\r\n b",
        "Subject: a\r\nX-Foo",
        "Subject: a\r\nX-Foo ",
        "Subject: a\r\nX-Foo:",
        "garbage\r\nSubject: a\r\n",
        "From: Ann <a@b.example>, x>(\r\nTo: a@b.example, (\r\n",
        "To: a@b.example, b@c.example (unclosed\r\nTo: (\r\n",
        ":x\r\nSubject: a\r\n",
        " : x\r\nSubject: a\r\n",
        " x: y\r\nSubject: a\r\n",
        "\tSubject: a\r\n",
        // mbox separator lines before the fields
        "From foo@bar Mon Jun  3 12:00:00 2024\r\nSubject: a\r\nFrom: x@y.example\r\n\r\n",
        ">From foo\r\nSubject: a\r\n",
        "From foo\r\nFrom bar\r\nSubject: a\r\n",
        "From \r\nSubject: a\r\n",
        ">From\r\nSubject: a\r\n",
        "From\r\nSubject: a\r\n",
        "From foo\r\n continued\r\nSubject: a\r\n",
        "From foo\r\n : x\r\nSubject: a\r\n",
        "From foo",
        "From foo\r\n",
        "From foo\r\nX",
        "From foo\r\n\r",
        "From foo\r\nX-Quillery-Send-At: 9\r\n",
        // lines that are no field, after the first field
        "Subject: a\r\ngarbage\r\nFrom: x@y.example\r\n",
        "Subject: a\r\ngarbage\r\n continued\r\nTo: t@y.example\r\n",
        "Subject: a\r\n\rX: y\r\nFrom: q@r.example\r\n",
        "Subject: a\r\n:To: t@x.example\r\nTo: u@x.example\r\n",
        "Subject: a\r\nFro m: x@y.example\r\n",
        "Subject: a\r\nFrom\x01: x@y.example\r\n",
        "Subject: a\r\nFrom\x7f: x@y.example\r\n",
        "Subject: a\r\nFr\xf6m: x@y.example\r\n",
        // names with blanks before the colon, case
        "Subject : spaced\r\n\r\n",
        "SUBJECT\t: tabbed\r\nfrom  :  f@x.example\r\nTO:t@x.example\r\ndate :Mon, 3 Jun 2024 12:00:00 +0200\r\n",
        // repeated fields
        "Subject: one\r\nSubject: two\r\n\r\n",
        "Subject: one\r\nSubject:\r\n\r\n",
        "From: a@x.example\r\nFrom: b@x.example\r\nTo: c@x.example\r\nTo: d@x.example\r\n\r\n",
        "From: undisclosed:;\r\nFrom: B <b@x.example>\r\n\r\n",
        "From: \r\nFrom: late@x.example\r\n",
        "Date: Mon, 3 Jun 2024 12:00:00 +0200\r\nDate: junk\r\n\r\n",
        "Date: junk\r\nDate: Mon, 3 Jun 2024 12:00:00 +0200\r\n\r\n",
        "Date: Mon, 3 Jun 2024 12:00:00 +0200\r\nDate:\r\n",
        "To: a@x.example\r\nSubject: s\r\nTo: Grp: b@x.example, C <c@x.example>;\r\n",
        // values: folding, encodings, odd bytes
        "Subject: " + nul + "\r\n",
        "Subject: a" + nul + "b\r\n\r\n",
        "From: a@x.example" + nul + ", b@x.example\r\n",
        "Subject: =?UTF-8?B?w6lsw6lwaGFudA==?=\r\n =?UTF-8?Q?_et_caf=C3=A9?=\r\n",
        "Subject: =?ISO-8859-1?Q?Caf=E9?= \r\n\tcr\xe8me\r\n",
        "Subject: Caf\xe9\r\n",
        "Subject: \xff\xfe\xfd\r\n",
        "Subject: =?bogus?Q?x?=\r\n",
        "Subject: =?UTF-8?B?broken\r\n",
        "Subject:   many   spaces   \r\n",
        "Subject:\r\n folded only\r\n",
        "Subject:\r\n \r\n",
        "Subject: line\n next: no\nTo: t@x.example\n\n",
        "Subject: cr\r\r\nTo: t@x.example\r\n",
        "Subject: bare\rcr\r\n",
        "Date: =?us-ascii?Q?Mon,_3_Jun_2024_12:00:00_+0200?=\r\n\r\n",
        "Date: Mon, 3 Jun 2024\r\n 12:00:00 +0200\r\n",
        "Date: 3 Jun 2024 12:00 -0500\r\n",
        "Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n",
        "Date: Wed, 31 Dec 1969 23:59:59 +0000\r\n",
        "Date: Fri, 31 Dec 9999 23:59:59 -1200\r\n",
        "From: =?ISO-8859-1?Q?Jos=E9?= <jose@x.example>\r\n",
        "From: \"Last, First\" <lf@x.example>, second@x.example\r\n",
        "From: Name (comment) <n@x.example>\r\n",
        "From: <<<@@@>>>\r\n",
        "From: b\xe4" "d <bad@x.example>\r\n",
        "From: Team:;, member@x.example\r\n",
        "To: a@x.example,\r\n b@x.example,\r\n\tc@x.example\r\n",
        "To: Grp: a@b.example\r\n",
        "To: , , a@b.example, ,\r\n",
        // the block ends at the first empty line
        "Subject: head\r\n\r\nSubject: body\r\nX-Quillery-Send-At: 5\r\n",
        "Subject: head\n\nFrom: body@x.example\n",
        "X-Quillery-Send-At: 5\r\n\r\n",
        "X-Quillery-Send-At : 6\r\nSubject: a\r\n",
        "x-quillery-send-at:7\r\n more\r\n",
        // field names near the parser's read window
        long_name + ": v\r\nFrom: z@z.example\r\n",
        long_name + "n: v\r\nFrom: z@z.example\r\n",
        "Subject: a\r\n" + long_name + ": v\r\nFrom: z@z.example\r\n",
        "Subject: a\r\n" + long_name + "n: v\r\nFrom: z@z.example\r\n",
        "Subject: a\r\n" + long_name + "\x01: v\r\nFrom: z@z.example\r\n",
        "Subject: a\r\n" + long_name + "n\x01: v\r\nFrom: z@z.example\r\n",
        "Subject: a\r\n" + std::string(4222, 'n') + " : v\r\n",
        "Subject: a\r\n" + std::string(4222, 'n') + "  : v\r\n",
        "Subject: " + std::string(9000, 's') + "\r\nFrom: z@z.example\r\n",

    };
    expect_same_as_reference(headers, "tricky headers");
}

// Headers put together from pieces that exercise the reader's rules: wanted and
// unwanted field names in several spellings, names that are no names, mbox lines,
// folding, every kind of line ending, empty lines and bytes that need care.
std::string generated_header(std::mt19937& rng) {
    // Besides real names in three spellings, the list holds names no field should match: a blank
    // or tab before the colon, a blank inside, control or high bytes, an empty name, a leading >
    // and a trailing CR.
    static const std::vector<std::string> names = {
        "From", "from", "FROM", "To", "to", "Subject", "subject", "SUBJECT", "Date", "date",
        "X-Quillery-Send-At", "x-quillery-send-at", "Cc", "Content-Type", "Received", "Reply-To", "X-Other",
        "From ", "Subject\t", "To  ", "Fro m", "Sub\x01ject", "Dat\x7f" "e", "", " ", "\t", "T\xf6", ">From",
        "From\r", "Subject\x00",
    };
    static const std::vector<std::string> addresses = {
        " a@b.example", " \"Q, R\" <q@r.example>", " Grp: a@x.example, B <b@y.example>;", " undisclosed-recipients:;",
        " =?UTF-8?B?Wm/DqyDDhW5nc3Ryw7Zt?= <zoe@x.example>", " <<<@@@>>>", " bad\xff <x@y.example>",
        " a@b.example, , c@d.example", " Name (comment) <n@x.example>", " =?ISO-8859-1?Q?Jos=E9?= <j@x.example>",
    };
    static const std::vector<std::string> texts = {
        "", " ", " Hello there", " =?UTF-8?Q?caf=C3=A9?=", " Caf\xe9", " =?bogus?Q?x?=", " =?UTF-8?B?invalid",
        "  spaced  out  ", " \xff\xfe", std::string(" a\0b", 4), ":", " x:y",
    };
    static const std::vector<std::string> dates = {
        " Mon, 3 Jun 2024 12:00:00 +0200", " 3 Jun 2024 12:00 -0500", " junk", " Fri, 13 Feb 2009 23:31:30 GMT",
        " =?us-ascii?Q?Mon,_3_Jun_2024_12:00:00_+0200?=", " 2024-06-03T12:00:00Z",
        " Mon, 3 Jun 2024\r\n 12:00:00 +0200",
    };
    static const std::vector<std::string> numbers = {
        " 5", " 600 ", " -1", " 9223372036854775807", " \xc2\xa0" "7", " 1x", "",
    };
    // For any name a pool may be chosen at random, so mismatched values such as a date in From
    // occur too.
    static const std::vector<const std::vector<std::string>*> pools = {&addresses, &texts, &dates, &numbers};
    static const std::vector<std::string> odd_lines = {
        "From foo@bar Mon Jun  3 12:00:00 2024", ">From x", "From ", "From", "garbage", "no colon here",
        "\rX: y", ":starts with colon", " x", "\x01:ctl", " : empty name", "\t", "From x: y",
    };
    // CRLF is listed three times of six, so half the lines end that way; the rest end with LF, CR
    // CR LF or a bare CR.
    static const std::vector<std::string> endings = {"\r\n", "\r\n", "\r\n", "\n", "\r\r\n", "\r"};
    // The NUL is appended on its own, since the literal would stop at it.
    static const std::string alphabet = std::string("From: \r\n\tX-Quil=?@<>,;\"SubjectDa\xe9\xff") + '\0';

    // Returns a reference to an element chosen by rng() % size.
    auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
    auto random_bytes = [&](size_t max) {
        std::string out;
        // The length is drawn from 0 to max inclusive.
        for (size_t i = 0, len = rng() % (max + 1); i < len; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
        return out;
    };
    std::string h;
    // One to twelve lines per header.
    for (int line = 0, lines = 1 + int(rng() % 12); line < lines; ++line) {
        // Out of 100: 55 give a named field, 15 a continuation line, 8 an odd line, 3 an empty
        // line, 12 a name with random bytes, and 7 random bytes alone.
        const unsigned kind = rng() % 100;
        if (kind < 55) {
            // Mostly a value of the kind the name wants, sometimes any.
            const std::string& name = pick(names);
            const std::string wanted = ascii_lower(name);
            const std::vector<std::string>* pool = pick(pools);
            // Three times in four the pool follows the lowercased name, so "From " and "from" both
            // get addresses; names such as "Fro m" or ">From" keep the random pool.
            if (rng() % 4) {
                if (wanted.starts_with("from") || wanted.starts_with("to")) pool = &addresses;
                if (wanted.starts_with("subject")) pool = &texts;
                if (wanted.starts_with("date")) pool = &dates;
                if (wanted.starts_with("x-quillery")) pool = &numbers;
            }
            h += name + ":" + pick(*pool);
        } else if (kind < 70) {
            // A continuation line starts with a blank or a tab and carries a value from any pool.
            h += std::string(rng() % 2 ? " " : "\t") + pick(*pick(pools));
        } else if (kind < 78) {
            h += pick(odd_lines);
        } else if (kind < 81) {
            // an empty line, then some body
        } else if (kind < 93) {
            h += pick(names) + ":" + random_bytes(30);
        } else {
            h += random_bytes(40);
        }
        // The last line gets an ending only two times in three, so blocks without a final line
        // break appear too.
        if (line + 1 < lines || rng() % 3) h += pick(endings);
    }
    return h;
}

// 6000 headers from a fixed seed, and each count must pass 100, so the generator keeps producing
// every kind of result.
TEST(SummaryReference, GeneratedHeaders) {
    std::mt19937 rng(1103);
    std::vector<std::string> headers;
    for (int i = 0; i < 6000; ++i) headers.push_back(generated_header(rng));
    const Coverage seen = expect_same_as_reference(headers, "generated headers");
    // Every kind of outcome turns up many times.
    const std::vector<std::pair<const char*, int>> counts = {
        {"defaults", seen.defaults}, {"from", seen.from},       {"to", seen.to},
        {"lists", seen.groups_or_lists}, {"subject", seen.subject}, {"empty subject", seen.empty_subject},
        {"date", seen.date},            {"send_at", seen.send_at}};
    for (const auto& [kind, count] : counts) EXPECT_GT(count, 100) << kind;
}

TEST(SummaryReference, RandomBytes) {
    // Few distinct bytes, so that colons, blanks, line ends and names meet often.
    const std::string alphabet = std::string("From:To \r\n\t>\x01\0\xe9=?@,;", 19);
    // The alphabet above is built with an explicit length so its embedded NUL is kept.
    std::mt19937 rng(2207);
    std::vector<std::string> headers;
    for (int i = 0; i < 4000; ++i) {
        std::string h;
        // Half the headers start with a known line: a From field, or an mbox separator when i is a
        // multiple of 4.
        if (rng() % 2) h = i % 4 ? "From: a@b.example\r\n" : "From xyz\r\n";
        // Then 0 to 59 random bytes.
        for (size_t k = 0, len = rng() % 60; k < len; ++k) h.push_back(alphabet[rng() % alphabet.size()]);
        headers.push_back(std::move(h));
    }
    expect_same_as_reference(headers, "random bytes");
}

// Field names that end just inside or just past the parser's read window, after
// headers of many lengths, and values long enough to span several of its reads.
TEST(SummaryReference, LongLinesAcrossReads) {
    std::mt19937 rng(3301);
    std::vector<std::string> headers;
    for (int i = 0; i < 600; ++i) {
        std::string h;
        // Zero to three fields of up to 5999 bytes, alternating Subject and To and ending with
        // CRLF or LF, so the long name below starts at many offsets.
        for (int k = 0, fields = int(rng() % 4); k < fields; ++k)
            h += (k % 2 ? "To: " : "Subject: ") + std::string(rng() % 6000, 'v') + (rng() % 2 ? "\r\n" : "\n");
        // The name runs 4200 to 4247 bytes.
        const size_t name = 4200 + rng() % 48;
        h += std::string(name, 'n');
        // After the name: a proper field, a blank before the colon, a control byte before it, or a
        // blank then more name before the colon.
        switch (rng() % 4) {
        case 0: h += ": v\r\n"; break;
        case 1: h += " : v\r\n"; break;
        case 2: h += "\x01: v\r\n"; break;
        default: h += " x: v\r\n"; break;
        }
        // The To field's first address can pass 5000 bytes, and a second one follows on a folded
        // line.
        h += "From: z@z.example\r\nTo: t" + std::string(rng() % 5000, 't') + "@x.example,\r\n u@x.example\r\n";
        headers.push_back(std::move(h));
    }
    // Long addresses are left out because the first To address here can be longer than any field a
    // summary hands the parser whole.
    expect_same_as_reference(headers, "long lines", true);
}

// An mbox "From " line before the fields: GMime passes over it, and what it does
// with the lines after depends on where its 4 KB reads end (a From line that
// crosses one swallows the next field; a line starting with a bare CR just before
// one is not checked). Lengths and positions around those ends.
TEST(SummaryReference, MboxLinesAcrossReads) {
    std::vector<std::string> headers;
    // The separator line is k + 7 bytes, "From " being 5 and CRLF 2, so k = 4089 makes it exactly
    // 4096 and k = 8185 exactly 8192; the other values sit just before and after.
    for (size_t k : {0, 1, 100, 4000, 4085, 4088, 4089, 4090, 4091, 4095, 4096, 4200, 8184, 8185, 8190, 9000}) {
        const std::string line = "From " + std::string(k, 'x') + "\r\n";
        // Four shapes after the line: plain fields, a line opening with a bare CR, a quoted >From
        // line then a second separator and a continuation that only looks like the send-time
        // field, and a line of blank and colon.
        headers.push_back(line + "Subject: a\r\nFrom: f@x.example\r\n\r\n");
        headers.push_back(line + "\rX: y\r\nX-Quillery-Send-At: 5\r\nTo: t@x.example\r\n\r\n");
        headers.push_back(">" + line + "From x\r\nSubject: b\r\n X-Quillery-Send-At: 6\r\n");
        headers.push_back(line + " : x\r\nSubject: c\r\n");
    }
    expect_same_as_reference(headers, "mbox lines");
}

// Every kind of line starting at each position around the ends of GMime's first
// two 4 KB reads (the fields before it end anywhere near them).
TEST(SummaryReference, LinesAtReadBoundaries) {
    const std::vector<std::string> lines = {
        "\rX: y\r\n", "\r\n", "\n", ":x\r\n", " cont\r\n", "From x\r\n", "Subj ect: z\r\n", "Subject : s\r\n",
        "X-Quillery-Send-At: 5\r\n", "To: t@x.example\r\n", "\r\r\n", "Date: 3 Jun 2024 12:00 -0500\r\n", "\x01\r\n",
    };
    std::vector<std::string> headers;
    // For each read end, start positions from 12 bytes before it to 4 after.
    for (size_t end : {4096, 8192}) {
        for (size_t start = end - 12; start <= end + 4; ++start) {
            for (const auto& line : lines) {
                // One field of the right length, or two, so the line starts at `start`.
                std::string h = "Subject: " + std::string(start - 11, 'v') + "\r\n";
                // "Subject: " (9 bytes), start − 11 v's and CRLF (2) add up to start bytes, so the
                // line under test begins at offset start; start 4096 gives 4085 v's.
                headers.push_back(h + line + "From: f@x.example\r\nX-Quillery-Send-At: 7\r\n\r\n");
                // The second form: a 17-byte To line, 9 bytes of "Subject: ", start − 27 v's and a
                // bare LF also add up to start, and the line is followed by a continuation.
                h = "To: a@b.example\r\nSubject: " + std::string(start - 27, 'v') + "\n";
                headers.push_back(h + line + " more\r\nFrom: f@x.example\r\n");
            }
        }
    }
    expect_same_as_reference(headers, "lines at read boundaries");
}

// Header blocks as mail servers send them: trace fields, signatures, folded
// recipient lists, encoded names and subjects.
TEST(SummaryReference, RealisticHeaders) {
    // Typical blocks: trace and signature fields, a From with one of five names (one empty, giving
    // a bare address), one to four folded recipients and sometimes a group, a subject, and in one
    // block in ten a send time.
    const std::vector<std::string> names = {"John Smith", "=?UTF-8?B?Wm/DqyDDhW5nc3Ryw7Zt?=", "\"O'Neil, Mary\"",
                                            "=?ISO-8859-1?Q?Fran=E7ois_Lef=E8vre?=", ""};
    const std::vector<std::string> subjects = {"Quarterly report", "Re: Lunch on Friday?",
                                               "=?UTF-8?Q?R=C3=A9union_de_l'=C3=A9quipe?=",
                                               "=?UTF-8?B?0KHRh9GR0YIg0LfQsCDQuNGO0L3RjA==?=",
                                               "[list] a very long subject that goes on\r\n and on"};
    const std::vector<std::string> dates = {"Mon, 3 Jun 2024 12:00:00 +0200", "Tue, 4 Jun 2024 08:15:42 -0700 (PDT)",
                                            "5 Jun 2024 23:59:59 GMT", "Thu, 06 Jun 2024 00:00:01 +0530"};
    std::mt19937 rng(4409);
    auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
    // k makes each address distinct: user i for From, user i*10+r for the r-th recipient.
    auto mailbox = [&](int k) {
        const std::string& name = pick(names);
        const std::string addr = "user" + std::to_string(k) + "@mail.example";
        return name.empty() ? addr : name + " <" + addr + ">";
    };
    std::vector<std::string> headers;
    for (int i = 0; i < 1500; ++i) {
        std::string h = "Return-Path: <bounce@lists.example>\r\n";
        h += "Received: from relay.example (relay.example [192.0.2.1])\r\n\tby mx.example.org with ESMTPS id " +
             std::to_string(rng()) + "\r\n\tfor <me@example.org>; " + pick(dates) + "\r\n";
        h += "DKIM-Signature: v=1; a=rsa-sha256; d=relay.example;\r\n\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav\r\n";
        h += "Date: " + pick(dates) + "\r\nFrom: " + mailbox(i) + "\r\nTo: ";
        for (int r = 0, n = 1 + int(rng() % 4); r < n; ++r) h += (r ? ",\r\n " : "") + mailbox(i * 10 + r);
        // One block in six appends a group to the To list.
        if (rng() % 6 == 0) h += ", Team: a@team.example, " + mailbox(9) + ";";
        h += "\r\nSubject: " + pick(subjects) + "\r\nMIME-Version: 1.0\r\n";
        // Send times within 100000 seconds above 1717400000.
        if (rng() % 10 == 0) h += "X-Quillery-Send-At: " + std::to_string(1717400000 + rng() % 100000) + "\r\n";
        h += "\r\n";
        headers.push_back(std::move(h));
    }
    expect_same_as_reference(headers, "realistic headers");
}

// ---------------------------------------------------------------------------
// The JSON text of a summary, read back: it parses as strict JSON, every key is
// there in order, each value is the record's (texts as valid UTF-8, with bad bytes
// repaired as in every other answer), and the text is compact.

// A text as a JSON answer carries it: bad bytes repaired.
std::string as_answered(const std::string& text) {
    // Passing the text through Json and back applies the same repair of bad bytes the writer must
    // apply, so expected strings compare byte for byte.
    return Json::parse(compact(Json(text))).get<std::string>();
}

// The address object must have exactly two members, name then email in the order the parsed object
// yields them, each equal to the repaired source text.
void expect_address(const Json& j, const Address& a) {
    ASSERT_TRUE(j.is_object());
    ASSERT_EQ(j.size(), 2u);
    auto it = j.begin();
    EXPECT_EQ(it.key(), "name");
    EXPECT_EQ(it.value().get<std::string>(), as_answered(a.name));
    ++it;
    EXPECT_EQ(it.key(), "email");
    EXPECT_EQ(it.value().get<std::string>(), as_answered(a.email));
}

void expect_same_json(const Summary& s) {
    // Writing after "prefix" checks that the writer appends rather than replaces; substr(6) drops
    // those six letters.
    std::string direct = "prefix";
    append_summary_json(direct, s);
    ASSERT_TRUE(direct.starts_with("prefix"));
    const std::string text = direct.substr(6);
    Json j;
    ASSERT_NO_THROW(j = Json::parse(text)) << describe(s) << "\n" << visible(text);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    // Keys are collected in the order the parsed object yields them and must match the writer's
    // order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys, (std::vector<std::string>{"uid", "from", "to", "subject", "date", "seen", "flagged", "answered",
                                              "size", "send_at", "snoozed_until"}));
    // uid and size must parse as unsigned, so values above the signed 32-bit range read back
    // whole.
    EXPECT_TRUE(j["uid"].is_number_unsigned());
    EXPECT_EQ(j["uid"].get<uint32_t>(), s.uid);
    expect_address(j["from"], s.from);
    ASSERT_TRUE(j["to"].is_array());
    ASSERT_EQ(j["to"].size(), s.to.size());
    for (size_t i = 0; i < s.to.size(); ++i) expect_address(j["to"][i], s.to[i]);
    EXPECT_EQ(j["subject"].get<std::string>(), as_answered(s.subject)) << visible(s.subject);
    EXPECT_EQ(j["date"].get<int64_t>(), s.date);
    EXPECT_EQ(j["seen"], Json(s.seen));
    EXPECT_EQ(j["flagged"], Json(s.flagged));
    EXPECT_EQ(j["answered"], Json(s.answered));
    EXPECT_TRUE(j["size"].is_number_unsigned());
    EXPECT_EQ(j["size"].get<uint32_t>(), s.size);
    EXPECT_EQ(j["send_at"].get<int64_t>(), s.send_at);
    EXPECT_EQ(j["snoozed_until"].get<int64_t>(), s.snoozed_until);
    // Compact, escaped as every other answer: written again, the parsed value
    // gives the same bytes.
    EXPECT_EQ(compact(j), text) << describe(s);
}

// A default summary first, then the extremes of each number, quotes and backslashes, control
// bytes, and characters two to four UTF-8 bytes long.
TEST(SummaryJson, TextReadsBackAsTheRecord) {
    Summary s;
    expect_same_json(s);
    s.uid = std::numeric_limits<uint32_t>::max();
    s.size = std::numeric_limits<uint32_t>::max();
    s.date = std::numeric_limits<int64_t>::min();
    s.send_at = std::numeric_limits<int64_t>::max();
    s.snoozed_until = -1;
    s.seen = s.answered = true;
    s.from = {"Ann \"Quoted\" \\ Back", "ann@x.example"};
    s.to = {{"", "b@x.example"}, {"C\x01\x1f\x7f", ""}, {"Zoë Ångström 山田 😀", "z@x.example"}};
    // sizeof − 1 drops only the literal's closing NUL, so the NUL inside the text stays in the
    // subject.
    static constexpr char kControls[] = "ctl \b\t\n\f\r\x00\x0b end";
    s.subject = std::string(kControls, sizeof kControls - 1);
    expect_same_json(s);
    s.flagged = true;
    s.seen = false;
    // Malformed UTF-8: a stray byte, leads cut short, overlong forms, an encoded surrogate, a
    // value beyond U+10FFFF, a lead byte no sequence uses and lone continuation bytes, with a
    // valid euro sign last. Each also goes into the sender's name with a quote after it, so repair
    // next to an escape is checked.
    for (const char* text : {"bad \xff", "\xc3", "\xc3(", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                             "\xf0\x9f\x98", "\xf0\x9f\x98\x80\xf0", "\xc0\xaf", "\xf5\x80", "\x80\x80" "abc",
                             "\xe2\x82", "\xe2\x82\xac\xe2", "ok \xe2\x82\xac"}) {
        SCOPED_TRACE(visible(text));
        s.subject = text;
        s.from.name = std::string(text) + "\"";
        expect_same_json(s);
    }
}

// Every one-byte subject (b = −1) and every two-byte one, 256 × 257 = 65792 checks, stopping at
// the first failure so the log stays short.
TEST(SummaryJson, EveryShortByteSequence) {
    Summary s;
    for (int a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
            s.subject.assign(1, static_cast<char>(a));
            if (b >= 0) s.subject.push_back(static_cast<char>(b));
            SCOPED_TRACE(visible(s.subject));
            expect_same_json(s);
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }
    }
    // Longer runs made of lead, continuation and plain bytes.
    const std::string pieces =
        "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xed\xee\xef\xf0\xf1\xf4\xf5\xff" "a\"\\\n";
    // Random runs of 1 to 8 bytes drawn from lead bytes of each class, continuation bytes, a
    // letter, a quote, a backslash and a line feed.
    std::mt19937 rng(5501);
    for (int round = 0; round < 20000; ++round) {
        s.subject.clear();
        for (size_t k = 0, len = 1 + rng() % 8; k < len; ++k) s.subject.push_back(pieces[rng() % pieces.size()]);
        SCOPED_TRACE(visible(s.subject));
        expect_same_json(s);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

// Summaries of generated headers, with uid and size over the whole 32-bit range and a snooze
// keyword from a signed 32-bit value, so negative times appear too.
TEST(SummaryJson, SummariesFromHeaders) {
    std::mt19937 rng(6607);
    for (int i = 0; i < 2000; ++i) {
        const auto uid = static_cast<uint32_t>(rng());
        const auto size = static_cast<uint32_t>(rng());
        const Summary s = summary_from_header(uid, generated_header(rng), size,
                                              {"\\Seen", "$SnoozedUntil" + std::to_string(static_cast<int32_t>(rng()))});
        expect_same_json(s);
    }
}

}  // namespace
}  // namespace quillery
