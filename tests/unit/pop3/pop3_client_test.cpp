// The POP3 client against a scripted fake server on 127.0.0.1: the exact bytes the
// client sends, how it judges replies and bodies, what it does with odd servers, and
// the state file around a page read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "accounts_env.hpp"
#include "fake_pop3_server.hpp"
#include "outcome.hpp"
#include "net/connect.hpp"
#include "pop3/client.hpp"
#include "pop3/state.hpp"

namespace quillery::pop3 {
namespace {

using test::text_of;

using test::FakePop3Server;
using test::FakeStep;
using test::run;
using test::script;
namespace fake = test::fake;
namespace fp = test::fake_pop3;
using namespace std::chrono_literals;

std::string header(int n) {
    return fmt::format("From: Sender {0} <s{0}@example.test>\r\nTo: a@example.test\r\nSubject: Message {0}\r\n"
                       "Date: Mon, 1 Jan 2024 10:00:{0:02} +0000\r\n\r\n",
                       n);
}

// ---- Pure readers ----

TEST(Pop3Replies, StatusLineJudging) {
    struct Case {
        std::string line;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases{
        {"+OK\r\n", true, ""},
        {"+OK 2 messages\r\n", true, "2 messages"},
        {"+OKgo on\r\n", true, "go on"},
        {"+OK\xC2\xA0spaced\xE2\x80\x83\n", true, "spaced"},  // Unicode white space trimmed
        {"+OK \xFF\xFEok\r\n", true, "\xEF\xBF\xBD\xEF\xBF\xBDok"},
        {"-ERR\r\n", false, ""},
        {"-ERR  [AUTH] Authentication failed.  \r\n", false, "[AUTH] Authentication failed."},
        {"-ERRno space\r\n", false, "no space"},
        {"-err lower case\r\n", false, "-err lower case"},
        {"+ok lower case\r\n", false, "+ok lower case"},
        {"* OK [CAPABILITY IMAP4rev1] ready\r\n", false, "* OK [CAPABILITY IMAP4rev1] ready"},
        {"last line", false, "last line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = judge_status_line(c.line);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(r ? *r : error_text(r.error()), c.text);
    }
}

TEST(Pop3Replies, MultiLineBodies) {
    struct Case {
        std::string name;
        std::string bytes;  // after a positive status line
        std::string body;   // or the error text
        bool ok = true;
    };
    const std::vector<Case> cases{
        {"empty", ".\r\n", ""},
        {"dot-stuffed", "..leading\r\n.. two\r\n. space\r\n.x\r\n..\r\n.\r\n", ".leading\r\n. two\r\n. space\r\n.x\r\n.\r\n"},
        {"LF only, ended by .LF", "a\nb\n\n.\n", "a\nb\n\n"},
        {"mixed line ends kept", "a\r\nb\nc\r\r\n.\r\n", "a\r\nb\nc\r\r\n"},
        {"terminator with trailing space is text", ". \r\n.\r\n", ". \r\n"},
        {"bytes after the end are not read", "x\r\n.\r\nafter\r\n", "x\r\n"},
        {"end of stream", "line\r\n", "the server closed the connection", false},
        {"end of stream mid-line", "line\r\nhal", "the server closed the connection", false},
        {"endless body line", std::string(kMaxBodyLine + 10, 'x'),
         fmt::format("reply line longer than {} bytes", kMaxBodyLine), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pop3_read_exchange("+OK\r\n" + c.bytes);
        ASSERT_EQ(r.has_value(), c.ok) << text_of(r);
        EXPECT_EQ(r ? *r : error_text(r.error()), c.body);
    }
    // A negative status line has no body; an endless status line is cut off.
    EXPECT_EQ(text_of(pop3_read_exchange("-ERR no such message\r\n.\r\n")), "no such message");
    EXPECT_EQ(text_of(pop3_read_exchange(std::string(100'000, 'x'))),
              fmt::format("reply line longer than {} bytes", kMaxReplyLine));
    EXPECT_EQ(text_of(pop3_read_exchange("")), "the server closed the connection");

    // The whole body is capped too.
    BodyReader small(10);
    EXPECT_EQ(small.add_line("12345\r\n").value(), false);
    auto over = small.add_line("678\r\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "reply larger than the limit of 10 bytes");
}

TEST(Pop3Replies, UidlAndListLines) {
    EXPECT_EQ(parse_uidl_body("1 abc\r\n2\txyz extra\n+3 q\r\n-4 neg\r\nx 5\r\n6\r\n4294967296 big\r\n"
                              "\r\n 7  lead \r\n8 \xFF\r\n9\xE2\x80\x83wide\r\n"),
              (UidlList{{1, "abc"}, {2, "xyz"}, {3, "q"}, {7, "lead"}, {8, "\xEF\xBF\xBD"}, {9, "wide"}}));
    EXPECT_EQ(parse_list_sizes("1 100\r\n2 x\r\n3 300 extra\r\n1 150\r\nfoo\r\n4\r\n5 -1\r\n6 4294967295\n"),
              (std::map<uint32_t, uint32_t>{{1, 150}, {3, 300}, {6, 4294967295u}}));
}

TEST(Pop3Replies, UidlEntriesAreCapped) {
    // Every usable line counts; lines that give no entry do not.
    UidlReader reader;
    for (std::size_t k = 1; k <= kMaxUidlEntries; ++k) {
        ASSERT_TRUE(reader.add_line(fmt::format("{} u{}\r\n", k, k))) << k;
        if (k % 100'000 == 0) {
            ASSERT_TRUE(reader.add_line("junk\r\n"));
        }
    }
    EXPECT_EQ(reader.list().size(), kMaxUidlEntries);
    EXPECT_EQ(reader.list().back(), (std::pair<uint32_t, std::string>{kMaxUidlEntries, fmt::format("u{}", kMaxUidlEntries)}));
    ASSERT_TRUE(reader.add_line("x y\r\n"));
    auto over = reader.add_line("1 one-too-many\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()),
              fmt::format("the server lists more than {} messages, more than this program reads over POP3", kMaxUidlEntries));

    // Long unique ids are held within the memory budget: 400 of 1 MiB do not fit.
    UidlReader wide;
    const std::string id(1 << 20, 'u');
    Status st;
    std::size_t taken = 0;
    while (st && taken < 400) {
        st = wide.add_line(fmt::format("{} {}\r\n", taken + 1, id));
        if (st) ++taken;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()),
              fmt::format("the UIDL reply holds more than the limit of {} bytes in memory", kMaxCommandMemory));
    EXPECT_EQ(taken, 319u);
}

TEST(Pop3Replies, HeaderLimitsOfAPage) {
    struct Case {
        uint64_t held;
        uint64_t bytes;
        bool cut;  // a longer header is cut and the page goes on
        std::string text;
    };
    const std::string page =
        fmt::format("the headers of one page hold more than the limit of {} bytes in memory", kMaxCommandMemory);
    const std::vector<Case> cases{
        {0, kMaxHeader, true, ""},
        {kMaxCommandMemory - kMaxHeader, kMaxHeader, true, ""},
        {kMaxCommandMemory - kMaxHeader + 1, kMaxHeader - 1, false, page},
        {kMaxCommandMemory - 10, 10, false, page},
        {kMaxCommandMemory, 0, false, page},
        {kMaxCommandMemory + 40, 0, false, page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        const HeaderLimit limit = header_limit(c.held);
        EXPECT_EQ(limit.bytes, c.bytes);
        EXPECT_EQ(limit.cut, c.cut);
        EXPECT_EQ(limit.too_large, c.text);
    }
    // The reader fails with the text given; up to the limit it takes the lines.
    BodyReader header(9, "too big");
    EXPECT_EQ(header.add_line("1234\r\n").value(), false);
    EXPECT_EQ(header.add_line("..\r\n").value(), false);  // counted after unstuffing: 3 bytes
    auto over = header.add_line("x\r\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(error_text(over.error()), "too big");
    EXPECT_EQ(header.body(), "1234\r\n.\r\n");
}

TEST(Pop3Replies, BodySkipperFindsTheEndLine) {
    struct Case {
        std::string name;
        std::string bytes;  // from the start of a body line
        std::optional<std::size_t> end;  // bytes of the body, its end line included
        uint64_t counted;  // the body's bytes as BodyReader counts them, so far
    };
    const std::string long_line(3 * kReadBuffer, 'x');
    const std::vector<Case> cases{
        {"end line at once", ".\r\nnext", 3, 0},
        {"LF end line", "a\n.\nnext", 4, 2},
        {"dot-stuffed lines are body", "..\r\n.x\r\n. \r\n.\r\r\n.\r\n", 19, 3 + 4 + 4 + 4},
        {"a dot inside a line is body", "a.\r\n.\r\n", 7, 4},
        {"empty lines", "\n\r\n.\r\n", 6, 3},
        {"a long line", long_line + "\r\n.\r\nafter", long_line.size() + 5, long_line.size() + 2},
        {"no end yet", "a\r\n.", std::nullopt, 3},  // the dot counts once the next byte tells
        {"end line split after its CR", "a\r\n.\r", std::nullopt, 3},
        {"a dot and CR that were not the end", "a\r\n.\rx", std::nullopt, 6},
        {"a stuffed dot", "..", std::nullopt, 1},
        {"a line going on", "abc", std::nullopt, 3},
        {"nothing", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodySkipper whole;
        EXPECT_EQ(whole.feed(c.bytes), c.end);
        EXPECT_EQ(whole.bytes(), c.counted);
        // Byte by byte the end comes with the same byte, and the count is the same.
        BodySkipper bytewise;
        std::optional<std::size_t> found;
        for (std::size_t k = 0; k < c.bytes.size() && !found; ++k)
            if (bytewise.feed(std::string_view(c.bytes).substr(k, 1))) found = k + 1;
        EXPECT_EQ(found, c.end);
        EXPECT_EQ(bytewise.bytes(), c.counted);
        // Where the body ends, BodyReader counts the same bytes.
        if (c.end) {
            BodyReader reader;
            std::string_view rest = std::string_view(c.bytes).substr(0, *c.end);
            while (!rest.empty()) {
                const std::size_t len = rest.find('\n') + 1;
                ASSERT_TRUE(reader.add_line(rest.substr(0, len)));
                rest.remove_prefix(len);
            }
            EXPECT_EQ(reader.body().size(), c.counted);
        }
    }
}

// ---- Against the fake server ----

class Pop3Fake : public ::testing::Test {
protected:
    static constexpr const char* kId = "fake";
    std::filesystem::path state_file() const { return home.folder() / "state" / "fake.pop3.json"; }
    void write_state(std::string_view text) const {
        std::filesystem::create_directories(state_file().parent_path());
        testing_support::write_file(state_file(), text);
    }
    testing_support::TempConfigHome home;
};

TEST_F(Pop3Fake, SignInOverBothSecurities) {
    for (const Security security : {Security::tls, Security::starttls}) {
        SCOPED_TRACE(security_name(security));
        FakePop3Server server(script({security == Security::tls ? fp::greet_tls() : fp::greet_stls(),
                                      {fake::expect("USER user"), fake::send("+OK\r\n"), fake::expect("PASS p w"),
                                       fake::send("+OKwelcome\r\n")},
                                      fp::quit()}));
        EXPECT_EQ(text_of(run(pop3_check_sign_in(test::fake_pop3_account(server.port(), security), "p w"))), "ok");
        EXPECT_EQ(server.finish(), "");
        const std::string before_tls = security == Security::starttls ? "STLS\r\n" : "";
        EXPECT_EQ(server.received(), std::vector<std::string>{before_tls + "USER user\r\nPASS p w\r\nQUIT\r\n"});
    }
}

TEST_F(Pop3Fake, SignInFailures) {
    struct Case {
        std::string name;
        Security security;
        std::vector<FakeStep> steps;
        std::string password;
        std::string error;
        std::string sent;  // everything the client sent
    };
    const std::string stls = "STLS\r\n";
    const std::vector<Case> cases{
        {"PASS refused", Security::tls,
         script({fp::greet_tls(), {fake::expect("USER user"), fake::send("+OK\r\n"), fake::expect("PASS pw"),
                                   fake::send("-ERR [AUTH] Authentication failed.\r\n"), fake::wait_close()}}),
         "pw", "sign-in refused: [AUTH] Authentication failed.", "USER user\r\nPASS pw\r\n"},
        {"bare -ERR to USER", Security::tls,
         script({fp::greet_tls(), {fake::expect("USER user"), fake::send("-ERR\r\n"), fake::wait_close()}}), "pw",
         "sign-in refused: ", "USER user\r\n"},
        {"closed after USER", Security::tls,
         script({fp::greet_tls(), {fake::expect("USER user"), fake::close()}}), "pw",
         "sign-in refused: the server closed the connection", "USER user\r\n"},
        {"password with a line feed", Security::tls, script({fp::greet_tls(), {fake::wait_close()}}),
         "pw\r\nDELE 1", "sign-in refused: the password holds a line break or a NUL character", ""},
        {"password with NUL", Security::tls, script({fp::greet_tls(), {fake::wait_close()}}),
         std::string("pw\0x", 4), "sign-in refused: the password holds a line break or a NUL character", ""},
        {"IMAP server on the port", Security::tls,
         script({{fake::start_tls(), fake::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), fake::wait_close()}}), "pw",
         "no greeting from the server: * OK [CAPABILITY IMAP4rev1] ready", ""},
        {"greeting refused on the STLS path", Security::starttls,
         script({{fake::send("-ERR go away\r\n"), fake::wait_close()}}), "pw",
         "no greeting from the server: -ERR go away", ""},
        {"closed before the plain greeting", Security::starttls, script({{fake::close()}}), "pw",
         "no greeting from the server: ", ""},
        {"greeting not UTF-8", Security::starttls, script({{fake::send("+OK \xFF\r\n"), fake::wait_close()}}), "pw",
         "no greeting from the server: stream did not contain valid UTF-8", ""},
        {"STLS refused", Security::starttls,
         script({{fake::send("+OK hi\r\n"), fake::expect("STLS"), fake::send("-ERR not now\r\n"), fake::wait_close()}}),
         "pw", "the server refused STARTTLS: -ERR not now", stls},
        {"bytes after the STLS reply", Security::starttls,
         script({{fake::send("+OK hi\r\n"), fake::expect("STLS"), fake::send("+OK Begin TLS\r\n+OK injected\r\n"),
                  fake::wait_close()}}),
         "pw", "unexpected data from the server after STARTTLS", stls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(c.steps);
        EXPECT_EQ(text_of(run(pop3_check_sign_in(test::fake_pop3_account(server.port(), c.security), c.password))),
                  c.error);
        EXPECT_EQ(server.finish(), "");
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0], c.sent);
    }
    // A user name with a line break is refused the same way, before USER goes out.
    FakePop3Server server(script({fp::greet_tls(), {fake::wait_close()}}));
    EXPECT_EQ(text_of(run(pop3_check_sign_in(test::fake_pop3_account(server.port(), Security::tls, "u\nQUIT"), "pw"))),
              "sign-in refused: the user name holds a line break or a NUL character");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received(), std::vector<std::string>{""});
}

TEST_F(Pop3Fake, SilentServerTimesOut) {
    const net::TimeLimits saved = net::time_limits();
    net::TimeLimits quick = saved;
    quick.response = 300ms;
    net::set_time_limits(quick);
    FakePop3Server server(script({fp::greet_tls(), {fake::expect("USER user"), fake::pause(1500ms)}}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(run(pop3_check_sign_in(test::fake_pop3_account(server.port(), Security::tls), "pw"))),
              "sign-in refused: timed out waiting for the server");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
    net::set_time_limits(saved);
    server.finish();
}

TEST_F(Pop3Fake, EndlessStatusLineIsCutOff) {
    // 1 MiB without a line end where the greeting belongs: refused after 64 KiB.
    FakePop3Server server(script({{fake::start_tls(), fake::send("+OK " + std::string(1 << 20, 'x'))}}));
    EXPECT_EQ(text_of(run(pop3_check_sign_in(test::fake_pop3_account(server.port(), Security::tls), "pw"))),
              fmt::format("no greeting from the server: reply line longer than {} bytes", kMaxReplyLine));
    server.finish();  // the send may fail once the client has gone: not the point here
}

// A mailbox of ten usable UIDL lines among odd ones, and its LIST.
const std::string kUidl = fp::multiline({"1 u1", "2 u2", "junk line", "3 u3", "4", "5 u5", "6 u6", "7 u7", "x8 u8",
                                         "8 u8", "9 u9", "10 u10", "11 u11"});
const std::string kList = fp::multiline({"1 101", "2 102", "3 103", "5 105", "6 106", "7 107", "8 108", "9 109",
                                         "10 110", "11 111", "11 211", "bad 1"});
// Message numbers of the usable lines, in order (4 has no unique id).
const std::vector<uint32_t> kNumbers{1, 2, 3, 5, 6, 7, 8, 9, 10, 11};

std::vector<FakeStep> page_script(const std::vector<uint32_t>& tops) {
    auto steps = script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", "+OK\r\n" + kUidl),
                         fp::exchange("LIST", "+OK 11 messages\r\n" + kList)});
    for (const uint32_t n : tops) {
        auto top = fp::exchange(fmt::format("TOP {} 0", n), "+OK\r\n" + header(static_cast<int>(n)) + ".\r\n");
        steps.insert(steps.end(), top.begin(), top.end());
    }
    auto q = fp::quit();
    steps.insert(steps.end(), q.begin(), q.end());
    return steps;
}

std::string sent_for(const std::vector<uint32_t>& tops) {
    std::string out = "USER user\r\nPASS pw\r\nUIDL\r\nLIST\r\n";
    for (const uint32_t n : tops) out += fmt::format("TOP {} 0\r\n", n);
    return out + "QUIT\r\n";
}

TEST_F(Pop3Fake, PageSlices) {
    struct Case {
        uint32_t before, limit;
        std::vector<uint32_t> positions;  // 1-based positions among the ten entries
    };
    const std::vector<Case> cases{
        {0, 3, {8, 9, 10}}, {8, 5, {1, 2}}, {10, 5, {}}, {12, 5, {}}, {0, 0, {}}, {0, 50, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {3, 2, {6, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("before {} limit {}", c.before, c.limit));
        std::filesystem::remove(state_file());
        std::vector<uint32_t> tops;
        for (const uint32_t p : c.positions) tops.push_back(kNumbers[p - 1]);
        FakePop3Server server(page_script(tops));
        auto page = run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw",
                                                c.before, c.limit));
        ASSERT_TRUE(page) << text_of(page);
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received(), std::vector<std::string>{sent_for(tops)});
        EXPECT_EQ(page->total, 10u);
        ASSERT_EQ(page->items.size(), c.positions.size());
        for (std::size_t k = 0; k < c.positions.size(); ++k) {
            const Summary& s = page->items[k];
            const uint32_t number = kNumbers[c.positions[k] - 1];
            EXPECT_EQ(s.uid, c.positions[k]);  // local ids 1..10 in UIDL order, no file before
            EXPECT_EQ(s.subject, fmt::format("Message {}", number));
            EXPECT_EQ(s.size, number == 11 ? 211u : 100 + number);
            EXPECT_FALSE(s.seen);
        }
        // The state is saved also for an empty page.
        State saved = load_pop3_state(kId).value();
        EXPECT_EQ(saved.next, 10u);
        EXPECT_EQ(saved.ids.size(), 10u);
        EXPECT_EQ(saved.ids["u11"], 10u);
    }
}

TEST_F(Pop3Fake, MarksAndMissingSizes) {
    // Known ids keep their numbers and marks; a message LIST leaves out has size 0.
    write_state(R"({"next":40,"ids":{"a":7,"gone":8},"seen":[7,8],"flagged":[7]})");
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 a", "2 b"})),
                                  fp::exchange("LIST", "+OK\r\n" + fp::multiline({"1 10"})),
                                  fp::exchange("TOP 1 0", "+OK\r\n" + header(1) + ".\r\n"),
                                  fp::exchange("TOP 2 0", "+OK\r\n" + header(2) + ".\r\n"), fp::quit()}));
    auto page = run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10));
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(server.finish(), "");
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->items[0].uid, 7u);
    EXPECT_TRUE(page->items[0].seen);
    EXPECT_TRUE(page->items[0].flagged);
    EXPECT_EQ(page->items[0].size, 10u);
    EXPECT_EQ(page->items[1].uid, 41u);
    EXPECT_FALSE(page->items[1].seen);
    EXPECT_EQ(page->items[1].size, 0u);
    EXPECT_EQ(load_pop3_state(kId), (State{41, {{"a", 7}, {"b", 41}}, {7}, {7}}));
    EXPECT_EQ(pop3_unread_count(kId), 1u);
}

