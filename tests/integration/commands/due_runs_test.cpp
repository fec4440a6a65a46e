// Snoozing, waking, the scheduled run and a send whose copy into Sent is cut off:
// the exact lines sent to a scripted IMAP server (servers without UIDPLUS or MOVE,
// servers that refuse new keywords, connections that drop), and against Dovecot, a
// message snoozed twice. Sending goes to the fixture's SMTP server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/sending.hpp"
#include "commands/tasks.hpp"
#include "core/args.hpp"
#include "fake_imap_server.hpp"
#include "imap_script.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "mail/scheduled.hpp"
#include "mail_users.hpp"
#include "smtp/client.hpp"
#include "outcome.hpp"

namespace quillery {
namespace {

using test::text_of;

using test::run;
using testing_support::add_mail_user;
using testing_support::call;
using testing_support::MailUser;

const std::string kId = "fake";

// The scripted connection, plus the folder listing every operation here starts with.
struct Script : test::ImapScript {
    using ImapScript::ImapScript;
    // account_folders: every special folder is there, nothing is created.
    Script& folders() {
        reused();
        std::string listing;
        for (const std::string name : {"INBOX", "Sent", "Junk", "Trash", "Archive", "Scheduled", "Snoozed", "Drafts"})
            listing += fmt::format("* LIST ({}) \"/\" {}\r\n", name == "Sent" ? "\\Sent" : "\\HasNoChildren", name);
        cmd("LIST \"\" *", listing);
        return *this;
    }
};
using Session = test::ImapSession;

std::string header_fetch(int n, uint32_t uid, const std::string& flags) {
    const std::string header = fmt::format("Subject: m{}\r\n\r\n", uid);
    return fmt::format("* {} FETCH (UID {} FLAGS ({}) BODY[HEADER] {{{}}}\r\n{})\r\n", n, uid, flags, header.size(),
                       header);
}

class DueRuns : public ::testing::Test {
protected:
    testing_support::TempConfig config;
};

// ---- The wake run ----

TEST_F(DueRuns, WakeMovesThroughTheOneMoveRoutine) {
    struct Case {
        std::string name, login_answer;
        std::function<void(Script&, uint32_t)> expunge;
    };
    const std::vector<Case> cases{
        {"UIDPLUS: UID EXPUNGE of the woken message, capabilities asked once", "A0001 OK Logged in",
         [](Script& s, uint32_t uid) {
             if (uid == 11) s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
             s.cmd(fmt::format("UID EXPUNGE {}", uid), "* 1 EXPUNGE\r\n");
         }},
        {"UIDPLUS announced with the sign-in", "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in",
         [](Script& s, uint32_t uid) { s.cmd(fmt::format("UID EXPUNGE {}", uid), "* 1 EXPUNGE\r\n"); }},
        {"no UIDPLUS: EXPUNGE, whatever else is marked deleted", "A0001 OK Logged in",
         [](Script& s, uint32_t uid) {
             if (uid == 11) s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n");
             s.cmd("EXPUNGE", "* 1 EXPUNGE\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s("A0001 LOGIN \"user\" \"pw\"", c.login_answer);
        s.folders().reused().select("Snoozed", 3);
        s.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER])",
              header_fetch(1, 11, "\\Seen $SnoozedUntil100") + header_fetch(2, 12, "\\Deleted $SnoozedUntil100") +
                  header_fetch(3, 13, "$SnoozedUntil200"));
        for (const auto& [uid, keyword] : {std::pair{11u, "$SnoozedUntil100"}, std::pair{13u, "$SnoozedUntil200"}}) {
            s.cmd(fmt::format("UID STORE {} -FLAGS.SILENT (\\Seen {})", uid, keyword));
            s.cmd(fmt::format("UID MOVE {} \"INBOX\"", uid), "", "BAD Unknown command MOVE");
            s.cmd(fmt::format("UID FETCH {} (UID)", uid), fmt::format("* 1 FETCH (UID {})\r\n", uid));
            s.cmd(fmt::format("UID COPY {} \"INBOX\"", uid));
            s.cmd(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uid));
            c.expunge(s, uid);
        }
        Session session(s);
        auto woke = run(wake_due_snoozed(session.pool, kId, std::nullopt));
        ASSERT_TRUE(woke) << text_of(woke);
        EXPECT_EQ(*woke, 2u);
        session.check(s);
    }
}

