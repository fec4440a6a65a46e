// The IMAP client, the sign-in steps, the pool's own rules and the connect step,
// against a scripted fake server on 127.0.0.1.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_imap_server.hpp"
#include "fixture_env.hpp"
#include "outcome.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "net/connect.hpp"

namespace quillery::imap {
namespace {

using test::text_of;

using namespace std::chrono_literals;
using test::FakeImapServer;
using test::FakeStep;
using test::run;
namespace fake = test::fake;

// No account exists in this process: a take that has to open a new connection
// ends at find_account.
const std::string kConfigHome = test::use_private_config_home();

// Shortens the time limits for one test and puts them back afterwards.
struct ShortLimits {
    // The member initialiser runs before the constructor body, so the limits in force are saved
    // before set_time_limits replaces them.
    net::TimeLimits saved = net::time_limits();
    explicit ShortLimits(net::TimeLimits l) { net::set_time_limits(l); }
    // The destructor also runs when an ASSERT returns early from the test body, so a failed check
    // never leaves short limits in place for the next test.
    ~ShortLimits() { net::set_time_limits(saved); }
};

// Greeting and response get 300ms and connect and handshake get 500ms. The timing tests bound
// their waits by these numbers: for example, at least 450ms for a connect attempt, and under 2s or
// 3s for a silent server.
net::TimeLimits short_limits() {
    net::TimeLimits l;
    l.connect = 500ms;
    l.handshake = 500ms;
    l.greeting = 300ms;
    l.response = 300ms;
    l.logout = 300ms;
    return l;
}

// Takes the left script by value, so the caller's vector is untouched and a temporary such as
// tls_login() can be extended in place. This lets each test write its script as the login prefix
// plus its own tail.
std::vector<FakeStep> operator+(std::vector<FakeStep> a, const std::vector<FakeStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Implicit TLS, greeting, LOGIN "user" "pw" accepted.
std::vector<FakeStep> tls_login() {
    // The LOGIN takes tag A0001, so every script built on this prefix expects the test's first
    // command under A0002.
    return {fake::start_tls(), fake::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"),
            fake::expect("A0001 LOGIN \"user\" \"pw\""), fake::send("A0001 OK [CAPABILITY IMAP4rev1 MOVE] Logged in\r\n")};
}

// Runs open_imap_connection to completion on the test's executor. It returns either the signed-in
// connection or the error that text_of turns into the strings compared below.
Result<std::unique_ptr<ImapConnection>> sign_in(const FakeImapServer& server, Security security = Security::tls,
                                               std::string password = "pw", std::string user = "user") {
    return run(open_imap_connection(test::fake_account(server.port(), security, std::move(user)), std::move(password)));
}

// ---- Sign-in ----

TEST(ImapSignIn, TlsPathSendsOnlyLoginWithQuotedCredentials) {
    // The script expects the quote and the backslash in each credential to be escaped by a
    // backslash, while the UTF-8 bytes above 0x7F pass through inside the quoted string unchanged.
    FakeImapServer server({fake::start_tls(), fake::send("* OK ready\r\n"),
                           fake::expect("A0001 LOGIN \"us\\\"er\\\\ j\xc3\xbcrgen\" \"p\\\"w\\\\\xc3\xb6\""),
                           fake::send("* CAPABILITY IMAP4rev1\r\nA0001 OK Logged in\r\n"), fake::expect("A0002 NOOP"),
                           fake::send("A0002 OK\r\n")});
    // The password comes before the user in this call; both hold a quote, a backslash and
    // non-ASCII bytes, and the user also holds a space.
    auto c = sign_in(server, Security::tls, "p\"w\\\xc3\xb6", "us\"er\\ j\xc3\xbcrgen");
    ASSERT_TRUE(c) << text_of(c);
    // The untagged CAPABILITY before the LOGIN completion is accepted. The NOOP then shows the
    // connection is usable and the tag has moved on to A0002.
    EXPECT_TRUE(run((*c)->command("NOOP", Completion::streamed)));
    EXPECT_EQ(server.finish(), "");
    // received() holds one entry per accepted connection, so a size of 1 shows the client opened
    // exactly one.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0],
              "A0001 LOGIN \"us\\\"er\\\\ j\xc3\xbcrgen\" \"p\\\"w\\\\\xc3\xb6\"\r\nA0002 NOOP\r\n");
}

// After the upgrade the tag counter starts again, so LOGIN reuses A0001 even though the plain-text
// STARTTLS already used it.
TEST(ImapSignIn, StarttlsPathStartsTagsAgainInsideTls) {
    FakeImapServer server({fake::send("* OK ready\r\n"), fake::expect("A0001 STARTTLS"),
                           fake::send("A0001 OK Begin TLS negotiation now.\r\n"), fake::start_tls(),
                           fake::expect("A0001 LOGIN \"user\" \"pw\""), fake::send("A0001 OK Logged in\r\n"),
                           fake::expect("A0002 SELECT \"INBOX\""), fake::send("* 0 EXISTS\r\nA0002 OK done\r\n")});
    auto c = sign_in(server, Security::starttls);
    ASSERT_TRUE(c) << text_of(c);
    // With Completion::whole the untagged responses come back as the result, here just the one
    // EXISTS line.
    auto selected = run((*c)->command("SELECT \"INBOX\"", Completion::whole));
    ASSERT_TRUE(selected) << text_of(selected);
    ASSERT_EQ(selected->size(), 1u);
    EXPECT_EQ((*selected)[0].keyword, "EXISTS");
    EXPECT_EQ(server.finish(), "");
    // The plain part carries STARTTLS only; LOGIN travels inside TLS.
    EXPECT_EQ(server.received()[0], "A0001 STARTTLS\r\nA0001 LOGIN \"user\" \"pw\"\r\nA0002 SELECT \"INBOX\"\r\n");
}

// The injected OK carries tag A0001, the same tag LOGIN will use. If those plain-text bytes were
// kept after the upgrade, sign-in would succeed. Instead, the expected text is the real NO sent
// inside TLS.
TEST(ImapSignIn, BytesSentBeforeTheUpgradeAreDiscarded) {
    // An injected completion right behind the STARTTLS answer must not answer LOGIN.
    FakeImapServer server({fake::send("* OK ready\r\n"), fake::expect("A0001 STARTTLS"),
                           fake::send("A0001 OK Begin TLS\r\nA0001 OK injected\r\n* 9 EXISTS\r\n"), fake::start_tls(),
                           fake::expect("A0001 LOGIN \"user\" \"pw\""),
                           fake::send("A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")});
    auto c = sign_in(server, Security::starttls);
    EXPECT_EQ(text_of(c),
              "sign-in refused: no response: code: Some(AUTHENTICATIONFAILED), info: Some(\"Authentication failed.\")");
    EXPECT_EQ(server.finish(), "");
}

// Each case must fail before LOGIN is written. The third case shows that when a password holds
// both CR and LF, the reported character is '\n', even though '\r' comes first in the string.
TEST(ImapSignIn, LineBreakInCredentialsSendsNothing) {
    struct Case {
        std::string user, password, expected;
    };
    const std::vector<Case> cases{
        {"user", "pw\nx", "sign-in refused: validate: invalid character in input: '\n'"},
        {"user", "pw\rx", "sign-in refused: validate: invalid character in input: '\r'"},
        {"user", "a\rb\nc", "sign-in refused: validate: invalid character in input: '\n'"},
        {"us\rer", "pw", "sign-in refused: validate: invalid character in input: '\r'"},
    };
    for (const auto& c : cases) {
        // The server sends its greeting and then only waits for the client to close, so any LOGIN
        // bytes would show up in received().
        FakeImapServer server({fake::start_tls(), fake::send("* OK ready\r\n"), fake::wait_close()});
        EXPECT_EQ(text_of(sign_in(server, Security::tls, c.password, c.user)), c.expected);
        EXPECT_EQ(server.finish(), "");
        // An empty first entry means not one byte of application data reached the server on that
        // connection.
        EXPECT_EQ(server.received()[0], "");
    }
}

TEST(ImapSignIn, GreetingAndRefusalCases) {
    struct Case {
        std::string name;
        Security security;
        std::vector<FakeStep> script;
        std::string expected;
    };
    // A greeting cut before its CRLF reads the same as no greeting at all. A BYE or PREAUTH
    // greeting does not stop the client: it still sends LOGIN, and the outcome comes from what
    // follows. A close right after STARTTLS becomes "connection lost" under the STARTTLS prefix.
    const std::vector<Case> cases{
        {"closed before greeting (tls)", Security::tls, {fake::start_tls(), fake::close()},
         "no greeting from the server"},
        {"closed before greeting (starttls)", Security::starttls, {fake::close()}, "no greeting from the server"},
        {"cut greeting", Security::tls, {fake::start_tls(), fake::send("* OK rea"), fake::close()},
         "no greeting from the server"},
        {"cut greeting (starttls)", Security::starttls, {fake::send("* OK rea"), fake::close()},
         "no greeting from the server"},
        {"unreadable greeting", Security::starttls, {fake::send("\x01hello\r\n"), fake::wait_close()},
         "unexpected byte 0x01 at the start of a response"},
        {"greeting that does not parse", Security::tls,
         {fake::start_tls(), fake::send("* 1 FETCH (UID 1))\r\n"), fake::wait_close()},
         "unexpected character ')' in response"},
        {"BYE greeting", Security::tls,
         {fake::start_tls(), fake::send("* BYE Too many connections\r\n"), fake::expect("A0001 LOGIN \"user\" \"pw\""),
          fake::close()},
         "sign-in refused: connection lost"},
        {"PREAUTH greeting", Security::tls,
         {fake::start_tls(), fake::send("* PREAUTH welcome\r\n"), fake::expect("A0001 LOGIN \"user\" \"pw\""),
          fake::send("A0001 BAD Already authenticated\r\n")},
         "sign-in refused: bad response: code: None, info: Some(\"Already authenticated\")"},
        {"STARTTLS refused", Security::starttls,
         {fake::send("* OK ready\r\n"), fake::expect("A0001 STARTTLS"), fake::send("A0001 NO not now\r\n")},
         "the server refused STARTTLS: no response: code: None, info: Some(\"not now\")"},
        {"STARTTLS unknown", Security::starttls,
         {fake::send("* OK ready\r\n"), fake::expect("A0001 STARTTLS"), fake::send("A0001 BAD Unknown command\r\n")},
         "the server refused STARTTLS: bad response: code: None, info: Some(\"Unknown command\")"},
        {"STARTTLS unanswered", Security::starttls,
         {fake::send("* OK ready\r\n"), fake::expect("A0001 STARTTLS"), fake::close()},
         "the server refused STARTTLS: connection lost"},
        {"login refused", Security::tls,
         {fake::start_tls(), fake::send("* OK ready\r\n"), fake::expect("A0001 LOGIN \"user\" \"pw\""),
          fake::send("A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
         "sign-in refused: no response: code: Some(AUTHENTICATIONFAILED), info: Some(\"Authentication failed.\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case gives each script its own listener and its own record of
        // received bytes.
        FakeImapServer server(c.script);
        EXPECT_EQ(text_of(sign_in(server, c.security)), c.expected);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(ImapSignIn, NoTlsAfterStarttls) {
    // The server closes instead of answering the handshake: the system reports an
    // end of stream or a reset, depending on timing.
    FakeImapServer server({fake::send("* OK ready\r\n"), fake::expect("A0001 STARTTLS"),
                           fake::send("A0001 OK go\r\n"), fake::close()});
    // The text is stored first so the check can accept either of the two system messages and print
    // the one actually seen.
    const std::string text = text_of(sign_in(server, Security::starttls));
    EXPECT_TRUE(text == "secure connection failed: the server closed the connection" ||
                text == "secure connection failed: Connection reset by peer")
        << text;
    EXPECT_EQ(server.finish(), "");
}

// The limits stay short across both blocks. The first block times out on the 300ms greeting limit
// after TLS is up. The second times out on the 500ms handshake limit, and that error is reported
// under the secure-connection prefix, not as io.
TEST(ImapSignIn, SilentServerTimesOut) {
    ShortLimits limits(short_limits());
    {
        FakeImapServer server({fake::start_tls(), fake::wait_close()});
        EXPECT_EQ(text_of(sign_in(server)), "io: timed out waiting for the server");
        EXPECT_EQ(server.finish(), "");
    }
    {
        // Accepts TCP, never answers the handshake.
        FakeImapServer server({fake::wait_close()});
        EXPECT_EQ(text_of(sign_in(server)), "secure connection failed: timed out");
        EXPECT_EQ(server.finish(), "");
    }
}

// fake_account gives an account that lets this self-signed certificate through, as every other TLS
// sign-in here shows. Clearing accept_invalid_certs makes the same handshake fail verification.
TEST(ImapSignIn, CertificateIsCheckedUnlessTurnedOff) {
    // The fake server's certificate is self-signed, for localhost.
    FakeImapServer server({fake::start_tls(), fake::wait_close()});
    Account account = test::fake_account(server.port(), Security::tls);
    account.accept_invalid_certs = false;
    EXPECT_EQ(text_of(run(open_imap_connection(account, "pw"))),
              "secure connection failed: certificate verify failed: self-signed certificate");
    server.finish();

    // A plain-text server meets a client that begins a TLS handshake. Only the prefix is compared,
    // so whatever handshake error the TLS library reports still passes.
    FakeImapServer plain({fake::send("* OK plain text server\r\n"), fake::wait_close()});
    const std::string text = text_of(sign_in(plain, Security::tls));
    EXPECT_TRUE(text.starts_with("secure connection failed: ")) << text;
    plain.finish();
}

// ---- Commands ----

struct FamilyCase {
    // Selects how command ends. With whole, a tagged NO or BAD becomes the error. With streamed,
    // the tagged status is ignored and the collected responses are returned.
    Completion completion;
    std::string reply;  // the server's bytes after the command line; then it closes
    // Either "ok N", where N is the number of untagged responses collected, or the exact error
    // text.
    std::string expected;
    // Whether usable() still reports true after the reply. Protocol-level refusals keep the
    // connection; a lost or unreadable stream spoils it.
    bool usable;
};

// Worked cases from the table: a stale A0001 completion and a lowercase "a0002 ok" line are both
// passed over and not counted, so the lowercase case still gives "ok 1". A tagged PREAUTH is an io
// error that leaves the connection usable. A literal of 4294967295 bytes exceeds the
// 268435456-byte limit. A streamed command that loses the stream after one FETCH still returns "ok
// 1" but leaves the connection unusable.
TEST(ImapCommand, CompletionFamilies) {
    const std::vector<FamilyCase> cases{
        {Completion::whole, "A0002 OK done\r\n", "ok 0", true},
        {Completion::whole, "* 3 EXISTS\r\nA0002 OK done\r\n", "ok 1", true},
        {Completion::whole, "A0001 OK stale\r\nA0002 OK\r\n", "ok 0", true},
        {Completion::whole, "a0002 ok\r\n* 1 EXISTS\r\nA0002 OK\r\n", "ok 1", true},
        {Completion::whole, "A0002 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n",
         "no response: code: Some(TRYCREATE), info: Some(\"Mailbox doesn't exist: Nope\")", true},
        {Completion::whole, "A0002 NO\r\n", "no response: code: None, info: None", true},
        {Completion::whole, "A0002 BAD Error in \"IMAP\" \\ command\tnow\x01\r\n",
         "bad response: code: None, info: Some(\"Error in \\\"IMAP\\\" \\\\ command\\tnow\\u{1}\")", true},
        {Completion::whole, "A0002 PREAUTH [ALERT] odd\r\n",
         "io: status: PREAUTH, code: Some(ALERT), information: Some(\"odd\")", true},
        {Completion::whole, "", "connection lost", false},
        {Completion::whole, "* 1 EXISTS\r\n", "connection lost", false},
        {Completion::whole, "* 1 FETCH (UID", "io: bytes remaining in stream", false},
        {Completion::whole, "* 2 EXISTS\r\nA0002 NO [NONEXISTENT] Unknown Mailbox\r\n",
         "no response: code: Some(NONEXISTENT), info: Some(\"Unknown Mailbox\")", true},
        {Completion::whole, "* 2 EXISTS\r\n", "connection lost", false},
        {Completion::whole, "* 2 EXISTS\r\n* 1 FETCH (", "io: bytes remaining in stream", false},
        {Completion::streamed, "* 1 FETCH (UID 5)\r\nA0002 NO nope\r\n", "ok 1", true},
        {Completion::streamed, "A0002 BAD nope\r\n", "ok 0", true},
        {Completion::streamed, "* 1 FETCH (UID 5)\r\n", "ok 1", false},
        {Completion::streamed, "* 1 FETCH (UID 5))\r\n", "io: unexpected character ')' in response", false},
        {Completion::streamed, "* 1 FETCH (BODY[] {4294967295}\r\n",
         "io: literal of 4294967295 bytes is larger than the limit of 268435456 bytes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // After the reply bytes the script ends and the server closes, which is what produces the
        // end-of-stream cases.
        FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 UID FETCH 5 (UID)"),
                                                                  fake::send(c.reply)});
        auto conn = sign_in(server);
        ASSERT_TRUE(conn) << text_of(conn);
        auto r = run((*conn)->command("UID FETCH 5 (UID)", c.completion));
        // Success is printed as "ok" plus the count of returned responses, so both outcomes
        // compare as plain strings against expected.
        EXPECT_EQ(r ? fmt::format("ok {}", r->size()) : error_text(r.error()), c.expected);
        EXPECT_EQ((*conn)->usable(), c.usable);
        EXPECT_EQ(server.finish(), "");
        if (!c.usable) {
            // A connection that is done for answers without touching the server again.
            auto again = run((*conn)->command("NOOP", Completion::whole));
            // This second command is not in the script, so it has to fail inside the client.
            EXPECT_FALSE(again);
        }
    }
}

// Untagged responses cost far more in memory than their bytes: a flood of them
// before the completion ends the command instead of taking the machine's memory,
// also when the caller takes each response as it comes.
TEST(ImapCommand, FloodOfUntaggedResponsesIsCapped) {
    // 1,500,000 copies of the 12-byte line make 18,000,000 bytes on the wire, far below the
    // 335544320 bytes named in the expected error. The limit is reached only because each held
    // response is counted at well above its wire size.
    std::string flood;
    for (int k = 0; k < 1500000; ++k) flood += "* 1 EXISTS\r\n";
    // Both runs must hit the same cap. In the taken run the callback returns true for every
    // response, so nothing is collected, yet the count still grows.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "collected");
        FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send(flood),
                                                                  fake::send("A0002 OK done\r\n"),
                                                                  fake::wait_close()});
        auto conn = sign_in(server);
        ASSERT_TRUE(conn) << text_of(conn);
        auto r = taken ? run((*conn)->command("NOOP", Completion::streamed, [](Response&) { return true; }))
                       : run((*conn)->command("NOOP", Completion::streamed));
        EXPECT_EQ(text_of(r),
                  "io: the responses to one command hold more than the limit of 335544320 bytes in memory");
        // Hitting the cap leaves the stream in the middle of the flood, so the connection is
        // marked unusable.
        EXPECT_FALSE((*conn)->usable());
        // Destroying the connection lets the server's closing wait_close step end. The result of
        // finish is not checked, because the client stops reading partway through the flood.
        conn->reset();
        server.finish();
    }
}

// The caller sees each untagged response in order as it arrives; what it keeps is
// not collected, the rest is, and the selected folder's count follows all of them.
TEST(ImapCommand, TakenResponsesAreNotCollected) {
    // The SELECT sets the selected-folder count to 3. During the FETCH, a "* 4 EXISTS" arrives
    // between FETCH lines and must move that count to 4, even though the callback does not take
    // it.
    FakeImapServer server(tls_login() + std::vector<FakeStep>{
                                            fake::expect("A0002 SELECT \"INBOX\""),
                                            fake::send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n"
                                                       "A0002 OK [READ-WRITE] done\r\n"),
                                            fake::expect("A0003 FETCH 1:3 (UID)"),
                                            fake::send("* 1 FETCH (UID 10)\r\n* 4 EXISTS\r\n* 2 FETCH (UID 11)\r\n"
                                                       "* 3 FETCH (UID 12)\r\nA0003 OK done\r\n")});
    auto conn = sign_in(server);
    ASSERT_TRUE(conn) << text_of(conn);
    ASSERT_TRUE(run(select_folder(**conn, "INBOX")));
    std::vector<std::string> seen;
    // Returning true takes a response away from the result, so only the three FETCH lines are
    // taken and the EXISTS line is collected.
    auto r = run((*conn)->command("FETCH 1:3 (UID)", Completion::streamed, [&](Response& response) {
        seen.push_back(fmt::format("{} {}", response.number.value_or(0), response.keyword));
        return response.keyword == "FETCH";
    }));
    ASSERT_TRUE(r) << text_of(r);
    // The callback saw all four responses in wire order, including the one it declined.
    EXPECT_EQ(seen, (std::vector<std::string>{"1 FETCH", "4 EXISTS", "2 FETCH", "3 FETCH"}));
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].keyword, "EXISTS");
    ASSERT_TRUE((*conn)->view);
    // The count follows the EXISTS that was collected, not one that the callback consumed.
    EXPECT_EQ((*conn)->view->exists, 4u);
    EXPECT_EQ(server.finish(), "");
}