TEST_F(Pop3Fake, FailedPageLeavesTheFileAlone) {
    const std::string before = R"({"next":3,"ids":{"u1":3},"seen":[3],"flagged":[]})";
    struct Case {
        std::string name;
        std::vector<FakeStep> tail;  // after sign-in
        std::string error;
        bool whole_script = true;  // false: the client leaves while the server still sends
    };
    std::string big_uidl = "+OK\r\n";
    for (std::size_t k = 1; k <= kMaxUidlEntries + 1; ++k) big_uidl += fmt::format("{} u{}\r\n", k, k);
    big_uidl += ".\r\n";
    const std::vector<Case> cases{
        {"more UIDL entries than the limit", script({fp::exchange("UIDL", big_uidl), {fake::wait_close()}}),
         fmt::format("the server lists more than {} messages, more than this program reads over POP3", kMaxUidlEntries)},
        {"end of stream inside a TOP body",
         script({fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 u1", "2 u2"})),
                 fp::exchange("LIST", "+OK\r\n" + fp::multiline({"1 10", "2 20"})),
                 fp::exchange("TOP 1 0", "+OK\r\n" + header(1) + ".\r\n"),
                 {fake::expect("TOP 2 0"), fake::send("+OK\r\nFrom: half"), fake::close()}}),
         "the server closed the connection"},
        {"TOP refused",
         script({fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 u1"})),
                 fp::exchange("LIST", "+OK\r\n" + fp::multiline({"1 10"})),
                 fp::exchange("TOP 1 0", "-ERR no TOP here\r\n"), {fake::wait_close()}}),
         "no TOP here"},
        {"UIDL refused", script({fp::exchange("UIDL", "-ERR unknown command\r\n"), {fake::wait_close()}}),
         "this server does not support UIDL: unknown command"},
        {"LIST refused",
         script({fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 u1"})), fp::exchange("LIST", "-ERR nope\r\n"),
                 {fake::wait_close()}}),
         "nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_state(before);
        FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), c.tail}));
        auto page = run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10));
        EXPECT_EQ(text_of(page), c.error);
        const std::string finished = server.finish();
        if (c.whole_script) {
            EXPECT_EQ(finished, "");
        }
        EXPECT_EQ(testing_support::read_file(state_file()), before);
    }
}

