// Reading mail and working on it: open a message, search, starred, flags, move,
// delete, saving attachments and folder management.
#include <fmt/format.h>

#include <algorithm>

#include "accounts/downloads.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "commands/tasks.hpp"
#include "core/json_write.hpp"
#include "core/numbers.hpp"
#include "imap/operations.hpp"
#include "mailbox/held_message.hpp"
#include "mailbox/mailbox.hpp"
#include "mail/message_view.hpp"

namespace quillery {

asio::awaitable<CommandResult> task_open_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto message = read_message_ref(args);
    if (!message) co_return std::unexpected(message.error());
    auto& [account, folder, uid] = *message;
    auto mark_read = args.optional("markRead", &json::read_boolean);
    if (!mark_read) co_return std::unexpected(mark_read.error());
    // Held afterwards, for the saves of its attachments that usually follow.
    auto held = co_await mailbox::fetch_and_hold(*pool, account, folder, uid, mark_read->value_or(true));
    if (!held) co_return command_error(std::move(held.error()));
    auto view = render_message(uid, *(*held)->bytes);
    held->reset();
    if (!view) co_return command_error(std::move(view.error()));
    co_return write_message_view(*view);
}

asio::awaitable<CommandResult> task_search(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto folder = args.text("folder");
    if (!folder) co_return std::unexpected(folder.error());
    auto query = args.text("query");
    if (!query) co_return std::unexpected(query.error());
    auto items = co_await mailbox::search_messages(*pool, *account, *folder, *query);
    if (!items) co_return command_error(std::move(items.error()));
    co_await tell_scheduled_states(*pool, *account, *folder, *items);
    std::string answer = "[";
    for (size_t i = 0; i < items->size(); ++i) {
        if (i) answer.push_back(',');
        append_summary_json(answer, (*items)[i]);
    }
    answer.push_back(']');
    co_return answer;
}

asio::awaitable<CommandResult> task_starred(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto list = co_await mailbox::starred_messages(*pool, *account);
    if (!list) co_return command_error(std::move(list.error()));
    co_return mailbox::write_starred_list(*list);
}

