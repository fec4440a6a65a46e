// The shape shared by the command tasks: arguments in, JSON or error text out.
#pragma once

#include <cstdint>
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

// The message a command works on, as the page names it.
struct MessageRef {
    std::string account;
    std::string folder;
    uint32_t uid = 0;
};

// Reads "account", "folder" and "uid", in that order: the first that is missing
// or wrong gives the error.
inline ArgResult<MessageRef> read_message_ref(const Args& args) {
    auto account = args.text("account");
    if (!account) return std::unexpected(account.error());
    auto folder = args.text("folder");
    if (!folder) return std::unexpected(folder.error());
    auto uid = args.u32("uid");
    if (!uid) return std::unexpected(uid.error());
    return MessageRef{std::move(*account), std::move(*folder), *uid};
}

struct Request;
// Starts a task on the worker threads; it answers the request exactly once, also
// when the task throws.
void spawn_task(CommandTask task, Request request);

}  // namespace quillery