// One TOP answer through pop3_read_header, then QUIT on the same connection: its
// answer must be the next line after the header's answer.
asio::awaitable<Result<std::string>> top_then_quit(Account account) {
    auto connection = co_await pop3_connect(std::move(account), "pw");
    if (!connection) co_return fail(std::move(connection.error()));
    auto top = co_await pop3_command(*connection, "TOP 1 0");
    if (!top) co_return fail(std::move(top.error()));
    auto header = co_await pop3_read_header(*connection, header_limit(0));
    if (!header) co_return fail(std::move(header.error()));
    auto quit = co_await pop3_command(*connection, "QUIT");
    if (!quit) co_return fail(std::move(quit.error()).context("QUIT after the header"));
    co_return header;
}

// A header line of exactly `size` bytes, CR LF included.
std::string pad_line(std::size_t size, char fill = 'x') { return "X-Pad: " + std::string(size - 9, fill) + "\r\n"; }

TEST_F(Pop3Fake, HeaderLongerThanTheLimitIsCutAtItsLastWholeLine) {
    const std::string head = "From: Ann <ann@example.test>\r\nSubject: Cut\r\n";
    const std::string pad = pad_line(1024);
    const std::size_t fit = (kMaxHeader - head.size()) / pad.size();  // whole pad lines within the limit
    std::string pads;
    for (std::size_t k = 0; k < fit; ++k) pads += pad;
    const std::string exact = head + pads + pad_line(kMaxHeader - head.size() - pads.size());
    ASSERT_EQ(exact.size(), kMaxHeader);
    struct Case {
        std::string name;
        std::string wire;  // after "+OK", up to and including the end line
        std::string kept;
    };
    const std::vector<Case> cases{
        {"lines past the limit", head + pads + pad + pads + "To: late@example.test\r\n.\r\n", head + pads},
        {"exactly the limit", exact + ".\r\n", exact},
        {"one byte over the limit", head + pads + pad_line(kMaxHeader - head.size() - pads.size() + 1) + ".\r\n",
         head + pads},
        {"counted after unstuffing", head + "..dot\r\n" + pads + pad + ".\r\n", head + ".dot\r\n" + pads},
        {"a line longer than the limit", head + "X-Long: " + std::string(3 * kMaxHeader, 'y') + "\r\nTo: b@x.test\r\n.\r\n",
         head},
        {"the end line right after the line cut", head + pads + pad_line(2048) + ".\r\n", head + pads},
        {"LF line ends", "Subject: lf\n" + std::string(kMaxHeader, 'z') + "\n.\n", "Subject: lf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), fp::exchange("TOP 1 0", "+OK\r\n" + c.wire),
                                      fp::quit()}));
        auto header = run(top_then_quit(test::fake_pop3_account(server.port(), Security::tls)));
        ASSERT_TRUE(header) << text_of(header);
        EXPECT_EQ(header->size(), c.kept.size());
        EXPECT_TRUE(*header == c.kept);
        EXPECT_EQ(server.finish(), "");
    }
    // The server ending the connection in the part that is read and dropped fails
    // as it does anywhere in an answer.
    FakePop3Server closed(script({fp::greet_tls(), fp::sign_in(),
                                  {fake::expect("TOP 1 0"), fake::send("+OK\r\n" + head + pads + pad + pad), fake::close()}}));
    EXPECT_EQ(text_of(run(top_then_quit(test::fake_pop3_account(closed.port(), Security::tls)))),
              "the server closed the connection");
    EXPECT_EQ(closed.finish(), "");
}

