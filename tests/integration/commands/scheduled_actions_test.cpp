// The page's actions on a scheduled message — Cancel sending (the move into Drafts),
// Delete (the move into Trash) and a move elsewhere (Archive) — against another copy
// of the program on the same account (a process of its own, with its own memory and
// locks) on Dovecot, with the fixture's SMTP server counting what arrives: an action
// on a message the other copy is sending is refused and leaves no copy behind, and
// an action that wins leaves nothing that a run sends or that carries a run's mark.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "cut_relay.hpp"
#include "fake_imap_server.hpp"
#include "folder_view.hpp"
#include "fixture_env.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "mail/scheduled.hpp"
#include "mail_users.hpp"
#include "outcome.hpp"
#include "program_process.hpp"
#include "smtp_out.hpp"

namespace quillery {
namespace {

using test::run;
using test::text_of;
using testing_support::add_mail_user;
using testing_support::call;
using testing_support::MailUser;
using testing_support::ProgramProcess;
using testing_support::smtp_accepted;
using testing_support::SmtpHold;

class ScheduledActions : public ::testing::Test {
protected:
    testing_support::TempConfig config;
    void TearDown() override { set_claim_bound_for_tests(std::nullopt); }
};

// An account on Dovecot (or, as given, on a relay in front of it) whose SMTP server
// is the fixture's, stored with its password, its folders made (the special ones are
// created on the first listing).
Account dovecot_sender_on(Account account, const MailUser& user) {
    account.smtp_port = static_cast<uint16_t>(std::stoi(std::getenv("SMTP_SMTPS")));
    account.smtp_security = Security::tls;
    EXPECT_TRUE(store_account(account, user.password));
    EXPECT_TRUE(call("folders", nlohmann::json{{"account", account.id}}.dump()).ok);
    return account;
}
Account dovecot_sender(const MailUser& user) {
    return dovecot_sender_on(testing_support::fixture_account(user), user);
}

// A message due at once for `recipient`, appended to the account's Scheduled folder
// with `flags`.
void schedule(const Account& account, const std::string& subject, const std::string& recipient,
              const std::string& flags) {
    imap::Pool pool;
    const std::string stored =
        mail::scheduled_form(1000, {recipient}, "Subject: " + subject + "\r\nTo: " + recipient + "\r\n\r\nbody\r\n");
    auto appended = run(imap::append_message(pool, account.id, "Scheduled", stored, flags));
    ASSERT_TRUE(appended) << text_of(appended);
}

// The flags of each message of a folder, by subject (a subject twice counts twice).
std::multimap<std::string, std::vector<std::string>> flags_by_subject(const Account& account,
                                                                      const std::string& folder) {
    std::multimap<std::string, std::vector<std::string>> out;
    for (auto& m : testing_support::folder_messages(account, folder)) out.emplace(m.subject, std::move(m.flags));
    return out;
}

// The marks of the scheduled run among the flags: the claim, a claimant keyword, the
// sent mark.
std::vector<std::string> run_marks_in(const std::vector<std::string>& flags) {
    std::vector<std::string> marks;
    for (const auto& f : flags)
        if (f == mail::kSendingKeyword || f == mail::kSentKeyword || f.starts_with(mail::kClaimantPrefix))
            marks.push_back(f);
    return marks;
}

// The page's three ways for a message to leave Scheduled, as the page calls them.
struct Action {
    std::string name;     // as the page names it
    std::string command;  // the bridge's command
    std::string target;   // where the message goes ("" for delete: Trash)
    std::string lands_in;
};
const std::vector<Action> kActions{
    {"Cancel sending", "move_message", "Drafts", "Drafts"},
    {"Delete", "delete_message", "", "Trash"},
    {"Archive", "move_message", "Archive", "Archive"},
};

testing_support::Answer act(const Action& a, const Account& account, uint32_t uid) {
    nlohmann::json args{{"account", account.id}, {"folder", "Scheduled"}, {"uid", uid}};
    if (!a.target.empty()) args["target"] = a.target;
    return call(a.command, args.dump());
}

uint32_t only_uid(const Account& account) {
    imap::Pool pool;
    auto selected = run(imap::open_folder(pool, account.id, "Scheduled"));
    EXPECT_TRUE(selected) << text_of(selected);
    if (!selected) return 0;
    auto replies = run(selected->lease.connection->command("UID SEARCH ALL", imap::Completion::whole));
    EXPECT_TRUE(replies) << text_of(replies);
    uint32_t uid = 0;
    for (const auto& r : replies ? *replies : std::vector<imap::Response>{})
        if (r.keyword == "SEARCH" && r.values.size() == 1) uid = static_cast<uint32_t>(std::stoul(r.values[0].text));
    return uid;
}

// Copy A's due run is sending the message: the SMTP server has taken it and holds
// back its answer. Meanwhile copy B (this process) cancels, deletes or archives it:
// each is refused as being sent, and once A's send ends the message has arrived
// once, stands once in Sent, and nowhere else.
TEST_F(ScheduledActions, ActionsOnAMessageAnotherCopySendsAreRefused) {
    ASSERT_TRUE(test::dovecot_env());
    for (const auto& a : kActions) {
        SCOPED_TRACE(a.name);
        const MailUser user = add_mail_user();
        const Account account = dovecot_sender(user);
        const std::string marker = fmt::format("busy-{}-{}", a.lands_in, ::getpid());
        const std::string recipient = "hold-" + marker + "@example.test";
        const std::string subject = "Sending " + marker;
        schedule(account, subject, recipient, "(\\Seen)");
        const uint32_t uid = only_uid(account);

        ProgramProcess copy_a;
        SmtpHold hold(recipient, SmtpHold::Stage::data);
        const int due = copy_a.start("run_due", nlohmann::json{{"account", account.id}}.dump());
        // A's send is under way once the SMTP server has the message (it waits with
        // its answer until the hold goes).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (smtp_accepted(marker) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(smtp_accepted(marker), 1) << "copy A never sent";

        const auto answer = act(a, account, uid);
        EXPECT_FALSE(answer.ok) << answer.payload;
        EXPECT_EQ(answer.payload, kBeingSent);

        hold.release();
        const auto ran = copy_a.wait(due);
        ASSERT_TRUE(ran.ok) << ran.payload;
        EXPECT_EQ(nlohmann::json::parse(ran.payload).value("sent", -1), 1) << ran.payload;
        EXPECT_EQ(smtp_accepted(marker), 1);
        EXPECT_EQ(flags_by_subject(account, "Sent").count(subject), 1u);
        EXPECT_EQ(flags_by_subject(account, "Scheduled").count(subject), 0u);
        EXPECT_EQ(flags_by_subject(account, a.lands_in).count(subject), 0u) << "a copy stands in " << a.lands_in;
    }
}

// With nothing sending it, B's action wins: on a waiting message, and on one whose
// claim may have gone out (left by a copy that died: this process takes it so at
// once here) at the user's word. The message stands once in the target without any
// mark of the run, and copy A's next pass sends nothing. A message that is gone is
// answered so.
TEST_F(ScheduledActions, ActionsWinWhenNothingSendsAndLeaveNoMark) {
    ASSERT_TRUE(test::dovecot_env());
    set_claim_bound_for_tests(std::chrono::seconds(0));
    const std::vector<std::pair<std::string, std::string>> states{
        {"waiting", "(\\Seen)"},
        {"claim of a copy that died", fmt::format("(\\Seen {} {})", mail::kSendingKeyword, claim_code_text(0x55))},
        {"claim of an earlier version", fmt::format("(\\Seen {})", mail::kSendingKeyword)},
    };
    for (const auto& a : kActions) {
        for (const auto& [state, flags] : states) {
            SCOPED_TRACE(a.name + ", " + state);
            const MailUser user = add_mail_user();
            const Account account = dovecot_sender(user);
            const std::string marker = fmt::format("won-{}-{}", a.lands_in, ::getpid());
            const std::string subject = "Won " + marker;
            schedule(account, subject, "ann-" + marker + "@example.test", flags);
            const uint32_t uid = only_uid(account);

            const auto answer = act(a, account, uid);
            ASSERT_TRUE(answer.ok) << answer.payload;
            const auto landed = flags_by_subject(account, a.lands_in);
            ASSERT_EQ(landed.count(subject), 1u);
            EXPECT_EQ(run_marks_in(landed.find(subject)->second), std::vector<std::string>{});
            EXPECT_EQ(flags_by_subject(account, "Scheduled").count(subject), 0u);

            ProgramProcess copy_a;
            const auto ran = copy_a.call("run_due", nlohmann::json{{"account", account.id}}.dump());
            ASSERT_TRUE(ran.ok) << ran.payload;
            EXPECT_EQ(ran.payload, R"({"sent":0,"woke":0})");
            EXPECT_EQ(smtp_accepted(marker), 0);

            const auto again = act(a, account, uid);
            EXPECT_FALSE(again.ok);
            EXPECT_EQ(again.payload, imap::kMessageGone);
        }
    }
}

// A cancel that fails leaves the message to be sent as before, once: refused by the
// server (no such folder), its claim is taken back at once; cut off before its move
// reached the server, its claim stays, so that copy A's pass leaves the message
// alone as being sent, and this process's next pass takes the claim back and sends
// the message.
TEST_F(ScheduledActions, ACancelThatFailsLeavesTheMessageToBeSentOnce) {
    ASSERT_TRUE(test::dovecot_env());
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "connection cut before the move" : "move refused");
        const MailUser user = add_mail_user();
        testing_support::CutRelay relay;
        Account account = testing_support::fixture_account(user);
        if (cut) account.incoming_port = relay.port();
        account = dovecot_sender_on(account, user);
        const std::string marker = fmt::format("failed-{}-{}", cut ? "cut" : "refused", ::getpid());
        const std::string subject = "Failed " + marker;
        schedule(account, subject, "ann-" + marker + "@example.test", "(\\Seen)");
        const uint32_t uid = only_uid(account);

