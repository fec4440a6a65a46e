// One lock per key, the same one every time it is asked for.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "core/keyed_locks.hpp"

namespace quillery {
namespace {

TEST(KeyedLocks, OneLockPerKeyForTheMapsLife) {
    KeyedLocks<std::mutex> locks;
    std::mutex& a = locks["account-a"];
    EXPECT_EQ(&a, &locks[std::string("account-a")]);
    EXPECT_NE(&a, &locks["account-b"]);
    EXPECT_NE(&a, &locks[""]);
    // Many keys later (the map has grown) the first lock is still the same object.
    for (int i = 0; i < 1000; ++i) (void)locks["k" + std::to_string(i)];
    EXPECT_EQ(&a, &locks["account-a"]);

    KeyedLocks<AsyncMutex> async_locks;
    EXPECT_EQ(&async_locks["x"], &async_locks["x"]);
}

TEST(KeyedLocks, ThreadsAskingForOneKeyGetOneLock) {
    KeyedLocks<std::mutex> locks;
    std::vector<std::mutex*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &locks["shared"]; });
    for (auto& t : threads) t.join();
    for (auto* m : seen) EXPECT_EQ(m, seen[0]);
}

}  // namespace
}  // namespace quillery