TEST(ImapCommand, LineBreakInCommandIsRefused) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send("A0002 OK\r\n")});
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    // Sent as is, the CRLF would end the SELECT line after the first "a" and start a second line
    // "A9 LOGOUT". The whole command is refused instead, and the connection stays usable for the
    // NOOP.
    EXPECT_EQ(text_of(run((*conn)->command("SELECT \"a\r\nA9 LOGOUT\"", Completion::whole))),
              "validate: invalid character in input: '\n'");
    EXPECT_TRUE(run((*conn)->command("NOOP", Completion::streamed)));
    EXPECT_EQ(server.finish(), "");
    // Nothing of the refused command went out, and it took no tag.
    EXPECT_EQ(server.received()[0], "A0001 LOGIN \"user\" \"pw\"\r\nA0002 NOOP\r\n");
}

// The fragments split the keyword "FETCH", the literal's content and its trailing CRLF, the CRLF
// after ")", and the tagged OK. The 30ms pauses make separate reads likely. The literal {12} is
// "hello\r\nworld" (5+2+5 bytes), so its inner CRLF must not end the line.
TEST(ImapCommand, ResponseSplitAcrossReads) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{
                                            fake::expect("A0002 UID FETCH 9 (UID BODY.PEEK[])"),
                                            fake::send("* 1 FE"),
                                            fake::pause(30ms),
                                            fake::send("TCH (UID 9 BODY[] {12}\r\nhel"),
                                            fake::pause(30ms),
                                            fake::send("lo\r\nworld)\r"),
                                            fake::pause(30ms),
                                            fake::send("\nA0002 O"),
                                            fake::pause(30ms),
                                            fake::send("K done\r\n"),
                                        });
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    auto r = run((*conn)->command("UID FETCH 9 (UID BODY.PEEK[])", Completion::streamed));
    ASSERT_TRUE(r) << text_of(r);
    ASSERT_EQ(r->size(), 1u);
    // fetch_data reads the UID and the literal body out of the single collected FETCH response.
    const FetchData d = fetch_data((*r)[0]);
    EXPECT_EQ(d.uid, 9u);
    EXPECT_EQ(d.body, "hello\r\nworld");
    EXPECT_TRUE((*conn)->usable());
    EXPECT_EQ(server.finish(), "");
}

