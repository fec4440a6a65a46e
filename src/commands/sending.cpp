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
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "mail/address.hpp"
#include "mail/scheduled.hpp"
#include "mail/summary.hpp"
#include "smtp/client.hpp"

namespace quillery {

namespace {

// The scheduled messages this process sent, and whether each one's copy in the sent
// folder is saved (or none is kept): the last guard where no mark reaches the server
// (or the server does not keep it beyond the session), so that none is sent again and
// none is removed before its copy is saved. Keyed by account, folder, UIDVALIDITY and
// UID.
std::mutex sent_guard;
std::map<std::string, bool> sent_by_this_process;

std::string sent_key(const std::string& account, const std::string& folder, const std::string& validity, uint32_t uid) {
    return fmt::format("{}\n{}\n{}\n{}", account, folder, validity, uid);
}
// Nothing when this process did not send it; else whether its copy is saved.
std::optional<bool> sent_here(const std::string& key) {
    std::lock_guard hold(sent_guard);
    auto it = sent_by_this_process.find(key);
    if (it == sent_by_this_process.end()) return std::nullopt;
    return it->second;
}
void remember_sent(const std::string& key, bool copied) {
    std::lock_guard hold(sent_guard);
    sent_by_this_process[key] = copied;
}

// A due run's folder selected on the account's connection and the FETCH of `items`
// for its messages (or the one `only`); nothing when the folder is empty, and the
// connection is then back in the pool.
struct DueMessages {
    imap::Lease lease;
    imap::Selection selection;
    std::vector<imap::Response> replies;
};

asio::awaitable<Result<std::optional<DueMessages>>> fetch_due(imap::Pool& pool, const std::string& account_id,
                                                              const std::string& folder,
                                                              std::optional<uint32_t> only, std::string_view items) {
    auto selected = co_await imap::open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    imap::Lease& lease = selected->lease;
    if (selected->selection.exists == 0) {
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return std::nullopt;
    }
    auto replies = co_await lease.connection->command(
        fmt::format("UID FETCH {} {}", mail::uid_set_text(mail::uid_text(only)), items), imap::Completion::streamed);
    if (!replies) co_return fail(std::move(replies.error()));
    co_return DueMessages{std::move(lease), std::move(selected->selection), std::move(*replies)};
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

namespace {

// How the errors of a scheduled message name it: by its subject.
std::string scheduled_name(std::string_view message) {
    const size_t end = message.find("\r\n\r\n");
    const std::string_view header = end == std::string_view::npos ? message : message.substr(0, end + 2);
    const Summary summary = summary_from_header(0, header, 0, {});
    if (summary.subject.empty()) return "the scheduled message without a subject";
    return fmt::format("the scheduled message \"{}\"", summary.subject);
}

// Whether the answer to a STORE shows the flag on the message.
bool stored_flag_shown(const std::vector<imap::Response>& replies, uint32_t uid, std::string_view flag) {
    return std::any_of(replies.begin(), replies.end(), [&](const imap::Response& r) {
        if (r.keyword != "FETCH") return false;
        const auto data = imap::fetch_data(r);
        return (!data.uid || *data.uid == uid) && has_flag(data.flags, flag);
    });
}

// Expunges the messages of the selected folder that the run marked \Deleted: UID
// EXPUNGE of exactly them with UIDPLUS; else EXPUNGE, which takes every \Deleted
// message of the folder, and so only while the folder holds no other one. Answers
// whether they were expunged (false: left for a later run).
asio::awaitable<Result<bool>> expunge_own(imap::ImapConnection& c, const std::vector<uint32_t>& uids) {
    if (uids.empty()) co_return true;
    auto uidplus = co_await imap::server_offers(c, "UIDPLUS");
    if (!uidplus) co_return fail(std::move(uidplus.error()));
    if (!*uidplus) {
        auto found = co_await c.command("UID SEARCH DELETED", imap::Completion::whole);
        if (!found) co_return fail(std::move(found.error()));
        for (const auto& r : *found) {
            if (r.keyword != "SEARCH") continue;
            for (const auto& v : r.values) {
                auto uid = parse_decimal<uint32_t>(v.text);
                if (!uid || std::find(uids.begin(), uids.end(), *uid) == uids.end()) co_return false;
            }
        }
    }
    Status expunged = co_await imap::expunge_uids(c, uids);
    if (!expunged) co_return fail(std::move(expunged.error()));
    co_return true;
}

}  // namespace

asio::awaitable<Result<ScheduledRun>> send_due_scheduled(imap::Pool& pool, std::string account_id,
                                                         std::optional<uint32_t> only) {
    auto only_inbox = mailbox::only_inbox(account_id);
    if (!only_inbox) co_return fail(std::move(only_inbox.error()));
    if (*only_inbox) co_return only ? fail(std::string(kNeedsImapFolders)) : Result<ScheduledRun>(ScheduledRun{});

    AsyncMutex& lock = run_lock(account_id);
    co_await lock.lock();
    AsyncLockGuard hold(lock);

    auto folders = co_await mailbox::account_folders(pool, account_id);
    if (!folders) co_return fail(std::move(folders.error()));
    auto scheduled = find_folder_by_role(*folders, "scheduled");
    if (!scheduled) co_return only ? fail(std::string(imap::kMessageGone)) : Result<ScheduledRun>(ScheduledRun{});
    auto sent = find_folder_by_role(*folders, "sent");
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));

