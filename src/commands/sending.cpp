#include "commands/sending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "accounts/store.hpp"
#include "core/keyed_locks.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "mail/address.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"
#include "mail/scheduled_state.hpp"
#include "mail/summary.hpp"
#include "smtp/client.hpp"

namespace quillery {

namespace {

// A due run's folder selected on the account's connection and the FETCH of `items`
// for its messages (or the one `only`); nothing when the folder is empty, and the
// connection is then back in the pool. With `modseq`, the mod-sequences come too
// where the server offers CONDSTORE (`condstore`).
struct DueMessages {
    imap::Lease lease;
    imap::Selection selection;
    std::vector<imap::Response> replies;
    bool condstore = false;
};

asio::awaitable<Result<std::optional<DueMessages>>> fetch_due(imap::Pool& pool, const std::string& account_id,
                                                              const std::string& folder,
                                                              std::optional<uint32_t> only, std::string_view items,
                                                              bool modseq = false) {
    auto selected = co_await imap::open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    imap::Lease& lease = selected->lease;
    if (selected->selection.exists == 0) {
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return std::nullopt;
    }
    bool condstore = false;
    std::string wanted(items);
    if (modseq) {
        auto offered = co_await imap::server_offers(*lease.connection, "CONDSTORE");
        if (!offered) co_return fail(std::move(offered.error()));
        condstore = *offered;
        if (condstore) wanted.insert(wanted.size() - 1, " MODSEQ");
    }
    const auto fetch = [&](const std::string& what) {
        return lease.connection->command(fmt::format("UID FETCH {} {}", mail::uid_set_text(mail::uid_text(only)), what),
                                         imap::Completion::streamed);
    };
    auto replies = co_await fetch(wanted);
    if (!replies) co_return fail(std::move(replies.error()));
    // A folder that keeps no mod-sequences may refuse to give them: read as a server
    // without CONDSTORE.
    if (condstore && lease.connection->completion_status != "OK") {
        condstore = false;
        replies = co_await fetch(std::string(items));
        if (!replies) co_return fail(std::move(replies.error()));
    }
    co_return DueMessages{std::move(lease), std::move(selected->selection), std::move(*replies), condstore};
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return ascii_iequals(f, flag); });
}

using mail::kSnoozePrefix;
constexpr std::string_view kKeywordRefused = "this server does not let Quillery store more snooze times in this folder";

bool is_snooze_keyword(std::string_view flag) { return flag.starts_with(kSnoozePrefix); }

// A flag that may be written into a flag list: an atom, or a backslash and an atom.
bool writable_flag(std::string_view flag) {
    if (flag.starts_with('\\')) flag.remove_prefix(1);
    if (flag.empty()) return false;
    return std::all_of(flag.begin(), flag.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' &&
               c != '\\' && c != ']';
    });
}

}  // namespace

AsyncMutex& run_lock(const std::string& account_id) {
    static KeyedLocks<AsyncMutex> locks;
    return locks[account_id];
}

// The server's own keyword text never goes back onto a command line.
std::vector<std::string> snooze_keywords_in(const std::vector<std::string>& flags) {
    std::vector<std::string> out;
    for (const auto& f : flags) {
        if (!is_snooze_keyword(f)) continue;
        auto until = parse_decimal<int64_t>(std::string_view(f).substr(kSnoozePrefix.size()));
        if (!until) continue;
        std::string keyword = mail::snooze_keyword(*until);
        if (std::find(out.begin(), out.end(), keyword) == out.end()) out.push_back(std::move(keyword));
    }
    return out;
}

