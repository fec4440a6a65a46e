#include "imap/operations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "mail/raw_field.hpp"

namespace quillery::imap {


std::optional<Summary> summary_from_fetch(const FetchData& item) {
    if (!item.uid) return std::nullopt;
    return summary_from_header(*item.uid, item.header ? std::string_view(*item.header) : std::string_view(),
                               item.size.value_or(0), item.flags);
}

std::string uid_list(const std::vector<uint32_t>& uids) {
    std::string list;
    for (const uint32_t uid : uids) {
        if (!list.empty()) list.push_back(',');
        list += std::to_string(uid);
    }
    return list;
}

bool add_summary(std::vector<Summary>& items, const Response& r) {
    if (r.keyword != "FETCH") return false;
    if (auto summary = summary_from_fetch(fetch_data(r))) items.push_back(std::move(*summary));
    return true;
}

void sort_newest_first(std::vector<Summary>& items) {
    std::stable_sort(items.begin(), items.end(), [](const Summary& a, const Summary& b) { return a.uid > b.uid; });
}

std::vector<Summary> summaries_newest_first(const std::vector<Response>& replies) {
    std::vector<Summary> items;
    for (const auto& r : replies) add_summary(items, r);
    sort_newest_first(items);
    return items;
}

asio::awaitable<Result<Selected>> open_folder(Pool& pool, const std::string& account_id, std::string_view folder) {
    auto lease = co_await take_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    // A pooled connection was just checked with NOOP, whose answer brought its view
    // of the selected folder up to date: the same folder is not selected again.
    if (const auto& view = lease->connection->view; view && !view->stale && view->folder == folder)
        co_return Selected{std::move(*lease),
                           Selection{view->exists, view->uid_validity, view->permanent_flags, view->read_only}};
    auto selection = co_await select_folder(*lease->connection, folder);
    if (!selection) co_return fail(std::move(selection.error()));
    co_return Selected{std::move(*lease), std::move(*selection)};
}

namespace {

// SELECT, or EXAMINE for a look that must change nothing, with the folder quoted.
asio::awaitable<Result<Selection>> open_selection(ImapConnection& connection, std::string_view verb,
                                                  std::string_view folder) {
    auto quoted = quote(folder);
    if (!quoted) co_return fail(std::move(quoted.error()));
    auto replies = co_await connection.command(fmt::format("{} {}", verb, *quoted), Completion::whole);
    if (!replies) co_return fail(std::move(replies.error()));
    Selection s;
    for (const auto& r : *replies) {
        if (r.keyword == "EXISTS" && r.number) s.exists = *r.number;
        if (r.code && *r.code == "UIDVALIDITY") s.uid_validity = r.code_text;
        if (r.code && ascii_iequals(*r.code, "PERMANENTFLAGS")) s.permanent_flags = r.code_text;
    }
    s.read_only = connection.completion_code && ascii_iequals(*connection.completion_code, "READ-ONLY");
    // Remembered only with its UIDVALIDITY: without it a later command cannot know the
    // folder is still the same.
    if (!s.uid_validity.empty())
        connection.view =
            ImapConnection::View{std::string(folder), s.uid_validity, s.exists, s.permanent_flags, false, s.read_only};
    co_return s;
}

}  // namespace

asio::awaitable<Result<Selection>> select_folder(ImapConnection& connection, std::string_view folder) {
    co_return co_await open_selection(connection, "SELECT", folder);
}

std::string store_line(uint32_t uid, FlagChange change, std::string_view flags) {
    const std::string_view sign = change == FlagChange::add ? "+" : change == FlagChange::remove ? "-" : "";
    return fmt::format("UID STORE {} {}FLAGS.SILENT ({})", uid, sign, flags);
}

asio::awaitable<Status> store_flags(ImapConnection& connection, uint32_t uid, FlagChange change,
                                    std::string_view flags) {
    auto stored = co_await connection.command(store_line(uid, change, flags), Completion::whole);
    if (!stored) co_return fail(std::move(stored.error()));
    co_return Status{};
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

asio::awaitable<Result<MessagePage>> message_page(Pool& pool, std::string account_id, std::string folder,
                                                  uint32_t before, uint32_t limit) {
    if (limit == 0) limit = 1;
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;

    MessagePage page;
    page.total = selected->selection.exists;
    const uint32_t exists = selected->selection.exists;
    if (before >= exists) {
        co_await return_connection(pool, account_id, std::move(lease));
        co_return page;
    }
    uint32_t hi = exists - before;
    uint32_t lo = hi > limit - 1 ? hi - (limit - 1) : 1;
    // Each summary is made as its response arrives, while the next ones are on the way.
    page.items.reserve(hi - lo + 1);
    auto replies = co_await lease.connection->command(
        fmt::format("FETCH {}:{} {}", lo, hi, kSummaryItems), Completion::streamed,
        [&page](Response& r) { return add_summary(page.items, r); });
    if (!replies) co_return fail(std::move(replies.error()));
    co_await return_connection(pool, account_id, std::move(lease));
    sort_newest_first(page.items);
    co_return page;
}

namespace {

// The selected folder's UIDVALIDITY while the connection has no doubt about it.
std::string validity_in_view(const ImapConnection& connection, std::string_view folder) {
    const auto& view = connection.view;
    return view && !view->stale && view->folder == folder ? view->uid_validity : std::string();
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_raw_message(Pool& pool, std::string account_id, std::string folder,
                                                       uint32_t uid, bool mark_read, std::string* uid_validity) {
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    auto replies = co_await lease.connection->command(
        fmt::format("UID FETCH {} (UID {})", uid, mark_read ? "BODY[]" : "BODY.PEEK[]"), Completion::streamed);
    if (!replies) co_return fail(std::move(replies.error()));
    if (uid_validity) *uid_validity = validity_in_view(*lease.connection, folder);
    co_await return_connection(pool, account_id, std::move(lease));
    for (auto& r : *replies) {
        if (r.keyword != "FETCH") continue;
        auto data = fetch_data(std::move(r));
        if (data.body) co_return std::move(*data.body);
    }
    co_return fail("message not found - it may have been moved or deleted");
}

asio::awaitable<Result<std::string>> folder_uid_validity(Pool& pool, std::string account_id, std::string folder) {
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    std::string validity = validity_in_view(*selected->lease.connection, folder);
    co_await return_connection(pool, account_id, std::move(selected->lease));
    co_return validity;
}

asio::awaitable<std::optional<std::string>> known_uid_validity(Pool& pool, std::string account_id,
                                                               std::string folder) {
    co_await pool.lock.lock();
    AsyncLockGuard guard(pool.lock);
    const auto it = pool.connections.find(account_id);
    if (it == pool.connections.end() || !it->second || !it->second->usable()) co_return std::nullopt;
    std::string validity = validity_in_view(*it->second, folder);
    if (validity.empty()) co_return std::nullopt;
    co_return validity;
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
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    // A refused STORE is reported: the flag did not change.
    Status st = co_await store_flags(*lease.connection, uid, on ? FlagChange::add : FlagChange::remove, flag);
    if (!st) co_return st;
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
    const std::string line = *uidplus ? "UID EXPUNGE " + uid_list(uids) : std::string("EXPUNGE");
    // Judged: a refused expunge leaves the message where it was.
    auto expunged = co_await c.command(line, Completion::whole);
    if (!expunged) co_return fail(std::move(expunged.error()));
    co_return Status{};
}

asio::awaitable<Result<bool>> expunge_uids(ImapConnection& c, const std::vector<uint32_t>& uids, ExpungeRule rule) {
    if (uids.empty()) co_return true;
    if (rule == ExpungeRule::own_only) {
        auto uidplus = co_await server_offers(c, "UIDPLUS");
        if (!uidplus) co_return fail(std::move(uidplus.error()));
        if (!*uidplus) {
            auto found = co_await c.command("UID SEARCH DELETED", Completion::whole);
            if (!found) co_return fail(std::move(found.error()));
            for (const auto& r : *found) {
                if (r.keyword != "SEARCH") continue;
                for (const auto& v : r.values) {
                    auto uid = parse_decimal<uint32_t>(v.text);
                    if (!uid || std::find(uids.begin(), uids.end(), *uid) == uids.end()) co_return false;
                }
            }
        }
    }
    Status expunged = co_await expunge_uids(c, uids);
    if (!expunged) co_return fail(std::move(expunged.error()));
    co_return true;
}

asio::awaitable<Result<bool>> uid_present(ImapConnection& c, uint32_t uid) {
    auto replies = co_await c.command(fmt::format("UID FETCH {} (UID)", uid), Completion::whole);
    if (!replies) co_return fail(std::move(replies.error()));
    co_return std::any_of(replies->begin(), replies->end(),
                          [&](const Response& r) { return r.keyword == "FETCH" && fetch_data(r).uid == uid; });
}

namespace {

// What the fallback of a move reads of the message before copying it.
struct Original {
    bool present = false;
    std::optional<uint32_t> size;  // RFC822.SIZE
    std::string message_id;        // as it stands in the header, unfolded and trimmed; empty when none
};

asio::awaitable<Result<Original>> read_original(ImapConnection& c, uint32_t uid) {
    auto replies = co_await c.command(
        fmt::format("UID FETCH {} (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", uid), Completion::whole);
    if (!replies) co_return fail(std::move(replies.error()));
    Original original;
    for (const auto& r : *replies) {
        if (r.keyword != "FETCH") continue;
        auto data = fetch_data(r);
        if (data.uid != uid) continue;
        original.present = true;
        original.size = data.size;
        if (data.header_fields) original.message_id = message_id_field(*data.header_fields);
    }
    co_return original;
}

// A Message-ID as a search can name it: a quoted string of printable ASCII (the
// only bytes a quoted string may carry without a charset), of a sane length.
std::optional<std::string> searchable(std::string_view id) {
    if (id.empty() || id.size() > 998) return std::nullopt;
    for (const char c : id)
        if (c < 0x20 || c > 0x7e) return std::nullopt;
    auto quoted = quote(id);
    if (!quoted) return std::nullopt;
    return std::move(*quoted);
}

// Looks in `target` for a message with the original's Message-ID and size that is
// not marked \Deleted, such as the copy of a move whose connection was cut right
// after the server took its COPY; then selects the source (`source`, the view
// before) again. Answers the copy's place; nothing when none is there, or when the
// target cannot be looked in (the COPY then says why). A source whose UIDVALIDITY
// changed meanwhile no longer holds the message asked for: kMessageGone.
asio::awaitable<Result<std::optional<MovedTo>>> copy_in_target(ImapConnection& c,
                                                               const ImapConnection::View& source,
                                                               std::string_view target, const Original& original,
                                                               const std::string& quoted_id) {
    std::optional<MovedTo> found;
    auto examined = co_await open_selection(c, "EXAMINE", target);
    if (!examined && !c.usable()) co_return fail(std::move(examined.error()));
    if (examined) {
        std::string criteria = "UNDELETED";
        if (original.size && *original.size > 0)
            criteria += fmt::format(" LARGER {} SMALLER {}", *original.size - 1, uint64_t{*original.size} + 1);
        auto answer = co_await c.command(fmt::format("UID SEARCH {} HEADER Message-ID {}", criteria, quoted_id),
                                         Completion::whole);
        if (!answer && !c.usable()) co_return fail(std::move(answer.error()));
        uint32_t newest = 0;
        if (answer)
            for (const auto& r : *answer) {
                if (r.keyword != "SEARCH") continue;
                for (const auto& v : r.values)
                    if (auto uid = parse_digits<uint32_t>(v.text)) newest = std::max(newest, *uid);
            }
        if (newest != 0) found = MovedTo{examined->uid_validity, newest};
    }
    auto again = co_await open_selection(c, "SELECT", source.folder);
    if (!again) co_return fail(std::move(again.error()));
    if (again->uid_validity != source.uid_validity) co_return fail(std::string(kMessageGone));
    co_return found;
}

// Where a COPYUID in the answer to a MOVE or COPY of `uid` (an untagged OK's code, or
// the tagged completion's) says the message went; nothing when none names it.
std::optional<MovedTo> copied_to(const ImapConnection& c, const std::vector<Response>& replies, uint32_t uid) {
    const auto named = [&](const std::optional<std::string>& code, std::string_view text) -> std::optional<MovedTo> {
        if (!code || !ascii_iequals(*code, "COPYUID")) return std::nullopt;
        auto copied = copyuid_target(text, uid);
        if (!copied) return std::nullopt;
        return MovedTo{std::move(copied->uid_validity), copied->uid};
    };
    for (const auto& r : replies)
        if (r.status == "OK")
            if (auto found = named(r.code, r.code_text)) return found;
    return named(c.completion_code, c.completion_code_text);
}

}  // namespace

asio::awaitable<Status> move_selected(ImapConnection& c, uint32_t uid, std::string_view target, ExpungeRule rule,
                                      MovedTo* moved_to) {
    if (moved_to) *moved_to = MovedTo{};
    auto quoted_target = quote(target);
    if (!quoted_target) co_return fail(std::move(quoted_target.error()));
    // MOVE is sent unless the server's announced capabilities leave it out.
    if (c.offers("MOVE") != false) {
        auto moved = co_await c.command(fmt::format("UID MOVE {} {}", uid, *quoted_target), Completion::whole);
        if (moved) {
            if (auto copied = copied_to(c, *moved, uid)) {
                if (moved_to) *moved_to = std::move(*copied);
                co_return Status{};
            }
            // A moved message leaves the folder, and the server says so in the same
            // answer; a UID that matched nothing is answered OK all the same.
            const bool left = std::any_of(moved->begin(), moved->end(), [](const Response& r) {
                return r.status.empty() && (r.keyword == "EXPUNGE" || r.keyword == "VANISHED");
            });
            if (!left) co_return fail(std::string(kMessageGone));
            // A server with UIDPLUS names what it moved: an expunge without that is
            // another session's, sent along with this answer.
            auto uidplus = co_await server_offers(c, "UIDPLUS");
            if (!uidplus) co_return fail(std::move(uidplus.error()));
            if (*uidplus) co_return fail(std::string(kMessageGone));
            co_return Status{};
        }
        if (!c.usable()) co_return fail(std::move(moved.error()));
    }
    // No MOVE: copy, mark the original deleted, and expunge it. A COPY of a missing
    // UID is answered OK too: the message is looked for first.
    auto original = co_await read_original(c, uid);
    if (!original) co_return fail(std::move(original.error()));
    if (!original->present) co_return fail(std::string(kMessageGone));
    // A move cut off after the server took its COPY left a copy in the target: a
    // second COPY would leave two. The copy is found by the Message-ID; a message
    // without one, or with one no search can name, is copied as it is.
    std::optional<MovedTo> copy;
    auto quoted_id = searchable(original->message_id);
    if (quoted_id && c.view && !c.view->uid_validity.empty()) {
        const ImapConnection::View source = *c.view;
        auto found = co_await copy_in_target(c, source, target, *original, *quoted_id);
        if (!found) co_return fail(std::move(found.error()));
        copy = std::move(*found);
    }
    if (!copy) {
        auto copied = co_await c.command(fmt::format("UID COPY {} {}", uid, *quoted_target), Completion::whole);
        if (!copied) co_return fail(std::move(copied.error()));
        copy = copied_to(c, *copied, uid);
    }
    Status stored = co_await store_flags(c, uid, FlagChange::add, "\\Deleted");
    if (!stored) co_return stored;
    const std::vector<uint32_t> moved_uid{uid};
    auto expunged = co_await expunge_uids(c, moved_uid, rule);
    if (!expunged) co_return fail(std::move(expunged.error()));
    if (moved_to && copy) *moved_to = std::move(*copy);
    co_return Status{};
}

asio::awaitable<Status> delete_uid_for_good(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                            ExpungeRule rule) {
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    ImapConnection& c = *lease.connection;
    // Judged: a refused STORE must not be answered as a deletion.
    Status stored = co_await store_flags(c, uid, FlagChange::add, "\\Deleted");
    if (!stored) co_return stored;
    const std::vector<uint32_t> deleted{uid};
    auto expunged = co_await expunge_uids(c, deleted, rule);
    if (!expunged) co_return fail(std::move(expunged.error()));
    co_await return_connection(pool, account_id, std::move(lease));
    co_return Status{};
}

asio::awaitable<Status> move_uid(Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                 std::string target, ExpungeRule rule) {
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    Status moved = co_await move_selected(*lease.connection, uid, target, rule);
    if (!moved) co_return moved;
    co_await return_connection(pool, account_id, std::move(lease));
    co_return Status{};
}

asio::awaitable<Result<uint32_t>> unread_count(Pool& pool, std::string account_id, std::string folder) {
    auto lease = co_await take_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto quoted = quote(folder);
    if (!quoted) co_return fail(std::move(quoted.error()));
    auto replies = co_await lease->connection->command("STATUS " + *quoted + " (UNSEEN)", Completion::whole);
    if (!replies) co_return fail(std::move(replies.error()));
    co_await return_connection(pool, account_id, std::move(*lease));
    uint32_t count = 0;
    for (const auto& r : *replies) {
        if (r.keyword != "STATUS") continue;
        auto entry = status_entry(r);
        if (!entry || entry->mailbox != folder) continue;
        for (const auto& [name, value] : entry->items)
            if (name == "UNSEEN") count = value;
        break;
    }
    co_return count;
}

asio::awaitable<Status> check_sign_in(Account account, std::string password) {
    auto connection = co_await open_imap_connection(std::move(account), std::move(password));
    if (!connection) co_return fail(std::move(connection.error()));
    co_await logout(std::move(*connection));
    co_return Status{};
}

}  // namespace quillery::imap