TEST_F(Pop3Fake, DroppedRestOfAHeaderIsBoundedByTheExchangeLimit) {
    // A server that trickles the part of a long header that is dropped is given up
    // like any slow answer, not waited for.
    const net::TimeLimits saved = net::time_limits();
    net::TimeLimits quick = saved;
    quick.exchange = 1000ms;
    quick.exchange_rate = 0;
    net::set_time_limits(quick);
    const std::string head = "Subject: Slow\r\n";
    std::string lines;
    while (lines.size() <= kMaxHeader) lines += pad_line(1024);
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(),
                                  {fake::expect("TOP 1 0"), fake::send("+OK\r\n" + head + lines), fake::pause(4000ms),
                                   fake::send(".\r\n")}}));
    const auto header = run(top_then_quit(test::fake_pop3_account(server.port(), Security::tls)));
    net::set_time_limits(saved);
    EXPECT_TRUE(text_of(header).starts_with(net::kTooSlow)) << text_of(header);
    server.finish();  // the last send may fail once the client has gone: not the point here
}

// The largest resident memory of this process since reset_peak_memory, in bytes
// (Linux: VmHWM, which writing 5 to clear_refs sets back to the current size).
bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}
uint64_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return 0;
}

TEST_F(Pop3Fake, PageWithAHugeHeaderListsEveryRowInBoundedMemory) {
    // Message 2's header is 200 MiB of lines, message 3's one line of 64 MiB: both are
    // made up while the server sends them. The page lists all four, the two from
    // their first MiB, on one connection.
    constexpr int kPadLines = 200 * 1024;  // of 1 KiB
    constexpr int kLongPieces = 1024;      // of 64 KiB
    const std::string big = "From: Big <big@example.test>\r\nSubject: Huge header\r\n";
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(),
                                  fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 u1", "2 u2", "3 u3", "4 u4"})),
                                  fp::exchange("LIST", "+OK\r\n" + fp::multiline({"1 100", "2 209715300", "3 67109000",
                                                                                  "4 400"})),
                                  fp::exchange("TOP 1 0", "+OK\r\n" + header(1) + ".\r\n"),
                                  {fake::expect("TOP 2 0"), fake::send("+OK\r\n" + big),
                                   fake::send_repeated(pad_line(1024), kPadLines),
                                   fake::send("To: late@example.test\r\n\r\n.\r\n")},
                                  {fake::expect("TOP 3 0"), fake::send("+OK\r\nSubject: One long line\r\nX-Long: "),
                                   fake::send_repeated(std::string(64 * 1024, 'y'), kLongPieces),
                                   fake::send("\r\nTo: late@example.test\r\n\r\n.\r\n")},
                                  fp::exchange("TOP 4 0", "+OK\r\n" + header(4) + ".\r\n"), fp::quit()}));
    ASSERT_TRUE(reset_peak_memory());
    const uint64_t before_kib = status_kib("VmRSS:");
    auto page = run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10));
    const uint64_t peak_kib = status_kib("VmHWM:");
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received(),
              std::vector<std::string>{"USER user\r\nPASS pw\r\nUIDL\r\nLIST\r\nTOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nTOP 4 0\r\n"
                                       "QUIT\r\n"});
    EXPECT_EQ(page->total, 4u);
    ASSERT_EQ(page->items.size(), 4u);
    std::vector<std::tuple<uint32_t, std::string, std::string, std::size_t, uint32_t>> got;
    for (const Summary& s : page->items) got.emplace_back(s.uid, s.subject, s.from.email, s.to.size(), s.size);
    EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, std::string, std::string, std::size_t, uint32_t>>{
                       {1, "Message 1", "s1@example.test", 1, 100},
                       {2, "Huge header", "big@example.test", 0, 209715300},  // the late To was cut off
                       {3, "One long line", "", 0, 67109000},
                       {4, "Message 4", "s4@example.test", 1, 400}}));
    EXPECT_EQ(load_pop3_state(kId).value().ids.size(), 4u);
    // Well below the 264 MiB sent: what is kept of two headers, the read buffers and
    // the TLS records, with room for the allocator. Under AddressSanitizer freed
    // memory waits in its quarantine (256 MiB) before it is reused, so the resident
    // size says nothing there; the normal build judges it.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 48u * 1024) << "peak " << peak_kib << " KiB, before "
                                                                     << before_kib << " KiB";
