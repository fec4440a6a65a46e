#include "imap/operations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "pop3/client.hpp"

namespace quillery::imap {

namespace {

// SELECT with the folder quoted; answers the message count the server reports.
asio::awaitable<Result<uint32_t>> select(ImapConnection& connection, const std::string& folder) {
    auto quoted = quote(folder);
    if (!quoted) co_return fail(std::move(quoted.error()));
    auto replies = co_await connection.command("SELECT " + *quoted, Completion::whole);
    if (!replies) co_return fail(std::move(replies.error()));
    uint32_t exists = 0;
    for (const auto& r : *replies)
        if (r.keyword == "EXISTS" && r.number) exists = *r.number;
    co_return exists;
}

struct Selected {
    Lease lease;
    uint32_t exists = 0;
};

// The frame shared by the operations on one folder of an IMAP account: its pooled
// connection and the folder selected.
asio::awaitable<Result<Selected>> open_folder(Pool& pool, const std::string& account_id, const std::string& folder) {
    auto lease = co_await take_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto exists = co_await select(*lease->connection, folder);
    if (!exists) co_return fail(std::move(exists.error()));
    co_return Selected{std::move(*lease), *exists};
}

}  // namespace

std::optional<Summary> summary_from_fetch(const FetchData& item) {
    if (!item.uid) return std::nullopt;
    return summary_from_header(*item.uid, item.header ? std::string_view(*item.header) : std::string_view(),
                               item.size.value_or(0), item.flags);
}

asio::awaitable<Result<std::vector<Folder>>> list_mailboxes(ImapConnection& connection) {
    auto reference = quote("");
    // Judged as a whole: a refused or cut-off listing must not look like an account
    // without folders (the special folders would then be created for nothing).
    auto replies = co_await connection.command("LIST " + *reference + " *", Completion::whole);
    if (!replies) co_return fail(std::move(replies.error()));
    std::vector<Folder> folders;
    for (const auto& r : *replies) {
        if (r.keyword != "LIST") continue;
        auto entry = list_entry(r);
        if (!entry) continue;
        if (auto folder = folder_from_mailbox(*entry)) folders.push_back(std::move(*folder));
    }
    co_return folders;
}

asio::awaitable<Result<std::vector<Folder>>> account_folders(Pool& pool, std::string account_id) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (account->protocol == Protocol::pop3) co_return std::vector<Folder>{Folder{"INBOX", "inbox", "/"}};

    auto lease = co_await take_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto folders = co_await list_mailboxes(*lease.value().connection);
    if (!folders) co_return fail(std::move(folders.error()));

    bool created = false;
    std::optional<std::string> prefix;  // asked for once, when a folder is missing
    for (const auto& special : kSpecialFolders) {
        bool present = std::any_of(folders->begin(), folders->end(),
                                   [&](const Folder& f) { return f.role == special.role; });
        if (present) continue;
        if (!prefix) prefix = co_await personal_prefix(*lease->connection);
        auto name = quote(typed_folder_name(*prefix, special.name));
        if (!name) continue;
        auto create = co_await lease->connection->command("CREATE " + *name, Completion::whole);
        if (!create) continue;  // passed over; tried again next time
        (void)co_await lease->connection->command("SUBSCRIBE " + *name, Completion::whole);
        created = true;
    }
    if (created) {
        folders = co_await list_mailboxes(*lease->connection);
        if (!folders) co_return fail(std::move(folders.error()));
    }
    co_await return_connection(pool, account_id, std::move(*lease));
    sort_folders(*folders);
    co_return std::move(*folders);
}

asio::awaitable<Result<std::string>> folder_with_role(Pool& pool, std::string account_id, std::string role) {
    auto folders = co_await account_folders(pool, account_id);
    if (!folders) co_return fail(std::move(folders.error()));
    if (auto found = find_folder_by_role(std::move(*folders), role)) co_return std::move(found->name);
    co_return fail(fmt::format("this account has no {} folder", role));
}

