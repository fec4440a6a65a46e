// Snoozing and waking when the server refuses or the connection fails: against
// Dovecot (a folder whose files the server cannot write refuses what is moved into
// it), and on a scripted server, the exact lines of a wake that finds a message gone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/sending.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/snooze.hpp"
#include "cut_relay.hpp"
#include "fake_imap_server.hpp"
#include "folder_view.hpp"
#include "fixture_env.hpp"
#include "imap_script.hpp"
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

class Snoozing : public ::testing::Test {
protected:
    testing_support::TempConfig config;
};

Account on_dovecot(const MailUser& user) {
    Account account = testing_support::fixture_account(user);
    EXPECT_TRUE(store_account(account, user.password));
    return account;
}

std::string account_args(const Account& account) { return nlohmann::json{{"account", account.id}}.dump(); }

// A folder's messages on Dovecot, by subject: their UIDs and flags.
struct Held {
    uint32_t uid = 0;
    std::vector<std::string> flags;
};
std::map<std::string, Held> by_subject(const Account& account, const std::string& folder) {
    std::map<std::string, Held> out;
    for (auto& m : testing_support::folder_messages(account, folder)) out[m.subject] = Held{m.uid, std::move(m.flags)};
    return out;
}

// How many messages of a folder bear each subject.
std::map<std::string, int> subject_counts(const Account& account, const std::string& folder) {
    std::map<std::string, int> out;
    for (const auto& m : testing_support::folder_messages(account, folder)) ++out[m.subject];
    return out;
}

// The flags in order, without \Recent (which tells only which session saw it first).
std::vector<std::string> sorted(std::vector<std::string> flags) {
    std::erase(flags, "\\Recent");
    std::sort(flags.begin(), flags.end());
    return flags;
}

// Makes the user's folder on Dovecot writable for the server again, or not: a folder
// whose maildir folders the server cannot write refuses what is moved into it. For
// the inbox, the maildir's own message folders.
void folder_writable(const test::DovecotEnv& env, const MailUser& user, const std::string& folder, bool on) {
    namespace fs = std::filesystem;
    const fs::path maildir = fs::path(env.dir) / "mail" / user.login / "Maildir";
    const fs::path dir = folder == "INBOX" ? maildir : maildir / ("." + folder);
    ASSERT_TRUE(fs::is_directory(dir / "cur")) << dir;
    for (const auto& d : {dir / "tmp", dir / "new", dir / "cur"})
        fs::permissions(d, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        on ? fs::perm_options::add : fs::perm_options::remove);
}

// ---- A snooze refused ----