        if (cut) relay.cut_before("^UID MOVE");
        const auto answer =
            call("move_message", nlohmann::json{{"account", account.id},
                                                {"folder", "Scheduled"},
                                                {"uid", uid},
                                                {"target", cut ? "Drafts" : "Nowhere " + marker}}
                                     .dump());
        EXPECT_FALSE(answer.ok) << answer.payload;
        if (cut) {
            EXPECT_NE(relay.wait_cut(), "");
        }
        relay.disarm();
        const auto scheduled = flags_by_subject(account, "Scheduled");
        ASSERT_EQ(scheduled.count(subject), 1u);
        EXPECT_EQ(run_marks_in(scheduled.find(subject)->second).empty(), !cut);
        EXPECT_EQ(flags_by_subject(account, "Drafts").count(subject), 0u);

        ProgramProcess copy_a;
        const auto other = copy_a.call("run_due", nlohmann::json{{"account", account.id}}.dump());
        ASSERT_TRUE(other.ok) << other.payload;
        EXPECT_EQ(nlohmann::json::parse(other.payload).value("sent", -1), cut ? 0 : 1) << other.payload;
        const auto own = call("run_due", nlohmann::json{{"account", account.id}}.dump());
        ASSERT_TRUE(own.ok) << own.payload;
        EXPECT_EQ(nlohmann::json::parse(own.payload).value("sent", -1), cut ? 1 : 0) << own.payload;
        EXPECT_EQ(smtp_accepted(marker), 1);
        EXPECT_EQ(flags_by_subject(account, "Sent").count(subject), 1u);
    }
}