#endif
}

TEST_F(Pop3Fake, WholeTopAnswerIsBoundedAsAnyOtherAnswer) {
    // What is kept, the line that did not fit and the rest read and dropped make one
    // answer of at most kMaxBody bytes, counted after unstuffing as a whole message
    // is: exactly that many end well, one more fails.
    const std::string head = "Subject: Exact\r\n";
    const std::string pad = pad_line(1024);
    constexpr int kPads = static_cast<int>(kMaxBody / 1024) - 1;  // the last line makes up the rest
    const std::size_t last = kMaxBody - head.size() - std::size_t{kPads} * 1024;
    const std::size_t kept = head.size() + (kMaxHeader - head.size()) / 1024 * 1024;
    struct Case {
        std::string name;
        std::string last_line;
        bool ok;
    };
    const std::vector<Case> cases{
        {"exactly the limit", pad_line(last), true},
        {"exactly the limit after unstuffing", "..X" + std::string(last - 4, 'z') + "\r\n", true},
        {"one byte over the limit", pad_line(last + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FakeStep> answer{fake::expect("TOP 1 0"), fake::send("+OK\r\n" + head),
                                     fake::send_repeated(pad, kPads), fake::send(c.last_line + ".\r\n")};
        FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), answer, c.ok ? fp::quit() : std::vector<FakeStep>{}}));
        const auto header = run(top_then_quit(test::fake_pop3_account(server.port(), Security::tls)));
        if (c.ok) {
            ASSERT_TRUE(header) << text_of(header);
            EXPECT_EQ(header->size(), kept);
            EXPECT_TRUE(header->starts_with(head));
            EXPECT_EQ(server.finish(), "");
        } else {
            EXPECT_EQ(text_of(header), fmt::format("reply larger than the limit of {} bytes", kMaxBody));
            server.finish();  // the last send may fail once the client has gone: not the point here
        }
    }
}

