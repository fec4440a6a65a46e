// The 23 commands that run as tasks on the worker threads.
#pragma once

#include "commands/command.hpp"

namespace quillery {

// Each task owns a share of the connection pool for as long as its coroutine runs, but args is
// held only by reference in the coroutine frame. The caller must therefore keep the Args alive
// until the awaitable has finished, not merely until it has been created.
asio::awaitable<CommandResult> task_send(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_search(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_unread(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_snooze(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_folders(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_run_due(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_starred(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_messages(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_set_flag(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_unsnooze(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_save_account(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_open_message(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_move_message(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_create_folder(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_rename_folder(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_delete_folder(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_schedule_send(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_remove_account(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_delete_message(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_save_attachment(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_change_password(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_save_new_password(std::shared_ptr<imap::Pool> pool, const Args& args);
asio::awaitable<CommandResult> task_send_scheduled_now(std::shared_ptr<imap::Pool> pool, const Args& args);

}  // namespace quillery
