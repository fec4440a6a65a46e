#include "core/async.hpp"

#include <algorithm>
#include <thread>

namespace quillery {

asio::thread_pool& workers() {
    static asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(4);
    return pool;
}

}  // namespace quillery