// The snoozed folder refuses the message: the snooze answers the refusal, and the
// message stays in the inbox with the flags it had, without the new snooze keyword
// (and with an earlier one it had, which the snooze's STORE replaced).
TEST_F(Snoozing, RefusedSnoozeLeavesTheMessageAsItWas) {
    const auto env = test::dovecot_env();
    ASSERT_TRUE(env) << text_of(env);
    const MailUser user = add_mail_user();
    const Account account = on_dovecot(user);
    ASSERT_TRUE(call("folders", account_args(account)).ok);
    imap::Pool pool;
    struct Case {
        std::string subject, flags;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases{
        {"plain", "(\\Seen $Work)", {"$Work", "\\Seen"}},
        {"snoozed before", "(\\Flagged $SnoozedUntil5)", {"$SnoozedUntil5", "\\Flagged"}},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(run(imap::append_message(pool, account.id, "INBOX", "Subject: " + c.subject + "\r\n\r\nx\r\n",
                                             c.flags)));
    folder_writable(*env, user, "Snoozed", false);
    const int64_t until = now_seconds() + 100000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        const uint32_t uid = by_subject(account, "INBOX")[c.subject].uid;
        auto answer = call("snooze", nlohmann::json{{"account", account.id}, {"folder", "INBOX"}, {"uid", uid},
                                                    {"until", until}}
                                         .dump());
        EXPECT_FALSE(answer.ok) << answer.payload;
        const auto inbox = by_subject(account, "INBOX");
        ASSERT_TRUE(inbox.contains(c.subject));
        EXPECT_EQ(sorted(inbox.at(c.subject).flags), c.kept);
    }
    folder_writable(*env, user, "Snoozed", true);
    EXPECT_TRUE(by_subject(account, "Snoozed").empty());
}

// ---- A wake refused ----

// The inbox refuses the woken message: it stays in the snoozed folder with what makes
// it due, the pass says so in a warning (once per message, by its id) and answers
// the rest, and once the inbox takes messages again a pass wakes it, unread and
// without its keyword. "Unsnooze" of a message the inbox refuses answers the refusal
// and leaves it snoozed.
TEST_F(Snoozing, RefusedWakeStaysDueAndWakesLater) {
    const auto env = test::dovecot_env();
    ASSERT_TRUE(env) << text_of(env);
    const MailUser user = add_mail_user();
    const Account account = on_dovecot(user);
    ASSERT_TRUE(call("folders", account_args(account)).ok);
    imap::Pool pool;
    const std::string due_keyword = mail::snooze_keyword(now_seconds() - 60);
    const std::string later_keyword = mail::snooze_keyword(now_seconds() + 100000);
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", "Subject: due\r\n\r\nx\r\n",
                                         "(\\Seen " + due_keyword + ")")));
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", "Subject: later\r\n\r\nx\r\n",
                                         "(\\Seen " + later_keyword + ")")));
    folder_writable(*env, user, "INBOX", false);

    auto answer = call("run_due", account_args(account));
    ASSERT_TRUE(answer.ok) << answer.payload;
    auto json = nlohmann::json::parse(answer.payload);
    EXPECT_EQ(json.value("woke", -1), 0) << answer.payload;
    ASSERT_EQ(json.value("warnings", nlohmann::json::array()).size(), 1u) << answer.payload;
    EXPECT_EQ(json["warnings"][0].get<std::string>().find(
                  "the snoozed message \"\xE2\x81\xA8" "due\xE2\x81\xA9\" could not be moved back into the INBOX "
                  "folder; Quillery tries again: "),
              0u)
        << answer.payload;
    auto snoozed = by_subject(account, "Snoozed");
    ASSERT_TRUE(snoozed.contains("due"));
    EXPECT_EQ(json["warning_ids"][0].get<std::string>().find("wake\nSnoozed\n"), 0u) << answer.payload;
    EXPECT_TRUE(json["warning_ids"][0].get<std::string>().ends_with(fmt::format("\n{}", snoozed["due"].uid)));
    EXPECT_EQ(sorted(snoozed["due"].flags), sorted(std::vector<std::string>{"\\Seen", due_keyword}));

    answer = call("unsnooze", nlohmann::json{{"account", account.id}, {"uid", snoozed["later"].uid}}.dump());
    EXPECT_FALSE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload.find("the snoozed message \"\xE2\x81\xA8" "later\xE2\x81\xA9\" could not be moved back"),
              0u)
        << answer.payload;
    snoozed = by_subject(account, "Snoozed");
    ASSERT_TRUE(snoozed.contains("later"));
    EXPECT_EQ(sorted(snoozed["later"].flags), sorted(std::vector<std::string>{"\\Seen", later_keyword}));

    folder_writable(*env, user, "INBOX", true);
    answer = call("run_due", account_args(account));
    EXPECT_EQ(answer.payload, R"({"sent":0,"woke":1})");
    const auto inbox = by_subject(account, "INBOX");
    ASSERT_TRUE(inbox.contains("due"));
    EXPECT_TRUE(sorted(inbox.at("due").flags).empty()) << fmt::format("{}", fmt::join(inbox.at("due").flags, " "));
    snoozed = by_subject(account, "Snoozed");
    EXPECT_FALSE(snoozed.contains("due"));
    EXPECT_TRUE(snoozed.contains("later"));
}

// ---- A connection cut after the server took the command ----

// An account on Dovecot reached through the relay, stored with its password, and its
// special folders made.
Account through_relay(const MailUser& user, const testing_support::CutRelay& relay) {
    Account account = testing_support::fixture_account(user);
    account.incoming_port = relay.port();
    EXPECT_TRUE(store_account(account, user.password));
    EXPECT_TRUE(call("folders", account_args(account)).ok);
    return account;
}

std::string message_with(const std::string& subject, bool message_id) {
    return "Subject: " + subject + "\r\n" +
           (message_id ? "Message-ID: <" + subject + "@quillery.test>\r\n" : std::string()) + "\r\nx\r\n";
}

