// The scripted IMAP server as the operations meet it: a signed-in connection that
// the pool already holds, the lines each command is answered with, and the exact
// bytes the client must send, built up together one command at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "fake_imap_server.hpp"
#include "imap/pool.hpp"

namespace quillery::test {

// The server's side of one signed-in connection, and the bytes the client is
// expected to send, in order. Step 3 is the answer to the sign-in.
struct ImapScript {
    std::vector<FakeStep> steps;
    std::string sent;
    int next = 2;

    explicit ImapScript(const std::string& login = "A0001 LOGIN \"user\" \"pw\"",
                        const std::string& answer = "A0001 OK Logged in");

    // The tag of the next command.
    std::string tag() const;
    // The client sends `line` with the next tag; the server answers `untagged`, then
    // the tagged `status`.
    ImapScript& cmd(const std::string& line, const std::string& untagged = "", const std::string& status = "OK done");
    // The client sends `line`; the server answers `untagged` and closes the stream
    // before the tagged completion.
    ImapScript& cut(const std::string& line, const std::string& untagged);
    // The client sends `line` announcing a literal; the server invites it with
    // `invitation`, reads `bytes` and CRLF, and answers the tagged `status`.
    ImapScript& literal(const std::string& line, const std::string& bytes,
                        const std::string& invitation = "+ Ready for literal data",
                        const std::string& status = "OK done");
    // Asked before the first missing special folder is created.
    ImapScript& capability(const std::string& caps = "IMAP4rev1 LITERAL+");
    // A take that finds the connection pooled checks it with NOOP.
    ImapScript& reused();
    // The account's folders on the pooled connection: every special folder is there,
    // so nothing is created.
    ImapScript& folders();
    // SELECT of `folder`, answered with its message count and `extra` untagged lines.
    ImapScript& select(const std::string& folder, int exists, const std::string& extra = "");
    // The server answers the sign-in with this tagged line instead.
    ImapScript& login_answer(const std::string& line);
    // The operation drops the connection: the server sees it close.
    ImapScript& dropped();
};

// A fake server playing the script, the account (by default the fake account of
// fake_account) pointing at it in the accounts file, and a signed-in connection to
// it in the pool (`shared`, or the session's own).
struct ImapSession {
    FakeImapServer server;
    imap::Pool own;
    imap::Pool& pool;
    std::string account_id;

    explicit ImapSession(const ImapScript& script, std::optional<Account> account = std::nullopt,
                         imap::Pool* shared = nullptr);
    ImapSession(const ImapScript& script, imap::Pool* shared) : ImapSession(script, std::nullopt, shared) {}

    // The next operation's take: it must find the connection pooled (a new one would
    // need a saved password, which the fake account does not have).
    void take_again();
    // The script ran to its end and the client sent exactly these bytes, all on the
    // one connection.
    void check(const ImapScript& script);
};

}  // namespace quillery::test