// The short limits are set only after sign-in, so sign-in runs with the normal limits and only the
// NOOP meets the 300ms response limit.
TEST(ImapCommand, SilenceTimesOutAndSpoilsTheConnection) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::wait_close()});
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    ShortLimits limits(short_limits());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(run((*conn)->command("NOOP", Completion::streamed))), "io: timed out waiting for the server");
    // A 3-second bound shows the wait ended on the response limit rather than on any longer
    // default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A timeout leaves the NOOP unanswered, and any late completion would no longer match, so the
    // connection is spoiled.
    EXPECT_FALSE((*conn)->usable());
    conn->reset();
    EXPECT_EQ(server.finish(), "");
}

// The tag is four digits that wrap. LOGIN is A0001, and the 10000 NOOPs use A0002 through A9999
// (9998 tags), then A0000 and A0001: 9998 + 2 = 10000.
TEST(ImapCommand, TagsWrapAfterA9999) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::answer_ok(10000)});
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    // The coroutine stops at the first failed command and passes its error up through
    // std::unexpected, so text_of shows either "ok" or the first failure.
    auto many = [](ImapConnection& c) -> asio::awaitable<Status> {
        for (int k = 0; k < 10000; ++k) {
            auto r = co_await c.command("NOOP", Completion::whole);
            if (!r) co_return std::unexpected(r.error());
        }
        co_return Status{};
    };
    EXPECT_EQ(text_of(run(many(**conn))), "ok");
    EXPECT_EQ(server.finish(), "");
    const std::string& sent = server.received()[0];
    EXPECT_TRUE(sent.starts_with("A0001 LOGIN \"user\" \"pw\"\r\nA0002 NOOP\r\nA0003 NOOP\r\n"));
    // The last four tags show the jump from A9999 to A0000 and then the counter going on to A0001.
    EXPECT_TRUE(sent.ends_with("A9998 NOOP\r\nA9999 NOOP\r\nA0000 NOOP\r\nA0001 NOOP\r\n"));
}

