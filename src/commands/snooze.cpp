#include "commands/snooze.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"
#include "mail/summary.hpp"

namespace quillery {

namespace {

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

// How a warning names a snoozed message: by its subject, isolated for bidi.
std::string snoozed_name(const Summary& summary) {
    if (summary.subject.empty()) return "the snoozed message without a subject";
    return fmt::format("the snoozed message \"{}\"", bidi_isolated(summary.subject));
}

bool is_message_gone(const Error& e) { return e.messages.size() == 1 && e.messages.front() == imap::kMessageGone; }

// The search that finds a message moved into the selected folder: by its Message-ID
// where it has one, and by the keywords it carries; nothing when neither names it.
std::optional<std::string> moved_copy_search(const std::string& message_id, const std::vector<std::string>& keywords) {
    std::string criteria;
    if (!message_id.empty())
        if (auto quoted = imap::quote(message_id)) criteria = "HEADER Message-ID " + *quoted;
    for (const auto& keyword : keywords) {
        if (!criteria.empty()) criteria += ' ';
        criteria += "KEYWORD " + keyword;
    }
    if (criteria.empty()) return std::nullopt;
    return "UID SEARCH " + criteria;
}

// The UIDs a UID SEARCH found; an error only when the connection is lost (a refused
// search finds nothing).
asio::awaitable<Result<std::vector<uint32_t>>> search_uids(imap::ImapConnection& c, const std::string& line) {
    std::vector<uint32_t> uids;
    auto answer = co_await c.command(line, imap::Completion::whole);
    if (!answer) {
        if (!c.usable()) co_return fail(std::move(answer.error()));
        co_return uids;
    }
    for (const auto& r : *answer) {
        if (r.keyword != "SEARCH") continue;
        for (const auto& v : r.values)
            if (auto uid = parse_decimal<uint32_t>(v.text)) uids.push_back(*uid);
    }
    co_return uids;
}

// A due message of the snoozed folder as the wake read it, and once moved, its copy.
struct Waking {
    uint32_t uid = 0;                   // in the snoozed folder
    std::vector<std::string> keywords;  // its snooze keywords, written from their numbers
    std::string message_id;             // empty: none
    std::string name;                   // how a warning names it
    std::string marks;                  // what its copy in the inbox loses: \Seen and the keywords
    std::vector<uint32_t> copies;       // its UID in the inbox, where known
    std::string copies_validity;        // the inbox's UIDVALIDITY they belong to (empty: found now)
};

// Takes the marks off the woken messages' copies in the inbox, each found by its
// search where the move did not say its UID. The inbox is selected first, unless
// `selected` gives the UIDVALIDITY of its selection on `c` already. A refusal leaves
// the marks on a message that is in the inbox all the same; an error only when the
// connection is lost.
asio::awaitable<Status> clear_woken(imap::ImapConnection& c, const std::string& inbox, std::vector<Waking>& woken,
                                    std::optional<std::string> selected) {
    if (woken.empty()) co_return Status{};
    std::optional<std::string> validity = std::move(selected);
    if (!validity) {
        auto selected = co_await imap::select_folder(c, inbox);
        if (!selected) {
            if (!c.usable()) co_return fail(std::move(selected.error()));
            co_return Status{};
        }
        validity = selected->uid_validity;
    }
    for (auto& w : woken) {
        // A UID the move named belongs to the inbox only while its UIDVALIDITY holds.
        if (!w.copies.empty() && !w.copies_validity.empty() && validity != w.copies_validity) w.copies.clear();
        if (w.copies.empty()) {
            auto line = moved_copy_search(w.message_id, w.keywords);
            if (!line) continue;  // its \Seen went before the move
            auto found = co_await search_uids(c, *line);
            if (!found) co_return fail(std::move(found.error()));
            w.copies = std::move(*found);
        }
        for (uint32_t uid : w.copies) {
            Status cleared = co_await imap::store_flags(c, uid, imap::FlagChange::remove, w.marks);
            if (!cleared && !c.usable()) co_return cleared;
        }
    }
    co_return Status{};
}

}  // namespace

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

std::optional<std::string> snooze_restore_line(uint32_t uid, const std::vector<std::string>& flags,
                                               const std::string& keyword) {
    bool earlier = false, same = false;
    for (const auto& f : flags) {
        if (f == keyword) same = true;
        else if (is_snooze_keyword(f)) earlier = true;
    }
    if (!earlier) {
        if (same) return std::nullopt;
        return imap::store_line(uid, imap::FlagChange::remove, keyword);
    }
    // The list the snooze replaced, as the snooze wrote the rest of it, with the
    // earlier keywords written from their numbers.
    std::string list;
    for (const auto& f : flags) {
        if (is_snooze_keyword(f) || ascii_iequals(f, "\\Recent") || !writable_flag(f)) continue;
        list += f;
        list += ' ';
    }
    for (const auto& k : snooze_keywords_in(flags)) {
        list += k;
        list += ' ';
    }
    if (!list.empty()) list.pop_back();
    return imap::store_line(uid, imap::FlagChange::replace, list);
}

asio::awaitable<Result<WakeRun>> wake_due_snoozed(imap::Pool& pool, std::string account_id,
                                                  std::optional<uint32_t> only) {
    auto only_inbox = mailbox::only_inbox(account_id);
    if (!only_inbox) co_return fail(std::move(only_inbox.error()));
    if (*only_inbox) co_return only ? fail(std::string(kNeedsImapFolders)) : Result<WakeRun>(WakeRun{});

    AsyncMutex& lock = run_lock(account_id);
    co_await lock.lock();
    AsyncLockGuard hold(lock);

    auto folders = co_await mailbox::account_folders(pool, account_id);
    if (!folders) co_return fail(std::move(folders.error()));
    auto snoozed = find_folder_by_role(*folders, "snoozed");
    auto inbox = find_folder_by_role(*folders, "inbox");
    if (!snoozed || !inbox) co_return only ? fail(std::string(imap::kMessageGone)) : Result<WakeRun>(WakeRun{});

    auto due = co_await fetch_due(pool, account_id, snoozed->name, only, "(UID FLAGS BODY.PEEK[HEADER])");
    if (!due) co_return fail(std::move(due.error()));
    if (!*due) co_return only ? fail(std::string(imap::kMessageGone)) : Result<WakeRun>(WakeRun{});
    imap::ImapConnection& c = *(*due)->lease.connection;
    const std::string uid_validity = (*due)->selection.uid_validity;
    const std::optional<std::string> permanent_flags = (*due)->selection.permanent_flags;

    const int64_t now = now_seconds();
    std::vector<Waking> messages;
    for (const auto& r : (*due)->replies) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(r);
        auto summary = imap::summary_from_fetch(data);
        if (!summary) continue;
        if (only && summary->uid != *only) continue;
        if (has_flag(data.flags, "\\Deleted")) continue;
        if (!only && !(summary->snoozed_until > 0 && summary->snoozed_until <= now)) continue;
        Waking m{summary->uid, snooze_keywords_in(data.flags), message_id_field(data.header.value_or("")),
                 snoozed_name(*summary), "\\Seen", {}, {}};
        for (const auto& keyword : m.keywords) m.marks += " " + keyword;
        messages.push_back(std::move(m));
    }
    (*due)->replies.clear();

