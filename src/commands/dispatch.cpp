/*
 * Routes each named request from the page to its command through a fixed table grouped by name
 * length. Commands marked "now" run on the caller's thread and answer at once. Task commands are
 * spawned as coroutines on the worker threads and get the managed pool. Sending commands are
 * counted as sends in progress before they are queued. Responder shares one state among its
 * copies, so the first resolve or reject wins and the last copy to go answers with an error if
 * none came. The pool is registered once, and its idle connections are dropped before the workers
 * end.
 */
#include "commands/dispatch.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/detached.hpp>

#include "accounts/presets.hpp"
#include "accounts/store.hpp"
#include "commands/command.hpp"
#include "commands/sends_in_progress.hpp"
#include "commands/tasks.hpp"
#include "core/args.hpp"
#include "core/async.hpp"
#include "core/json_write.hpp"
#include "imap/pool.hpp"

namespace quillery {

std::shared_ptr<imap::Pool> make_pool() { return std::make_shared<imap::Pool>(); }

// ---- Responder ----

struct Responder::State {
    Fn fn;
    std::atomic<bool> answered{false};

    // exchange returns the flag's old value, so only the first caller gets true; every later
    // resolve or reject does nothing.
    bool claim() { return !answered.exchange(true); }
    // Runs when the last Responder copy sharing this state is destroyed.
    ~State() {
        if (!answered.load() && fn) fn(false, "the command ended without an answer");
    }
};

Responder::Responder(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }

// A default-constructed Responder has no state, so resolve and reject on it do nothing.
void Responder::resolve(std::string json) const {
    if (state_ && state_->claim() && state_->fn) state_->fn(true, std::move(json));
}

void Responder::reject(std::string text) const {
    if (state_ && state_->claim() && state_->fn) state_->fn(false, std::move(text));
}

// ---- Managed state ----

namespace {
std::mutex state_mutex;
std::shared_ptr<imap::Pool> the_pool;
}  // namespace

// A second registration fails and keeps the first pool.
Status manage_pool(std::shared_ptr<imap::Pool> pool) {
    std::lock_guard guard(state_mutex);
    if (the_pool) return fail("state for type 'quillery_lib::imap::Pool' is already being managed");
    the_pool = std::move(pool);
    // The idle connections' sockets belong to the workers' loop: they are closed
    // before it goes, not with this static at exit.
    before_workers_end([] {
        // Looks the pool up again when the hook runs, under state_mutex.
        if (auto pool = managed_pool()) imap::drop_idle_connections(*pool);
    });
    return {};
}

// Returns a copy of the shared pointer; it is null until manage_pool succeeds.
std::shared_ptr<imap::Pool> managed_pool() {
    std::lock_guard guard(state_mutex);
    return the_pool;
}

std::string command_not_found(const std::string& name) { return fmt::format("Command {} not found", name); }

// ---- The four commands answered at once ----

namespace {

void answer(const Responder& responder, CommandResult result) {
    if (result) responder.resolve(std::move(*result));
    else responder.reject(std::move(result.error()));
}

CommandResult list_accounts_now(const Args&) {
    auto accounts = load_accounts();
    if (!accounts) return command_error(std::move(accounts.error()));
    Json list = Json::array();
    for (const auto& a : *accounts) list.push_back(account_json(a));
    return compact(list);
}

CommandResult providers_now(const Args&) {
    Json list = Json::array();
    for (const auto& p : provider_presets()) list.push_back(write_provider(p));
    return compact(list);
}

// Reads email, provider and protocol in that order; the first one missing or wrong gives the
// error.
CommandResult guess_settings_now(const Args& args) {
    auto email = args.text("email");
    if (!email) return std::unexpected(email.error());
    auto provider = args.text("provider");
    if (!provider) return std::unexpected(provider.error());
    auto protocol = args.get("protocol", &read_protocol);
    if (!protocol) return std::unexpected(protocol.error());
    return compact(write_guessed_settings(guess_settings(*email, *provider, *protocol)));
}

CommandResult password_plan_now(const Args& args) {
    auto account = args.text("account");
    if (!account) return std::unexpected(account.error());
    auto plan = password_plan(*account);
    if (!plan) return command_error(std::move(plan.error()));
    return compact(write_password_plan(*plan));
}

// ---- Tasks ----

// `sending`, for a command that sends, is held until the task has answered: the end
// of the process waits for it.
asio::awaitable<void> run_task(CommandTask task, Request request, std::optional<SendInProgress> sending = {}) {
    // Args is built inside the try, so a parse that throws also becomes error text. catch (...)
    // turns non-standard throws into a plain "internal error".
    CommandResult result;
    try {
        Args args(request.name, request.args);
        result = co_await task(managed_pool(), args);
    } catch (const std::exception& e) {
        result = std::unexpected(fmt::format("internal error: {}", e.what()));
    } catch (...) {
        result = std::unexpected(std::string("internal error"));
    }
    // Tells the send record of the failure before the page is answered; `sending` itself is
    // destroyed only when the coroutine ends.
    if (sending && !result) sending->failed();
    answer(request.responder, std::move(result));
}

// A command answered at once, on the caller's thread.
using CommandNow = CommandResult (*)(const Args& args);

// Exactly one of `now` and `task` is set. `sends`: the task hands messages to an
// SMTP server, and counts as a send in progress (sends_in_progress.hpp) from its
// dispatch on.
struct Command {
    std::string_view name;
    CommandNow now;
    CommandTask task;
    // Empty for every command that does not send.
    std::optional<SendKind> sends = std::nullopt;
};

// Names grouped by their length in bytes; matching looks at the length first.
constexpr size_t kMaxLength = 18;

const std::array<std::vector<Command>, kMaxLength + 1>& commands_by_length() {
    // A function-local static, built once and thread-safely on first use.
    static const auto table = [] {
        std::array<std::vector<Command>, kMaxLength + 1> t;
        const Command all[] = {
            {"send", nullptr, &task_send, SendKind::direct},
            {"search", nullptr, &task_search},
            {"unread", nullptr, &task_unread},
            {"snooze", nullptr, &task_snooze},
            {"folders", nullptr, &task_folders},
            {"run_due", nullptr, &task_run_due, SendKind::scheduled},
            {"starred", nullptr, &task_starred},
            {"messages", nullptr, &task_messages},
            {"set_flag", nullptr, &task_set_flag},
            {"unsnooze", nullptr, &task_unsnooze},
            {"providers", &providers_now, nullptr},
            {"save_account", nullptr, &task_save_account},
            {"open_message", nullptr, &task_open_message},
            {"move_message", nullptr, &task_move_message},
            {"list_accounts", &list_accounts_now, nullptr},
            {"create_folder", nullptr, &task_create_folder},
            {"rename_folder", nullptr, &task_rename_folder},
            {"delete_folder", nullptr, &task_delete_folder},
            {"password_plan", &password_plan_now, nullptr},
            {"schedule_send", nullptr, &task_schedule_send},
            {"guess_settings", &guess_settings_now, nullptr},
            {"remove_account", nullptr, &task_remove_account},
            {"delete_message", nullptr, &task_delete_message},
            {"save_attachment", nullptr, &task_save_attachment},
            {"change_password", nullptr, &task_change_password},
            {"save_new_password", nullptr, &task_save_new_password},
            {"send_scheduled_now", nullptr, &task_send_scheduled_now, SendKind::scheduled},
        };
        // Each command goes into the bucket for its name length: "send" into t[4], "providers"
        // into t[9].
        for (const auto& c : all) t[c.name.size()].push_back(c);
        return t;
    }();
    return table;
}

const Command* match(std::string_view name) {
    // Checked before indexing, so names longer than the table never index past its end.
    if (name.size() > kMaxLength) return nullptr;
    for (const auto& c : commands_by_length()[name.size()])
        if (c.name == name) return &c;
    return nullptr;
}

void spawn(CommandTask task, Request request, std::optional<SendInProgress> sending) {
    // Copied before `request` is moved, so a failing co_spawn can still answer; the copy shares
    // the request's answer state.
    auto responder = request.responder;
    try {
        asio::co_spawn(workers(), run_task(task, std::move(request), std::move(sending)), asio::detached);
    } catch (const std::exception& e) {
        responder.reject(fmt::format("internal error: {}", e.what()));
    }
}

}  // namespace

bool invoke_dispatch(Request request) {
    const Command* command = match(request.name);
    if (!command) return false;
    // Only std::exception is caught here; a command's error result is answered as it is.
    if (command->now) {
        CommandResult result;
        try {
            Args args(request.name, request.args);
            result = command->now(args);
        } catch (const std::exception& e) {
            result = std::unexpected(fmt::format("internal error: {}", e.what()));
        }
        answer(request.responder, std::move(result));
        return true;
    }
    if (command->sends) {
        // Counted on the caller's thread (the window's), before the task is queued:
        // a close that comes right after it already sees it.
        const size_t bytes = *command->sends == SendKind::direct ? request.args.size() : 0;
        auto sending = SendInProgress::begin(*command->sends, bytes);
        if (!sending) {
            request.responder.reject(error_text(std::move(sending.error())));
            // Returns true even on refusal: the name matched and the request has been answered.
            return true;
        }
        spawn(command->task, std::move(request), std::move(*sending));
        return true;
    }
    // Commands that send nothing go through spawn_task, with no send record.
    spawn_task(command->task, std::move(request));
    return true;
}

void spawn_task(CommandTask task, Request request) { spawn(task, std::move(request), std::nullopt); }

}  // namespace quillery
