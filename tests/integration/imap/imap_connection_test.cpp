// Connecting, signing in and pooling against the real Dovecot fixture
// (tests/fixtures/dovecot-start.sh; its variables must be exported, and the pool
// tests need the Secret Service of tests/fixtures/with-fixtures.sh).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "fake_imap_server.hpp"
#include "fixture_env.hpp"
#include "outcome.hpp"
#include "imap/pool.hpp"
#include "net/connect.hpp"

namespace quillery::imap {
namespace {

using test::text_of;

using test::run;

// Initialised at namespace scope, so this call runs during static initialisation, before any test
// body in this file.
const std::string kConfigHome = test::use_private_config_home();

// Compared exactly, so it must match the sign-in error text word for word. The tests expect this
// same text for a wrong password, an unknown user and an empty password.
const std::string kAuthFailed =
    "sign-in refused: no response: code: Some(AUTHENTICATIONFAILED), info: Some(\"Authentication failed.\")";

// Each test gets the fixture's ports from test::dovecot_env() and builds accounts against them.
// The pool tests also write accounts and passwords through the program's own store.
class ImapDovecot : public ::testing::Test {
protected:
    // An ASSERT failing in SetUp stops the test before its body runs. This is what happens when
    // the fixture variables are not exported.
    void SetUp() override {
        auto e = test::dovecot_env();
        ASSERT_TRUE(e) << error_text(e.error());
        env = *e;
    }

    Account account(std::string user, Security security, std::string host = "localhost") const {
        Account a;
        a.id = fmt::format("{}-{}-{}", user.substr(0, user.find('@')), ::getpid(), counter++);
        a.name = user;
        a.email = user;
        a.username = user;
        a.protocol = Protocol::imap;
        a.incoming_host = std::move(host);
        a.incoming_port = security == Security::tls ? env.imaps : env.imap;
        a.incoming_security = security;
        a.smtp_host = "localhost";
        a.smtp_port = 1;
        return a;
    }

    // Stores the accounts and their passwords the way the program does.
    void store(const std::vector<std::pair<Account, std::string>>& accounts) const {
        // Each password is saved under its account id first. The whole list is then saved in one
        // call. An ASSERT here returns only from store(), not from the calling test.
        std::vector<Account> records;
        for (const auto& [a, password] : accounts) {
            records.push_back(a);
            auto st = save_password(a.id, password);
            ASSERT_TRUE(st) << error_text(st.error());
        }
        auto st = save_accounts(records);
        ASSERT_TRUE(st) << error_text(st.error());
    }

