// The end of a test program or of the program itself with a connection idle in the
// managed pool: the connection is closed while the workers' loop that owns its
// socket still exists, so the process exits cleanly. Each case runs in a child
// process that ends with exit(); the parent checks that it ended with status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "accounts_env.hpp"
#include "commands/dispatch.hpp"
#include "fake_imap_server.hpp"
#include "imap/client.hpp"
#include "imap/pool.hpp"

namespace quillery::imap {
namespace {

using test::FakeImapServer;
using test::run;
namespace fake = test::fake;

// Pools one signed-in connection of the fake server, then ends the process.
[[noreturn]] void exit_with_an_idle_connection(bool shut_down_first) {
    ::alarm(10);  // a hang at exit ends the child too, with a failure
    static FakeImapServer* server = new FakeImapServer(
        {fake::start_tls(), fake::send("* OK ready\r\n"), fake::expect("A0001 LOGIN \"user\" \"pw\""),
         fake::send("A0001 OK Logged in\r\n"), fake::wait_close()});
    auto connection = run(open_imap_connection(test::fake_account(server->port(), Security::tls), "pw"));
    if (!connection) std::_Exit(3);
    run(return_connection(*managed_pool(), "fake", Lease{std::move(*connection), 0}));
    if (managed_pool()->connections.size() != 1) std::_Exit(4);
    if (shut_down_first) {
        // The order at the end of main: workers stopped, then the pool emptied.
        shutdown_workers();
        if (!managed_pool()->connections.empty()) std::_Exit(5);
    }
    std::exit(0);  // the statics go, the workers' loop among them
}

TEST(PoolShutdown, ExitWithAnIdleConnectionIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child starts afresh from the program file; freed memory it touches then
    // holds a pattern, so that using it fails at once rather than by chance.
    testing_support::EnvGuard perturb("MALLOC_PERTURB_");
    perturb.set("165");
    for (const bool shut_down_first : {true, false}) {
        SCOPED_TRACE(shut_down_first ? "shutdown_workers, then exit" : "exit alone");
        EXPECT_EXIT(exit_with_an_idle_connection(shut_down_first), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace quillery::imap
