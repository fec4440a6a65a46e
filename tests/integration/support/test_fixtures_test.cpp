// The test fixtures that other tests lean on to stage failures: the relay that cuts
// an IMAP connection at a chosen command, a second copy of the program in a process
// of its own, and the SMTP server's held, cut and refused recipients.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "accounts/store.hpp"
#include "cut_relay.hpp"
#include "fake_imap_server.hpp"
#include "imap/client.hpp"
#include "mail_users.hpp"
#include "outcome.hpp"
#include "program_process.hpp"
#include "smtp/client.hpp"
#include "smtp_out.hpp"

namespace quillery {
namespace {

using namespace testing_support;

// Whether the folder exists, asked of Dovecot directly.
bool folder_exists(const Account& account, const MailUser& user, const std::string& name) {
    return test::run([&]() -> asio::awaitable<bool> {
        auto c = co_await imap::open_imap_connection(account, user.password);
        if (!c) co_return false;
        auto listed = co_await (*c)->command("LIST \"\" \"" + name + "\"", imap::Completion::whole);
        co_return listed && std::any_of(listed->begin(), listed->end(),
                                        [](const imap::Response& r) { return r.keyword == "LIST"; });
    }());
}

// The answer of one command sent through the relay on a new connection.
std::string through_relay(const Account& account, const MailUser& user, const std::string& line) {
    return test::run([&]() -> asio::awaitable<std::string> {
        auto c = co_await imap::open_imap_connection(account, user.password);
        if (!c) co_return "not connected: " + error_text(c.error());
        auto answer = co_await (*c)->command(line, imap::Completion::whole);
        co_return answer ? std::string("ok") : error_text(answer.error());
    }());
}

TEST(TestFixtures, RelayCutsBeforeOrAfterTheServerTookTheCommand) {
    TempConfig config;
    const MailUser user = add_mail_user();
    const Account direct = fixture_account(user);
    Account relayed = direct;
    CutRelay relay;
    relayed.incoming_port = relay.port();

    EXPECT_EQ(through_relay(relayed, user, "CREATE Passed"), "ok");
    EXPECT_TRUE(folder_exists(direct, user, "Passed"));

    relay.cut_after("^CREATE Taken");
    EXPECT_NE(through_relay(relayed, user, "CREATE Taken"), "ok");
    EXPECT_TRUE(relay.wait_cut().ends_with(" CREATE Taken"));
    EXPECT_TRUE(folder_exists(direct, user, "Taken")) << "the server did not get the command";

    relay.cut_before("^CREATE Lost");
    EXPECT_NE(through_relay(relayed, user, "CREATE Lost"), "ok");
    EXPECT_FALSE(relay.wait_cut().empty());
    EXPECT_FALSE(folder_exists(direct, user, "Lost")) << "the server got the command";
}

TEST(TestFixtures, SecondProgramProcessAnswersCommands) {
    TempConfig config;
    const MailUser user = add_mail_user();
    const Account account = fixture_account(user);
    ASSERT_TRUE(store_account(account, user.password));
    ProgramProcess other;
    const int folders = other.start("folders", nlohmann::json{{"account", account.id}}.dump());
    const int unknown = other.start("no_such_command");
    const Answer listed = other.wait(folders);
    ASSERT_TRUE(listed.ok) << listed.payload;
    EXPECT_NE(listed.payload.find("INBOX"), std::string::npos) << listed.payload;
    const Answer refused = other.wait(unknown);
    EXPECT_FALSE(refused.ok);
}

// The SMTP server's recipients that steer an exchange: a hold at RCPT keeps the
// message from being taken until released; a hold at the end of DATA takes it and
// keeps the reply; cut-… takes it and closes; reject-… refuses it after the data.
TEST(TestFixtures, SmtpRecipientsHoldCutAndRefuse) {
    TempConfig config;
    const MailUser user = add_mail_user();
    Account account = fixture_account(user);
    account.smtp_port = static_cast<uint16_t>(test::env_port("SMTP_SMTPS"));
    account.smtp_security = Security::tls;
    auto transport = smtp::smtp_transport(account, user.password);
    ASSERT_TRUE(transport);
    const std::string tag = user.login.substr(0, user.login.find('@'));
    const auto send_to = [&](const std::string& to, const std::string& marker) {
        const std::string bytes = "From: " + user.login + "\r\nTo: " + to + "\r\nSubject: " + marker + "\r\n\r\nbody\r\n";
        smtp::SendProgress progress;
        auto reply = test::run(smtp::send_mail(*transport, mail::Envelope{user.login, {to}}, bytes, &progress));
        return std::pair{reply ? std::string("ok") : error_text(reply.error()), progress.may_have_gone};
    };
    for (auto stage : {SmtpHold::Stage::rcpt, SmtpHold::Stage::data}) {
        const bool rcpt = stage == SmtpHold::Stage::rcpt;
        const std::string to = tag + (rcpt ? "-held-rcpt" : "-held-data") + "@example.test";
        const std::string marker = "held " + to;
        SmtpHold hold(to, stage);
        std::pair<std::string, bool> outcome;
        std::thread sender([&] { outcome = send_to(to, marker); });
        if (!rcpt) {
            while (smtp_accepted(marker) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(smtp_accepted(marker), 0) << "taken before its RCPT was answered";
        }
        hold.release();
        sender.join();
        EXPECT_EQ(outcome.first, "ok");
        EXPECT_EQ(smtp_accepted(marker), 1);
    }
    const auto cut = send_to("cut-" + tag + "@example.test", "cut " + tag);
    EXPECT_NE(cut.first, "ok");
    EXPECT_TRUE(cut.second) << "a cut after the data may have gone out";
    EXPECT_EQ(smtp_accepted("cut " + tag), 1);
    const auto refused = send_to("reject-" + tag + "@example.test", "reject " + tag);
    EXPECT_NE(refused.first.find("554"), std::string::npos) << refused.first;
    EXPECT_FALSE(refused.second);
    EXPECT_EQ(smtp_accepted("reject " + tag), 0);
}

}  // namespace
}  // namespace quillery
