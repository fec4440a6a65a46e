// The operations the commands call on an account's mail: folders, pages, a whole
// message, flags, moves, deletes, search, starred, unread counts, folder management
// and the sign-in test. This is the one place that chooses between IMAP and POP3;
// the commands never look at the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/folders.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "mail/summary.hpp"

namespace quillery::mailbox {

using imap::MessagePage;
using imap::Pool;

// How many of a POP3 account's newest messages search and starred look through.
inline constexpr uint32_t kPop3Window = 500;

// The answer for what needs folders other than the inbox on a POP3 account.
inline constexpr std::string_view kPop3NoFolders =
    "POP3 accounts have only the inbox - switch the account to IMAP to use folders";

// Whether the account has only the inbox (POP3) and so none of the folders that
// scheduling, snoozing, moves and folder management use.
Result<bool> only_inbox(std::string_view account_id);

// The account's folders, ordered for display (IMAP: missing special folders are
// created; POP3: the inbox alone).
asio::awaitable<Result<std::vector<Folder>>> account_folders(Pool& pool, std::string account_id);
// The name of the account's first folder with the role, or "this account has no {} folder".
asio::awaitable<Result<std::string>> folder_with_role(Pool& pool, std::string account_id, std::string role);

// Skips the `before` newest messages and gives at most `limit` summaries, newest first.
asio::awaitable<Result<MessagePage>> message_page(Pool& pool, std::string account_id, std::string folder,
                                                  uint32_t before, uint32_t limit);
// The whole message. `version`, when given, is set to what names the message for
// good together with its uid: the folder's UIDVALIDITY (IMAP) or the message's UIDL
// (POP3); left empty when the server does not tell.
asio::awaitable<Result<std::string>> fetch_raw_message(Pool& pool, std::string account_id, std::string folder,
                                                       uint32_t uid, bool mark_read, std::string* version = nullptr);
asio::awaitable<Status> append_message(Pool& pool, std::string account_id, std::string folder,
                                       std::string message, std::optional<std::string> flags);
// `flag` is the IMAP system flag (\Seen, \Flagged, \Answered); POP3 keeps it in the
// local state file.
asio::awaitable<Status> set_message_flag(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                         std::string flag, bool on);
// `rule`: what an IMAP server's bare EXPUNGE may take with the message (imap::move_selected).
asio::awaitable<Status> move_message(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                     std::string target, imap::ExpungeRule rule = imap::ExpungeRule::any);
// IMAP: the \Deleted mark and the expunge (under `rule`); POP3: DELE and a positive QUIT.
asio::awaitable<Status> delete_message_for_good(Pool& pool, std::string account_id, std::string folder,
                                                uint32_t uid, imap::ExpungeRule rule = imap::ExpungeRule::any);
asio::awaitable<Result<uint32_t>> unread_count(Pool& pool, std::string account_id, std::string folder);

// Items whose subject, sender name or sender address (each lower-cased) holds
// the lower-cased query, in the order given.
std::vector<Summary> search_filter(std::vector<Summary> items, const std::string& lowered_query);
std::vector<Summary> starred_filter(std::vector<Summary> items);

// The matches of one folder, newest first (IMAP: the server's 100 newest; POP3:
// the newest 500 messages filtered here).
asio::awaitable<Result<std::vector<Summary>>> search_messages(Pool& pool, std::string account_id,
                                                              std::string folder, std::string query);

struct StarredList {
    std::string folder;
    std::vector<Summary> items;
};
// The flagged messages of the inbox (IMAP: the server's 200 newest; POP3: among
// the newest 500).
asio::awaitable<Result<StarredList>> starred_messages(Pool& pool, std::string account_id);
std::string write_starred_list(const StarredList& list);

// Folder management (IMAP only; see imap/mailbox_ops.hpp for the names sent).
asio::awaitable<Status> create_folder(Pool& pool, std::string account_id, std::string name);
asio::awaitable<Status> rename_folder(Pool& pool, std::string account_id, std::string from, std::string to);
asio::awaitable<Status> delete_folder(Pool& pool, std::string account_id, std::string name);

// Signs in with the given settings and password over the account's protocol, then
// logs out; stores nothing.
asio::awaitable<Status> check_sign_in(Account account, std::string password);

}  // namespace quillery::mailbox
