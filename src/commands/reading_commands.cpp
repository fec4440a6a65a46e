// Reading mail and working on it: open a message, search, starred, flags, move,
// delete, saving attachments and folder management.
#include <fmt/format.h>

#include "accounts/downloads.hpp"
#include "commands/tasks.hpp"
#include "core/json_write.hpp"
#include "imap/mailbox_ops.hpp"
#include "imap/operations.hpp"
#include "mail/message_view.hpp"

namespace quillery {

#define QUILLERY_ARG(var, expr)                             \
    auto var = (expr);                                      \
    if (!var) co_return std::unexpected(std::move(var.error()))

asio::awaitable<CommandResult> task_open_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(folder, args.text("folder"));
    QUILLERY_ARG(uid, args.u32("uid"));
    QUILLERY_ARG(mark_read, args.optional("markRead", &json::read_boolean));
    auto raw = co_await imap::fetch_raw_message(*pool, *account, *folder, *uid, mark_read->value_or(true));
    if (!raw) co_return command_error(std::move(raw.error()));
    auto view = render_message(*uid, *raw);
    raw->clear();
    raw->shrink_to_fit();
    if (!view) co_return command_error(std::move(view.error()));
    co_return write_message_view(*view);
}

asio::awaitable<CommandResult> task_search(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(folder, args.text("folder"));
    QUILLERY_ARG(query, args.text("query"));
    auto items = co_await imap::search_messages(*pool, *account, *folder, *query);
    if (!items) co_return command_error(std::move(items.error()));
    std::string answer = "[";
    for (size_t i = 0; i < items->size(); ++i) {
        if (i) answer.push_back(',');
        append_summary_json(answer, (*items)[i]);
    }
    answer.push_back(']');
    co_return answer;
}

asio::awaitable<CommandResult> task_starred(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    auto list = co_await imap::starred_messages(*pool, *account);
    if (!list) co_return command_error(std::move(list.error()));
    co_return imap::write_starred_list(*list);
}

asio::awaitable<CommandResult> task_set_flag(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(folder, args.text("folder"));
    QUILLERY_ARG(uid, args.u32("uid"));
    QUILLERY_ARG(flag, args.text("flag"));
    QUILLERY_ARG(on, args.boolean("on"));
    std::string text;
    if (*flag == "seen") text = "\\Seen";
    else if (*flag == "flagged") text = "\\Flagged";
    else if (*flag == "answered") text = "\\Answered";
    else co_return std::unexpected(std::string("unknown flag"));
    auto st = co_await imap::set_message_flag(*pool, *account, *folder, *uid, text, *on);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_move_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(folder, args.text("folder"));
    QUILLERY_ARG(uid, args.u32("uid"));
    QUILLERY_ARG(target, args.text("target"));
    auto st = co_await imap::move_uid(*pool, *account, *folder, *uid, *target);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_delete_message(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(folder, args.text("folder"));
    QUILLERY_ARG(uid, args.u32("uid"));
    auto folders = co_await imap::account_folders(*pool, *account);
    if (!folders) co_return command_error(std::move(folders.error()));
    auto trash = find_folder_by_role(std::move(*folders), "trash");
    if (trash && trash->name != *folder) {
        auto st = co_await imap::move_uid(*pool, *account, *folder, *uid, trash->name);
        if (!st) co_return command_error(std::move(st.error()));
        co_return "null";
    }
    auto st = co_await imap::delete_uid_for_good(*pool, *account, *folder, *uid);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_save_attachment(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(folder, args.text("folder"));
    QUILLERY_ARG(uid, args.u32("uid"));
    QUILLERY_ARG(index, args.u64("index"));
    auto raw = co_await imap::fetch_raw_message(*pool, *account, *folder, *uid, false);
    if (!raw) co_return command_error(std::move(raw.error()));
    auto file = attachment_bytes(*raw, *index);
    raw->clear();
    raw->shrink_to_fit();
    if (!file) co_return std::unexpected(std::string("attachment not found"));
    auto target = save_target();
    if (!target) co_return command_error(std::move(target.error()));
    auto path = write_new_file(*target, safe_file_name(file->name), file->content);
    if (!path) co_return command_error(std::move(path.error()));
    co_return compact(Json(*path));
}

asio::awaitable<CommandResult> task_create_folder(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(name, args.text("name"));
    auto st = co_await imap::create_folder(*pool, *account, *name);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_rename_folder(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(from, args.text("from"));
    QUILLERY_ARG(to, args.text("to"));
    auto st = co_await imap::rename_folder(*pool, *account, *from, *to);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

asio::awaitable<CommandResult> task_delete_folder(std::shared_ptr<imap::Pool> pool, const Args& args) {
    QUILLERY_ARG(account, args.text("account"));
    QUILLERY_ARG(name, args.text("name"));
    auto st = co_await imap::delete_folder(*pool, *account, *name);
    if (!st) co_return command_error(std::move(st.error()));
    co_return "null";
}

#undef QUILLERY_ARG

}  // namespace quillery
