// Shared main of the test programs: the pool is registered once, as at start-up.
#include <gtest/gtest.h>

#include "imap/pool.hpp"
#include "commands/dispatch.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (auto st = quillery::manage_pool(quillery::make_pool()); !st) return 2;
    return RUN_ALL_TESTS();
}
