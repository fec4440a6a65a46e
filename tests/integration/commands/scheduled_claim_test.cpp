// The claim of a scheduled message between two copies of the program on one
// account (the test process and a second backend process, or two of them), against
// Dovecot and the fixture's SMTP server: each message's arrivals at the SMTP server
// are counted. Also a claim or a Sent copy whose answer was lost (a relay cuts the
// IMAP connection at the command), and a send the SMTP server refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "cut_relay.hpp"
#include "fake_imap_server.hpp"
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

using testing_support::add_mail_user;
using testing_support::Answer;
using testing_support::call;
using testing_support::MailUser;
using testing_support::ProgramProcess;
using testing_support::smtp_accepted;
using testing_support::SmtpHold;
using test::run;
using test::text_of;

class ScheduledClaims : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::dovecot_env()); }
    testing_support::TempConfig config;
};

// An account on Dovecot (through `imap_port` when given) whose SMTP server is the
// fixture's, stored with its password, its special folders made.
Account sender(const MailUser& user, const std::string& id_suffix = "", uint16_t imap_port = 0) {
    Account account = testing_support::fixture_account(user);
    account.id += id_suffix;
    if (imap_port) account.incoming_port = imap_port;
    account.smtp_port = test::env_port("SMTP_SMTPS");
    account.smtp_security = Security::tls;
    EXPECT_TRUE(store_account(account, user.password));
    EXPECT_TRUE(call("folders", nlohmann::json{{"account", account.id}}.dump()).ok);
    return account;
}

// The local part that makes the user's SMTP recipients its own.
std::string tag_of(const MailUser& user) { return user.login.substr(0, user.login.find('@')); }

// A scheduled message for `to`, due at `send_at`, with `flags`, appended to Scheduled.
void schedule(const Account& account, const std::string& subject, const std::string& flags,
              const std::string& to = "ann@example.test", int64_t send_at = 1000) {
    const std::string message = fmt::format(
        "From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <{}@claims.example.test>\r\n\r\nbody\r\n", account.email, to,
        subject, std::hash<std::string>{}(subject));
    imap::Pool pool;
    auto appended = run(imap::append_message(pool, account.id, "Scheduled",
                                             mail::scheduled_form(send_at, {to}, message), flags));
    ASSERT_TRUE(appended) << text_of(appended);
}

// How many messages of the folder hold `marker` in their header.
int copies_in(const Account& account, const std::string& folder, const std::string& marker) {
    imap::Pool pool;
    auto selected = run(imap::open_folder(pool, account.id, folder));
    EXPECT_TRUE(selected) << text_of(selected);
    if (!selected) return -1;
    auto replies = run(selected->lease.connection->command("UID FETCH 1:* (BODY.PEEK[HEADER])",
                                                           imap::Completion::whole));
    EXPECT_TRUE(replies) << text_of(replies);
    if (!replies) return -1;
    int n = 0;
    for (const auto& r : *replies) {
        if (r.keyword != "FETCH") continue;
        const auto data = imap::fetch_data(r);
        if (data.header && data.header->find(marker) != std::string::npos) ++n;
    }
    return n;
}

std::string account_args(const Account& account) { return nlohmann::json{{"account", account.id}}.dump(); }
std::string uid_args(const Account& account, uint32_t uid) {
    return nlohmann::json{{"account", account.id}, {"uid", uid}}.dump();
}

// The scheduled_state of each message of the Scheduled folder as `list` answers the
// page's "messages" ("" for none), by subject.
template <class List>
std::map<std::string, std::string> states_listed(const Account& account, List list) {
    const Answer listed = list("messages", nlohmann::json{{"account", account.id},
                                                          {"folder", "Scheduled"},
                                                          {"before", 0},
                                                          {"limit", 200}}
                                               .dump());
    EXPECT_TRUE(listed.ok) << listed.payload;
    std::map<std::string, std::string> out;
    if (!listed.ok) return out;
    const auto page = nlohmann::json::parse(listed.payload);
    for (const auto& item : page["items"]) out[item["subject"].get<std::string>()] = item.value("scheduled_state", "");
    return out;
}

