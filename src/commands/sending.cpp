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

// What this process knows of scheduled messages beyond the marks on the server: the
// last guard where no mark reaches the server (or the server does not keep it beyond
// the session), so that none is sent twice and none is removed before its copy is
// saved. Keyed by account, folder, UIDVALIDITY and UID.
enum class Known {
    sent,           // the SMTP server took it; its copy in Sent is not saved yet
    copied,         // sent, and its copy saved (or none is kept)
    perhaps_sent,   // the connection failed once its data had gone out: it may have gone
    claim_failed,   // not sent, but its claim could not be taken back: the next run does
};
std::mutex known_guard;
std::map<std::string, Known> known_here;

std::string message_key(const std::string& account, const std::string& folder, const std::string& validity,
                        uint32_t uid) {
    return fmt::format("{}\n{}\n{}\n{}", account, folder, validity, uid);
}
std::optional<Known> known(const std::string& key) {
    std::lock_guard hold(known_guard);
    auto it = known_here.find(key);
    if (it == known_here.end()) return std::nullopt;
    return it->second;
}
void remember(const std::string& key, Known what) {
    std::lock_guard hold(known_guard);
    known_here[key] = what;
}
void forget(const std::string& key) {
    std::lock_guard hold(known_guard);
    known_here.erase(key);
}

}  // namespace