// The wake's commands on a message are taken by the server and their answers lost
// with the connection:
// - its first, the claim's STORE: the message stays snoozed, with what makes it due
//   and a claim this process knows it made; the next pass (or "Unsnooze") takes the
//   claim back and wakes it;
// - its move: the message is in the inbox, and the pass (or "Unsnooze") finds it
//   there on a fresh connection, takes its marks off and counts it.
// Each with a Message-ID, and without (found by its keyword). Either way it ends in
// the inbox once, unread, without its marks.
TEST_F(Snoozing, WakeCutAfterTheServerTookItsCommandWakesOnce) {
    ASSERT_TRUE(test::dovecot_env());
    testing_support::CutRelay relay;
    struct Case {
        std::string name, cut;
        bool message_id, unsnooze, at_once;
    };
    const std::vector<Case> cases{
        {"pass, claim, Message-ID", "^UID STORE ", true, false, false},
        {"pass, move, Message-ID", "^UID MOVE ", true, false, true},
        {"pass, move, no Message-ID", "^UID MOVE ", false, false, true},
        {"unsnooze, claim", "^UID STORE ", true, true, false},
        {"unsnooze, move, Message-ID", "^UID MOVE ", true, true, true},
        {"unsnooze, move, no Message-ID", "^UID MOVE ", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = through_relay(user, relay);
        imap::Pool pool;
        const std::string keyword = mail::snooze_keyword(c.unsnooze ? now_seconds() + 100000 : now_seconds() - 60);
        ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", message_with("cut", c.message_id),
                                             "(\\Seen " + keyword + ")")));
        const uint32_t uid = by_subject(account, "Snoozed")["cut"].uid;
        const auto act = [&] {
            return c.unsnooze ? call("unsnooze", nlohmann::json{{"account", account.id}, {"uid", uid}}.dump())
                              : call("run_due", account_args(account));
        };
        const std::string woken = c.unsnooze ? "null" : R"({"sent":0,"woke":1})";
        relay.cut_after(c.cut);
        auto answer = act();
        EXPECT_FALSE(relay.wait_cut().empty());
        relay.disarm();
        if (c.at_once) {
            EXPECT_EQ(answer.payload, woken);
        } else {
            EXPECT_EQ(answer.payload, c.unsnooze ? "connection lost" : R"({"sent":0,"woke":0})");
            EXPECT_TRUE(by_subject(account, "Snoozed").contains("cut"));
            EXPECT_EQ(act().payload, woken);
        }
        // A later pass has nothing left to wake.
        EXPECT_EQ(call("run_due", account_args(account)).payload, R"({"sent":0,"woke":0})");
        EXPECT_TRUE(by_subject(account, "Snoozed").empty());
        const auto inbox = by_subject(account, "INBOX");
        ASSERT_EQ(inbox.size(), 1u);
        ASSERT_TRUE(inbox.contains("cut"));
        EXPECT_TRUE(sorted(inbox.at("cut").flags).empty()) << fmt::format("{}", fmt::join(inbox.at("cut").flags, " "));
    }
}