// ---- APPEND ----

TEST(ImapAppend, SynchronisingLiteral) {
    // The message is 21 bytes (11 + 2 + 2 + 4 + 2), so the APPEND line must end in {21}. The
    // doubled braces in the format string produce the literal braces around the size.
    const std::string message = "Subject: hi\r\n\r\nbody\r\n";
    // Each literal is sent only after the "+" invitation, and it is followed by the CRLF that ends
    // the APPEND command line.
    FakeImapServer server(tls_login() + std::vector<FakeStep>{
                                            fake::expect(fmt::format("A0002 APPEND \"Sent \\\"x\\\"\" (\\Seen) {{{}}}",
                                                                     message.size())),
                                            fake::send("+ OK\r\n"),
                                            fake::expect_bytes(message + "\r\n"),
                                            fake::send("A0002 OK [APPENDUID 1 7] Append completed.\r\n"),
                                            fake::expect("A0003 APPEND \"INBOX\" {2}"),
                                            fake::send("+ OK\r\n"),
                                            fake::expect_bytes("ab\r\n"),
                                            fake::send("A0003 NO [OVERQUOTA] Quota exceeded\r\n"),
                                        });
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    // The folder name's quotes are escaped in the quoted string, and the flags list goes between
    // the name and the literal.
    EXPECT_EQ(text_of(run((*conn)->append("Sent \"x\"", "(\\Seen)", message))), "ok");
    // With no flags, the APPEND line carries only the folder and the literal size. The tagged NO
    // after the literal comes back as the error.
    EXPECT_EQ(text_of(run((*conn)->append("INBOX", std::nullopt, "ab"))),
              "no response: code: Some(OVERQUOTA), info: Some(\"Quota exceeded\")");
    EXPECT_EQ(server.finish(), "");
}

