#include "core/async.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace quillery {

namespace {

// Constant-initialised, so it outlives every object built at run time, the workers'
// loop included.
struct EndHooks {
    std::mutex mutex;
    std::vector<std::function<void()>> fns;
    bool ran = false;
};
constinit EndHooks end_hooks;

void run_end_hooks() {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard guard(end_hooks.mutex);
        if (end_hooks.ran) return;
        end_hooks.ran = true;
        fns.swap(end_hooks.fns);
    }
    for (auto& fn : fns) fn();
}

// The loop is destroyed at exit; its threads are stopped and the hooks run first,
// whether or not shutdown_workers was called.
// Two threads: the tasks mostly wait for servers, and every extra idle thread makes
// each completion wake a sleeping thread (a page of 50 took 4.9 ms with one thread
// per core on an 8-core machine, 3.3 ms with two, 2.6 ms with one). The second
// keeps the other commands moving while one parses a large message.
constexpr unsigned kWorkerThreads = 2;

struct Workers {
    asio::thread_pool pool{kWorkerThreads};
    ~Workers();
};

std::atomic<Workers*> live_workers{nullptr};

Workers::~Workers() {
    live_workers.store(nullptr);
    pool.stop();
    pool.join();
    run_end_hooks();
}

}  // namespace

asio::thread_pool& workers() {
    static Workers w;
    live_workers.store(&w);
    return w.pool;
}

void before_workers_end(std::function<void()> fn) {
    std::lock_guard guard(end_hooks.mutex);
    if (!end_hooks.ran) end_hooks.fns.push_back(std::move(fn));
}

void shutdown_workers() {
    if (Workers* w = live_workers.load()) {
        w->pool.stop();
        w->pool.join();
    }
    run_end_hooks();
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(4);
    return pool;
}

}  // namespace quillery