// Whether PERMANENTFLAGS lets the flag stay: the flag itself, or for a keyword "\*"
// (new keywords allowed). Without PERMANENTFLAGS every flag may be stored.
bool permanent_flag_kept(const std::optional<std::string>& permanent_flags, std::string_view flag) {
    if (!permanent_flags) return true;
    const bool keyword = !flag.starts_with('\\');
    std::string_view rest = *permanent_flags;
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(" ()");
        const std::string_view token = rest.substr(0, end);
        if ((keyword && token == "\\*") || ascii_iequals(token, flag)) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

bool snooze_keyword_kept(const std::optional<std::string>& permanent_flags, std::string_view keyword) {
    return permanent_flag_kept(permanent_flags, keyword);
}

// The one STORE that snoozes a message with these flags: the new keyword added, or,
// when earlier snooze keywords are there, the whole list replaced by the other flags
// and the new keyword (so that no earlier, past time stays behind to be read).
std::string snooze_store_line(uint32_t uid, const std::vector<std::string>& flags, const std::string& keyword) {
    bool earlier = false;
    for (const auto& f : flags)
        if (is_snooze_keyword(f) && f != keyword) earlier = true;
    if (!earlier) return imap::store_line(uid, imap::FlagChange::add, keyword);
    std::string list;
    for (const auto& f : flags) {
        // \Recent is the server's to set; a flag that is no atom cannot be written
        // (nor can it have come from a server that keeps to the protocol).
        if (is_snooze_keyword(f) || ascii_iequals(f, "\\Recent") || !writable_flag(f)) continue;
        list += f;
        list += ' ';
    }
    list += keyword;
    return imap::store_line(uid, imap::FlagChange::replace, list);
}

int64_t now_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

std::string sent_copy_failed(std::string_view what, std::string_view folder) {
    return fmt::format("{} was sent; its copy in the {} folder could not be saved", what, folder);
}

bool sent_copy_allowed(std::string_view smtp_host) {
    return smtp_host.find("gmail.com") == std::string_view::npos &&
           smtp_host.find("outlook.com") == std::string_view::npos;
}

asio::awaitable<Result<uint32_t>> wake_due_snoozed(imap::Pool& pool, std::string account_id,
                                                   std::optional<uint32_t> only) {
    auto only_inbox = mailbox::only_inbox(account_id);
    if (!only_inbox) co_return fail(std::move(only_inbox.error()));
    if (*only_inbox) co_return only ? fail(std::string(kNeedsImapFolders)) : Result<uint32_t>(0u);

    AsyncMutex& lock = run_lock(account_id);
    co_await lock.lock();
    AsyncLockGuard hold(lock);

    auto folders = co_await mailbox::account_folders(pool, account_id);
    if (!folders) co_return fail(std::move(folders.error()));
    auto snoozed = find_folder_by_role(*folders, "snoozed");
    auto inbox = find_folder_by_role(*folders, "inbox");
    if (!snoozed || !inbox) co_return only ? fail(std::string(imap::kMessageGone)) : Result<uint32_t>(0u);

    auto due = co_await fetch_due(pool, account_id, snoozed->name, only, "(UID FLAGS BODY.PEEK[HEADER])");
    if (!due) co_return fail(std::move(due.error()));
    if (!*due) co_return only ? fail(std::string(imap::kMessageGone)) : Result<uint32_t>(0u);
    imap::ImapConnection& c = *(*due)->lease.connection;

    const int64_t now = now_seconds();
    uint32_t count = 0;
    for (const auto& r : (*due)->replies) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(r);
        auto summary = imap::summary_from_fetch(data);
        if (!summary) continue;
        if (only && summary->uid != *only) continue;
        if (has_flag(data.flags, "\\Deleted")) continue;
        if (!only && !(summary->snoozed_until > 0 && summary->snoozed_until <= now)) continue;

        // Every snooze keyword goes, with \Seen, in one STORE that must succeed: a
        // message never reaches the inbox still snoozed.
        std::string removed = "\\Seen";
        for (const auto& keyword : snooze_keywords_in(data.flags)) removed += " " + keyword;
        Status cleared = co_await imap::store_flags(c, summary->uid, imap::FlagChange::remove, removed);
        if (!cleared) co_return fail(std::move(cleared.error()));
        Status moved = co_await imap::move_selected(c, summary->uid, inbox->name);
        if (!moved) co_return fail(std::move(moved.error()));
        ++count;
    }
    co_await imap::return_connection(pool, account_id, std::move((*due)->lease));
    if (only && count == 0) co_return fail(std::string(imap::kMessageGone));
    co_return count;
}

asio::awaitable<Status> snooze_message(imap::Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                       int64_t until) {
    auto only_inbox = mailbox::only_inbox(account_id);
    if (!only_inbox) co_return fail(std::move(only_inbox.error()));
    if (*only_inbox) co_return fail(std::string(kNeedsImapFolders));
    if (until <= now_seconds()) co_return fail("pick a time in the future");
    auto target = co_await mailbox::folder_with_role(pool, account_id, "snoozed");
    if (!target) co_return fail(std::move(target.error()));
    {
        auto selected = co_await imap::open_folder(pool, account_id, folder);
        if (!selected) co_return fail(std::move(selected.error()));
        imap::Lease& lease = selected->lease;
        const imap::Selection& selection = selected->selection;
        imap::ImapConnection& c = *lease.connection;
        const std::string keyword = mail::snooze_keyword(until);
        // Each snooze time is a keyword of its own; a server that keeps no new ones
        // (keywords switched off, or a folder's limit reached) says so here.
        if (!snooze_keyword_kept(selection.permanent_flags, keyword)) {
            co_await imap::return_connection(pool, account_id, std::move(lease));
            co_return fail(std::string(kKeywordRefused));
        }
        auto current = co_await c.command(fmt::format("UID FETCH {} (UID FLAGS)", uid), imap::Completion::streamed);
        if (!current) co_return fail(std::move(current.error()));
        std::vector<std::string> flags;
        for (const auto& r : *current) {
            if (r.keyword != "FETCH") continue;
            auto data = imap::fetch_data(r);
            if (data.uid == uid) flags = std::move(data.flags);
        }
        // Judged by its tagged status: a message without its keyword in the snoozed
        // folder would never wake by itself.
        auto marked = co_await c.command(snooze_store_line(uid, flags, keyword), imap::Completion::whole);
        if (!marked) {
            if (!c.usable()) co_return fail(std::move(marked.error()));
            co_await imap::return_connection(pool, account_id, std::move(lease));
            co_return fail(std::string(kKeywordRefused));
        }
        co_await imap::return_connection(pool, account_id, std::move(lease));
    }
    co_return co_await mailbox::move_message(pool, account_id, folder, uid, *target);
}

}  // namespace quillery
