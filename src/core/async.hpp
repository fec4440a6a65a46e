// The asynchronous runtime: worker threads for command tasks, a separate pool for
// calls that block (the Secret Service), and a first-come-first-served async mutex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

namespace quillery {

namespace asio = boost::asio;

// The worker threads that run command tasks.
asio::thread_pool& workers();
// Runs fn once when the worker threads end: after they have stopped and before
// their loop is destroyed, so that fn may still drop sockets and timers bound to it
// (the connection pool's idle connections).
void before_workers_end(std::function<void()> fn);
// The end of the program's asynchronous work: stops the worker threads, waits for
// them, then runs the functions given to before_workers_end. Tasks still pending are
// dropped with the loop at exit; nothing queued on the workers afterwards runs.
// Called at the end of main; the loop's own destruction calls it too. Idempotent.
void shutdown_workers();
// Threads for calls that block for a while (D-Bus round trips); never the workers.
asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and resumes the calling coroutine on its own executor.
// Pass a lambda that captures by reference, or a named one: GCC 12 destroys a
// closure temporary with owning captures twice when it sits in a co_await expression.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto home = co_await asio::this_coro::executor;
    std::optional<R> result;
    co_await asio::post(asio::bind_executor(blocking_pool().get_executor(), asio::use_awaitable));
    result.emplace(fn());
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    co_return std::move(*result);
}

// A mutex for coroutines: a waiter gives up its thread; waiters are served in order.
class AsyncMutex {
public:
    asio::awaitable<void> lock() {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this, ex](auto handler) {
                std::unique_lock guard(m_);
                if (!locked_) {
                    locked_ = true;
                    guard.unlock();
                    asio::post(ex, std::move(handler));
                    return;
                }
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                waiters_.push_back([shared, ex] { asio::post(ex, std::move(*shared)); });
            },
            asio::use_awaitable);
    }

    void unlock() {
        std::function<void()> next;
        {
            std::lock_guard guard(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();  // ownership passes to the next waiter
        }
        next();
    }

private:
    std::mutex m_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

// Holds the lock for a scope; unlock on every way out.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() {
        if (m_) m_->unlock();
    }

private:
    AsyncMutex* m_;
};

}  // namespace quillery