asio::awaitable<Result<MessagePage>> message_page(Pool& pool, std::string account_id, std::string folder,
                                                  uint32_t before, uint32_t limit) {
    if (limit == 0) limit = 1;
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (account->protocol == Protocol::pop3) {
        auto pop3_page = co_await pop3::pop3_page(std::move(*account), before, limit);
        if (!pop3_page) co_return fail(std::move(pop3_page.error()));
        std::reverse(pop3_page->items.begin(), pop3_page->items.end());
        co_return MessagePage{std::move(pop3_page->items), pop3_page->total};
    }
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;

    MessagePage page;
    page.total = selected->exists;
    if (before >= selected->exists) {
        co_await return_connection(pool, account_id, std::move(lease));
        co_return page;
    }
    uint32_t hi = selected->exists - before;
    uint32_t lo = hi > limit - 1 ? hi - (limit - 1) : 1;
    auto replies = co_await lease.connection->command(
        fmt::format("FETCH {}:{} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", lo, hi), Completion::streamed);
    if (!replies) co_return fail(std::move(replies.error()));
    co_await return_connection(pool, account_id, std::move(lease));

    for (const auto& r : *replies) {
        if (r.keyword != "FETCH") continue;
        if (auto summary = summary_from_fetch(fetch_data(r))) page.items.push_back(std::move(*summary));
    }
    std::stable_sort(page.items.begin(), page.items.end(),
                     [](const Summary& a, const Summary& b) { return a.uid > b.uid; });
    co_return page;
}

asio::awaitable<Result<std::string>> fetch_raw_message(Pool& pool, std::string account_id, std::string folder,
                                                       uint32_t uid, bool mark_read) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (account->protocol == Protocol::pop3)
        co_return co_await pop3::pop3_fetch_message(std::move(*account), uid, mark_read);
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    auto replies = co_await lease.connection->command(
        fmt::format("UID FETCH {} (UID {})", uid, mark_read ? "BODY[]" : "BODY.PEEK[]"), Completion::streamed);
    if (!replies) co_return fail(std::move(replies.error()));
    co_await return_connection(pool, account_id, std::move(lease));
    for (const auto& r : *replies) {
        if (r.keyword != "FETCH") continue;
        auto data = fetch_data(r);
        if (data.body) co_return std::move(*data.body);
    }
    co_return fail("message not found - it may have been moved or deleted");
}

asio::awaitable<Status> append_message(Pool& pool, std::string account_id, std::string folder, std::string message,
                                       std::optional<std::string> flags) {
    auto lease = co_await take_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    std::optional<std::string_view> flag_view;
    if (flags) flag_view = *flags;
    auto st = co_await lease->connection->append(folder, flag_view, message);
    if (!st) co_return fail(std::move(st.error()));
    co_await return_connection(pool, account_id, std::move(*lease));
    co_return Status{};
}

asio::awaitable<Status> set_message_flag(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                         std::string flag, bool on) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (account->protocol == Protocol::pop3) co_return pop3::pop3_set_flag(account_id, uid, flag, on);
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    // A refused STORE is reported: the flag did not change.
    auto st = co_await lease.connection->command(
        fmt::format("UID STORE {} {}FLAGS.SILENT ({})", uid, on ? '+' : '-', flag), Completion::whole);
    if (!st) co_return fail(std::move(st.error()));
    co_await return_connection(pool, account_id, std::move(lease));
    co_return Status{};
}

asio::awaitable<Result<bool>> server_offers(ImapConnection& c, std::string_view name) {
    if (auto known = c.offers(name)) co_return *known;
    auto asked = co_await c.command("CAPABILITY", Completion::streamed);
    if (!asked) co_return fail(std::move(asked.error()));
    co_return c.offers(name).value_or(false);
}