// The snooze's move is taken by the server and its answer lost: the message is in
// the snoozed folder with its keyword, so the snooze answers success. Its STORE cut
// the same way answers the lost connection, and the keyword is taken back: the
// message is in the inbox as it was.
TEST_F(Snoozing, SnoozeCutAfterTheServerTookIt) {
    ASSERT_TRUE(test::dovecot_env());
    testing_support::CutRelay relay;
    struct Case {
        std::string name, cut;
        bool message_id, snoozed;
    };
    const std::vector<Case> cases{
        {"move taken, Message-ID", "^UID MOVE ", true, true},
        {"move taken, no Message-ID", "^UID MOVE ", false, true},
        {"keyword taken", "^UID STORE ", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = through_relay(user, relay);
        imap::Pool pool;
        ASSERT_TRUE(run(imap::append_message(pool, account.id, "INBOX", message_with("cut", c.message_id),
                                             std::string("(\\Seen)"))));
        const uint32_t uid = by_subject(account, "INBOX")["cut"].uid;
        const int64_t until = now_seconds() + 100000;
        relay.cut_after(c.cut);
        const auto answer = call("snooze", nlohmann::json{{"account", account.id}, {"folder", "INBOX"}, {"uid", uid},
                                                          {"until", until}}
                                               .dump());
        EXPECT_FALSE(relay.wait_cut().empty());
        relay.disarm();
        const auto snoozed = by_subject(account, "Snoozed");
        const auto inbox = by_subject(account, "INBOX");
        if (c.snoozed) {
            EXPECT_EQ(answer.payload, "null");
            EXPECT_TRUE(inbox.empty());
            ASSERT_EQ(snoozed.size(), 1u);
            ASSERT_TRUE(snoozed.contains("cut"));
            EXPECT_EQ(sorted(snoozed.at("cut").flags),
                      sorted(std::vector<std::string>{"\\Seen", mail::snooze_keyword(until)}));
        } else {
            EXPECT_FALSE(answer.ok) << answer.payload;
            EXPECT_TRUE(snoozed.empty());
            ASSERT_TRUE(inbox.contains("cut"));
            EXPECT_EQ(sorted(inbox.at("cut").flags), std::vector<std::string>{"\\Seen"});
        }
    }
}

// A pass whose wake loses its connection still answers what its scheduled run sent:
// the message it sent is counted, and the snoozed one waits for the next pass.
TEST_F(Snoozing, FailedWakeKeepsTheScheduledRunsAnswer) {
    ASSERT_TRUE(test::dovecot_env());
    testing_support::CutRelay relay;
    const MailUser user = add_mail_user();
    Account account = testing_support::fixture_account(user);
    account.incoming_port = relay.port();
    account.smtp_port = test::env_port("SMTP_SMTPS");
    account.smtp_security = Security::tls;
    ASSERT_TRUE(store_account(account, user.password));
    ASSERT_TRUE(call("folders", account_args(account)).ok);
    imap::Pool pool;
    const std::string marker = "wakecut-" + user.login;
    const std::string stored =
        mail::scheduled_form(1000, {"ann@example.test"}, "Subject: " + marker + "\r\n\r\nbody\r\n");
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Scheduled", stored, std::string("(\\Seen)"))));
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", message_with("due", true),
                                         "(\\Seen " + mail::snooze_keyword(now_seconds() - 60) + ")")));
    relay.cut_before("^SELECT \"Snoozed\"");
    EXPECT_EQ(call("run_due", account_args(account)).payload, R"({"sent":1,"woke":0})");
    EXPECT_FALSE(relay.wait_cut().empty());
    EXPECT_EQ(testing_support::smtp_accepted(marker), 1);
    relay.disarm();
    EXPECT_EQ(call("run_due", account_args(account)).payload, R"({"sent":0,"woke":1})");
    EXPECT_TRUE(by_subject(account, "INBOX").contains("due"));
}

// ---- Two copies of the program ----

// Two copies of the program (this process and another) wake the same due messages
// at the same instant: each message reaches the inbox exactly once. Two claims of the
// same instant may both back off, leaving a claim that no one finishes: a later pass
// takes it over once it has stood longer than the bound (here none), and wakes the
// message then.
TEST_F(Snoozing, TwoCopiesWakeEachMessageOnce) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    const Account account = on_dovecot(user);
    ASSERT_TRUE(call("folders", account_args(account)).ok);
    imap::Pool pool;
    constexpr int kMessages = 40;
    const std::string flags = "(\\Seen " + mail::snooze_keyword(now_seconds() - 60) + ")";
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", message_with(fmt::format("m{}", i), true),
                                             flags)));
    testing_support::ProgramProcess other;
    const int theirs = other.start("run_due", account_args(account));
    const auto mine = call("run_due", account_args(account));
    const auto their_answer = other.wait(theirs);
    ASSERT_TRUE(mine.ok) << mine.payload;
    ASSERT_TRUE(their_answer.ok) << their_answer.payload;
    int woke = nlohmann::json::parse(mine.payload).value("woke", -1000) +
               nlohmann::json::parse(their_answer.payload).value("woke", -1000);
    EXPECT_LE(woke, kMessages);

    set_claim_bound_for_tests(std::chrono::seconds(0));
    const auto later = call("run_due", account_args(account));
    set_claim_bound_for_tests(std::nullopt);
    ASSERT_TRUE(later.ok) << later.payload;
    woke += nlohmann::json::parse(later.payload).value("woke", -1000);
    EXPECT_EQ(woke, kMessages);
    EXPECT_TRUE(by_subject(account, "Snoozed").empty());
    const auto inbox = subject_counts(account, "INBOX");
    EXPECT_EQ(inbox.size(), static_cast<size_t>(kMessages));
    for (const auto& [subject, n] : inbox) EXPECT_EQ(n, 1) << subject;
    for (const auto& [subject, held] : by_subject(account, "INBOX"))
        EXPECT_TRUE(sorted(held.flags).empty()) << subject << ": " << fmt::format("{}", fmt::join(held.flags, " "));
}

