// Reading mail and working on it: open a message, search, starred, flags, move,
// delete, saving attachments and folder management.
#include <fmt/format.h>

#include "accounts/downloads.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "commands/tasks.hpp"
#include "core/json_write.hpp"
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

asio::awaitable<CommandResult> task_move_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto message = read_message_ref(args);
    if (!message) co_return std::unexpected(message.error());
    auto& [account, folder, uid] = *message;
    auto target = args.text("target");
    if (!target) co_return std::unexpected(target.error());
    // Taken for every move of the account: a move out of the scheduled folder (the
    // cancel of a sending) must not overlap a run that is sending that message.
    AsyncMutex& lock = run_lock(account);
    co_await lock.lock();
    AsyncLockGuard hold(lock);
    auto folders = co_await mailbox::account_folders(*pool, account);
    if (!folders) co_return command_error(std::move(folders.error()));
    const imap::ExpungeRule rule = expunge_rule(*folders, folder);
    // Cancelling the sending of a message that went out would invite sending it twice.
    auto drafts = find_folder_by_role(*folders, "drafts");
    if (rule == imap::ExpungeRule::own_only && drafts && drafts->name == *target) {
        auto went = co_await scheduled_message_sent(*pool, account, folder, uid);
        if (!went) co_return command_error(std::move(went.error()));
        if (*went) co_return std::unexpected(std::string(kAlreadySent));
    }
    auto st = co_await mailbox::move_message(*pool, account, folder, uid, *target, rule);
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
    if (trash && trash->name != folder) {
        auto st = co_await mailbox::move_message(*pool, account, folder, uid, trash->name, rule);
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