// What the server sends in place of the invitation to the literal: a refusal of the
// APPEND is answered with the server's own code and text, as any other refusal is,
// and the message never goes out; untagged responses before the invitation are
// passed over.
TEST(ImapAppend, WhatComesBeforeTheInvitation) {
    struct Case {
        std::string name;
        std::vector<FakeStep> replies;
        std::string expected;
        bool sent;  // the message went out
    };
    // Untagged lines and a completion for another tag are skipped while the client waits for the
    // invitation. A tagged OK that arrives with no invitation is reported as "could not append
    // mail to mailbox", and the message is never sent.
    const std::vector<Case> cases{
        {"a refusal with a code",
         {fake::send("A0002 NO [OVERQUOTA] Quota exceeded (mailbox for user is full)\r\n")},
         "no response: code: Some(OVERQUOTA), info: Some(\"Quota exceeded (mailbox for user is full)\")", false},
        {"a refusal after untagged responses",
         {fake::send("* 3 EXISTS\r\n* OK [ALERT] nearly full\r\nA0002 NO [TRYCREATE] no such mailbox\r\n")},
         "no response: code: Some(TRYCREATE), info: Some(\"no such mailbox\")", false},
        {"BAD", {fake::send("A0002 BAD Error in IMAP command APPEND: Invalid arguments.\r\n")},
         "bad response: code: None, info: Some(\"Error in IMAP command APPEND: Invalid arguments.\")", false},
        {"a stray completion of another tag, then the invitation",
         {fake::send("* 4 EXISTS\r\nA0001 NO stray\r\n+ OK\r\n"), fake::expect_bytes("abc\r\n"),
          fake::send("A0002 OK [APPENDUID 1 5] Append completed.\r\n")},
         "ok", true},
        {"OK without the message", {fake::send("A0002 OK done\r\n")}, "could not append mail to mailbox", false},
        {"the stream closed", {fake::close()}, "connection lost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "abc" is 3 bytes, hence {3} in the expected APPEND line.
        auto steps = tls_login() + std::vector<FakeStep>{fake::expect("A0002 APPEND \"Nope\" {3}")} + c.replies;
        // The closing wait_close keeps the server open until the client drops the connection at
        // the conn->reset() below.
        steps.push_back(fake::wait_close());
        FakeImapServer server(steps);
        auto conn = sign_in(server);
        ASSERT_TRUE(conn);
        EXPECT_EQ(text_of(run((*conn)->append("Nope", std::nullopt, "abc"))), c.expected);
        conn->reset();
        EXPECT_EQ(server.finish(), "");
        // The received bytes end after the APPEND line unless the invitation came, and only then
        // are they followed by the message and its CRLF.
        EXPECT_EQ(server.received()[0], "A0001 LOGIN \"user\" \"pw\"\r\nA0002 APPEND \"Nope\" {3}\r\n" +
                                            std::string(c.sent ? "abc\r\n" : ""));
    }
}

// The LF in the folder name is caught before the APPEND line or the literal is written. The server
// then sees nothing after LOGIN.
TEST(ImapAppend, LineBreakInTheFolderNameSendsNothing) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::wait_close()});
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    EXPECT_EQ(text_of(run((*conn)->append("a\nb", std::nullopt, "abc"))), "validate: invalid character in input: '\n'");
    conn->reset();
    EXPECT_EQ(server.finish(), "");
}