    auto due = co_await fetch_due(pool, account_id, scheduled->name, only, "(UID FLAGS BODY.PEEK[])");
    if (!due) co_return fail(std::move(due.error()));
    if (!*due) co_return only ? fail(std::string(imap::kMessageGone)) : Result<ScheduledRun>(ScheduledRun{});
    imap::ImapConnection& c = *(*due)->lease.connection;
    const auto& replies = (*due)->replies;
    const auto& selection = (*due)->selection;

    // A message the SMTP server has accepted is marked sent at once, before its copy
    // goes into the sent folder: with kSentKeyword, whose presence the server's answer
    // must show, else (a server that keeps no keywords here, or refused this one) with
    // \Deleted. Only once the copy is saved is it marked \Deleted (if it is not yet)
    // and expunged. So a message marked \Deleted without the keyword was deleted by
    // someone else, except on a server that keeps no keywords, where \Deleted alone
    // means sent and copied by an earlier run. Where no mark reaches the server, this
    // process remembers the message.
    const bool keywords = permanent_flag_kept(selection.permanent_flags, kSentKeyword);
    const bool copy_allowed = sent && sent_copy_allowed(account->smtp_host);
    ScheduledRun run;
    std::vector<uint32_t> removed;      // marked \Deleted by this run's rules: expunged at the end
    size_t left_over = 0;               // of them, sent and copied before this run
    std::optional<Error> failure;       // `only`: why it was not sent
    std::optional<Error> not_removed;   // a sent message that stayed in the folder
    bool found = false;                 // `only` was sent now
    for (const auto& r : replies) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(r);
        if (!data.uid || !data.body) continue;
        const uint32_t uid = *data.uid;
        if (only && uid != *only) continue;
        const std::string key = sent_key(account_id, scheduled->name, selection.uid_validity, uid);
        const std::optional<bool> remembered = sent_here(key);
        const bool marked = has_flag(data.flags, kSentKeyword);
        bool deleted = has_flag(data.flags, "\\Deleted");
        // Sent earlier: the keyword, this process's memory, or where no keyword is kept,
        // \Deleted (which "Send now" does not take for a sign of its own).
        const bool earlier = marked || remembered || (deleted && !keywords && !only);
        if (deleted && !earlier) {
            if (only) failure = Error::msg(std::string(kMarkedDeleted));
            continue;
        }
        auto stored = mail::read_schedule_headers(*data.body);
        const std::string what = scheduled_name(stored.message);

