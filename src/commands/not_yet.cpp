// Commands whose features are not built yet answer that plainly instead of pretending.
#include <fmt/format.h>

#include "commands/tasks.hpp"

namespace quillery {

namespace {
CommandResult not_yet(std::string_view name) { return std::unexpected(fmt::format("{} is not available yet", name)); }
}  // namespace

asio::awaitable<CommandResult> task_search(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("search"); }
asio::awaitable<CommandResult> task_starred(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("starred"); }
asio::awaitable<CommandResult> task_set_flag(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("set_flag"); }
asio::awaitable<CommandResult> task_open_message(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("open_message"); }
asio::awaitable<CommandResult> task_move_message(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("move_message"); }
asio::awaitable<CommandResult> task_create_folder(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("create_folder"); }
asio::awaitable<CommandResult> task_rename_folder(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("rename_folder"); }
asio::awaitable<CommandResult> task_delete_folder(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("delete_folder"); }
asio::awaitable<CommandResult> task_delete_message(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("delete_message"); }
asio::awaitable<CommandResult> task_save_attachment(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("save_attachment"); }

}  // namespace quillery
