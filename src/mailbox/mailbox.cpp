/*
 * Routes mailbox operations by account protocol: most calls look up the account and then hand POP3
 * accounts to the pop3 functions and all others to the imap ones. A POP3 account has only its
 * INBOX, so moving messages and changing folders are refused with kPop3NoFolders. Searching and
 * listing starred messages for POP3 run here on summaries from one page of kPop3Window messages.
 * The folder operations check the name before they depend on the account. A failed account lookup
 * ends most operations with its error.
 */
#include "mailbox/mailbox.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "accounts/store.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "imap/mailbox_ops.hpp"
#include "pop3/client.hpp"
#include "pop3/state.hpp"

namespace quillery::mailbox {

namespace {

bool is_pop3(const Account& account) { return account.protocol == Protocol::pop3; }

// A POP3 account is refused what needs folders; a missing account is left to the
// IMAP operation, which reports it where it looked for it before.
bool pop3_account(std::string_view account_id) {
    // A failed lookup counts as "not POP3", so the IMAP operation is the one that reports the
    // missing account.
    auto account = find_account(std::string(account_id));
    return account && is_pop3(*account);
}

}  // namespace

// True for a POP3 account, whose caller can offer only the inbox. The lookup error is returned
// only when the account is missing.
Result<bool> only_inbox(std::string_view account_id) {
    auto account = find_account(std::string(account_id));
    if (!account) return fail(std::move(account.error()));
    return is_pop3(*account);
}

asio::awaitable<Result<std::vector<Folder>>> account_folders(Pool& pool, std::string account_id) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    // A POP3 account lists its one folder, built here without contacting the server.
    if (is_pop3(*account)) co_return std::vector<Folder>{Folder{"INBOX", "inbox", "/"}};
    co_return co_await imap::account_folders(pool, std::move(account_id));
}

asio::awaitable<Result<std::string>> folder_with_role(Pool& pool, std::string account_id, std::string role) {
    auto folders = co_await mailbox::account_folders(pool, account_id);
    if (!folders) co_return fail(std::move(folders.error()));
    // The error names the role that was asked for, for example "this account has no sent folder".
    if (auto found = find_folder_by_role(std::move(*folders), role)) co_return std::move(found->name);
    co_return fail(fmt::format("this account has no {} folder", role));
}

asio::awaitable<Result<MessagePage>> message_page(Pool& pool, std::string account_id, std::string folder,
                                                  uint32_t before, uint32_t limit) {
    // A limit of 0 is raised to 1, so every page asks for at least one message.
    if (limit == 0) limit = 1;
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (!is_pop3(*account))
        co_return co_await imap::message_page(pool, std::move(account_id), std::move(folder), before, limit);
    auto page = co_await pop3::pop3_page(std::move(*account), before, limit);
    if (!page) co_return fail(std::move(page.error()));
    // POP3 items are reversed from the order pop3_page gives them. search_messages reverses its
    // matches in the same way, so both POP3 lists share one order.
    std::reverse(page->items.begin(), page->items.end());
    co_return MessagePage{std::move(page->items), page->total};
}

asio::awaitable<Result<std::string>> fetch_raw_message(Pool& pool, std::string account_id, std::string folder,
                                                       uint32_t uid, bool mark_read, std::string* version) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    // When version is given, it receives the key version the fetch learned: the UIDVALIDITY or the
    // UIDL, as used by the held message.
    if (is_pop3(*account)) co_return co_await pop3::pop3_fetch_message(std::move(*account), uid, mark_read, version);
    co_return co_await imap::fetch_raw_message(pool, std::move(account_id), std::move(folder), uid, mark_read,
                                               version);
}

asio::awaitable<Status> append_message(Pool& pool, std::string account_id, std::string folder,
                                       std::string message, std::optional<std::string> flags) {
    // Only IMAP accounts have the folders messages are added to (sent, scheduled).
    co_return co_await imap::append_message(pool, std::move(account_id), std::move(folder), std::move(message),
                                            std::move(flags));
}

asio::awaitable<Status> set_message_flag(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                         std::string flag, bool on) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    // pop3_set_flag returns a Status directly and is not awaited.
    if (is_pop3(*account)) co_return pop3::pop3_set_flag(account_id, uid, flag, on);
    co_return co_await imap::set_message_flag(pool, std::move(account_id), std::move(folder), uid, std::move(flag),
                                              on);
}

asio::awaitable<Status> move_message(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                     std::string target, imap::ExpungeRule rule) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    // Moving needs a second folder, which a POP3 account does not have.
    if (is_pop3(*account)) co_return fail(std::string(kPop3NoFolders));
    co_return co_await imap::move_uid(pool, std::move(account_id), std::move(folder), uid, std::move(target), rule);
}

asio::awaitable<Status> delete_message_for_good(Pool& pool, std::string account_id, std::string folder,
                                                uint32_t uid, imap::ExpungeRule rule) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    // The POP3 uid is the local message number.
    if (is_pop3(*account)) co_return co_await pop3::pop3_delete_message(std::move(*account), uid);
    co_return co_await imap::delete_uid_for_good(pool, std::move(account_id), std::move(folder), uid, rule);
}