// The STORE that takes the snooze keywords off is written from their numbers: the
// server's flag text never reaches the command line.
TEST_F(DueRuns, WakeRebuildsTheKeywordsFromTheirNumbers) {
    Script s;
    s.folders().reused().select("Snoozed", 1);
    s.cmd("UID FETCH 5 (UID FLAGS BODY.PEEK[HEADER])",
          header_fetch(1, 5, "$SnoozedUntil+100 $SnoozedUntil7\xff] $SnoozedUntil5* $SnoozedUntil0100 $Work"));
    s.cmd("UID STORE 5 -FLAGS.SILENT (\\Seen $SnoozedUntil100)");
    s.cmd("UID MOVE 5 \"INBOX\"", "* 1 EXPUNGE\r\n");
    Session session(s);
    auto woke = run(wake_due_snoozed(session.pool, kId, 5u));
    ASSERT_TRUE(woke) << text_of(woke);
    EXPECT_EQ(*woke, 1u);
    session.check(s);
}

// ---- Snoozing ----

TEST_F(DueRuns, SnoozeReplacesEarlierKeywordsInOneStore) {
    const int64_t until = now_seconds() + 100000;
    const std::string keyword = mail::snooze_keyword(until);
    struct Case {
        std::string name, flags, store;
    };
    const std::vector<Case> cases{
        {"no earlier keyword: the keyword is added", "\\Seen $Work",
         fmt::format("UID STORE 7 +FLAGS.SILENT ({})", keyword)},
        {"the same keyword already there: added again, nothing replaced", "\\Seen " + keyword,
         fmt::format("UID STORE 7 +FLAGS.SILENT ({})", keyword)},
        {"earlier keywords: the whole list, the other flags kept", "\\Seen \\Recent $SnoozedUntil5 $Work $SnoozedUntil9",
         fmt::format("UID STORE 7 FLAGS.SILENT (\\Seen $Work {})", keyword)},
        {"an earlier keyword with odd bytes goes too", "$SnoozedUntil5\xff] \\Flagged",
         fmt::format("UID STORE 7 FLAGS.SILENT (\\Flagged {})", keyword)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.folders().reused().select("INBOX", 3, "* OK [PERMANENTFLAGS (\\Seen \\Deleted \\*)] Flags permitted.\r\n");
        s.cmd("UID FETCH 7 (UID FLAGS)", fmt::format("* 2 FETCH (UID 7 FLAGS ({}))\r\n", c.flags));
        s.cmd(c.store);
        s.reused().select("INBOX", 3).cmd("UID MOVE 7 \"Snoozed\"", "* 2 EXPUNGE\r\n");
        Session session(s);
        EXPECT_EQ(text_of(run(snooze_message(session.pool, kId, "INBOX", 7, until))), "ok");
        session.check(s);
    }
}

// Each snooze time is a keyword of its own; a server that keeps no more of them is
// answered with a plain text, the message stays where it was and the connection
// stays pooled.
TEST_F(DueRuns, SnoozeRefusedByTheServer) {
    const int64_t until = now_seconds() + 100000;
    const std::string keyword = mail::snooze_keyword(until);
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
    };
    const std::vector<Case> cases{
        {"STORE refused: the folder's keywords are used up",
         [&](Script& s) {
             s.select("INBOX", 3, "* OK [PERMANENTFLAGS (\\Seen \\Deleted \\*)] Flags permitted.\r\n");
             s.cmd("UID FETCH 7 (UID FLAGS)", "* 2 FETCH (UID 7 FLAGS (\\Seen))\r\n");
             s.cmd(fmt::format("UID STORE 7 +FLAGS.SILENT ({})", keyword), "", "NO Too many user flags in mailbox");
         }},
        {"PERMANENTFLAGS without \\*: nothing stored",
         [&](Script& s) {
             s.select("INBOX", 3,
                      "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                      "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Limited\r\n");
         }},
        {"PERMANENTFLAGS empty: nothing stored",
         [&](Script& s) { s.select("INBOX", 3, "* OK [PERMANENTFLAGS ()] No permanent flags permitted\r\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.folders().reused();
        c.server(s);
        s.reused();
        Session session(s);
        EXPECT_EQ(text_of(run(snooze_message(session.pool, kId, "INBOX", 7, until))),
                  "this server does not let Quillery store more snooze times in this folder");
        ASSERT_EQ(session.pool.connections.count(kId), 1u);
        EXPECT_TRUE(run(imap::take_connection(session.pool, kId)));
        session.check(s);
    }
}

// ---- The scheduled run ----

// An account whose IMAP server is the scripted one and whose SMTP server is the
// fixture's; its password saved. The id is the user's own: the keyring is shared by
// the test programs that run at the same time.
Account scripted_sender(const MailUser& user) {
    Account account = testing_support::fixture_account(user);
    account.id = "fake-sender-" + account.id;
    account.incoming_host = "127.0.0.1";
    account.accept_invalid_certs = true;
    account.smtp_host = "localhost";
    account.smtp_port = static_cast<uint16_t>(std::stoi(std::getenv("SMTP_SMTPS")));
    account.smtp_security = Security::tls;
    EXPECT_TRUE(save_password(account.id, user.password));
    return account;
}

std::string login_line(const Account& account, const MailUser& user) {
    return fmt::format("A0001 LOGIN \"{}\" \"{}\"", account.username, user.password);
}

// How many messages holding `marker` the fixture's SMTP server accepted (it files
// each before it answers).
int smtp_accepted(const std::string& marker) {
    namespace fs = std::filesystem;
    int n = 0;
    for (const auto& e : fs::directory_iterator(std::getenv("SMTP_OUT"))) {
        if (e.path().extension() != ".eml") continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        if (bytes.find(marker) != std::string::npos) ++n;
    }
    return n;
}

// Sent messages are removed by the same rule: UID EXPUNGE of exactly them with
// UIDPLUS, else EXPUNGE. Each is marked \Deleted as soon as it is sent, before its
// copy goes into Sent.
TEST_F(DueRuns, ScheduledRunExpungesWhatItSent) {
    struct Case {
        std::string name, capabilities, expunge;
    };
    const std::vector<Case> cases{
        {"UIDPLUS", "IMAP4rev1 UIDPLUS", "UID EXPUNGE 21,23"},
        {"no UIDPLUS", "IMAP4rev1", "EXPUNGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);

        const std::string login = login_line(account, user);
        Script s(login, fmt::format("A0001 OK [CAPABILITY {}] Logged in", c.capabilities));
        s.folders().reused().select("Scheduled", 3);
        std::string fetched;
        for (uint32_t uid : {21u, 22u, 23u}) {
            const std::string stored = mail::scheduled_form(uid == 22 ? now_seconds() + 100000 : 1000,
                                                            {"ann@example.test"},
                                                            fmt::format("Subject: s{}\r\n\r\nbody\r\n", uid));
            fetched += fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) BODY[] {{{}}}\r\n{})\r\n", uid - 20, uid,
                                   stored.size(), stored);
        }
        s.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[])", fetched);
        // Sent: each marked deleted, then its copy into Sent; the one not yet due stays.
        for (uint32_t uid : {21u, 23u}) {
            const std::string message = fmt::format("Subject: s{}\r\n\r\nbody\r\n", uid);
            s.cmd(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uid));
            s.literal(fmt::format("APPEND \"Sent\" (\\Seen) {{{}}}", message.size()), message, "+ go", "OK appended");
        }
        s.cmd(c.expunge, "* 3 EXPUNGE\r\n* 1 EXPUNGE\r\n");
        Session session(s, account);
        auto sent = run(send_due_scheduled(session.pool, account.id, std::nullopt));
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(*sent, 2u);
        session.check(s);
    }
}

