/*
 * Builds an IMAP conversation twice over as it grows: steps is the server side the fake server
 * plays, and sent is the exact byte stream the client must produce. Tags advance from next, so
 * commands must be added in the order the client issues them. ImapSession saves the account with
 * the server's port, signs in once and parks that connection in a pool; check() compares what the
 * one connection carried with sent.
 */
#include "imap_script.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>

#include "imap/operations.hpp"
#include "outcome.hpp"

namespace quillery::test {

// The script opens with the TLS handshake and the greeting, so steps[3] is the login answer that
// login_answer() replaces; sent starts with the login line.
ImapScript::ImapScript(const std::string& login, const std::string& answer)
    : steps{fake::start_tls(), fake::send("* OK ready\r\n"), fake::expect(login), fake::send(answer + "\r\n")},
      sent(login + "\r\n") {}

// Tags are "A" plus four zero-padded digits: next 2 gives "A0002", following the "A0001" of the
// login.
std::string ImapScript::tag() const { return fmt::format("A{:04d}", next); }

ImapScript& ImapScript::cmd(const std::string& line, const std::string& untagged, const std::string& status) {
    const std::string t = tag();
    ++next;
    steps.push_back(fake::expect(t + " " + line));
    // untagged is sent exactly as given, so when not empty it must already end in CRLF.
    steps.push_back(fake::send(untagged + t + " " + status + "\r\n"));
    sent += t + " " + line + "\r\n";
    return *this;
}

ImapScript& ImapScript::cut(const std::string& line, const std::string& untagged) {
    const std::string t = tag();
    ++next;
    steps.push_back(fake::expect(t + " " + line));
    if (!untagged.empty()) steps.push_back(fake::send(untagged));
    steps.push_back(fake::close());
    sent += t + " " + line + "\r\n";
    return *this;
}

ImapScript& ImapScript::literal(const std::string& line, const std::string& bytes, const std::string& invitation,
                                const std::string& status) {
    const std::string t = tag();
    ++next;
    steps.push_back(fake::expect(t + " " + line));
    steps.push_back(fake::send(invitation + "\r\n"));
    steps.push_back(fake::expect_bytes(bytes + "\r\n"));
    steps.push_back(fake::send(t + " " + status + "\r\n"));
    // The literal's bytes and their closing CRLF are part of what the client sends, right after
    // the command line.
    sent += t + " " + line + "\r\n" + bytes + "\r\n";
    return *this;
}

ImapScript& ImapScript::capability(const std::string& caps) { return cmd("CAPABILITY", "* CAPABILITY " + caps + "\r\n"); }

ImapScript& ImapScript::reused() { return cmd("NOOP"); }

ImapScript& ImapScript::folders() {
    reused();
    std::string listing;
    // Only "Sent" is marked \Sent; the others carry \HasNoChildren, and every line uses "/" as the
    // delimiter.
    for (const std::string name : {"INBOX", "Sent", "Junk", "Trash", "Archive", "Scheduled", "Snoozed", "Drafts"})
        listing += fmt::format("* LIST ({}) \"/\" {}\r\n", name == "Sent" ? "\\Sent" : "\\HasNoChildren", name);
    return cmd("LIST \"\" *", listing);
}

ImapScript& ImapScript::select(const std::string& folder, int exists, const std::string& extra) {
    return cmd("SELECT \"" + folder + "\"", fmt::format("* {} EXISTS\r\n", exists) + extra,
               "OK [READ-WRITE] Select completed");
}

ImapScript& ImapScript::login_answer(const std::string& line) {
    steps[3] = fake::send(line + "\r\n");
    return *this;
}

ImapScript& ImapScript::dropped() {
    steps.push_back(fake::wait_close());
    return *this;
}

ImapSession::ImapSession(const ImapScript& script, std::optional<Account> account, imap::Pool* shared)
    : server(script.steps), pool(shared ? *shared : own) {
    const std::string fake_id = fake_account(0, Security::tls).id;
    Account a = std::move(account).value_or(fake_account(0, Security::tls));
    // fake_account was built with port 0, so the saved account is pointed at the running server's
    // port here.
    a.incoming_port = server.port();
    account_id = a.id;
    auto saved = save_accounts({a});
    EXPECT_TRUE(saved) << text_of(saved);
    // The fake account signs in with "pw"; any other takes its stored password.
    std::string password = "pw";
    if (a.id != fake_id) {
        auto stored = load_password(a.id);
        EXPECT_TRUE(stored) << text_of(stored);
        if (stored) password = *stored;
    }
    auto conn = run(imap::open_imap_connection(a, password));
    EXPECT_TRUE(conn) << text_of(conn);
    // The connection is leased back to the pool, so the operation under test finds it pooled
    // instead of signing in again.
    if (conn) run(imap::return_connection(pool, a.id, imap::Lease{std::move(*conn), 0}));
}

void ImapSession::take_again() {
    ASSERT_EQ(pool.connections.count(account_id), 1u);
    auto lease = run(imap::take_connection(pool, account_id));
    ASSERT_TRUE(lease) << text_of(lease);
}

void ImapSession::check(const ImapScript& script) {
    EXPECT_EQ(server.finish(), "");
    // All bytes must have come over one connection; a reconnect would add a second entry.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], script.sent);
}

}  // namespace quillery::test
