// The sending commands: send, schedule_send, send_scheduled_now, snooze, unsnooze
// and run_due.
#include <fmt/format.h>

#include <algorithm>

#include "accounts/store.hpp"
#include "commands/sending.hpp"
#include "commands/snooze.hpp"
#include "commands/tasks.hpp"
#include "core/json_write.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "mail/draft.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"
#include "smtp/client.hpp"

namespace quillery {

namespace {

CommandResult null_answer() { return std::string("null"); }

// Whether `folder` holds a message (not marked \Deleted) with this Message-ID, looked
// for on a connection of the pool; false when it cannot be looked in.
asio::awaitable<bool> holds_message_id(imap::Pool& pool, const std::string& account_id, const std::string& folder,
                                       const std::string& message_id) {
    auto quoted = imap::quote(message_id);
    if (message_id.empty() || !quoted) co_return false;
    auto selected = co_await imap::open_folder(pool, account_id, folder);
    if (!selected) co_return false;
    auto answer = co_await selected->lease.connection->command("UID SEARCH UNDELETED HEADER Message-ID " + *quoted,
                                                               imap::Completion::whole);
    if (!answer) co_return false;
    const bool found = std::any_of(answer->begin(), answer->end(),
                                   [](const imap::Response& r) { return r.keyword == "SEARCH" && !r.values.empty(); });
    co_await imap::return_connection(pool, account_id, std::move(selected->lease));
    co_return found;
}

}  // namespace

asio::awaitable<CommandResult> task_send(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto draft = args.get("draft", &read_draft);
    if (!draft) co_return std::unexpected(draft.error());
    auto reply_uid = args.optional("replyToUid", &json::read_u32);
    if (!reply_uid) co_return std::unexpected(reply_uid.error());
    auto reply_folder = args.optional("replyFolder", &json::read_text);
    if (!reply_folder) co_return std::unexpected(reply_folder.error());

    auto account = find_account(*account_id);
    if (!account) co_return command_error(std::move(account.error()));
    auto password = co_await run_blocking([&account_id] { return load_password(*account_id); });
    if (!password) co_return command_error(std::move(password.error()));
    auto message = smtp::build_message(*account, *draft);
    if (!message) co_return command_error(std::move(message.error()));
    auto transport = smtp::smtp_transport(*account, std::move(*password));
    if (!transport) co_return command_error(std::move(transport.error()));
    smtp::SendProgress progress;
    auto delivered = co_await smtp::send_mail(*transport, message->envelope, message->bytes, &progress);
    if (!delivered) {
        // A failure once the end of the data had begun to go out, before the
        // server's answer to it: the server may have taken the message, so the
        // page must not offer the send again as if nothing had gone out.
        if (progress.may_have_gone)
            co_return command_error(std::move(delivered.error())
                                        .context("the message may have gone out: the connection failed before the "
                                                 "server confirmed it"));
        co_return command_error(std::move(delivered.error()).context("sending failed"));
    }

    // Delivered: the answer says so from here on. The copy and the mark are best
    // effort; a copy that could not be saved is told in the answer's "warning" (an
    // account without a sent folder, or whose server files one itself, gets none).
    std::optional<Error> not_copied;
    if (sent_copy_allowed(account->smtp_host)) {
        auto folders = co_await mailbox::account_folders(*pool, *account_id);
        if (!folders) {
            not_copied = std::move(folders.error()).context(sent_copy_failed("the message", "sent"));
        } else if (auto sent = find_folder_by_role(std::move(*folders), "sent")) {
            Status appended = co_await mailbox::append_message(*pool, *account_id, sent->name, message->bytes,
                                                               std::string("(\\Seen)"));
            if (!appended) not_copied = std::move(appended.error()).context(sent_copy_failed("the message", sent->name));
        }
    }
    if (*reply_uid && *reply_folder)
        (void)co_await mailbox::set_message_flag(*pool, *account_id, **reply_folder, **reply_uid, "\\Answered", true);
    if (not_copied) co_return compact(Json{{"warning", error_text(std::move(*not_copied))}});
    co_return null_answer();
}

asio::awaitable<CommandResult> task_schedule_send(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto draft = args.get("draft", &read_draft);
    if (!draft) co_return std::unexpected(draft.error());
    auto send_at = args.i64("sendAt");
    if (!send_at) co_return std::unexpected(send_at.error());

    auto only_inbox = mailbox::only_inbox(*account_id);
    if (!only_inbox) co_return command_error(std::move(only_inbox.error()));
    if (*only_inbox) co_return std::unexpected(std::string(kNeedsImapFolders));
    if (*send_at <= now_seconds()) co_return std::unexpected(std::string("pick a time in the future"));
    auto account = find_account(*account_id);
    if (!account) co_return command_error(std::move(account.error()));
    auto message = smtp::build_message(*account, *draft);
    if (!message) co_return command_error(std::move(message.error()));
    const std::string stored = mail::scheduled_form(*send_at, message->envelope.to, message->bytes);
    auto folder = co_await mailbox::folder_with_role(*pool, *account_id, "scheduled");
    if (!folder) co_return command_error(std::move(folder.error()));
    Status appended = co_await mailbox::append_message(*pool, *account_id, *folder, stored, std::string("(\\Seen)"));
    // An APPEND whose answer was lost with the connection may have been stored: the
    // message is then scheduled, and an error would have the page schedule it a second
    // time (and the run send it twice). It is looked for by its Message-ID (new with
    // each message built) on a fresh connection; a refused APPEND stored nothing.
    if (!appended) {
        const bool stored_all_the_same =
            co_await holds_message_id(*pool, *account_id, *folder, message_id_field(message->bytes));
        if (!stored_all_the_same) co_return command_error(std::move(appended.error()));
    }
    co_return null_answer();
}

asio::awaitable<CommandResult> task_send_scheduled_now(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto uid = args.u32("uid");
    if (!uid) co_return std::unexpected(uid.error());
    auto sent = co_await send_due_scheduled(*pool, *account_id, *uid);
    if (!sent) co_return command_error(std::move(sent.error()));
    co_return null_answer();
}

asio::awaitable<CommandResult> task_snooze(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto folder = args.text("folder");
    if (!folder) co_return std::unexpected(folder.error());
    auto uid = args.u32("uid");
    if (!uid) co_return std::unexpected(uid.error());
    auto until = args.i64("until");
    if (!until) co_return std::unexpected(until.error());
    Status done = co_await snooze_message(*pool, *account_id, *folder, *uid, *until);
    if (!done) co_return command_error(std::move(done.error()));
    co_return null_answer();
}

asio::awaitable<CommandResult> task_unsnooze(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto uid = args.u32("uid");
    if (!uid) co_return std::unexpected(uid.error());
    auto woke = co_await wake_due_snoozed(*pool, *account_id, *uid);
    if (!woke) co_return command_error(std::move(woke.error()));
    co_return null_answer();
}

asio::awaitable<CommandResult> task_run_due(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto sent = co_await send_due_scheduled(*pool, *account_id, std::nullopt);
    if (!sent) co_return command_error(std::move(sent.error()));
    auto woke = co_await wake_due_snoozed(*pool, *account_id, std::nullopt);
    // A wake that failed (its connection lost) takes nothing away of what the
    // scheduled run has to tell; the next pass wakes what it did not.
    if (!woke && sent->sent == 0 && sent->warnings.empty()) co_return command_error(std::move(woke.error()));
    WakeRun wake = woke ? std::move(*woke) : WakeRun{};
    // What the user must hear of scheduled messages (a sent one whose copy in the sent
    // folder is missing, one that may have gone out, one that could not be marked, one
    // whose send failed having sent nothing, with the server's answer) and of snoozed
    // ones (one whose move back into the inbox was refused) is
    // told in "warnings", as the send command tells its own, and "warning_ids" names
    // the kind and message of each, in the same order, so that the page tells each
    // once; the keys are there only when there are some.
    Json answer{{"sent", sent->sent}, {"woke", wake.woke}};
    for (auto& w : wake.warnings) sent->warnings.push_back(std::move(w));
    if (!sent->warnings.empty()) {
        Json warnings = Json::array(), ids = Json::array();
        for (auto& w : sent->warnings) {
            warnings.push_back(error_text(std::move(w.error)));
            ids.push_back(std::move(w.id));
        }
        answer["warnings"] = std::move(warnings);
        answer["warning_ids"] = std::move(ids);
    }
    co_return compact(answer);
}

}  // namespace quillery