        // Marks a sent message; an error only when the connection is lost with it.
        auto mark_sent = [&]() -> asio::awaitable<Status> {
            const auto lost = [&](Error e) {
                return fail(std::move(e).context(
                    fmt::format("{} was sent but could not be marked as sent in the {} folder", what, scheduled->name)));
            };
            if (keywords) {
                auto answer = co_await c.command(fmt::format("UID STORE {} +FLAGS ({})", uid, kSentKeyword),
                                                 imap::Completion::whole);
                if (answer && stored_flag_shown(*answer, uid, kSentKeyword)) co_return Status{};
                if (!answer && !c.usable()) co_return lost(std::move(answer.error()));
            }
            Status marked_deleted = co_await imap::store_flags(c, uid, imap::FlagChange::add, "\\Deleted");
            if (marked_deleted) deleted = true;
            else if (!c.usable()) co_return lost(std::move(marked_deleted.error()));
            co_return Status{};
        };

        bool copied = false;
        if (earlier) {
            // Never sent again. Its copy is saved when it is marked \Deleted with the
            // keyword or, where no keyword is kept, marked \Deleted at all.
            copied = remembered ? *remembered : deleted;
            if (!marked && !deleted) {
                Status again = co_await mark_sent();
                if (!again) co_return fail(std::move(again.error()));
            }
            if (only) failure = Error::msg(fmt::format("{} was already sent", what));
        } else {
            if (!only && (stored.send_at == 0 || stored.send_at > now_seconds())) continue;
            // One unit: the first failure is this message's.
            auto attempt = [&]() -> asio::awaitable<Status> {
                auto from = mail::parse_address(account->email);
                if (!from) co_return fail(std::move(from.error()));
                mail::Envelope envelope{*from, mail::envelope_recipients(stored.recipients)};
                if (envelope.to.empty()) co_return fail("missing destination address, invalid envelope");
                auto password = co_await run_blocking([&account_id] { return load_password(account_id); });
                if (!password) co_return fail(std::move(password.error()));
                auto transport = smtp::smtp_transport(*account, std::move(*password));
                if (!transport) co_return fail(std::move(transport.error()));
                auto reply = co_await smtp::send_mail(*transport, envelope, stored.message);
                if (!reply) co_return fail(std::move(reply.error()).context("sending failed"));
                co_return Status{};
            };
            Status outcome = co_await attempt();
            if (!outcome) {
                if (only) failure = std::move(outcome.error());
                continue;
            }
            remember_sent(key, false);
            ++run.sent;
            found = true;
            Status marked_now = co_await mark_sent();
            if (!marked_now) co_return fail(std::move(marked_now.error()));
        }

        if (!copied && copy_allowed) {
            Status appended = co_await c.append(sent->name, std::string_view("(\\Seen)"), stored.message);
            if (!appended) {
                Error e = std::move(appended.error()).context(sent_copy_failed(what, sent->name));
                if (!c.usable()) co_return fail(std::move(e));
                run.copies_lost.push_back(std::move(e));
                continue;
            }
        }
        remember_sent(key, true);
        if (!deleted) {
            Status marked_deleted = co_await imap::store_flags(c, uid, imap::FlagChange::add, "\\Deleted");
            if (!marked_deleted) {
                Error e = std::move(marked_deleted.error())
                              .context(fmt::format("{} was sent but could not be removed from the {} folder", what,
                                                   scheduled->name));
                if (!c.usable()) co_return fail(std::move(e));
                if (!not_removed) not_removed = std::move(e);
                continue;
            }
        }
        removed.push_back(uid);
        if (earlier && copied) ++left_over;
    }
    auto expunged = co_await expunge_own(c, removed);
    // Marked \Deleted and sent, they are not sent again; the error says they stayed,
    // unless all of them were left by earlier runs (a later run tries again).
    if (!expunged && (removed.size() > left_over || !c.usable())) {
        Error e = std::move(expunged.error())
                      .context(fmt::format("the sent messages could not be removed from the {} folder",
                                           scheduled->name));
        if (!c.usable()) co_return fail(std::move(e));
        if (!not_removed) not_removed = std::move(e);
    }
    co_await imap::return_connection(pool, account_id, std::move((*due)->lease));
    if (not_removed) co_return fail(std::move(*not_removed));
    if (only && !run.copies_lost.empty()) co_return fail(std::move(run.copies_lost.front()));
    if (only && failure) co_return fail(std::move(*failure));
    if (only && !found) co_return fail(std::string(imap::kMessageGone));
    co_return run;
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
