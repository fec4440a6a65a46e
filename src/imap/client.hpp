// The IMAP client over one stream: command framing, quoting, completion rules,
// and opening a signed-in connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/reader.hpp"

namespace quillery::imap {

Result<std::string> quote(std::string_view text);

// How the tagged completion and the end of the stream are judged.
enum class Completion {
    // OK passes; NO/BAD/other fail; end of stream is "connection lost". Also SELECT,
    // STATUS and LIST: a reply cut short must not pass for an empty folder or list.
    whole,
    streamed,  // FETCH, STORE, SEARCH, EXPUNGE, NOOP: the tagged status is not judged
};


// ---- A signed-in connection ----

class ImapConnection {
public:
    virtual ~ImapConnection();
    // Sends "{tag} {text}\r\n" and reads to its tagged completion. Answers the
    // untagged responses that arrived meanwhile, in order.
    asio::awaitable<Result<std::vector<Response>>> command(std::string text, Completion completion);
    // The same, but each untagged response is first offered to `take` as it arrives
    // (after the view saw it); one that `take` keeps (answers true) is not collected.
    // Lets the caller work on a long reply while the rest of it is still coming.
    using Taker = std::function<bool(Response&)>;
    virtual asio::awaitable<Result<std::vector<Response>>> command(std::string text, Completion completion,
                                                                   Taker take) = 0;
    // APPEND {quoted folder} [flags] {size} with a synchronising literal.
    virtual asio::awaitable<Status> append(std::string_view folder, std::optional<std::string_view> flags,
                                           std::string_view message) = 0;
    // False once the stream ended, failed, or sent something unreadable: such a
    // connection is never pooled again.
    virtual bool usable() const = 0;
    // The capabilities the server last announced on this connection (a CAPABILITY
    // response, or the code of the sign-in's answer); nothing when none was seen
    // since signing in.
    virtual std::optional<std::vector<std::string>> capabilities() const = 0;
    // Whether the announced capabilities hold `name` (letter case aside); nothing
    // when they are not known.
    std::optional<bool> offers(std::string_view name) const;

    // The folder this connection has selected, as the server last described it: set
    // by a SELECT that succeeded, its count kept by the EXISTS and EXPUNGE responses
    // of every later command. Dropped by any command that may change the selection;
    // marked stale by a response that leaves doubt (VANISHED, another UIDVALIDITY,
    // an expunge the count cannot hold).
    struct View {
        std::string folder;
        std::string uid_validity;
        uint32_t exists = 0;
        std::optional<std::string> permanent_flags;
        bool stale = false;
        bool read_only = false;  // the SELECT was answered [READ-ONLY]
    };
    std::optional<View> view;

    // The response code of the tagged completion of the last command that completed
    // (such as MODIFIED after a conditional STORE, or READ-ONLY after SELECT), with
    // the text inside its brackets; nothing when it carried none.
    std::optional<std::string> completion_code;
    std::string completion_code_text;
    // The status of that completion ("OK", "NO", "BAD"), for a caller of a streamed
    // command that must tell a refusal from an empty answer.
    std::string completion_status;

protected:
    // Drops the view before a command that is not known to keep the selection.
    void view_before(std::string_view command_text);
    // Brings the view up to date with one untagged response.
    void view_after(const Response& response);
};

asio::awaitable<Result<std::unique_ptr<ImapConnection>>> open_imap_connection(Account account,
                                                                               std::string password);
// LOGOUT, outcome ignored, bounded in time; then the connection is closed.
asio::awaitable<void> logout(std::unique_ptr<ImapConnection> connection);

}  // namespace quillery::imap