// ---- The pool's rules ----

// A signed-in connection to `server` put into the pool under `id`.
void pool_one(Pool& pool, const FakeImapServer& server, const std::string& id) {
    // Both ASSERTs here return only from this helper, not from the calling test, which then
    // carries on.
    auto conn = sign_in(server);
    ASSERT_TRUE(conn) << text_of(conn);
    // Hands the signed-in connection back as if it had been leased. The pool keeps it idle under
    // the key id.
    run(return_connection(pool, id, Lease{std::move(*conn), 0}));
    ASSERT_EQ(pool.connections.count(id), 1u);
}

// Taking an idle connection first checks it with a NOOP. A tagged NO still proves the server is
// answering, so the same connection is handed out. CHECK then uses A0003, and the second take's
// NOOP uses A0004 on the same connection.
TEST(ImapPool, NoopAnsweredNoHandsTheSameConnectionOut) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send("A0002 NO busy\r\n"),
                                                              fake::expect("A0003 CHECK"), fake::send("A0003 OK\r\n"),
                                                              fake::expect("A0004 NOOP"), fake::send("A0004 OK\r\n")});
    Pool pool;
    pool_one(pool, server, "a");
    auto lease = run(take_connection(pool, "a"));
    ASSERT_TRUE(lease) << text_of(lease);
    // A leased connection is removed from the pool until it is returned.
    EXPECT_TRUE(pool.connections.empty());
    EXPECT_TRUE(run((*lease)->command("CHECK", Completion::whole)));
    run(return_connection(pool, "a", std::move(*lease)));
    auto again = run(take_connection(pool, "a"));
    ASSERT_TRUE(again) << text_of(again);
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received().size(), 1u);  // never a second connection
}

