// Commands whose features are not built yet answer that plainly instead of pretending.
#include <fmt/format.h>

#include "commands/tasks.hpp"

namespace quillery {

namespace {
// not_yet("snooze") gives "snooze is not available yet", answered as a failure.
CommandResult not_yet(std::string_view name) { return std::unexpected(fmt::format("{} is not available yet", name)); }
}  // namespace

// These tasks ignore the pool and the arguments. Each one rejects at once, so the page gets an
// error rather than a promise that never settles.
asio::awaitable<CommandResult> task_send(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("send"); }
asio::awaitable<CommandResult> task_snooze(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("snooze"); }
asio::awaitable<CommandResult> task_run_due(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("run_due"); }
asio::awaitable<CommandResult> task_unsnooze(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("unsnooze"); }
asio::awaitable<CommandResult> task_schedule_send(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("schedule_send"); }
asio::awaitable<CommandResult> task_change_password(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("change_password"); }
asio::awaitable<CommandResult> task_send_scheduled_now(std::shared_ptr<imap::Pool>, const Args&) { co_return not_yet("send_scheduled_now"); }

}  // namespace quillery
