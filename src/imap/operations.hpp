// The IMAP operations the mailbox layer is built from: folders with roles, pages
// of summaries, whole messages, append, flags, moves, unread counts and the sign-in
// test; and the IMAP commands written once for every caller (select, flag store,
// expunge, move).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The UIDs as a sequence set: "4,9,12".
std::string uid_list(const std::vector<uint32_t>& uids);
// What a FETCH of summaries asks for.
inline constexpr std::string_view kSummaryItems = "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])";
// The summaries of the FETCH responses among the replies, highest UID first.
std::vector<Summary> summaries_newest_first(const std::vector<Response>& replies);
// Adds the summary of one FETCH response to `items` (answers false, adding nothing,
// for any other response); then sort_newest_first puts them in the order above.
bool add_summary(std::vector<Summary>& items, const Response& r);
void sort_newest_first(std::vector<Summary>& items);

// What SELECT reports about the folder.
struct Selection {
    uint32_t exists = 0;
    std::string uid_validity;                    // empty when not sent
    std::optional<std::string> permanent_flags;  // the list as the server sent it
    bool read_only = false;                      // answered [READ-ONLY]: nothing can be marked
};
// SELECT with the folder quoted, judged as a whole. Every select goes through here.
asio::awaitable<Result<Selection>> select_folder(ImapConnection& connection, std::string_view folder);

// The frame of the operations on one folder of an IMAP account: its pooled
// connection, and the folder selected on it.
struct Selected {
    Lease lease;
    Selection selection;
};
asio::awaitable<Result<Selected>> open_folder(Pool& pool, const std::string& account_id, std::string_view folder);

// How a STORE changes a message's flags: adds them, takes them off, or replaces
// the whole list.
enum class FlagChange { add, remove, replace };
// Which messages an expunge may take with them where the server has no UIDPLUS (and
// so only a bare EXPUNGE): whatever is marked \Deleted, or, in a folder where
// another program's \Deleted message must stay (Scheduled), nothing but our own.
enum class ExpungeRule { any, own_only };
// "UID STORE {uid} {+|-|}FLAGS.SILENT ({flags})".
std::string store_line(uint32_t uid, FlagChange change, std::string_view flags);
// The STORE above on the selected folder, judged: a refusal is an error. Every flag
// store goes through here.
asio::awaitable<Status> store_flags(ImapConnection& connection, uint32_t uid, FlagChange change,
                                    std::string_view flags);

// LIST "" * on a connection in use: the selectable folders with their roles, in the server's order.
asio::awaitable<Result<std::vector<Folder>>> list_mailboxes(ImapConnection& connection);

// The account's folders, ordered for display; missing special folders are created.
asio::awaitable<Result<std::vector<Folder>>> account_folders(Pool& pool, std::string account_id);

struct MessagePage {
    std::vector<Summary> items;  // newest first
    uint32_t total = 0;
};

// Skips the `before` newest messages and gives at most `limit` (>= 1) summaries.
asio::awaitable<Result<MessagePage>> message_page(Pool& pool, std::string account_id, std::string folder,
                                                  uint32_t before, uint32_t limit);
// The whole message. `uid_validity`, when given, is set to the folder's UIDVALIDITY
// in force while the message was fetched, or left empty when the server sent none
// or the folder's view fell into doubt meanwhile.
asio::awaitable<Result<std::string>> fetch_raw_message(Pool& pool, std::string account_id, std::string folder,
                                                       uint32_t uid, bool mark_read,
                                                       std::string* uid_validity = nullptr);
// The folder's UIDVALIDITY as the account's connection knows it after its NOOP (or
// a SELECT when the folder is not the one selected); empty when the server sends none.
asio::awaitable<Result<std::string>> folder_uid_validity(Pool& pool, std::string account_id, std::string folder);
// The same as the account's idle connection knows it now, without a word to the
// server: every response on that connection keeps it current. Nothing when no
// connection is idle, or it has another folder selected, or its view is in doubt.
asio::awaitable<std::optional<std::string>> known_uid_validity(Pool& pool, std::string account_id,
                                                               std::string folder);
asio::awaitable<Status> append_message(Pool& pool, std::string account_id, std::string folder,
                                       std::string message, std::optional<std::string> flags);
asio::awaitable<Status> set_message_flag(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                         std::string flag, bool on);
asio::awaitable<Status> move_uid(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                 std::string target, ExpungeRule rule = ExpungeRule::any);
// The folder's unseen count by STATUS; 0 when the server reports none for exactly this name.
asio::awaitable<Result<uint32_t>> unread_count(Pool& pool, std::string account_id, std::string folder);

// Whether the server offers the capability: what the connection already knows, or
// else one CAPABILITY command (whose answer the connection then remembers).
asio::awaitable<Result<bool>> server_offers(ImapConnection& connection, std::string_view name);
// Removes the messages of the selected folder that were marked \Deleted: UID EXPUNGE
// of exactly these UIDs where the server offers UIDPLUS, else EXPUNGE (which also
// removes whatever else is marked \Deleted: that is what the mark asks for). A
// refusal is an error. Nothing is sent for an empty list.
asio::awaitable<Status> expunge_uids(ImapConnection& connection, const std::vector<uint32_t>& uids);
// The expunge above under the rule: with `own_only` and no UIDPLUS, EXPUNGE is sent
// only when UID SEARCH DELETED finds no other \Deleted message. Answers whether the
// messages were expunged (false: they stay marked \Deleted, and go with the folder's
// next expunge: this program sends one under the same rule only when no other
// program's \Deleted message is left, so it may well be another program's).
asio::awaitable<Result<bool>> expunge_uids(ImapConnection& connection, const std::vector<uint32_t>& uids,
                                           ExpungeRule rule);
// The answer for a message that is not (or no longer) in the folder it was asked for.
inline constexpr std::string_view kMessageGone = "this message is no longer in the folder";
// Whether the selected folder holds the UID: one UID FETCH, judged as a whole.
asio::awaitable<Result<bool>> uid_present(ImapConnection& connection, uint32_t uid);
// Where a moved message stands in the target folder, as the server said it (the
// COPYUID code of UIDPLUS), or as the move found it there.
struct MovedTo {
    std::string uid_validity;  // the target folder's UIDVALIDITY
    uint32_t uid = 0;          // the message's UID in the target folder; 0: not known
};
// Moves one message of the selected folder into `target`: UID MOVE, or where the
// server does not offer MOVE (or refuses it), UID COPY, the \Deleted mark and the
// expunge above, each judged. A MOVE is done when its answer's COPYUID names the
// message; without one, an answer that expunged nothing moved nothing, and neither
// did one from a server with UIDPLUS (whose COPYUID would name it: an EXPUNGE there
// is another session's). Before the fallback's COPY the message is looked for. Either
// way a missing message is answered with kMessageGone. Every move goes through here.
// The fallback's expunge follows `rule`: a message left marked \Deleted by it has
// still been moved.
// `moved_to`, when given, is set on success to the message's place in the target
// (uid 0 when the server did not say it), and cleared otherwise.
asio::awaitable<Status> move_selected(ImapConnection& connection, uint32_t uid, std::string_view target,
                                      ExpungeRule rule = ExpungeRule::any, MovedTo* moved_to = nullptr);
// Deletes one message for good: STORE of \Deleted and the expunge above, both judged.
asio::awaitable<Status> delete_uid_for_good(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                            ExpungeRule rule = ExpungeRule::any);

// Signs in to the IMAP server with the given settings and password and logs out;
// stores nothing.
asio::awaitable<Status> check_sign_in(Account account, std::string password);

}  // namespace quillery::imap
