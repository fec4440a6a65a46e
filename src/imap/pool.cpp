#include "imap/pool.hpp"

// g++ 12 reports a false mismatched new/delete on the frames of Asio coroutines
// (operator new and delete of awaitable_frame_base do match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "accounts/store.hpp"

namespace quillery::imap {

// ---- The pool ----

Pool::Pool() = default;
Pool::~Pool() = default;

namespace {

uint64_t generation_of(const Pool& pool, const std::string& account_id) {
    const auto it = pool.generations.find(account_id);
    return it == pool.generations.end() ? 0 : it->second;
}

}  // namespace

asio::awaitable<Result<Lease>> take_connection(Pool& pool, std::string account_id) {
    std::unique_ptr<ImapConnection> idle;
    uint64_t generation = 0;
    {
        co_await pool.lock.lock();
        AsyncLockGuard guard(pool.lock);
        if (auto it = pool.connections.find(account_id); it != pool.connections.end()) {
            idle = std::move(it->second);
            pool.connections.erase(it);
        }
        generation = generation_of(pool, account_id);
    }
    if (idle) {
        // Any tagged answer passes; an error does not, and neither does a stream the
        // server closed while the connection sat idle: handing that one out would make
        // the operation fail ("connection lost") or, for SELECT, see an empty folder.
        auto check = co_await idle->command("NOOP", Completion::streamed);
        if (check && idle->usable()) co_return Lease{std::move(idle), generation};
        idle.reset();
    }
    auto account = find_account(account_id);
    if (!account) co_return std::unexpected(std::move(account.error()));
    // Captured by reference: g++ 12 destroys a lambda temporary with owning captures
    // twice when it is an argument of a coroutine inside co_await.
    auto password = co_await run_blocking([&account_id] { return load_password(account_id); });
    if (!password) co_return std::unexpected(std::move(password.error()));
    auto connection = co_await open_imap_connection(std::move(*account), std::move(*password));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return Lease{std::move(*connection), generation};
}

asio::awaitable<void> return_connection(Pool& pool, std::string account_id, Lease lease) {
    if (!lease.connection || !lease.connection->usable()) co_return;
    co_await pool.lock.lock();
    AsyncLockGuard guard(pool.lock);
    if (lease.generation != generation_of(pool, account_id)) co_return;
    // A connection given back meanwhile by another task is replaced and closed.
    pool.connections[account_id] = std::move(lease.connection);
}

asio::awaitable<void> forget_connection(Pool& pool, std::string account_id) {
    co_await pool.lock.lock();
    AsyncLockGuard guard(pool.lock);
    ++pool.generations[account_id];
    const auto it = pool.connections.find(account_id);
    if (it == pool.connections.end()) co_return;
    std::unique_ptr<ImapConnection> connection = std::move(it->second);
    pool.connections.erase(it);
    co_await logout(std::move(connection));
}

void drop_idle_connections(Pool& pool) {
    // No task runs any more: nothing else holds the lock or touches the map.
    auto idle = std::move(pool.connections);
    pool.connections.clear();
    idle.clear();
}

}  // namespace quillery::imap