// Scheduling through a connection that fails at the message's APPEND: cut off right
// after the server took it (its answer lost), the message stands once in Scheduled
// and the answer says it is scheduled, so that the page does not schedule it again;
// cut off before the server got it, nothing is scheduled and the answer is an error.
TEST_F(ScheduledActions, ScheduleCutAtItsAppendIsAnsweredAsTheServerHoldsIt) {
    ASSERT_TRUE(test::dovecot_env());
    for (const bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "cut after the server took the APPEND" : "cut before the APPEND");
        const MailUser user = add_mail_user();
        testing_support::CutRelay relay;
        Account account = testing_support::fixture_account(user);
        account.incoming_port = relay.port();
        account = dovecot_sender_on(account, user);
        const std::string marker = fmt::format("append-{}-{}", taken ? "taken" : "lost", ::getpid());
        const std::string subject = "Scheduled " + marker;
        const nlohmann::json draft{
            {"to", {"ann-" + marker + "@example.test"}}, {"subject", subject}, {"html", ""}, {"text", "body"}};

        if (taken) relay.cut_after("^APPEND");
        else relay.cut_before("^APPEND");
        const auto answer = call("schedule_send", nlohmann::json{{"account", account.id},
                                                                 {"draft", draft},
                                                                 {"sendAt", now_seconds() + 100000}}
                                                      .dump());
        EXPECT_NE(relay.wait_cut(), "");
        relay.disarm();
        EXPECT_EQ(answer.ok, taken) << answer.payload;
        EXPECT_EQ(flags_by_subject(account, "Scheduled").count(subject), taken ? 1u : 0u);
    }
}

// Cancel sending, Delete and Archive cut off right after the server took their move
// (its answer lost): the message was moved, and the answer says so; its copy in the
// target carries no mark of the run, and no copy's run sends it.
TEST_F(ScheduledActions, AMoveCutAfterTheServerTookItIsAnsweredAsMoved) {
    ASSERT_TRUE(test::dovecot_env());
    for (const auto& a : kActions) {
        SCOPED_TRACE(a.name);
        const MailUser user = add_mail_user();
        testing_support::CutRelay relay;
        Account account = testing_support::fixture_account(user);
        account.incoming_port = relay.port();
        account = dovecot_sender_on(account, user);
        const std::string marker = fmt::format("moved-cut-{}-{}", a.lands_in, ::getpid());
        const std::string subject = "Moved " + marker;
        schedule(account, subject, "ann-" + marker + "@example.test", "(\\Seen)");
        const uint32_t uid = only_uid(account);

        relay.cut_after("^UID MOVE");
        const auto answer = act(a, account, uid);
        EXPECT_NE(relay.wait_cut(), "");
        relay.disarm();
        EXPECT_TRUE(answer.ok) << answer.payload;
        EXPECT_EQ(flags_by_subject(account, "Scheduled").count(subject), 0u);
        const auto landed = flags_by_subject(account, a.lands_in);
        ASSERT_EQ(landed.count(subject), 1u);
        EXPECT_EQ(run_marks_in(landed.find(subject)->second), std::vector<std::string>{});

        ProgramProcess copy_a;
        const auto other = copy_a.call("run_due", nlohmann::json{{"account", account.id}}.dump());
        ASSERT_TRUE(other.ok) << other.payload;
        const auto own = call("run_due", nlohmann::json{{"account", account.id}}.dump());
        ASSERT_TRUE(own.ok) << own.payload;
        EXPECT_EQ(smtp_accepted(marker), 0);
    }
}

}  // namespace
}  // namespace quillery