TEST(ImapPool, NoopAtEndOfStreamOpensANewConnection) {
    // The server closed the idle connection: it is not handed out; the take looks the
    // account up afresh to open a new one (there is none in this process).
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::close()});
    Pool pool;
    pool_one(pool, server, "nobody-has-this-id");
    // The NOOP check meets the closed stream and drops the idle connection. The fallback lookup
    // finds no account under the private config home.
    auto lease = run(take_connection(pool, "nobody-has-this-id"));
    EXPECT_EQ(text_of(lease), "account not found");
    EXPECT_TRUE(pool.connections.empty());
    EXPECT_EQ(server.finish(), "");
}

// The first tail is a tagged line that does not parse. The second announces a literal of
// 999999999999 bytes, beyond the 268435456-byte limit, which is a read error. Either one fails the
// NOOP check.
TEST(ImapPool, NoopFailureOpensANewConnection) {
    // Unreadable answer and a read error both fail the check; the take then looks the
    // account up afresh (there is none in this process).
    const std::vector<std::vector<FakeStep>> tails{
        {fake::expect("A0002 NOOP"), fake::send("A0002 )\r\n")},
        {fake::expect("A0002 NOOP"), fake::send("* 1 FETCH (BODY[] {999999999999}\r\n")},
    };
    for (const auto& tail : tails) {
        FakeImapServer server(tls_login() + tail);
        Pool pool;
        pool_one(pool, server, "nobody-has-this-id");
        auto lease = run(take_connection(pool, "nobody-has-this-id"));
        EXPECT_EQ(text_of(lease), "account not found");
        EXPECT_TRUE(pool.connections.empty());
        EXPECT_EQ(server.finish(), "");
    }
}

// Returning a second connection under the same id replaces the first, and the first is closed. The
// first server's wait_close step can then end. The take's NOOP reaching the second server shows
// the newer connection was kept.
TEST(ImapPool, ReturnKeepsTheNewerAndDropsTheOlder) {
    FakeImapServer first(tls_login() + std::vector<FakeStep>{fake::wait_close()});
    FakeImapServer second(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send("A0002 OK\r\n")});
    Pool pool;
    pool_one(pool, first, "a");
    pool_one(pool, second, "a");
    // The first was closed when it was replaced.
    EXPECT_EQ(first.finish(5s), "");
    auto lease = run(take_connection(pool, "a"));
    ASSERT_TRUE(lease) << text_of(lease);
    EXPECT_EQ(second.finish(), "");
}

TEST(ImapPool, UnusableConnectionIsNeverPooled) {
    // "* ((" does not parse, so the NOOP fails and leaves the connection unusable before it is
    // returned.
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send("* ((\r\n")});
    auto conn = sign_in(server);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(run((*conn)->command("NOOP", Completion::streamed)));
    Pool pool;
    run(return_connection(pool, "a", Lease{std::move(*conn), 0}));
    EXPECT_TRUE(pool.connections.empty());
    EXPECT_EQ(server.finish(), "");
}

// Forgetting an idle connection sends LOGOUT on it and removes it from the pool. The BYE before
// the tagged OK is part of a normal logout.
TEST(ImapPool, ForgetLogsTheIdleConnectionOut) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 LOGOUT"),
                                                              fake::send("* BYE Logging out\r\nA0002 OK done\r\n")});
    Pool pool;
    pool_one(pool, server, "a");
    run(forget_connection(pool, "a"));
    EXPECT_TRUE(pool.connections.empty());
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received()[0], "A0001 LOGIN \"user\" \"pw\"\r\nA0002 LOGOUT\r\n");
}