// A due run's folder selected on the account's connection and the FETCH of `items`
// for its messages (or the one `only`); nothing when the folder is empty, and the
// connection is then back in the pool. With `modseq`, the mod-sequences come too
// where the server offers CONDSTORE (`condstore`).
asio::awaitable<Result<std::optional<DueMessages>>> fetch_due(imap::Pool& pool, const std::string& account_id,
                                                              const std::string& folder,
                                                              std::optional<uint32_t> only, std::string_view items,
                                                              bool modseq) {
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

AsyncMutex& run_lock(const std::string& account_id) {
    static KeyedLocks<AsyncMutex> locks;
    return locks[account_id];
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

// How the errors of a scheduled message name it: by its subject, isolated for bidi
// (an override in it turns nothing after it backwards where the page shows them).
std::string scheduled_name(std::string_view message) {
    const size_t end = message.find("\r\n\r\n");
    const std::string_view header = end == std::string_view::npos ? message : message.substr(0, end + 2);
    const Summary summary = summary_from_header(0, header, 0, {});
    if (summary.subject.empty()) return "the scheduled message without a subject";
    return fmt::format("the scheduled message \"{}\"", bidi_isolated(summary.subject));
}

// The Message-ID of a message, as it stands in its header; empty when it has none.
std::string message_id_of(std::string_view message) {
    const size_t end = message.find("\r\n\r\n");
    const std::string_view header = end == std::string_view::npos ? message : message.substr(0, end + 2);
    auto raw = last_raw_field(header, "Message-ID");
    if (!raw) return {};
    std::string_view id = *raw;
    while (!id.empty() && (id.front() == ' ' || id.front() == '\t' || id.front() == '\r' || id.front() == '\n'))
        id.remove_prefix(1);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r' || id.back() == '\n'))
        id.remove_suffix(1);
    return std::string(id);
}

// Whether the answer to a STORE shows the flag on the message.
bool stored_flag_shown(const std::vector<imap::Response>& replies, uint32_t uid, std::string_view flag) {
    return std::any_of(replies.begin(), replies.end(), [&](const imap::Response& r) {
        if (r.keyword != "FETCH") return false;
        const auto data = imap::fetch_data(r);
        return (!data.uid || *data.uid == uid) && has_flag(data.flags, flag);
    });
}

// The claim of a scheduled message before it is sent: the claim keyword stored, and
// shown on the message in the server's answer. With a mod-sequence the STORE is
// conditional (UNCHANGEDSINCE): a message another run changed since it was read
// (claimed it, most likely) is reported MODIFIED and left to that run. Without one,
// the flags are read again just before the STORE; another copy of the program that
// reads them between that read and the STORE may claim the message as well.
enum class Claim {
    ours,     // claimed by this run: it may be sent
    taken,    // claimed, sent or deleted by someone else meanwhile, or gone: left alone
    refused,  // the server did not store or show the mark: it must not be sent
};
struct ClaimOutcome {
    Claim claim = Claim::refused;
    std::optional<Error> why;  // for a refusal
};

asio::awaitable<Result<ClaimOutcome>> claim_message(imap::ImapConnection& c, uint32_t uid,
                                                    std::optional<uint64_t> modseq) {
    const auto refused = [&](Error e) -> Result<ClaimOutcome> {
        if (!c.usable()) return fail(std::move(e));
        return ClaimOutcome{Claim::refused, std::move(e)};
    };
    std::string line;
    if (modseq) {
        line = fmt::format("UID STORE {} (UNCHANGEDSINCE {}) +FLAGS ({})", uid, *modseq, mail::kSendingKeyword);
    } else {
        auto now = co_await c.command(fmt::format("UID FETCH {} (UID FLAGS)", uid), imap::Completion::whole);
        if (!now) co_return refused(std::move(now.error()));
        bool present = false;
        for (const auto& r : *now) {
            if (r.keyword != "FETCH") continue;
            const auto data = imap::fetch_data(r);
            if (data.uid != uid) continue;
            present = true;
            if (has_flag(data.flags, mail::kSendingKeyword) || has_flag(data.flags, mail::kSentKeyword) ||
                has_flag(data.flags, "\\Deleted"))
                co_return ClaimOutcome{Claim::taken, std::nullopt};
        }
        if (!present) co_return ClaimOutcome{Claim::taken, std::nullopt};
        line = fmt::format("UID STORE {} +FLAGS ({})", uid, mail::kSendingKeyword);
    }
    auto answer = co_await c.command(line, imap::Completion::whole);
    if (!answer) co_return refused(std::move(answer.error()));
    if (modseq && c.completion_code && ascii_iequals(*c.completion_code, "MODIFIED") &&
        imap::uid_set_holds(c.completion_code_text, uid))
        co_return ClaimOutcome{Claim::taken, std::nullopt};
    if (!stored_flag_shown(*answer, uid, mail::kSendingKeyword))
        co_return refused(Error::msg("the server did not keep the mark"));
    co_return ClaimOutcome{Claim::ours, std::nullopt};
}

// The Sent folder's messages among `ids` (their Message-IDs), looked for on the run's
// connection, which then has the scheduled folder selected again, as it was.
asio::awaitable<Result<std::vector<std::string>>> ids_in_sent(imap::ImapConnection& c, const std::string& sent,
                                                              const std::string& scheduled,
                                                              const std::string& uid_validity,
                                                              const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    auto selected = co_await imap::select_folder(c, sent);
    // A Sent folder that cannot be looked in hides no copy: one is saved (or refused).
    if (!selected && !c.usable()) co_return fail(std::move(selected.error()));
    for (const auto& id : selected ? ids : std::vector<std::string>{}) {
        auto quoted = imap::quote(id);
        if (!quoted) continue;  // a Message-ID no search can name: the copy is saved again
        auto answer = co_await c.command("UID SEARCH HEADER Message-ID " + *quoted, imap::Completion::whole);
        if (!answer) {
            if (!c.usable()) co_return fail(std::move(answer.error()));
            continue;
        }
        const bool there = std::any_of(answer->begin(), answer->end(),
                                       [](const imap::Response& r) { return r.keyword == "SEARCH" && !r.values.empty(); });
        if (there) found.push_back(id);
    }
    auto again = co_await imap::select_folder(c, scheduled);
    if (!again) co_return fail(std::move(again.error()));
    if (again->uid_validity != uid_validity)
        co_return fail(fmt::format("the {} folder changed while Quillery was sending from it", scheduled));
    co_return found;
}

// One message of the scheduled folder as the run fetched it.
struct DueMessage {
    uint32_t uid = 0;
    std::vector<std::string> flags;
    std::optional<uint64_t> modseq;
    mail::ScheduleHeaders stored;
};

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

    auto due = co_await fetch_due(pool, account_id, scheduled->name, only, "(UID FLAGS BODY.PEEK[])", true);
    if (!due) co_return fail(std::move(due.error()));
    if (!*due) co_return only ? fail(std::string(imap::kMessageGone)) : Result<ScheduledRun>(ScheduledRun{});
    imap::ImapConnection& c = *(*due)->lease.connection;
    const imap::Selection& selection = (*due)->selection;
    const std::string& folder = scheduled->name;

    // The marks, in their order:
    // - before the SMTP server gets a message, the run claims it (kSendingKeyword,
    //   conditional on its mod-sequence where the server keeps them); only a claim the
    //   server's answer shows lets it go out, so two copies of the program never both
    //   send it, and a message claimed but not marked sent (the sending was cut off)
    //   is never sent again without the user's word ("Send now");
    // - once the SMTP server took it: kSentKeyword; a failure known to have sent
    //   nothing takes the claim back, and the message waits for the next run;
    // - once its copy is in the sent folder: \Deleted, and the expunge of exactly the
    //   run's own messages.
    // So a message marked \Deleted without the keyword was deleted by someone else.
    // A folder that keeps no keywords keeps no claim either: there \Deleted is the
    // sent mark at once, \Deleted alone means sent and copied by an earlier run, and
    // two copies of the program can both send a message. Where nothing can be marked
    // (a read-only folder, or neither keywords nor \Deleted kept), nothing is sent.
    const bool keywords = permanent_flag_kept(selection.permanent_flags, mail::kSendingKeyword);
    std::optional<std::string> unmarkable;
    if (selection.read_only)
        unmarkable = fmt::format("the {} folder is read-only, so Quillery cannot mark what it sends", folder);
    else if (!keywords && !permanent_flag_kept(selection.permanent_flags, "\\Deleted"))
        unmarkable = fmt::format("the {} folder keeps no marks, so Quillery cannot mark what it sends", folder);
    const bool copy_allowed = sent && sent_copy_allowed(account->smtp_host);

    std::vector<DueMessage> messages;
    for (auto& r : (*due)->replies) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(std::move(r));
        if (!data.uid || !data.body) continue;
        if (only && *data.uid != *only) continue;
        messages.push_back(
            DueMessage{*data.uid, std::move(data.flags), data.modseq, mail::read_schedule_headers(*data.body)});
    }
    (*due)->replies.clear();

    const auto key_of = [&](uint32_t uid) { return message_key(account_id, folder, selection.uid_validity, uid); };
    const auto warn = [&](ScheduledRun& run, std::string_view kind, uint32_t uid, Error e) {
        run.warnings.push_back(
            ScheduledWarning{std::move(e), fmt::format("{}\n{}\n{}\n{}", kind, folder, selection.uid_validity, uid)});
    };

    // A message marked sent whose copy this process did not save may have its copy in
    // Sent already (saved just before the connection dropped): looked for by its
    // Message-ID before another is saved.
    std::vector<std::string> copies_found;
    if (copy_allowed) {
        std::vector<std::string> ids;
        for (const auto& m : messages) {
            if (!has_flag(m.flags, mail::kSentKeyword) || has_flag(m.flags, "\\Deleted") || known(key_of(m.uid)))
                continue;
            if (std::string id = message_id_of(m.stored.message); !id.empty()) ids.push_back(std::move(id));
        }
        if (!ids.empty()) {
            auto found = co_await ids_in_sent(c, sent->name, folder, selection.uid_validity, ids);
            if (!found) co_return fail(std::move(found.error()));
            copies_found = std::move(*found);
        }
    }

    ScheduledRun run;
    std::vector<uint32_t> removed;      // marked \Deleted by this run's rules: expunged at the end
    size_t left_over = 0;               // of them, sent and copied before this run
    std::optional<Error> failure;       // `only`: why it was not sent
    std::optional<Error> not_removed;   // a sent message that stayed in the folder
    bool found = false;                 // `only` was sent now
    for (auto& m : messages) {
        const uint32_t uid = m.uid;
        const std::string key = key_of(uid);
        const std::optional<Known> here = known(key);
        const bool marked = has_flag(m.flags, mail::kSentKeyword);
        const bool claimed = has_flag(m.flags, mail::kSendingKeyword);
        bool deleted = has_flag(m.flags, "\\Deleted");
        const bool sent_here = here == Known::sent || here == Known::copied;
        // Sent earlier: the keyword, this process's memory, or where no keyword is kept,
        // \Deleted (which "Send now" does not take for a sign of its own).
        const bool earlier = marked || sent_here || (deleted && !keywords && !only);
        if (deleted && !earlier) {
            if (only) failure = Error::msg(std::string(kMarkedDeleted));
            continue;
        }
        const mail::ScheduleHeaders& stored = m.stored;
        const std::string what = scheduled_name(stored.message);

        // Marks a sent message; an error only when the connection is lost with it. A
        // mark the server does not keep leaves the claim (a folder with keywords) as
        // the sign that the message went out.
        auto mark_sent = [&]() -> asio::awaitable<Status> {
            const auto lost = [&](Error e) {
                return fail(std::move(e).context(
                    fmt::format("{} was sent but could not be marked as sent in the {} folder", what, folder)));
            };
            if (keywords) {
                auto answer = co_await c.command(fmt::format("UID STORE {} +FLAGS ({})", uid, mail::kSentKeyword),
                                                 imap::Completion::whole);
                if (!answer && !c.usable()) co_return lost(std::move(answer.error()));
                co_return Status{};
            }
            Status marked_deleted = co_await imap::store_flags(c, uid, imap::FlagChange::add, "\\Deleted");
            if (marked_deleted) deleted = true;
            else if (!c.usable()) co_return lost(std::move(marked_deleted.error()));
            co_return Status{};
        };

        bool copied = false;
        if (earlier) {
            // Never sent again. Its copy is saved when it is marked \Deleted (with the
            // keyword, or where no keyword is kept, at all), or found in Sent.
            copied = sent_here ? *here == Known::copied
                               : deleted || std::find(copies_found.begin(), copies_found.end(),
                                                 message_id_of(stored.message)) != copies_found.end();
            if (!marked && !deleted) {
                Status again = co_await mark_sent();
                if (!again) co_return fail(std::move(again.error()));
            }
            if (only) failure = Error::msg(fmt::format("{} was already sent", what));
        } else {
            // A claim without the sent mark: a run that claimed it stopped before it
            // knew, or this process could not take back the claim of a failed send.
            bool resend = false;  // sent at the user's word, over its old claim
            // The mod-sequence the claim is conditional on: the one read with the
            // message, unless this run changed the message since.
            std::optional<uint64_t> modseq = (*due)->condstore ? m.modseq : std::nullopt;
            if (here == Known::claim_failed && claimed) {
                Status released = co_await imap::store_flags(c, uid, imap::FlagChange::remove, mail::kSendingKeyword);
                if (!released) {
                    if (!c.usable()) co_return fail(std::move(released.error()));
                    if (only) failure = std::move(released.error());
                    continue;
                }
                forget(key);
                if (!only) continue;  // a failed send is tried again by the next run
                modseq.reset();
            } else if (here == Known::claim_failed) {
                forget(key);  // its claim is gone already: a claim seen later is another's
            } else if (claimed || here == Known::perhaps_sent) {
                if (!only) {
                    warn(run, "perhaps", uid,
                         Error::msg(fmt::format("{} may have gone out: its sending was interrupted, so Quillery does "
                                                "not send it again by itself (Send now sends it)",
                                                what)));
                    continue;
                }
                resend = true;
            }
            if (!only && (stored.send_at == 0 || stored.send_at > now_seconds())) continue;
            if (unmarkable) {
                Error e = Error::msg(*unmarkable).context(fmt::format("{} was not sent", what));
                if (only) failure = std::move(e);
                else warn(run, "unmarkable", uid, std::move(e));
                continue;
            }
            // Everything that can fail before a connection, before the claim.
            auto from = mail::parse_address(account->email);
            std::optional<smtp::Transport> transport;
            mail::Envelope envelope;
            Status prepared = co_await [&]() -> asio::awaitable<Status> {
                if (!from) co_return fail(std::move(from.error()));
                envelope = mail::Envelope{*from, mail::envelope_recipients(stored.recipients)};
                if (envelope.to.empty()) co_return fail("missing destination address, invalid envelope");
                auto password = co_await run_blocking([&account_id] { return load_password(account_id); });
                if (!password) co_return fail(std::move(password.error()));
                auto made = smtp::smtp_transport(*account, std::move(*password));
                if (!made) co_return fail(std::move(made.error()));
                transport = std::move(*made);
                co_return Status{};
            }();
            if (!prepared) {
                if (only) failure = std::move(prepared.error());
                continue;
            }
            const bool claiming = keywords && !resend;
            if (claiming) {
                auto claim = co_await claim_message(c, uid, modseq);
                if (!claim) co_return fail(std::move(claim.error()));
                if (claim->claim == Claim::taken) {
                    if (only) failure = Error::msg("this message is already being sent");
                    continue;
                }
                if (claim->claim == Claim::refused) {
                    Error e = std::move(*claim->why)
                                  .context(fmt::format("{} was not sent: Quillery could not mark it as being sent in "
                                                       "the {} folder",
                                                       what, folder));
                    if (only) failure = std::move(e);
                    else warn(run, "unmarkable", uid, std::move(e));
                    continue;
                }
            }
            smtp::SendProgress progress;
            auto reply = co_await smtp::send_mail(*transport, envelope, stored.message, &progress);
            if (!reply) {
                Error e = std::move(reply.error()).context("sending failed");
                if (progress.may_have_gone) {
                    // Its claim stays (where there is one): perhaps sent, never sent
                    // again by a run.
                    remember(key, Known::perhaps_sent);
                } else if (claiming) {
                    Status released =
                        co_await imap::store_flags(c, uid, imap::FlagChange::remove, mail::kSendingKeyword);
                    if (released) {
                        forget(key);
                    } else {
                        remember(key, Known::claim_failed);
                        if (!c.usable()) co_return fail(std::move(released.error()));
                    }
                }
                if (only) failure = std::move(e);
                continue;
            }
            remember(key, Known::sent);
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
                warn(run, "copy", uid, std::move(e));
                continue;
            }
        }
        remember(key, Known::copied);
        if (!deleted) {
            Status marked_deleted = co_await imap::store_flags(c, uid, imap::FlagChange::add, "\\Deleted");
            if (!marked_deleted) {
                Error e = std::move(marked_deleted.error())
                              .context(fmt::format("{} was sent but could not be removed from the {} folder", what,
                                                   folder));
                if (!c.usable()) co_return fail(std::move(e));
                if (!not_removed) not_removed = std::move(e);
                continue;
            }
        }
        removed.push_back(uid);
        if (earlier && copied) ++left_over;
    }
    auto expunged = co_await imap::expunge_uids(c, removed, imap::ExpungeRule::own_only);
    // Marked \Deleted and sent, they are not sent again; the error says they stayed,
    // unless all of them were left by earlier runs (a later run tries again).
    if (!expunged && (removed.size() > left_over || !c.usable())) {
        Error e = std::move(expunged.error())
                      .context(fmt::format("the sent messages could not be removed from the {} folder", folder));
        if (!c.usable()) co_return fail(std::move(e));
        if (!not_removed) not_removed = std::move(e);
    }
    co_await imap::return_connection(pool, account_id, std::move((*due)->lease));
    if (not_removed) co_return fail(std::move(*not_removed));
    if (only && !run.warnings.empty()) co_return fail(std::move(run.warnings.front().error));
    if (only && failure) co_return fail(std::move(*failure));
    if (only && !found) co_return fail(std::string(imap::kMessageGone));
    co_return run;
}

asio::awaitable<Result<bool>> scheduled_message_sent(imap::Pool& pool, const std::string& account_id,
                                                     const std::string& folder, uint32_t uid) {
    auto selected = co_await imap::open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    imap::ImapConnection& c = *selected->lease.connection;
    auto answer = co_await c.command(fmt::format("UID FETCH {} (UID FLAGS)", uid), imap::Completion::whole);
    if (!answer) co_return fail(std::move(answer.error()));
    bool present = false, marked = false;
    for (const auto& r : *answer) {
        if (r.keyword != "FETCH") continue;
        const auto data = imap::fetch_data(r);
        if (data.uid != uid) continue;
        present = true;
        marked = has_flag(data.flags, mail::kSentKeyword);
    }
    const auto here = known(message_key(account_id, folder, selected->selection.uid_validity, uid));
    co_await imap::return_connection(pool, account_id, std::move(selected->lease));
    // A message no longer there is the move's to answer for.
    co_return present && (marked || here == Known::sent || here == Known::copied);
}

}  // namespace quillery
