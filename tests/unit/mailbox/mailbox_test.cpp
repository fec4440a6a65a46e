// The mailbox layer: the operations the commands call, which choose between IMAP
// and POP3 by the account.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "fake_pop3_server.hpp"
#include "fixture_env.hpp"
#include "outcome.hpp"
#include "mailbox/mailbox.hpp"

namespace quillery::mailbox {
namespace {

using test::text_of;

// The accounts file of this process lives here; every test writes its account.
const std::string kConfigHome = test::use_private_config_home();

TEST(MailboxDelete, Pop3PasswordIsReadOnTheBlockingPool) {
    Account account = test::fake_pop3_account(1, Security::tls);
    account.id = "fake-pop3-no-password";
    ASSERT_TRUE(save_accounts({account}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // More jobs than the pool has threads: the delete's own job queues behind them.
    for (int i = 0; i < 64; ++i) asio::post(blocking_pool(), [released] { released.wait(); });
    Pool pool;
    auto pending = asio::co_spawn(workers(), delete_message_for_good(pool, account.id, "INBOX", 1), asio::use_future);
    // Done while the pool is held means the password was read on a worker thread.
    const bool done_while_held = pending.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    release.set_value();
    EXPECT_FALSE(done_while_held);
    const std::string result = text_of(pending.get());
    EXPECT_TRUE(result.starts_with("no saved password for this account")) << result;
}

// A POP3 account has the inbox alone: what needs other folders is refused before
// any server is contacted (the account points at a port nothing listens on), and
// an empty typed name is still refused as such first.
TEST(MailboxPop3, TheInboxAloneAndFolderWorkRefused) {
    Account account = test::fake_pop3_account(1, Security::tls);
    account.id = "pop3-only-inbox";
    ASSERT_TRUE(save_accounts({account}));
    Pool pool;
    auto folders = test::run(mailbox::account_folders(pool, account.id));
    ASSERT_TRUE(folders);
    EXPECT_EQ(*folders, (std::vector<Folder>{Folder{"INBOX", "inbox", "/"}}));
    EXPECT_EQ(test::run(mailbox::folder_with_role(pool, account.id, "inbox")).value_or(""), "INBOX");
    EXPECT_EQ(error_text(test::run(mailbox::folder_with_role(pool, account.id, "trash")).error()),
              "this account has no trash folder");
    EXPECT_EQ(only_inbox(account.id).value_or(false), true);

    const std::string refused(kPop3NoFolders);
    struct Case {
        std::string name;
        std::function<Status()> op;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"move", [&] { return test::run(mailbox::move_message(pool, account.id, "INBOX", 1, "Trash")); }, refused},
        {"create", [&] { return test::run(mailbox::create_folder(pool, account.id, "A")); }, refused},
        {"create, spaces only", [&] { return test::run(mailbox::create_folder(pool, account.id, "  ")); },
         "enter a folder name"},
        {"rename", [&] { return test::run(mailbox::rename_folder(pool, account.id, "A", "B")); }, refused},
        {"rename, empty target", [&] { return test::run(mailbox::rename_folder(pool, account.id, "A", "")); },
         "enter a folder name"},
        {"delete", [&] { return test::run(mailbox::delete_folder(pool, account.id, "A")); }, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(c.op()), c.expected);
    }
    EXPECT_TRUE(pool.connections.empty());
}

}  // namespace
}  // namespace quillery::mailbox