asio::awaitable<Result<uint32_t>> unread_count(Pool& pool, std::string account_id, std::string folder) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    // For POP3 the count depends only on the account, and the folder is ignored.
    if (is_pop3(*account)) co_return pop3::pop3_unread_count(account_id);
    co_return co_await imap::unread_count(pool, std::move(account_id), std::move(folder));
}

// q must already be lowercased; search_messages does this. Only the subject and the sender's name
// and email are searched, never recipients. Example: q "inv" matches the subject "Invoice".
// Matches keep their order.
std::vector<Summary> search_filter(std::vector<Summary> items, const std::string& q) {
    std::vector<Summary> out;
    for (auto& s : items) {
        if (unicode_lower(s.subject).find(q) != std::string::npos ||
            unicode_lower(s.from.name).find(q) != std::string::npos ||
            unicode_lower(s.from.email).find(q) != std::string::npos)
            out.push_back(std::move(s));
    }
    return out;
}

// Keeps the flagged summaries in their given order.
std::vector<Summary> starred_filter(std::vector<Summary> items) {
    std::vector<Summary> out;
    for (auto& s : items)
        if (s.flagged) out.push_back(std::move(s));
    return out;
}

asio::awaitable<Result<std::vector<Summary>>> search_messages(Pool& pool, std::string account_id, std::string folder,
                                                              std::string query) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (!is_pop3(*account))
        co_return co_await imap::search_messages(pool, std::move(account_id), std::move(folder), std::move(query));
    // The POP3 search covers only the page pop3_page returns for before 0 and kPop3Window
    // messages.
    auto page = co_await pop3::pop3_page(std::move(*account), 0, kPop3Window);
    if (!page) co_return fail(std::move(page.error()));
    // The query is lowercased here to meet search_filter's precondition.
    auto kept = search_filter(std::move(page->items), unicode_lower(query));
    std::reverse(kept.begin(), kept.end());
    co_return kept;
}

asio::awaitable<Result<StarredList>> starred_messages(Pool& pool, std::string account_id) {
    // The inbox is found first, so a failed folder listing is reported before the second account
    // lookup.
    auto inbox = co_await mailbox::folder_with_role(pool, account_id, "inbox");
    if (!inbox) co_return fail(std::move(inbox.error()));
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (is_pop3(*account)) {
        // Goes through message_page so the POP3 items come out reversed, as any POP3 page does,
        // before they are filtered.
        auto page = co_await mailbox::message_page(pool, account_id, *inbox, 0, kPop3Window);
        if (!page) co_return fail(std::move(page.error()));
        co_return StarredList{std::move(*inbox), starred_filter(std::move(page->items))};
    }
    // For IMAP the server is asked for the flagged messages directly.
    auto items = co_await imap::flagged_messages(pool, account_id, *inbox);
    if (!items) co_return fail(std::move(items.error()));
    co_return StarredList{std::move(*inbox), std::move(*items)};
}

// Example: no starred messages in INBOX gives {"folder":"INBOX","items":[]}.
std::string write_starred_list(const StarredList& list) {
    std::string out = "{\"folder\":";
    append_json_string(out, list.folder);
    out += ",\"items\":[";
    for (size_t i = 0; i < list.items.size(); ++i) {
        if (i) out.push_back(',');
        append_summary_json(out, list.items[i]);
    }
    out += "]}";
    return out;
}

// A typed name is judged before the account is: an empty one is refused first,
// whatever the account.
asio::awaitable<Status> create_folder(Pool& pool, std::string account_id, std::string name) {
    // A name that is blank after trimming, such as "  ", goes on to imap::create_folder even for a
    // POP3 account.
    if (pop3_account(account_id) && !unicode_trim(name).empty()) co_return fail(std::string(kPop3NoFolders));
    co_return co_await imap::create_folder(pool, std::move(account_id), std::move(name));
}

asio::awaitable<Status> rename_folder(Pool& pool, std::string account_id, std::string from, std::string to) {
    // Only the new name is judged; the old one does not decide the refusal.
    if (pop3_account(account_id) && !unicode_trim(to).empty()) co_return fail(std::string(kPop3NoFolders));
    co_return co_await imap::rename_folder(pool, std::move(account_id), std::move(from), std::move(to));
}

asio::awaitable<Status> delete_folder(Pool& pool, std::string account_id, std::string name) {
    // Deleting has no typed name to judge, so a POP3 account is refused outright.
    if (pop3_account(account_id)) co_return fail(std::string(kPop3NoFolders));
    co_return co_await imap::delete_folder(pool, std::move(account_id), std::move(name));
}

// Takes the account itself rather than an id, so no stored account is looked up.
asio::awaitable<Status> check_sign_in(Account account, std::string password) {
    if (is_pop3(account)) co_return co_await pop3::pop3_check_sign_in(std::move(account), std::move(password));
    co_return co_await imap::check_sign_in(std::move(account), std::move(password));
}

}  // namespace quillery::mailbox
