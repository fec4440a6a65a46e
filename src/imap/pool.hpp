// The pool of signed-in IMAP connections, one idle connection per account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/client.hpp"

namespace quillery::imap {

// ---- The pool ----

struct Pool {
    Pool();
    ~Pool();
    AsyncMutex lock;
    std::unordered_map<std::string, std::unique_ptr<ImapConnection>> connections;
    // Bumped by forget_connection: a connection taken before is not pooled again.
    std::unordered_map<std::string, uint64_t> generations;
};

// A connection taken from the pool, with the account's generation at the time.
struct Lease {
    std::unique_ptr<ImapConnection> connection;
    uint64_t generation = 0;
    ImapConnection* operator->() const { return connection.get(); }
};

asio::awaitable<Result<Lease>> take_connection(Pool& pool, std::string account_id);
// Pools the connection unless it is unusable or its account was forgotten meanwhile.
asio::awaitable<void> return_connection(Pool& pool, std::string account_id, Lease lease);
// Drops the idle connection after a bounded LOGOUT; never fails.
asio::awaitable<void> forget_connection(Pool& pool, std::string account_id);
// Drops every idle connection, closed without LOGOUT. For the program's end, once the
// worker threads have stopped and before their loop, which owns the sockets, goes.
void drop_idle_connections(Pool& pool);

}  // namespace quillery::imap