TEST_F(Pop3Fake, HeaderThatNeverEndsFailsAtTheLimitOfOneAnswer) {
    // The server never ends its TOP answer and sends it faster than the exchange's
    // time limit grows, making it up as it goes. The part read and dropped counts
    // toward the limit of one answer: the page fails there, in bounded memory,
    // instead of reading for ever.
    struct Case {
        std::string name;
        std::string piece;  // sent over and over after the first lines of the header
    };
    const std::vector<Case> cases{
        {"endless lines", pad_line(1024)},
        {"one endless line", std::string(64 * 1024, 'y')},
        {"endless dot-stuffed lines", "..X-Dot: " + std::string(1013, 'd') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(script({fp::greet_tls(), fp::sign_in(),
                                      fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 u1"})),
                                      fp::exchange("LIST", "+OK\r\n" + fp::multiline({"1 100"})),
                                      {fake::expect("TOP 1 0"), fake::send("+OK\r\nSubject: Endless\r\n"),
                                       fake::send_repeated(c.piece, std::numeric_limits<int>::max())}}));
        ASSERT_TRUE(reset_peak_memory());
        [[maybe_unused]] const uint64_t before_kib = status_kib("VmRSS:");
        auto page = run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10));
        [[maybe_unused]] const uint64_t peak_kib = status_kib("VmHWM:");
        EXPECT_EQ(text_of(page), fmt::format("reply larger than the limit of {} bytes", kMaxBody));
        server.finish();  // its endless answer fails once the client has gone: not the point here
        EXPECT_FALSE(load_pop3_state(kId).value().ids.contains("u1"));  // the failed page saved nothing
        // As in the test above, judged in the normal build only.
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 48u * 1024) << "peak " << peak_kib << " KiB, before "
                                                                         << before_kib << " KiB";