    // Each message keeps what makes it due until it is in the inbox: it is moved
    // first, and its copy there loses \Seen and its snooze keywords after. A move that
    // is refused leaves it snoozed, and the next pass tries again; one that finds it
    // gone (another copy of the program woke it) leaves it to that one.
    WakeRun run;
    std::vector<Waking> woken;
    std::optional<Error> failure;  // `only`: why it was not woken
    std::optional<Error> lost;     // the connection failed
    std::optional<Waking> unknown;  // the message whose move's answer was lost with it
    std::optional<ClaimRef> unknown_ref;
    for (auto& m : messages) {
        // Claimed first, as a scheduled message is before it is sent: of two copies of
        // the program waking it at once, only the one whose claim holds moves it. A
        // claim that stood longer than the bound (its waker stopped) is taken over:
        // waking late is harmless, waking twice is not.
        const ClaimRef ref{account_id, snoozed->name, uid_validity, m.uid};
        auto claim = co_await claim_message(c, ref, permanent_flags);
        if (claim && claim->claim == Claim::sent) {
            // The scheduled run's sent mark, on a message moved out of Scheduled after it
            // went out and snoozed since, tells nothing here: it goes, and the message
            // is claimed as any other (where the server refuses that, it stays as it was).
            Status unmarked = co_await imap::store_flags(c, m.uid, imap::FlagChange::remove, mail::kSentKeyword);
            if (!unmarked && !c.usable()) {
                lost = std::move(unmarked.error());
                break;
            }
            claim = co_await claim_message(c, ref, permanent_flags);
        }
        if (claim && (claim->claim == Claim::perhaps_sent || claim->claim == Claim::ours_unsent))
            claim = co_await take_over_claim(c, ref, permanent_flags);
        if (!claim) {
            lost = std::move(claim.error());
            break;
        }
        const bool claimed = claim->claim == Claim::ours;
        if (!claimed && claim->claim != Claim::no_keywords) {
            if (claim->claim == Claim::refused) {
                Error e = std::move(*claim->why)
                              .context(fmt::format("{} could not be moved back into the {} folder: Quillery could "
                                                   "not mark it in the {} folder",
                                                   m.name, inbox->name, snoozed->name));
                if (only) failure = std::move(e);
                else
                    run.warnings.push_back(ScheduledWarning{
                        std::move(e), fmt::format("wake\n{}\n{}\n{}", snoozed->name, uid_validity, m.uid)});
            } else if (only) {
                failure = claim->claim == Claim::being_sent
                              ? Error::msg(std::string(kBeingWoken))
                              : Error::msg(std::string(imap::kMessageGone));
            }
            continue;
        }
        if (claimed) m.marks += " " + claim_marks_of(ref);
        // A message that no search could find in the inbox loses \Seen before it moves.
        if (!moved_copy_search(m.message_id, m.keywords)) {
            Status unseen = co_await imap::store_flags(c, m.uid, imap::FlagChange::remove, "\\Seen");
            if (!unseen && !c.usable()) {
                if (claimed) note_unsent(ref);
                lost = std::move(unseen.error());
                break;
            }
        }
        imap::MovedTo to;
        Status moved = co_await imap::move_selected(c, m.uid, inbox->name, imap::ExpungeRule::any, &to);
        if (!moved) {
            if (!c.usable()) {
                lost = std::move(moved.error());
                unknown = std::move(m);
                unknown_ref = ref;
                break;
            }
            if (is_message_gone(moved.error())) {
                forget_claim(ref);
                if (only) failure = std::move(moved.error());
                continue;
            }
            // Refused: it stays snoozed, unclaimed again.
            if (claimed) {
                Status released = co_await release_claim(c, ref);
                if (!released && !c.usable()) {
                    lost = std::move(released.error());
                    break;
                }
            }
            Error e = std::move(moved.error())
                          .context(fmt::format("{} could not be moved back into the {} folder{}", m.name,
                                               inbox->name, only ? "" : "; Quillery tries again"));
            if (only) failure = std::move(e);
            else
                run.warnings.push_back(ScheduledWarning{
                    std::move(e), fmt::format("wake\n{}\n{}\n{}", snoozed->name, uid_validity, m.uid)});
            continue;
        }
        forget_claim(ref);
        if (to.uid != 0 && !to.uid_validity.empty()) {
            m.copies.push_back(to.uid);
            m.copies_validity = to.uid_validity;
        }
        woken.push_back(std::move(m));
    }
    if (!lost) {
        Status cleared = co_await clear_woken(c, inbox->name, woken, std::nullopt);
        if (!cleared) lost = std::move(cleared.error());
    }
    co_await imap::return_connection(pool, account_id, std::move((*due)->lease));
    if (lost) {
        // The connection failed. Where the server took a move before, its message is in
        // the inbox: it is looked for there by its Message-ID and keywords, and the woken
        // ones lose their marks, on a fresh connection. What was not moved stays snoozed.
        auto fresh = co_await imap::open_folder(pool, account_id, inbox->name);
        if (!fresh) co_return fail(std::move(*lost));
        imap::ImapConnection& f = *fresh->lease.connection;
        if (unknown) {
            if (auto line = moved_copy_search(unknown->message_id, unknown->keywords)) {
                auto found = co_await search_uids(f, *line);
                if (!found) co_return fail(std::move(*lost));
                if (!found->empty()) {
                    unknown->copies = std::move(*found);
                    woken.push_back(std::move(*unknown));
                }
            }
            // Still snoozed: its claim (if it stands) is this process's, taken back by
            // the next pass.
            if (unknown_ref) {
                if (woken.empty() || woken.back().uid != unknown_ref->uid) note_unsent(*unknown_ref);
                else forget_claim(*unknown_ref);
            }
        }
        Status cleared = co_await clear_woken(f, inbox->name, woken, fresh->selection.uid_validity);
        if (!cleared) co_return fail(std::move(*lost));
        co_await imap::return_connection(pool, account_id, std::move(fresh->lease));
        if (only && woken.empty()) co_return fail(std::move(*lost));
    }
    run.woke = static_cast<uint32_t>(woken.size());
    if (only && woken.empty()) co_return fail(failure ? std::move(*failure) : Error::msg(std::string(imap::kMessageGone)));
    co_return run;
}