asio::awaitable<CommandResult> task_set_flag(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto message = read_message_ref(args);
    if (!message) co_return std::unexpected(message.error());
    auto& [account, folder, uid] = *message;
    auto flag = args.text("flag");
    if (!flag) co_return std::unexpected(flag.error());
    auto on = args.boolean("on");
    if (!on) co_return std::unexpected(on.error());
    std::string text;
    if (*flag == "seen") text = "\\Seen";
    else if (*flag == "flagged") text = "\\Flagged";
    else if (*flag == "answered") text = "\\Answered";
    else co_return std::unexpected(std::string("unknown flag"));
    auto st = co_await mailbox::set_message_flag(*pool, account, folder, uid, text, *on);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

// How a move or delete out of `folder` may expunge: in the account's scheduled
// folder (where the run's sent messages and other programs' \Deleted messages must
// stay) only the message itself.
static imap::ExpungeRule expunge_rule(const std::vector<Folder>& folders, const std::string& folder) {
    auto scheduled = find_folder_by_role(folders, "scheduled");
    return scheduled && scheduled->name == folder ? imap::ExpungeRule::own_only : imap::ExpungeRule::any;
}

// Every mark of the scheduled run: the claim, every claimant keyword and the sent mark.
static std::string run_marks() {
    return fmt::format("{} {} {}", mail::kSendingKeyword, claim_code_text((1u << kClaimantKeywords) - 1),
                       mail::kSentKeyword);
}

// Takes `marks` off the message that a move put into `target` on `c` (which then has
// `target` selected): the UID the server told, or else the messages there that carry
// the claim's own marks. What fails here leaves the marks on a message that no run
// sends from that folder; only a lost connection is an error.
static asio::awaitable<Status> strip_moved_marks(imap::ImapConnection& c, const std::string& target,
                                                 const imap::MovedTo& moved_to, const std::string& claim_marks,
                                                 const std::string& marks) {
    auto selected = co_await imap::select_folder(c, target);
    if (!selected) co_return c.usable() ? Status{} : fail(std::move(selected.error()));
    std::vector<uint32_t> uids;
    if (moved_to.uid != 0 && moved_to.uid_validity == selected->uid_validity) {
        uids.push_back(moved_to.uid);
    } else {
        std::string criteria = "UID SEARCH";
        for (size_t at = 0; at < claim_marks.size();) {
            const size_t end = std::min(claim_marks.find(' ', at), claim_marks.size());
            if (end > at) criteria += fmt::format(" KEYWORD {}", claim_marks.substr(at, end - at));
            at = end + 1;
        }
        auto found = co_await c.command(criteria, imap::Completion::whole);
        if (!found) co_return c.usable() ? Status{} : fail(std::move(found.error()));
        for (const auto& r : *found) {
            if (r.keyword != "SEARCH") continue;
            for (const auto& v : r.values)
                if (auto uid = parse_decimal<uint32_t>(v.text)) uids.push_back(*uid);
        }
    }
    if (uids.empty()) co_return Status{};
    auto answer = co_await c.command(
        fmt::format("UID STORE {} -FLAGS.SILENT ({})", imap::uid_list(uids), marks), imap::Completion::whole);
    if (!answer && !c.usable()) co_return fail(std::move(answer.error()));
    co_return Status{};
}

// A move (`target`) or a delete for good (no target) of a message of the scheduled
// folder, taken under the claim that the scheduled run takes before it sends: a
// message another copy of the program (or this process) is sending is refused with
// kBeingSent, and once the claim is ours no run can send the message. A claim that
// may have gone out (or this process's own that sent nothing) is taken over at the
// user's word. A message that went out cannot be cancelled (kAlreadySent, `cancel`:
// the move into Drafts); a sent message is otherwise moved or deleted as any other,
// and so are a message marked \Deleted by another program and those of a folder that
// keeps no claim. The copy a move leaves in the target carries no claim (into Drafts,
// no mark of the run at all); an action that fails takes its claim back, so that the
// message waits to be sent as before (this process's next pass does, when the
// connection was lost), and a move whose answer was lost with the connection is
// judged on a fresh connection by whether the message is still in the folder.
static asio::awaitable<CommandResult> leave_scheduled(imap::Pool& pool, const std::string& account,
                                                      const std::string& folder, uint32_t uid,
                                                      std::optional<std::string> target, bool cancel) {
    auto selected = co_await imap::open_folder(pool, account, folder);
    if (!selected) co_return command_error(std::move(selected.error()));
    imap::Lease& lease = selected->lease;
    imap::ImapConnection& c = *lease.connection;
    const ClaimRef ref{account, folder, selected->selection.uid_validity, uid};
    const auto& permanent_flags = selected->selection.permanent_flags;

    auto claim = co_await claim_message(c, ref, permanent_flags);
    if (!claim) co_return command_error(std::move(claim.error()));
    if (claim->claim == Claim::perhaps_sent || claim->claim == Claim::ours_unsent) {
        claim = co_await take_over_claim(c, ref, permanent_flags);
        if (!claim) co_return command_error(std::move(claim.error()));
        // The old claim could not be taken off: it stays, and so does the message.
        if (claim->claim == Claim::refused) {
            co_await imap::return_connection(pool, account, std::move(lease));
            co_return command_error(claim->why ? std::move(*claim->why)
                                               : Error::msg("the server did not let Quillery take its mark off"));
        }
    }
    bool claimed = false;
    std::string_view refusal;
    switch (claim->claim) {
        case Claim::ours: claimed = true; break;
        case Claim::being_sent:
        case Claim::perhaps_sent:  // taken over meanwhile by another's "Send now"
        case Claim::ours_unsent: refusal = kBeingSent; break;
        case Claim::sent:
            if (cancel) refusal = kAlreadySent;
            break;
        case Claim::gone: refusal = imap::kMessageGone; break;
        case Claim::deleted:      // another program's: no run sends it
        case Claim::refused:      // nothing can be marked: no run sends it either
        case Claim::no_keywords:  // no claim there, as no run makes one
            break;
    }
    if (!refusal.empty()) {
        co_await imap::return_connection(pool, account, std::move(lease));
        co_return std::unexpected(std::string(refusal));
    }
    const std::string claim_marks = claimed ? claim_marks_of(ref) : std::string();

    imap::MovedTo moved_to;
    Status done;
    if (target) {
        done = co_await imap::move_selected(c, uid, *target, imap::ExpungeRule::own_only, &moved_to);
    } else {
        // Marked \Deleted before its claim goes: a run leaves a \Deleted message alone.
        done = co_await imap::store_flags(c, uid, imap::FlagChange::add, "\\Deleted");
        if (done && claimed) {
            // Should the claim stay, this process takes it back on its next pass.
            Status released = co_await release_claim(c, ref);
            if (!released && !c.usable()) done = std::move(released);
            claimed = false;
        }
        if (done) {
            const std::vector<uint32_t> deleted{uid};
            auto expunged = co_await imap::expunge_uids(c, deleted, imap::ExpungeRule::own_only);
            if (!expunged) done = fail(std::move(expunged.error()));
        }
    }
    if (!done && claimed && target && !c.usable()) {
        // The move's answer was lost with the connection: the server may have taken
        // it. Looked at on a fresh connection, a message gone from the folder was
        // moved (no action of this program takes a message whose claim it holds), and
        // its copy in the target loses the marks as below.
        auto fresh = co_await imap::open_folder(pool, account, folder);
        if (fresh && fresh->selection.uid_validity == ref.uid_validity) {
            imap::ImapConnection& f = *fresh->lease.connection;
            auto still = co_await imap::uid_present(f, uid);
            if (still && !*still) {
                forget_claim(ref);
                const std::string taken_off = cancel ? run_marks() : claim_marks;
                const imap::MovedTo not_named;  // found by the claim's own keywords
                Status stripped = co_await strip_moved_marks(f, *target, not_named, claim_marks, taken_off);
                if (stripped) co_await imap::return_connection(pool, account, std::move(fresh->lease));
                co_return std::string("null");
            }
            if (still) co_await imap::return_connection(pool, account, std::move(fresh->lease));
        }
    }
    if (!done) {
        // Nothing left the folder: the message waits to be sent again, unclaimed (or
        // this process takes its claim back on the next pass).
        if (claimed && c.usable()) (void)co_await release_claim(c, ref);
        else if (claimed) note_unsent(ref);
        if (c.usable()) co_await imap::return_connection(pool, account, std::move(lease));
        co_return command_error(std::move(done.error()));
    }
    if (claimed) {
        // The message left the folder (or stays there marked \Deleted, for a later
        // expunge: then without its claim, as another program's deleted message).
        Status released = co_await release_claim(c, ref);
        if (!released && !c.usable()) co_return std::string("null");
        const std::string taken_off = cancel ? run_marks() : claim_marks;
        Status stripped = co_await strip_moved_marks(c, *target, moved_to, claim_marks, taken_off);
        if (!stripped) co_return std::string("null");
    }
    co_await imap::return_connection(pool, account, std::move(lease));
    co_return std::string("null");
}

asio::awaitable<CommandResult> task_move_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto message = read_message_ref(args);
    if (!message) co_return std::unexpected(message.error());
    auto& [account, folder, uid] = *message;
    auto target = args.text("target");
    if (!target) co_return std::unexpected(target.error());
    // Taken for every move of the account: a move out of the scheduled folder (the
    // cancel of a sending) must not overlap a run of this process; another copy of
    // the program is kept off by the claim.
    AsyncMutex& lock = run_lock(account);
    co_await lock.lock();
    AsyncLockGuard hold(lock);
    auto folders = co_await mailbox::account_folders(*pool, account);
    if (!folders) co_return command_error(std::move(folders.error()));
    if (expunge_rule(*folders, folder) == imap::ExpungeRule::own_only && *target != folder) {
        auto drafts = find_folder_by_role(*folders, "drafts");
        co_return co_await leave_scheduled(*pool, account, folder, uid, *target, drafts && drafts->name == *target);
    }
    auto st = co_await mailbox::move_message(*pool, account, folder, uid, *target, expunge_rule(*folders, folder));
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_delete_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto message = read_message_ref(args);
    if (!message) co_return std::unexpected(message.error());
    auto& [account, folder, uid] = *message;
    // As for a move: a scheduled message deleted during a run must not be sent by it.
    AsyncMutex& lock = run_lock(account);
    co_await lock.lock();
    AsyncLockGuard hold(lock);
    auto folders = co_await mailbox::account_folders(*pool, account);
    if (!folders) co_return command_error(std::move(folders.error()));
    const imap::ExpungeRule rule = expunge_rule(*folders, folder);
    auto trash = find_folder_by_role(std::move(*folders), "trash");
    std::optional<std::string> target;
    if (trash && trash->name != folder) target = trash->name;
    if (rule == imap::ExpungeRule::own_only) co_return co_await leave_scheduled(*pool, account, folder, uid, target, false);
    if (target) {
        auto st = co_await mailbox::move_message(*pool, account, folder, uid, *target, rule);
        if (!st) co_return command_error(std::move(st.error()));
        co_return "null";
    }
    auto st = co_await mailbox::delete_message_for_good(*pool, account, folder, uid, rule);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_save_attachment(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto message = read_message_ref(args);
    if (!message) co_return std::unexpected(message.error());
    auto& [account, folder, uid] = *message;
    auto index = args.u64("index");
    if (!index) co_return std::unexpected(index.error());
    // The message opened or saved from last, while it is this one still: saving
    // every attachment of a message fetches and parses it once.
    auto held = co_await mailbox::held_or_fetched(*pool, account, folder, uid);
    if (!held) co_return command_error(std::move(held.error()));
    auto file = attachment_bytes(*(*held)->attachments(), *(*held)->bytes, *index);
    held->reset();
    if (!file) co_return std::unexpected(std::string("attachment not found"));
    auto target = save_target();
    if (!target) co_return command_error(std::move(target.error()));
    auto path = write_new_file(*target, safe_file_name(file->name), file->content);
    if (!path) co_return command_error(std::move(path.error()));
    co_return compact(Json(*path));
}

asio::awaitable<CommandResult> task_create_folder(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto name = args.text("name");
    if (!name) co_return std::unexpected(name.error());
    auto st = co_await mailbox::create_folder(*pool, *account, *name);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_rename_folder(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto from = args.text("from");
    if (!from) co_return std::unexpected(from.error());
    auto to = args.text("to");
    if (!to) co_return std::unexpected(to.error());
    auto st = co_await mailbox::rename_folder(*pool, *account, *from, *to);
    mailbox::forget_held_message(*account);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_delete_folder(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto name = args.text("name");
    if (!name) co_return std::unexpected(name.error());
    auto st = co_await mailbox::delete_folder(*pool, *account, *name);
    mailbox::forget_held_message(*account);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

}  // namespace quillery