// A claim that another copy of the program left on a due snoozed message (it stopped
// while waking it) is that copy's while it is fresh: the pass leaves it. Once it has
// stood longer than the bound (here none), a pass takes it over and wakes the message,
// without the claim's marks.
TEST_F(Snoozing, StaleWakeClaimIsTakenOver) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    const Account account = on_dovecot(user);
    ASSERT_TRUE(call("folders", account_args(account)).ok);
    imap::Pool pool;
    const std::string other_claim =
        "$QuillerySending $QuilleryClaim8 $QuilleryClaim9 $QuilleryClaim10 $QuilleryClaim11 $QuilleryClaim12 "
        "$QuilleryClaim13 $QuilleryClaim14";
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", message_with("left", true),
                                         "(\\Seen " + mail::snooze_keyword(now_seconds() - 60) + " " + other_claim +
                                             ")")));
    EXPECT_EQ(call("run_due", account_args(account)).payload, R"({"sent":0,"woke":0})");
    EXPECT_TRUE(by_subject(account, "Snoozed").contains("left"));
    set_claim_bound_for_tests(std::chrono::seconds(0));
    const auto answer = call("run_due", account_args(account));
    set_claim_bound_for_tests(std::nullopt);
    EXPECT_EQ(answer.payload, R"({"sent":0,"woke":1})");
    EXPECT_TRUE(by_subject(account, "Snoozed").empty());
    const auto inbox = by_subject(account, "INBOX");
    ASSERT_TRUE(inbox.contains("left"));
    EXPECT_TRUE(sorted(inbox.at("left").flags).empty()) << fmt::format("{}", fmt::join(inbox.at("left").flags, " "));
}

// ---- Another copy woke it first ----

using Script = test::ImapScript;

std::string header_fetch(int n, uint32_t uid, const std::string& flags, const std::string& header) {
    return fmt::format("* {} FETCH (UID {} FLAGS ({}) BODY[HEADER] {{{}}}\r\n{})\r\n", n, uid, flags, header.size(),
                       header);
}

// The claims of the scripted tests store this code.
const std::string kClaimMarks =
    "$QuillerySending $QuilleryClaim1 $QuilleryClaim2 $QuilleryClaim3 $QuilleryClaim4 $QuilleryClaim5 "
    "$QuilleryClaim6 $QuilleryClaim7";