asio::awaitable<Status> snooze_message(imap::Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                       int64_t until) {
    auto only_inbox = mailbox::only_inbox(account_id);
    if (!only_inbox) co_return fail(std::move(only_inbox.error()));
    if (*only_inbox) co_return fail(std::string(kNeedsImapFolders));
    if (until <= now_seconds()) co_return fail("pick a time in the future");
    auto target = co_await mailbox::folder_with_role(pool, account_id, "snoozed");
    if (!target) co_return fail(std::move(target.error()));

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
    auto current =
        co_await c.command(fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[HEADER])", uid), imap::Completion::streamed);
    if (!current) co_return fail(std::move(current.error()));
    std::vector<std::string> flags;
    std::string message_id;
    bool present = false;
    for (const auto& r : *current) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(r);
        if (data.uid != uid) continue;
        present = true;
        flags = std::move(data.flags);
        message_id = message_id_field(data.header.value_or(""));
    }
    if (!present) {
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return fail(std::string(imap::kMessageGone));
    }
    // Judged by its tagged status: a message without its keyword in the snoozed
    // folder would never wake by itself.
    const auto restore = snooze_restore_line(uid, flags, keyword);
    auto marked = co_await c.command(snooze_store_line(uid, flags, keyword), imap::Completion::whole);
    if (!marked) {
        if (!c.usable()) {
            // The STORE may have been taken: it is taken back on a fresh connection.
            co_await imap::return_connection(pool, account_id, std::move(lease));
            if (restore) {
                auto fresh = co_await imap::open_folder(pool, account_id, folder);
                if (fresh) {
                    auto back = co_await fresh->lease.connection->command(*restore, imap::Completion::whole);
                    if (back) co_await imap::return_connection(pool, account_id, std::move(fresh->lease));
                }
            }
            co_return fail(std::move(marked.error()));
        }
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return fail(std::string(kKeywordRefused));
    }
    Status moved = co_await imap::move_selected(c, uid, *target);
    if (moved) {
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return Status{};
    }
    if (c.usable()) {
        // Refused, or gone: a message still here is left as it was.
        if (restore) (void)co_await c.command(*restore, imap::Completion::whole);
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return moved;
    }
    co_await imap::return_connection(pool, account_id, std::move(lease));

    // The move's answer was lost with the connection: where the message is now, seen on
    // a fresh connection, says whether the server took it. Gone from the folder and in
    // the snoozed one with its keyword: snoozed. Still here, with a copy in the snoozed
    // folder (a server without MOVE took the copy): the move is finished. Still here
    // without one: not snoozed, and left as it was.
    Error why = std::move(moved.error());
    auto fresh = co_await imap::open_folder(pool, account_id, folder);
    if (!fresh) co_return fail(std::move(why));
    imap::ImapConnection& f = *fresh->lease.connection;
    auto still = co_await imap::uid_present(f, uid);
    if (!still) co_return fail(std::move(why));
    const std::vector<std::string> keywords(1, keyword);
    const auto search = moved_copy_search(message_id, keywords);
    std::vector<uint32_t> copies;
    if (search && (!*still || !message_id.empty())) {
        auto in_target = co_await imap::select_folder(f, *target);
        if (!in_target) co_return fail(std::move(why));
        auto found = co_await search_uids(f, *search);
        if (!found) co_return fail(std::move(why));
        for (uint32_t u : *found)
            if (!(*target == folder && u == uid)) copies.push_back(u);
        if (*still) {
            auto back = co_await imap::select_folder(f, folder);
            if (!back) co_return fail(std::move(why));
        }
    }
    Status outcome;
    if (!*still) {
        if (copies.empty()) outcome = fail(std::string(imap::kMessageGone));
    } else if (!copies.empty()) {
        outcome = co_await imap::store_flags(f, uid, imap::FlagChange::add, "\\Deleted");
        if (outcome) {
            const std::vector<uint32_t> removed(1, uid);
            outcome = co_await imap::expunge_uids(f, removed);
        }
    } else {
        if (restore) (void)co_await f.command(*restore, imap::Completion::whole);
        outcome = fail(std::move(why));
    }
    co_await imap::return_connection(pool, account_id, std::move(fresh->lease));
    co_return outcome;
}

}  // namespace quillery
