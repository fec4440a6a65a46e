// The shape shared by the command tasks: arguments in, JSON or error text out.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/args.hpp"
#include "core/async.hpp"
#include "core/error.hpp"

namespace quillery {

namespace imap {
struct Pool;
}

// Success: the answer as compact JSON. Failure: the page's one-line text.
using CommandResult = std::expected<std::string, std::string>;
using CommandTask = asio::awaitable<CommandResult> (*)(std::shared_ptr<imap::Pool> pool, const Args& args);

inline CommandResult command_error(Error e) { return std::unexpected(error_text(std::move(e))); }

struct Request;
// Starts a task on the worker threads; it answers the request exactly once, also
// when the task throws.
void spawn_task(CommandTask task, Request request);

}  // namespace quillery