    test::DovecotEnv env;
    // Mutable so that the const account() can advance it.
    mutable int counter = 0;
};

// Names of the mailboxes a LIST "" * gives, with their attributes.
std::vector<std::string> mailboxes(ImapConnection& c) {
    std::vector<std::string> out;
    // Completion::streamed collects every untagged LIST reply. A failure is recorded as a
    // non-fatal expectation, and the function returns an empty list.
    auto r = run(c.command("LIST \"\" *", Completion::streamed));
    EXPECT_TRUE(r) << text_of(r);
    if (!r) return out;
    for (const auto& response : *r) {
        // Responses that list_entry does not recognise as LIST entries are skipped. Each entry
        // becomes the name followed by its attributes, for example "INBOX \\HasNoChildren".
        if (auto e = list_entry(response)) {
            std::string line = e->name;
            for (const auto& a : e->attributes) line += " " + a;
            out.push_back(line);
        }
    }
    // Sorted so that callers can look names up without depending on the server's order.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ImapDovecot, SignInOnBothPaths) {
    struct Case {
        std::string user, password;
        Security security;
    };
    // Every user is tried over both TLS and STARTTLS. carol's password holds a double quote, a
    // backslash and escaped bytes, so it only signs in if the LOGIN arguments are quoted
    // correctly.
    const std::vector<Case> cases{
        {"alice@example.test", "alice-pw", Security::tls},
        {"alice@example.test", "alice-pw", Security::starttls},
        {"carol@example.test", "p\xc3\xa4\"ss\\w\xc3\xb6rd", Security::tls},
        {"carol@example.test", "p\xc3\xa4\"ss\\w\xc3\xb6rd", Security::starttls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} over {}", c.user, security_name(c.security)));
        auto conn = run(open_imap_connection(account(c.user, c.security), c.password));
        ASSERT_TRUE(conn) << text_of(conn);
        EXPECT_TRUE((*conn)->usable());
        // Signed in: the mailbox list is there.
        const auto names = mailboxes(**conn);
        // Finding INBOX in the list shows that the session really is authenticated.
        EXPECT_NE(std::find(names.begin(), names.end(), "INBOX \\HasNoChildren"), names.end());
        // logout takes the connection by move, so *conn must not be used after this line.
        run(logout(std::move(*conn)));
    }
}

TEST_F(ImapDovecot, WrongPasswordIsRefusedWithTheServersText) {
    for (const Security security : {Security::tls, Security::starttls}) {
        EXPECT_EQ(text_of(run(open_imap_connection(account("alice@example.test", security), "wrong"))), kAuthFailed);
        // This is close to carol's real password but not equal to it, so it is refused like any
        // other wrong password.
        EXPECT_EQ(text_of(run(open_imap_connection(account("carol@example.test", security), "pa\"ss\\word"))),
                  kAuthFailed);
        // An unknown user with an empty password gets the same refusal text as a wrong password.
        EXPECT_EQ(text_of(run(open_imap_connection(account("nobody@example.test", security), ""))), kAuthFailed);
    }
}

TEST_F(ImapDovecot, CertificateMustNameTheHost) {
    // The fixture's certificate names localhost only.
    for (const Security security : {Security::tls, Security::starttls}) {
        SCOPED_TRACE(security_name(security));
        // Connecting by IP literal makes host-name checking compare an address against a
        // certificate that only names localhost.
        Account by_address = account("alice@example.test", security, "127.0.0.1");
        EXPECT_EQ(text_of(run(open_imap_connection(by_address, "alice-pw"))),
                  "secure connection failed: certificate verify failed: IP address mismatch");
        // With verification turned off, the same mismatched certificate is accepted and sign-in
        // goes through.
        by_address.accept_invalid_certs = true;
        auto conn = run(open_imap_connection(by_address, "alice-pw"));
        EXPECT_TRUE(conn) << text_of(conn);
    }
}

TEST_F(ImapDovecot, TlsToThePlainPortFails) {
    Account a = account("alice@example.test", Security::tls);
    a.incoming_port = env.imap;  // plain greeting where a TLS handshake is expected
    const std::string text = text_of(run(open_imap_connection(a, "alice-pw")));
    // Only the prefix is checked, because the text after it comes from the TLS library's handshake
    // error.
    EXPECT_TRUE(text.starts_with("secure connection failed: ")) << text;
}

TEST_F(ImapDovecot, ConnectionRefused) {
    // The expected text includes the port number, so the port is taken first and reused in the
    // expectation.
    const uint16_t port = test::unused_port();
    Account a = account("alice@example.test", Security::tls, "127.0.0.1");
    a.incoming_port = port;
    EXPECT_EQ(text_of(run(open_imap_connection(a, "alice-pw"))),
              fmt::format("could not reach 127.0.0.1:{}: Connection refused", port));
}

TEST_F(ImapDovecot, SpecialFoldersOfTheFixtureUsers) {
    auto alice = run(open_imap_connection(account("alice@example.test", Security::tls), "alice-pw"));
    ASSERT_TRUE(alice) << text_of(alice);
    const auto a = mailboxes(**alice);
    // Each special folder must carry its special-use attribute next to \\HasNoChildren, in the
    // sorted form that mailboxes() builds.
    for (const char* expected : {"Archive \\HasNoChildren \\Archive", "Drafts \\HasNoChildren \\Drafts",
                                 "Junk \\HasNoChildren \\Junk", "Sent \\HasNoChildren \\Sent",
                                 "Trash \\HasNoChildren \\Trash"})
        EXPECT_NE(std::find(a.begin(), a.end(), expected), a.end()) << expected;
}

TEST_F(ImapDovecot, AppendThenSelect) {
    auto conn = run(open_imap_connection(account("carol@example.test", Security::tls), "p\xc3\xa4\"ss\\w\xc3\xb6rd"));
    ASSERT_TRUE(conn) << text_of(conn);
    // The folder name contains a double quote and the process id. This tests quote() and keeps
    // parallel runs from sharing the folder.
    const std::string folder = fmt::format("imap test \"{}\"", ::getpid());
    auto quoted = quote(folder);
    // quote() may refuse a name; the test stops if it does.
    ASSERT_TRUE(quoted);
    ASSERT_TRUE(run((*conn)->command("CREATE " + *quoted, Completion::whole)));
    const std::string message = "From: a@example.test\r\nSubject: append\r\n\r\nbody line\r\n";
    // Appended with the \\Seen flag, which the FETCH below checks for.
    EXPECT_EQ(text_of(run((*conn)->append(folder, "(\\Seen)", message))), "ok");
    // Refused before the message is sent: the server's own words.
    const std::string refused = text_of(run((*conn)->append("no such folder", std::nullopt, message)));
    // TRYCREATE shows that the server refused the missing folder before taking the message. The
    // text is matched only as a prefix.
    EXPECT_TRUE(refused.starts_with("no response: code: Some(TRYCREATE), info: Some(\"Mailbox doesn't exist: "
                                    "no such folder"))
        << refused;
    auto selected = run((*conn)->command("SELECT " + *quoted, Completion::whole));
    ASSERT_TRUE(selected) << text_of(selected);
    bool one = false;
    // SELECT must report exactly one message through an EXISTS reply whose number is 1.
    for (const auto& r : *selected) one = one || (r.keyword == "EXISTS" && r.number == 1u);
    EXPECT_TRUE(one);
    auto fetched = run((*conn)->command("FETCH 1 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[])", Completion::streamed));
    ASSERT_TRUE(fetched) << text_of(fetched);
    // Fetching one message must give exactly one untagged response.
    ASSERT_EQ(fetched->size(), 1u);
    const FetchData d = fetch_data((*fetched)[0]);
    EXPECT_TRUE(d.uid);
    // RFC822.SIZE counts bytes, CRLFs included, so it must equal message.size().
    EXPECT_EQ(d.size, message.size());
    EXPECT_EQ(d.body, message);
    // The header section runs up to and including the blank line.
    EXPECT_EQ(d.header, "From: a@example.test\r\nSubject: append\r\n\r\n");
    EXPECT_NE(std::find(d.flags.begin(), d.flags.end(), "\\Seen"), d.flags.end());

    // A large message goes out in many writes and comes back in many reads.
    std::string big = "Subject: big\r\n\r\n";
    // 3u << 20 is 3145728 bytes. Each line is 8 digits, a space, 70 'x' and CRLF, which is 81
    // bytes. The loop stops at the first size at or above 3 MiB.
    for (int k = 0; big.size() < (3u << 20); ++k) big += fmt::format("{:08} {}\r\n", k, std::string(70, 'x'));
    EXPECT_EQ(text_of(run((*conn)->append(folder, std::nullopt, big))), "ok");
    auto whole = run((*conn)->command("FETCH 2 (BODY.PEEK[])", Completion::streamed));
    ASSERT_TRUE(whole) << text_of(whole);
    bool found = false;
    for (const auto& r : *whole) {
        // Untagged replies other than FETCH can arrive alongside the fetched data, so they are
        // skipped.
        if (r.keyword != "FETCH") continue;
        const FetchData big_data = fetch_data(r);
        ASSERT_TRUE(big_data.body);
        EXPECT_EQ(big_data.body->size(), big.size());
        // Compared with == inside EXPECT_TRUE so that a failure does not print two 3 MiB strings.
        EXPECT_TRUE(*big_data.body == big);
        found = true;
    }
    EXPECT_TRUE(found);
    // The folder is unselected before it is deleted, so the test leaves no mailbox behind.
    EXPECT_TRUE(run((*conn)->command("UNSELECT", Completion::whole)));
    EXPECT_TRUE(run((*conn)->command("DELETE " + *quoted, Completion::whole)));
    run(logout(std::move(*conn)));
}

// ---- The pool, with accounts and passwords stored as the program stores them ----

TEST_F(ImapDovecot, PoolReusesTheSignedInConnection) {
    const Account alice = account("alice@example.test", Security::starttls);
    store({{alice, "alice-pw"}});
    Pool pool;
    // take_connection reads the account and password from the store by id, then opens and signs
    // in.
    auto first = run(take_connection(pool, alice.id));
    ASSERT_TRUE(first) << text_of(first);
    ASSERT_TRUE(run((*first)->command("SELECT \"INBOX\"", Completion::whole)));
    run(return_connection(pool, alice.id, std::move(*first)));
    // Returning the connection puts it back under the account id: one entry.
    ASSERT_EQ(pool.connections.count(alice.id), 1u);

    auto second = run(take_connection(pool, alice.id));
    ASSERT_TRUE(second) << text_of(second);
    // While a connection is taken, the pool holds nothing for that account.
    EXPECT_TRUE(pool.connections.empty());
    // CHECK needs a selected mailbox: only the connection that selected INBOX has one.
    EXPECT_EQ(text_of(run((*second)->command("CHECK", Completion::whole))), "ok");
    run(return_connection(pool, alice.id, std::move(*second)));

    // A fresh connection has nothing selected.
    auto fresh = run(open_imap_connection(alice, "alice-pw"));
    ASSERT_TRUE(fresh);
    // A new session with no mailbox selected gets a BAD reply to CHECK.
    EXPECT_TRUE(text_of(run((*fresh)->command("CHECK", Completion::whole))).starts_with("bad response: "));
}

TEST_F(ImapDovecot, PoolReplacesAConnectionTheServerDropped) {
    // dave is kept for this: kicking a user drops every session of it.
    const Account dave = account("dave@example.test", Security::tls);
    store({{dave, "dave-pw"}});
    Pool pool;
    auto first = run(take_connection(pool, dave.id));
    ASSERT_TRUE(first) << text_of(first);
    ASSERT_TRUE(run((*first)->command("SELECT \"INBOX\"", Completion::whole)));
    run(return_connection(pool, dave.id, std::move(*first)));

    auto kicked = test::doveadm(env, "kick dave@example.test");
    ASSERT_TRUE(kicked) << error_text(kicked.error());
    // Gives the client side time to see the drop before the next take.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto second = run(take_connection(pool, dave.id));
    ASSERT_TRUE(second) << text_of(second);
    // Not the dropped one: a new connection, signed in, nothing selected.
    EXPECT_TRUE((*second)->usable());
    EXPECT_TRUE(text_of(run((*second)->command("CHECK", Completion::whole))).starts_with("bad response: "));
    EXPECT_TRUE(run((*second)->command("SELECT \"INBOX\"", Completion::whole)));
}

TEST_F(ImapDovecot, ForgetWhileInUseKeepsTheConnectionOut) {
    const Account alice = account("alice@example.test", Security::tls);
    store({{alice, "alice-pw"}});
    Pool pool;
    auto lease = run(take_connection(pool, alice.id));
    ASSERT_TRUE(lease) << text_of(lease);
    // Forgetting while the connection is leased does not touch the lease, which keeps working.
    run(forget_connection(pool, alice.id));
    EXPECT_TRUE(run(lease->connection->command("NOOP", Completion::streamed)));
    // A connection taken before the forget is not pooled again when it is returned.
    run(return_connection(pool, alice.id, std::move(*lease)));
    EXPECT_TRUE(pool.connections.empty());

    // Taken after the forget: pooled as usual; a later forget logs it out.
    auto next = run(take_connection(pool, alice.id));
    ASSERT_TRUE(next) << text_of(next);
    run(return_connection(pool, alice.id, std::move(*next)));
    EXPECT_EQ(pool.connections.count(alice.id), 1u);
    // Forgetting a pooled connection removes it from the pool.
    run(forget_connection(pool, alice.id));
    EXPECT_TRUE(pool.connections.empty());
}

TEST_F(ImapDovecot, TwoAccountsAtOnce) {
    const Account alice = account("alice@example.test", Security::tls);
    const Account bob = account("bob@example.test", Security::starttls);
    store({{alice, "alice-pw"}, {bob, "bob-pw"}});
    // Shared so that both coroutines keep the pool alive while they run on workers().
    auto pool = std::make_shared<Pool>();

    // Three rounds of take, LIST and return on one account. names is cleared each round, so only
    // the last round's list is returned. Any failure ends the coroutine with that error.
    auto work = [](std::shared_ptr<Pool> pool, std::string id) -> asio::awaitable<Result<std::vector<std::string>>> {
        std::vector<std::string> names;
        for (int round = 0; round < 3; ++round) {
            auto lease = co_await take_connection(*pool, id);
            if (!lease) co_return std::unexpected(lease.error());
            auto listed = co_await lease->connection->command("LIST \"\" *", Completion::streamed);
            if (!listed) co_return std::unexpected(listed.error());
            names.clear();
            for (const auto& r : *listed)
                if (auto e = list_entry(r)) names.push_back(e->name);
            co_await return_connection(*pool, id, std::move(*lease));
        }
        std::sort(names.begin(), names.end());
        co_return names;
    };
    // Both accounts run at the same time. get() blocks until each coroutine finishes.
    auto a = asio::co_spawn(workers(), work(pool, alice.id), asio::use_future);
    auto b = asio::co_spawn(workers(), work(pool, bob.id), asio::use_future);
    auto alice_names = a.get();
    auto bob_names = b.get();
    ASSERT_TRUE(alice_names) << text_of(alice_names);
    ASSERT_TRUE(bob_names) << text_of(bob_names);
    // Other tests add folders to these users; the ones of the fixture are there.
    for (const char* name : {"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"})
        EXPECT_EQ(std::count(alice_names->begin(), alice_names->end(), name), 1) << name;
    EXPECT_EQ(std::count(bob_names->begin(), bob_names->end(), "INBOX"), 1);
    // After returning, the pool keeps one connection for each of the two accounts.
    EXPECT_EQ(pool->connections.size(), 2u);
}

TEST_F(ImapDovecot, TakeReportsTheStoresErrors) {
    Pool pool;
    // An id the store does not know gives "account not found".
    EXPECT_EQ(text_of(run(take_connection(pool, "no-such-account"))), "account not found");
    const Account alice = account("alice@example.test", Security::tls);
    // The stored password is wrong, so signing in fails with the server's text and nothing is
    // pooled.
    store({{alice, "wrong"}});
    EXPECT_EQ(text_of(run(take_connection(pool, alice.id))), kAuthFailed);
    EXPECT_TRUE(pool.connections.empty());
}

}  // namespace
}  // namespace quillery::imap