asio::awaitable<Status> expunge_uids(ImapConnection& c, const std::vector<uint32_t>& uids) {
    if (uids.empty()) co_return Status{};
    auto uidplus = co_await server_offers(c, "UIDPLUS");
    if (!uidplus) co_return fail(std::move(uidplus.error()));
    std::string line = "EXPUNGE";
    if (*uidplus) {
        line = "UID EXPUNGE ";
        for (size_t i = 0; i < uids.size(); ++i) {
            if (i > 0) line += ',';
            line += std::to_string(uids[i]);
        }
    }
    // Judged: a refused expunge leaves the message where it was.
    auto expunged = co_await c.command(std::move(line), Completion::whole);
    if (!expunged) co_return fail(std::move(expunged.error()));
    co_return Status{};
}

asio::awaitable<Status> move_selected(ImapConnection& c, uint32_t uid, std::string_view target) {
    auto quoted_target = quote(target);
    if (!quoted_target) co_return fail(std::move(quoted_target.error()));
    auto moved = co_await c.command(fmt::format("UID MOVE {} {}", uid, *quoted_target), Completion::whole);
    if (moved) co_return Status{};
    if (!c.usable()) co_return fail(std::move(moved.error()));
    // No MOVE: copy, mark the original deleted, and expunge it.
    auto copied = co_await c.command(fmt::format("UID COPY {} {}", uid, *quoted_target), Completion::whole);
    if (!copied) co_return fail(std::move(copied.error()));
    auto stored = co_await c.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uid), Completion::whole);
    if (!stored) co_return fail(std::move(stored.error()));
    const std::vector<uint32_t> moved_uid{uid};
    co_return co_await expunge_uids(c, moved_uid);
}

asio::awaitable<Status> delete_uid_for_good(Pool& pool, std::string account_id, std::string folder, uint32_t uid) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (account->protocol == Protocol::pop3) {
        auto password = co_await run_blocking([&account_id] { return load_password(account_id); });
        if (!password) co_return fail(std::move(password.error()));
        auto connection = co_await pop3::pop3_connect(*account, std::move(*password));
        if (!connection) co_return fail(std::move(connection.error()));
        auto number = co_await pop3::pop3_find_number(*connection, account_id, uid);
        if (!number) co_return fail(std::move(number.error()));
        auto deleted = co_await pop3::pop3_command(*connection, fmt::format("DELE {}", *number));
        if (!deleted) co_return fail(std::move(deleted.error()));
        // The server removes the message only when it answers QUIT positively.
        auto quit = co_await pop3::pop3_command(*connection, "QUIT");
        if (!quit) co_return fail(std::move(quit.error()));
        co_return Status{};
    }
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    ImapConnection& c = *lease.connection;
    // Judged: a refused STORE must not be answered as a deletion.
    auto stored = co_await c.command(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uid), Completion::whole);
    if (!stored) co_return fail(std::move(stored.error()));
    const std::vector<uint32_t> deleted{uid};
    Status expunged = co_await expunge_uids(c, deleted);
    if (!expunged) co_return expunged;
    co_await return_connection(pool, account_id, std::move(lease));
    co_return Status{};
}

asio::awaitable<Status> move_uid(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                 std::string target) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    if (account->protocol == Protocol::pop3)
        co_return fail("POP3 accounts have only the inbox - switch the account to IMAP to use folders");
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    Status moved = co_await move_selected(*lease.connection, uid, target);
    if (!moved) co_return moved;
    co_await return_connection(pool, account_id, std::move(lease));
    co_return Status{};
}

asio::awaitable<Status> check_sign_in(Account account, std::string password) {
    if (account.protocol == Protocol::pop3)
        co_return co_await pop3::pop3_check_sign_in(std::move(account), std::move(password));
    auto connection = co_await open_imap_connection(std::move(account), std::move(password));
    if (!connection) co_return fail(std::move(connection.error()));
    co_await logout(std::move(*connection));
    co_return Status{};
}

}  // namespace quillery::imap