// With the server silent after LOGOUT, forget waits only as long as the 300ms logout limit, well
// inside the 2-second bound.
TEST(ImapPool, ForgetIsBoundedWhenTheServerStaysSilent) {
    ShortLimits limits(short_limits());
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 LOGOUT"), fake::wait_close()});
    Pool pool;
    pool_one(pool, server, "a");
    const auto start = std::chrono::steady_clock::now();
    run(forget_connection(pool, "a"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(pool.connections.empty());
    EXPECT_EQ(server.finish(), "");
}

// The lease is taken before forget, so forget finds nothing idle. Returning the lease afterwards
// must drop it rather than pool it, and no LOGOUT is ever sent.
TEST(ImapPool, ConnectionInUseDuringForgetIsNotPooledAgain) {
    FakeImapServer server(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send("A0002 OK\r\n"),
                                                              fake::wait_close()});
    Pool pool;
    pool_one(pool, server, "a");
    auto lease = run(take_connection(pool, "a"));
    ASSERT_TRUE(lease) << text_of(lease);
    // Nothing idle for "a": nothing is sent, but the lease is now stale.
    run(forget_connection(pool, "a"));
    run(return_connection(pool, "a", std::move(*lease)));
    EXPECT_TRUE(pool.connections.empty());
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received()[0], "A0001 LOGIN \"user\" \"pw\"\r\nA0002 NOOP\r\n");
}

// Forget touches only the key it is given. The take for "b" runs its NOOP check on b's own
// connection.
TEST(ImapPool, ForgetOfOneAccountLeavesOthers) {
    FakeImapServer a(tls_login() + std::vector<FakeStep>{fake::expect("A0002 LOGOUT"), fake::send("A0002 OK\r\n")});
    FakeImapServer b(tls_login() + std::vector<FakeStep>{fake::expect("A0002 NOOP"), fake::send("A0002 OK\r\n")});
    Pool pool;
    pool_one(pool, a, "a");
    pool_one(pool, b, "b");
    run(forget_connection(pool, "a"));
    EXPECT_EQ(pool.connections.count("a"), 0u);
    auto lease = run(take_connection(pool, "b"));
    ASSERT_TRUE(lease) << text_of(lease);
    EXPECT_EQ(a.finish(), "");
    EXPECT_EQ(b.finish(), "");
}

// ---- Connecting ----

TEST(NetConnect, RefusedGivesTheSystemMessage) {
    // unused_port gives a local port with no listener, so the attempt is refused at once. The
    // system's message is appended to the host and port.
    const uint16_t port = test::unused_port();
    EXPECT_EQ(text_of(run(net::tcp_connect("127.0.0.1", port))),
              fmt::format("could not reach 127.0.0.1:{}: Connection refused", port));
    // Every address of the name is tried; the last attempt's error is reported.
    EXPECT_EQ(text_of(run(net::tcp_connect("localhost", port))),
              fmt::format("could not reach localhost:{}: Connection refused", port));
}

TEST(ImapSignIn, ServerNameIsSentForHostNamesOnly) {
    // The host name needs a lookup, while the IP literal is used as is. The TLS server name
    // follows the same split.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        FakeImapServer server(tls_login());
        Account account = test::fake_account(server.port(), Security::tls);
        account.incoming_host = host;
        auto conn = run(open_imap_connection(account, "pw"));
        ASSERT_TRUE(conn) << text_of(conn);
        EXPECT_EQ(server.finish(), "");
        // server_names records one entry per handshake. The IP literal gets no server name, which
        // shows up as an empty string.
        EXPECT_EQ(server.server_names(), std::vector<std::string>{host == "localhost" ? "localhost" : ""});
    }
}

TEST(NetConnect, HostNameIsLookedUp) {
    FakeImapServer server({fake::expect("hello")});
    // tcp_connect resolves "localhost" and returns a plain stream with no TLS and no IMAP. The
    // server's single expect step checks the raw line.
    auto stream = run(net::tcp_connect("localhost", server.port()));
    ASSERT_TRUE(stream) << text_of(stream);
    // write_all takes its own time limit. The CRLF ends the line that the expect step matches
    // against "hello".
    auto sent = run(stream->write_all("hello\r\n", 1s));
    EXPECT_TRUE(sent);
    EXPECT_EQ(server.finish(), "");
}

TEST(NetConnect, OneTimeLimitOverTheAttempt) {
    // A listener whose backlog is full lets the next SYN go unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves port 0, so bind lets the system choose a free loopback port, which
    // getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    // This connect completes even though nothing ever accepts it, and it fills the backlog of 0.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Only the 500ms connect limit matters here. The test requires at least 450ms, leaving room
    // for timer slack, and under 3s, so the attempt is neither cut short nor left to run on.
    ShortLimits limits(short_limits());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(run(net::tcp_connect("127.0.0.1", port))), fmt::format("timed out reaching 127.0.0.1:{}", port));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    ::close(filler);
    ::close(listener);
}

// Only complete dotted-quad IPv4 and plain IPv6 text count. The bracketed form, the shortened
// "127.1" and host names do not.
TEST(NetConnect, IpLiterals) {
    EXPECT_TRUE(net::is_ip_literal("127.0.0.1"));
    EXPECT_TRUE(net::is_ip_literal("::1"));
    EXPECT_TRUE(net::is_ip_literal("2001:db8::7"));
    EXPECT_FALSE(net::is_ip_literal("[::1]"));
    EXPECT_FALSE(net::is_ip_literal("localhost"));
    EXPECT_FALSE(net::is_ip_literal("127.1"));
    EXPECT_FALSE(net::is_ip_literal("imap.example.test"));
}

}  // namespace
}  // namespace quillery::imap