#endif
    }
}

TEST_F(Pop3Fake, FlagSetDuringAPageSurvives) {
    write_state(R"({"next":2,"ids":{"u1":1,"u2":2},"seen":[],"flagged":[]})");
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(),
                                  fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 u1", "2 u2", "3 u3"})),
                                  fp::exchange("LIST", "+OK\r\n" + fp::multiline({})),
                                  {fake::expect("TOP 1 0"), fake::pause(600ms), fake::send("+OK\r\n" + header(1) + ".\r\n")},
                                  fp::exchange("TOP 2 0", "+OK\r\n" + header(2) + ".\r\n"),
                                  fp::exchange("TOP 3 0", "+OK\r\n" + header(3) + ".\r\n"), fp::quit()}));
    auto pending = asio::co_spawn(workers(),
                                  pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10),
                                  asio::use_future);
    std::this_thread::sleep_for(250ms);  // the page waits for its first TOP now
    ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(pop3_set_flag(kId, 2, "\\Flagged", true));
    ASSERT_TRUE(pop3_set_flag(kId, 1, "\\Seen", true));
    auto page = pending.get();
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(load_pop3_state(kId), (State{3, {{"u1", 1}, {"u2", 2}, {"u3", 3}}, {1}, {2}}));
    // The page reports the marks as saved with it.
    ASSERT_EQ(page->items.size(), 3u);
    EXPECT_TRUE(page->items[0].seen);
    EXPECT_TRUE(page->items[1].flagged);
}