// While one copy sends a message (the SMTP server holds its reply to the data), the
// other copy's pass neither warns nor sends, its list says "sending", and its "Send
// now" answers that the message is being sent. Only a copy for which the claim has
// stood longer than the bound (here one started with a bound of 0 s) says it may
// have gone out. Once the first copy is done, the message reached the SMTP server
// once, and Sent holds one copy.
TEST_F(ScheduledClaims, AnotherCopysSendIsBeingSent) {
    const MailUser user = add_mail_user();
    const Account account = sender(user);
    const std::string to = tag_of(user) + "-held@example.test";
    const std::string subject = "Held " + tag_of(user);
    schedule(account, subject, "(\\Seen)", to);
    ProgramProcess sending;
    ProgramProcess long_after({"--claim-bound=0"});

    SmtpHold hold(to, SmtpHold::Stage::data);
    const int pass = sending.start("run_due", account_args(account));
    while (smtp_accepted(subject) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const Answer here = call("run_due", account_args(account));
    EXPECT_TRUE(here.ok) << here.payload;
    EXPECT_EQ(here.payload, R"({"sent":0,"woke":0})") << "a claim being sent was told as cut off";
    EXPECT_EQ(states_listed(account, [](auto&&... a) { return call(a...); })[subject], "sending");
    const Answer now = call("send_scheduled_now", uid_args(account, 1));
    EXPECT_FALSE(now.ok);
    EXPECT_EQ(now.payload, kBeingSent);

    const Answer later = long_after.call("run_due", account_args(account));
    ASSERT_TRUE(later.ok) << later.payload;
    const auto warned = nlohmann::json::parse(later.payload);
    ASSERT_EQ(warned.value("warnings", nlohmann::json::array()).size(), 1u) << later.payload;
    EXPECT_NE(warned["warnings"][0].get<std::string>().find("may have gone out"), std::string::npos);
    EXPECT_TRUE(warned["warning_ids"][0].get<std::string>().starts_with("perhaps\nScheduled\n"));

    hold.release();
    const Answer done = sending.wait(pass);
    EXPECT_TRUE(done.ok) << done.payload;
    EXPECT_EQ(done.payload, R"({"sent":1,"woke":0})");
    const Answer after = call("run_due", account_args(account));
    EXPECT_EQ(after.payload, R"({"sent":0,"woke":0})");
    EXPECT_EQ(smtp_accepted(subject), 1);
    EXPECT_EQ(copies_in(account, "Sent", subject), 1);
    EXPECT_EQ(copies_in(account, "Scheduled", subject), 0);
}

// Two copies press "Send now" on one message at the same instant: on messages whose
// claim was left by a copy that died (taken for one that may have gone out: each
// copy has seen it stand longer than its bound of 1 s), and on waiting messages.
// Each reaches the SMTP server once; the other copy answers that it is being sent
// (or gone, or sent). Where both backed off, a later "Send now" sends it.
TEST_F(ScheduledClaims, TwoSendNowsSendOnce) {
    const MailUser user = add_mail_user();
    const Account account = sender(user);
    const int each = 8;
    std::vector<std::string> subjects;
    for (int i = 0; i < 2 * each; ++i) {
        subjects.push_back(fmt::format("{} {} {}", i < each ? "Stale" : "Waiting", i, tag_of(user)));
        schedule(account, subjects.back(), i < each ? "(\\Seen $QuillerySending)" : "(\\Seen)", "ann@example.test",
                 now_seconds() + 100000);
    }
    ProgramProcess one({"--claim-bound=1"}), two({"--claim-bound=1"});
    // Each copy sees the stale claims, and waits until they have stood past its bound.
    for (ProgramProcess* p : {&one, &two}) {
        std::map<std::string, std::string> states;
        for (int tries = 0; tries < 600; ++tries) {
            states = states_listed(account, [p](auto&&... a) { return p->call(a...); });
            if (states[subjects.front()] == "claimed" && states[subjects[each - 1]] == "claimed") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_EQ(states[subjects.front()], "claimed") << ::testing::PrintToString(states);
    }
    int both_backed_off = 0;
    for (int i = 0; i < 2 * each; ++i) {
        SCOPED_TRACE(subjects[static_cast<size_t>(i)]);
        const uint32_t uid = static_cast<uint32_t>(i + 1);
        const int a = one.start("send_scheduled_now", uid_args(account, uid));
        const int b = two.start("send_scheduled_now", uid_args(account, uid));
        const Answer first = one.wait(a), second = two.wait(b);
        const int arrived = smtp_accepted(subjects[static_cast<size_t>(i)]);
        EXPECT_LE(arrived, 1) << "sent twice";
        EXPECT_EQ(int(first.ok) + int(second.ok), arrived) << first.payload << " / " << second.payload;
        for (const Answer* refused : {&first, &second}) {
            if (refused->ok) continue;
            const std::string& p = refused->payload;
            EXPECT_TRUE(p == kBeingSent || p == imap::kMessageGone || p.ends_with("was already sent")) << p;
        }
        if (arrived == 0) {
            ++both_backed_off;
            EXPECT_TRUE(one.call("send_scheduled_now", uid_args(account, uid)).ok);
            EXPECT_EQ(smtp_accepted(subjects[static_cast<size_t>(i)]), 1);
        }
    }
    RecordProperty("both_backed_off", both_backed_off);
    EXPECT_EQ(copies_in(account, "Sent", tag_of(user)), 2 * each);
}

// Two copies start their pass over 60 due messages at the same instant: none reaches
// the SMTP server twice, and none is lost (one that both copies backed off from is
// sent by the next pass). Sent holds one copy of each.
TEST_F(ScheduledClaims, TwoPassesStartedTogetherSendEachOfManyOnce) {
    const MailUser user = add_mail_user();
    const Account account = sender(user);
    const int count = 60;
    std::vector<std::string> subjects;
    for (int i = 0; i < count; ++i) {
        subjects.push_back(fmt::format("Many {} {}.", i, tag_of(user)));
        schedule(account, subjects.back(), "(\\Seen)");
    }
    ProgramProcess one, two;
    const int a = one.start("run_due", account_args(account));
    const int b = two.start("run_due", account_args(account));
    const Answer first = one.wait(a), second = two.wait(b);
    ASSERT_TRUE(first.ok) << first.payload;
    ASSERT_TRUE(second.ok) << second.payload;
    for (const Answer* pass : {&first, &second})
        EXPECT_FALSE(nlohmann::json::parse(pass->payload).contains("warnings")) << pass->payload;
    int left = 0;
    for (const auto& subject : subjects) {
        const int arrived = smtp_accepted(subject);
        EXPECT_LE(arrived, 1) << subject << " sent twice";
        if (arrived == 0) ++left;
    }
    RecordProperty("left_for_the_next_pass", left);
    const Answer next = one.call("run_due", account_args(account));
    ASSERT_TRUE(next.ok) << next.payload;
    for (const auto& subject : subjects) EXPECT_EQ(smtp_accepted(subject), 1) << subject;
    EXPECT_EQ(copies_in(account, "Sent", tag_of(user)), count);
    EXPECT_EQ(copies_in(account, "Scheduled", tag_of(user)), 0);
}

// The claim's STORE reaches the server and the connection drops before its answer:
// this process knows it sent nothing, so the next pass takes its claim back and
// sends the message (no "may have gone out").
TEST_F(ScheduledClaims, ClaimWhoseAnswerWasLostIsTakenBackAndSent) {
    const MailUser user = add_mail_user();
    testing_support::CutRelay relay;
    const Account account = sender(user, "", relay.port());
    const std::string subject = "Lost answer " + tag_of(user);
    schedule(account, subject, "(\\Seen)");
    relay.cut_after("^UID STORE \\d+ .*\\+FLAGS \\(\\$QuillerySending");
    const Answer cut = call("run_due", account_args(account));
    EXPECT_FALSE(cut.ok) << cut.payload;
    EXPECT_FALSE(relay.wait_cut().empty());
    EXPECT_EQ(smtp_accepted(subject), 0);
    const Answer next = call("run_due", account_args(account));
    EXPECT_EQ(next.payload, R"({"sent":1,"woke":0})");
    EXPECT_EQ(smtp_accepted(subject), 1);
    EXPECT_EQ(copies_in(account, "Scheduled", subject), 0);
}

// A due message that the SMTP server refuses (550 at RCPT, 554 after the data) is
// warned of with the server's answer, one warning a message with its id; it stays
// waiting, and the next pass tries it again.
TEST_F(ScheduledClaims, RefusedSendIsToldWithTheServersAnswer) {
    const MailUser user = add_mail_user();
    const Account account = sender(user);
    const std::string tag = tag_of(user);
    schedule(account, "Nowhere " + tag, "(\\Seen)", tag + "@elsewhere.invalid");
    schedule(account, "Rejected " + tag, "(\\Seen)", "reject-" + tag + "@example.test");
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const Answer answer = call("run_due", account_args(account));
        ASSERT_TRUE(answer.ok) << answer.payload;
        const auto json = nlohmann::json::parse(answer.payload);
        EXPECT_EQ(json.value("sent", -1), 0);
        ASSERT_EQ(json.value("warnings", nlohmann::json::array()).size(), 2u) << answer.payload;
        for (int i = 0; i < 2; ++i) {
            const std::string warning = json["warnings"][i].get<std::string>();
            const std::string id = json["warning_ids"][i].get<std::string>();
            EXPECT_TRUE(id.starts_with("failed\nScheduled\n")) << id;
            EXPECT_TRUE(id.ends_with(fmt::format("\n{}", i + 1))) << id;
            EXPECT_NE(warning.find(i == 0 ? "Nowhere" : "Rejected"), std::string::npos) << warning;
            EXPECT_NE(warning.find(" was not sent: sending failed: permanent error ("), std::string::npos) << warning;
            EXPECT_NE(warning.find(i == 0 ? "550" : "554"), std::string::npos) << warning;
        }
        EXPECT_EQ(states_listed(account, [](auto&&... a) { return call(a...); }),
                  (std::map<std::string, std::string>{{"Nowhere " + tag, ""}, {"Rejected " + tag, ""}}));
    }
    EXPECT_EQ(smtp_accepted(tag), 0);
}

// The Sent copy is saved once:
// - this process's APPEND never reached the server (the connection cut before it):
//   another copy's pass leaves the message, freshly marked sent, to this one, which
//   saves its copy on its next pass;
// - this process's APPEND was stored and its answer lost: its next pass looks for the
//   copy by its Message-ID and saves no second one.
TEST_F(ScheduledClaims, SentCopyIsSavedOnce) {
    const MailUser user = add_mail_user();
    testing_support::CutRelay relay;
    const Account here = sender(user, "", relay.port());
    const Account there = sender(user, "-other");
    ProgramProcess other;
    const std::string tag = tag_of(user);

    const std::string unsaved = "Unsaved " + tag;
    schedule(here, unsaved, "(\\Seen)");
    relay.cut_before("^APPEND");
    EXPECT_FALSE(call("run_due", account_args(here)).ok);
    EXPECT_FALSE(relay.wait_cut().empty());
    EXPECT_EQ(smtp_accepted(unsaved), 1);
    const Answer elsewhere = other.call("run_due", account_args(there));
    EXPECT_EQ(elsewhere.payload, R"({"sent":0,"woke":0})");
    EXPECT_EQ(copies_in(there, "Sent", unsaved), 0) << "another copy saved the copy of a fresh send";
    EXPECT_EQ(copies_in(there, "Scheduled", unsaved), 1);
    EXPECT_EQ(call("run_due", account_args(here)).payload, R"({"sent":0,"woke":0})");
    EXPECT_EQ(copies_in(there, "Sent", unsaved), 1);
    EXPECT_EQ(copies_in(there, "Scheduled", unsaved), 0);

    const std::string lost = "Lost copy answer " + tag;
    schedule(here, lost, "(\\Seen)");
    relay.cut_after("^APPEND");
    EXPECT_FALSE(call("run_due", account_args(here)).ok);
    EXPECT_FALSE(relay.wait_cut().empty());
    EXPECT_EQ(copies_in(there, "Sent", lost), 1);
    EXPECT_EQ(call("run_due", account_args(here)).payload, R"({"sent":0,"woke":0})");
    EXPECT_EQ(copies_in(there, "Sent", lost), 1) << "saved twice";
    EXPECT_EQ(copies_in(there, "Scheduled", lost), 0);
    EXPECT_EQ(smtp_accepted(lost), 1);
}

}  // namespace
}  // namespace quillery