// The connection drops after the SMTP server accepted a scheduled message: during
// its copy into Sent, or already at its \Deleted mark. The answer says it was sent,
// and a later run on a fresh pool (as after a restart) sends nothing: it finds the
// mark on the server, or, where the mark never got there, this process remembers the
// message; either way the later run only removes it.
TEST_F(DueRuns, ScheduledMessageCutOffAfterSendingIsNotSentAgain) {
    struct Case {
        std::string name;
        std::function<void(Script&, const std::string&)> cut;
        std::string answer;
        std::string flags_then;                       // the message's flags in the later run
        std::function<void(Script&)> marked_then;     // what the later run sends before the expunge
    };
    const std::vector<Case> cases{
        {"cut during the copy into Sent",
         [](Script& s, const std::string& message) {
             s.cmd("UID STORE 41 +FLAGS.SILENT (\\Deleted)");
             s.cut(fmt::format("APPEND \"Sent\" (\\Seen) {{{}}}", message.size()), "+ go\r\n");
         },
         "the scheduled message 41 was sent; its copy in the Sent folder could not be saved: ", "\\Seen \\Deleted",
         [](Script&) {}},
        {"cut at the mark",
         [](Script& s, const std::string&) { s.cut("UID STORE 41 +FLAGS.SILENT (\\Deleted)", ""); },
         "the scheduled message 41 was sent but could not be removed from the Scheduled folder: ", "\\Seen",
         [](Script& s) { s.cmd("UID STORE 41 +FLAGS.SILENT (\\Deleted)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string marker = fmt::format("cut{}x{}", ::getpid(), &c - cases.data());
        const std::string message = "Subject: " + marker + "\r\n\r\nbody\r\n";
        const std::string stored = mail::scheduled_form(1000, {"ann@example.test"}, message);
        const auto fetched = [&](const std::string& flags) {
            return fmt::format("* 1 FETCH (UID 41 FLAGS ({}) BODY[] {{{}}}\r\n{})\r\n", flags, stored.size(), stored);
        };
        const std::string capabilities = "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in";

        Script first(login_line(account, user), capabilities);
        first.folders().reused().select("Scheduled", 1);
        first.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[])", fetched("\\Seen"));
        c.cut(first, message);
        {
            Session session(first, account);
            auto sent = run(send_due_scheduled(session.pool, account.id, std::nullopt));
            ASSERT_FALSE(sent);
            EXPECT_EQ(text_of(sent).find(c.answer), 0u) << text_of(sent);
            session.check(first);
        }
        ASSERT_EQ(smtp_accepted(marker), 1);

        Script later(login_line(account, user), capabilities);
        later.folders().reused().select("Scheduled", 1);
        later.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[])", fetched(c.flags_then));
        c.marked_then(later);
        later.cmd("UID EXPUNGE 41", "* 1 EXPUNGE\r\n");
        Session session(later, account);
        auto sent = run(send_due_scheduled(session.pool, account.id, std::nullopt));
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(*sent, 0u);
        session.check(later);
        EXPECT_EQ(smtp_accepted(marker), 1) << "sent again";
    }
}

// ---- Sending at once ----

// A message sent at once whose copy into Sent fails: the answer says it was sent and
// why its copy is missing.
TEST_F(DueRuns, SendAnswersACopyThatCouldNotBeSaved) {
    struct Case {
        std::string name;
        std::function<void(Script&, size_t)> cut;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"cut during the copy",
         [](Script& s, size_t size) {
             s.folders().reused();
             s.cut(fmt::format("APPEND \"Sent\" (\\Seen) {{{}}}", size), "+ go\r\n");
         },
         "the message was sent; its copy in the Sent folder could not be saved: "},
        {"cut while the folders are listed",
         [](Script& s, size_t) { s.reused().cut("LIST \"\" *", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"); },
         "the message was sent; its copy in the sent folder could not be saved: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string marker = fmt::format("copy{}x{}", ::getpid(), &c - cases.data());
        Draft draft;
        draft.to = {"ann@example.test"};
        draft.subject = marker;
        // Dates, ids and boundaries have fixed lengths: the size of the copy is known.
        auto built = smtp::build_message(account, draft);
        ASSERT_TRUE(built) << text_of(built);

        Script s(login_line(account, user));
        c.cut(s, built->bytes.size());
        auto pool = std::make_shared<imap::Pool>();
        Session session(s, account, pool.get());
        const std::string args =
            nlohmann::json{{"account", account.id},
                           {"draft", {{"to", draft.to}, {"subject", marker}, {"html", ""}, {"text", ""}}}}
                .dump();
        CommandResult answer = run(task_send(pool, Args("send", args)));
        ASSERT_TRUE(answer) << answer.error();
        const auto json = nlohmann::json::parse(*answer);
        ASSERT_TRUE(json.is_object()) << *answer;
        EXPECT_EQ(json.size(), 1u) << *answer;
        EXPECT_EQ(json.value("warning", "").find(c.warning), 0u) << *answer;
        session.check(s);
        EXPECT_EQ(smtp_accepted(marker), 1);
    }
}

// Whether a flag outlasts the session, from the PERMANENTFLAGS the server sent.
TEST(PermanentFlags, WhichFlagsStay) {
    struct Case {
        std::optional<std::string> permanent;
        std::string flag;
        bool kept;
    };
    const Case cases[] = {
        {std::nullopt, "\\Deleted", true},
        {"\\Seen \\Deleted \\*", "\\Deleted", true},
        {"(\\Seen \\deleted)", "\\Deleted", true},
        {"\\Seen \\*", "\\Deleted", false},
        {"", "\\Deleted", false},
        {"\\Seen \\*", "$SnoozedUntil5", true},
        {"\\Seen \\Deleted", "$SnoozedUntil5", false},
        {"$SnoozedUntil5", "$SnoozedUntil5", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permanent_flag_kept(c.permanent, c.flag), c.kept) << c.permanent.value_or("(none)") << " " << c.flag;
}

// ---- Against Dovecot ----

// A message snoozed a second time, later than the first: the earlier, past time
// must not wake it.
TEST_F(DueRuns, SnoozedTwiceWakesAtTheLaterTime) {
    const MailUser user = add_mail_user();
    Account account = testing_support::fixture_account(user);
    ASSERT_TRUE(store_account(account, user.password));
    auto pool = std::make_shared<imap::Pool>();
    ASSERT_TRUE(run(imap::append_message(*pool, account.id, "INBOX", "Subject: twice\r\n\r\nx\r\n", std::nullopt)));
    const auto args = [&](const std::string& folder, int64_t until) {
        return nlohmann::json{{"account", account.id}, {"folder", folder}, {"uid", 1}, {"until", until}}.dump();
    };
    const int64_t first = now_seconds() + 2;
    auto answer = call("snooze", args("INBOX", first));
    ASSERT_TRUE(answer.ok) << answer.payload;
    // Snoozed again from the snoozed folder, where it now has the UID 1.
    answer = call("snooze", args("Snoozed", now_seconds() + 100000));
    ASSERT_TRUE(answer.ok) << answer.payload;
    // The run comes once the first time has passed.
    while (now_seconds() <= first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = call("run_due", nlohmann::json{{"account", account.id}}.dump());
    EXPECT_EQ(answer.payload, R"({"sent":0,"woke":0})");
}

}  // namespace
}  // namespace quillery