// The first due message is gone when the pass gets to it (another copy of the
// program woke it first): its claim finds it gone, or in a folder that keeps no
// keywords (so nothing is claimed) the server answers its move without expunging
// anything. The pass leaves it, wakes the next, and answers without an error or a
// warning. "Unsnooze" of it answers the missing-message text.
TEST_F(Snoozing, WakeLeavesWhatAnotherCopyWokeFirst) {
    set_claim_code_for_tests(0x7f);
    struct Case {
        std::string name, permanent;
        bool claims;
    };
    const std::vector<Case> cases{
        {"claimed", "", true},
        {"no keywords kept", "* OK [PERMANENTFLAGS (\\Seen \\Deleted)] Limited\r\n", false},
    };
    const auto claim = [](Script& s, uint32_t uid, bool there) {
        const std::string read = fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE)", uid);
        if (!there) {
            s.cmd(read);
            return;
        }
        s.cmd(read, fmt::format("* 2 FETCH (UID {} FLAGS (\\Seen) RFC822.SIZE 99)\r\n", uid));
        s.cmd(fmt::format("UID STORE {} +FLAGS ({})", uid, kClaimMarks),
              fmt::format("* 2 FETCH (UID {} FLAGS (\\Seen {}))\r\n", uid, kClaimMarks));
        s.cmd("NOOP");
        s.cmd(read, fmt::format("* 2 FETCH (UID {} FLAGS (\\Seen {}) RFC822.SIZE 99)\r\n", uid, kClaimMarks));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Script s;
            s.folders().reused().select("Snoozed", 2, c.permanent);
            s.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER])",
                  header_fetch(1, 11, "\\Seen $SnoozedUntil100", "Subject: first\r\nMessage-ID: <a@x>\r\n\r\n") +
                      header_fetch(2, 13, "$SnoozedUntil200", "Subject: second\r\nMessage-ID: <b@x>\r\n\r\n"));
            if (c.claims) {
                s.capability("IMAP4rev1 MOVE");
                claim(s, 11, false);
                claim(s, 13, true);
            } else {
                s.cmd("UID MOVE 11 \"INBOX\"");
            }
            s.cmd("UID MOVE 13 \"INBOX\"", "* 2 EXPUNGE\r\n");
            if (!c.claims) s.capability("IMAP4rev1 MOVE");
            s.select("INBOX", 5);
            s.cmd("UID SEARCH HEADER Message-ID \"<b@x>\" KEYWORD $SnoozedUntil200", "* SEARCH 40\r\n");
            s.cmd(fmt::format("UID STORE 40 -FLAGS.SILENT (\\Seen $SnoozedUntil200{})",
                              c.claims ? " " + kClaimMarks : ""));
            test::ImapSession session(s);
            auto woke = run(wake_due_snoozed(session.pool, session.account_id, std::nullopt));
            ASSERT_TRUE(woke) << text_of(woke);
            EXPECT_EQ(woke->woke, 1u);
            EXPECT_TRUE(woke->warnings.empty());
            session.check(s);
        }
        {
            Script s;
            s.folders().reused().select("Snoozed", 1, c.permanent);
            s.cmd("UID FETCH 11 (UID FLAGS BODY.PEEK[HEADER])",
                  header_fetch(1, 11, "\\Seen $SnoozedUntil100", "Subject: first\r\nMessage-ID: <a@x>\r\n\r\n"));
            if (c.claims) {
                s.capability("IMAP4rev1 MOVE");
                claim(s, 11, false);
            } else {
                s.cmd("UID MOVE 11 \"INBOX\"");
            }
            test::ImapSession session(s);
            EXPECT_EQ(text_of(run(wake_due_snoozed(session.pool, session.account_id, 11u))), imap::kMessageGone);
            session.check(s);
        }
    }
    set_claim_code_for_tests(0);
}

// A message that went out from Scheduled keeps the run's sent mark when it is moved
// out (Delete, or a move elsewhere, of a sent message whose copy in Sent is still
// missing); snoozed since, it still comes back: by the due pass, and by "Unsnooze".
// Either way it ends in the inbox once, unread, without any mark.
TEST_F(Snoozing, MessageWithTheSentMarkOfTheScheduledRunWakes) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    const Account account = on_dovecot(user);
    ASSERT_TRUE(call("folders", account_args(account)).ok);
    imap::Pool pool;
    const std::string sent = std::string(mail::kSentKeyword);
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", "Subject: due\r\n\r\nx\r\n",
                                         "(\\Seen " + sent + " " + mail::snooze_keyword(now_seconds() - 60) + ")")));
    ASSERT_TRUE(run(imap::append_message(pool, account.id, "Snoozed", "Subject: later\r\n\r\nx\r\n",
                                         "(\\Seen " + sent + " " + mail::snooze_keyword(now_seconds() + 100000) + ")")));

    auto answer = call("run_due", account_args(account));
    EXPECT_EQ(answer.payload, R"({"sent":0,"woke":1})");
    answer = call("unsnooze",
                  nlohmann::json{{"account", account.id}, {"uid", by_subject(account, "Snoozed")["later"].uid}}.dump());
    EXPECT_TRUE(answer.ok) << answer.payload;

    EXPECT_TRUE(by_subject(account, "Snoozed").empty());
    EXPECT_EQ(subject_counts(account, "INBOX"), (std::map<std::string, int>{{"due", 1}, {"later", 1}}));
    for (const auto& [subject, held] : by_subject(account, "INBOX"))
        EXPECT_TRUE(sorted(held.flags).empty()) << subject << ": " << fmt::format("{}", fmt::join(held.flags, " "));
}

}  // namespace
}  // namespace quillery
