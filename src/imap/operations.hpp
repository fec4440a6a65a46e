// The shared IMAP operations the commands are built from: folders with roles,
// pages of summaries, whole messages, append, flags, moves, and the sign-in test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/folders.hpp"
#include "imap/pool.hpp"
#include "mail/summary.hpp"

namespace quillery::imap {

// One FETCH response to a summary; nothing when it carries no UID.
std::optional<Summary> summary_from_fetch(const FetchData& item);

// LIST "" * on a connection in use: the selectable folders with their roles, in the server's order.
asio::awaitable<Result<std::vector<Folder>>> list_mailboxes(ImapConnection& connection);

// The account's folders, ordered for display; missing special folders are created.
asio::awaitable<Result<std::vector<Folder>>> account_folders(Pool& pool, std::string account_id);
// The name of the account's first folder with the role, or "this account has no {} folder".
asio::awaitable<Result<std::string>> folder_with_role(Pool& pool, std::string account_id, std::string role);

struct MessagePage {
    std::vector<Summary> items;  // newest first
    uint32_t total = 0;
};

// Skips the `before` newest messages and gives at most `limit` (>= 1) summaries.
asio::awaitable<Result<MessagePage>> message_page(Pool& pool, std::string account_id, std::string folder,
                                                  uint32_t before, uint32_t limit);
asio::awaitable<Result<std::string>> fetch_raw_message(Pool& pool, std::string account_id, std::string folder,
                                                       uint32_t uid, bool mark_read);
asio::awaitable<Status> append_message(Pool& pool, std::string account_id, std::string folder,
                                       std::string message, std::optional<std::string> flags);
asio::awaitable<Status> set_message_flag(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                         std::string flag, bool on);
asio::awaitable<Status> move_uid(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                 std::string target);

// Removes the one message (UID EXPUNGE with UIDPLUS; without it, EXPUNGE only when
// this is the folder's only message marked deleted) after it was marked \Deleted.
asio::awaitable<Status> expunge_uid(ImapConnection& connection, uint32_t uid);
// Deletes one message for good: IMAP STORE of \Deleted (judged) and the expunge of
// that message alone; POP3 DELE and a positive QUIT.
asio::awaitable<Status> delete_uid_for_good(Pool& pool, std::string account_id, std::string folder, uint32_t uid);

// Signs in with the given settings and password and logs out; stores nothing.
asio::awaitable<Status> check_sign_in(Account account, std::string password);

}  // namespace quillery::imap