TEST_F(Pop3Fake, FetchByLocalId) {
    write_state(R"({"next":5,"ids":{"a":4,"b":5},"seen":[],"flagged":[]})");
    const std::string wire = "Subject: x\n\n..dot\n.\n";  // LF-only and dot-stuffed as sent
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(),
                                  fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 b", "2 a"})),
                                  fp::exchange("RETR 2", "+OK 20 octets\r\n" + wire), fp::quit()}));
    auto message = run(pop3_fetch_message_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 4, true));
    ASSERT_TRUE(message) << text_of(message);
    EXPECT_EQ(*message, "Subject: x\n\n.dot\n");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received(), std::vector<std::string>{"USER user\r\nPASS pw\r\nUIDL\r\nRETR 2\r\nQUIT\r\n"});
    EXPECT_EQ(load_pop3_state(kId).value().seen, (std::unordered_set<uint32_t>{4}));

    // A local id the state does not know, or whose message has left: not found, no QUIT.
    for (const uint32_t id : {9u, 5u}) {
        FakePop3Server gone(script({fp::greet_tls(), fp::sign_in(),
                                    fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 a"})), {fake::wait_close()}}));
        EXPECT_EQ(text_of(run(pop3_fetch_message_with_password(test::fake_pop3_account(gone.port(), Security::tls), "pw",
                                                               id, false))),
                  "message not found - it may have been deleted");
        EXPECT_EQ(gone.finish(), "");
    }
}

TEST_F(Pop3Fake, OneNumberForTwoMessagesIsRefused) {
    // A damaged file: a and b share 4, and next is below the numbers in use.
    write_state(R"({"next":1,"ids":{"a":4,"b":4,"c":5},"seen":[4],"flagged":[]})");
    const std::string uidl = "+OK\r\n" + fp::multiline({"1 a", "2 b", "3 c", "4 d"});
    const std::string refused = "message 4 cannot be told apart from another message - reload the list";
    for (const bool fetch : {true, false}) {
        SCOPED_TRACE(fetch ? "RETR" : "DELE");
        FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", uidl), {fake::wait_close()}}));
        const Account account = test::fake_pop3_account(server.port(), Security::tls);
        const std::string got = fetch ? text_of(run(pop3_fetch_message_with_password(account, "pw", 4, false)))
                                      : text_of(run(pop3_delete_message_with_password(account, "pw", 4)));
        EXPECT_EQ(got, refused);
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received(), std::vector<std::string>{"USER user\r\nPASS pw\r\nUIDL\r\n"});
    }

    // A page gives a and b numbers of their own (with the shared one's mark) and d
    // one above every number in use; each number then leads to its own message.
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", uidl),
                                  fp::exchange("LIST", "+OK\r\n" + fp::multiline({})),
                                  fp::exchange("TOP 1 0", "+OK\r\n" + header(1) + ".\r\n"),
                                  fp::exchange("TOP 2 0", "+OK\r\n" + header(2) + ".\r\n"),
                                  fp::exchange("TOP 3 0", "+OK\r\n" + header(3) + ".\r\n"),
                                  fp::exchange("TOP 4 0", "+OK\r\n" + header(4) + ".\r\n"), fp::quit()}));
    auto page = run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10));
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(server.finish(), "");
    std::vector<std::pair<uint32_t, bool>> got;
    for (const auto& s : page->items) got.emplace_back(s.uid, s.seen);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, bool>>{{6, true}, {7, true}, {5, false}, {8, false}}));
    EXPECT_EQ(load_pop3_state(kId), (State{8, {{"a", 6}, {"b", 7}, {"c", 5}, {"d", 8}}, {6, 7}, {}}));
    for (const auto& [local, number] : std::vector<std::pair<uint32_t, uint32_t>>{{7, 2}, {8, 4}, {5, 3}}) {
        FakePop3Server again(script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", uidl),
                                     fp::exchange(fmt::format("DELE {}", number), "+OK\r\n"), fp::quit()}));
        EXPECT_EQ(text_of(run(pop3_delete_message_with_password(test::fake_pop3_account(again.port(), Security::tls),
                                                                "pw", local))),
                  "ok");
        EXPECT_EQ(again.finish(), "");
    }
}

// The delete: DELE by the message number, then QUIT, each judged (the server removes
// the message only when it answers QUIT positively).
TEST_F(Pop3Fake, DeleteSendsDeleThenQuitBothJudged) {
    write_state(R"({"next":5,"ids":{"a":4,"b":5},"seen":[],"flagged":[]})");
    const std::string uidl = "+OK\r\n" + fp::multiline({"1 b", "2 a"});
    struct Case {
        std::string name;
        std::vector<FakeStep> end;
        std::string expected, sent;
    };
    const std::vector<Case> cases{
        {"deleted", script({fp::exchange("DELE 2", "+OK marked\r\n"), fp::quit()}), "ok",
         "DELE 2\r\nQUIT\r\n"},
        {"DELE refused", script({fp::exchange("DELE 2", "-ERR no such message\r\n"), {fake::wait_close()}}),
         "no such message", "DELE 2\r\n"},
        {"QUIT refused",
         script({fp::exchange("DELE 2", "+OK\r\n"), fp::exchange("QUIT", "-ERR could not remove\r\n"),
                 {fake::wait_close()}}),
         "could not remove", "DELE 2\r\nQUIT\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePop3Server server(script({fp::greet_tls(), fp::sign_in(), fp::exchange("UIDL", uidl), c.end}));
        EXPECT_EQ(text_of(run(pop3_delete_message_with_password(test::fake_pop3_account(server.port(), Security::tls),
                                                                "pw", 4))),
                  c.expected);
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received(), std::vector<std::string>{"USER user\r\nPASS pw\r\nUIDL\r\n" + c.sent});
    }
}

TEST_F(Pop3Fake, UnreadableStateFailsAndIsLeftAlone) {
    // A folder where the file belongs cannot be read, also by root.
    std::filesystem::create_directories(state_file() / "keep");
    const std::string error = "cannot read the POP3 state file " + state_file().string() + ": Is a directory";
    FakePop3Server server(script({fp::greet_tls(), fp::sign_in(),
                                  fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 a"})),
                                  fp::exchange("LIST", "+OK\r\n" + fp::multiline({"1 10"})),
                                  fp::exchange("TOP 1 0", "+OK\r\n" + header(1) + ".\r\n"), fp::quit()}));
    EXPECT_EQ(text_of(run(pop3_page_with_password(test::fake_pop3_account(server.port(), Security::tls), "pw", 0, 10))),
              error);
    EXPECT_EQ(server.finish(), "");

    // A message is not fetched by a number the state cannot vouch for.
    FakePop3Server fetch(script({fp::greet_tls(), fp::sign_in(),
                                 fp::exchange("UIDL", "+OK\r\n" + fp::multiline({"1 a"})), {fake::wait_close()}}));
    EXPECT_EQ(text_of(run(pop3_fetch_message_with_password(test::fake_pop3_account(fetch.port(), Security::tls), "pw", 1,
                                                           true))),
              error);
    EXPECT_EQ(fetch.finish(), "");
    EXPECT_EQ(fetch.received(), std::vector<std::string>{"USER user\r\nPASS pw\r\nUIDL\r\n"});
    EXPECT_TRUE(std::filesystem::is_directory(state_file() / "keep"));
}

}  // namespace
}  // namespace quillery::pop3
