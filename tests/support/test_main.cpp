// Shared main of the test programs: the pool is registered once, as at start-up, and
// the worker threads end before the statics they use.
#include <gtest/gtest.h>

#include "imap/pool.hpp"
#include "commands/dispatch.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (auto st = quillery::manage_pool(quillery::make_pool()); !st) return 2;
    const int rc = RUN_ALL_TESTS();
    quillery::shutdown_workers();
    return rc;
}
