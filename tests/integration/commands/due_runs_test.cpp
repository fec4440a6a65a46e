// Snoozing, waking, the scheduled run and a send whose copy into Sent is cut off:
// the exact lines sent to a scripted IMAP server (servers without UIDPLUS or MOVE,
// servers that refuse new keywords, connections that drop), and against Dovecot, a
// message snoozed twice. Sending goes to the fixture's SMTP server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "commands/snooze.hpp"
#include "commands/tasks.hpp"
#include "core/args.hpp"
#include "fake_imap_server.hpp"
#include "folder_view.hpp"
#include "fixture_env.hpp"
#include "imap_script.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "mail/codec.hpp"
#include "mail/scheduled.hpp"
#include "mail_users.hpp"
#include "smtp/client.hpp"
#include "smtp_out.hpp"
#include "outcome.hpp"

namespace quillery {
namespace {

using test::text_of;

using test::run;
using testing_support::add_mail_user;
using testing_support::call;
using testing_support::MailUser;

const std::string kId = "fake";

// How the run's warnings and errors name a scheduled message: its subject between
// FSI and PDI (isolated for bidi), in quotes.
std::string named(std::string_view subject) {
    return "the scheduled message \"\xE2\x81\xA8" + std::string(subject) + "\xE2\x81\xA9\"";
}

using Script = test::ImapScript;
using Session = test::ImapSession;

std::string header_fetch(int n, uint32_t uid, const std::string& flags) {
    const std::string header = fmt::format("Subject: m{}\r\n\r\n", uid);
    return fmt::format("* {} FETCH (UID {} FLAGS ({}) BODY[HEADER] {{{}}}\r\n{})\r\n", n, uid, flags, header.size(),
                       header);
}

// Every claim stores the same code here, so that the lines sent can be written out;
// and another's claim or sent mark is taken at once for one that has stood longer
// than a send can take (as after a restart long after), unless a test says otherwise.
class DueRuns : public ::testing::Test {
protected:
    DueRuns() {
        set_claim_code_for_tests(0x7f);
        set_claim_bound_for_tests(std::chrono::seconds(0));
    }
    ~DueRuns() override {
        set_claim_code_for_tests(0);
        set_claim_bound_for_tests(std::nullopt);
    }
    testing_support::TempConfig config;
};

// ---- The wake run ----

// The claim of a due message (defined with the scheduled run's below): a woken
// message is claimed as a scheduled one is before it is sent.
void claim(Script& s, int n, uint32_t uid, bool condstore);
extern const std::string kClaimMarks;

TEST_F(DueRuns, WakeMovesThroughTheOneMoveRoutine) {
    struct Case {
        std::string name, login_answer;
        std::optional<std::string> capability;  // asked before the first claim
        std::function<void(Script&, uint32_t)> expunge;
    };
    const std::vector<Case> cases{
        {"UIDPLUS: UID EXPUNGE of the woken message, capabilities asked once", "A0001 OK Logged in",
         "IMAP4rev1 UIDPLUS",
         [](Script& s, uint32_t uid) { s.cmd(fmt::format("UID EXPUNGE {}", uid), "* 1 EXPUNGE\r\n"); }},
        {"UIDPLUS announced with the sign-in", "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in", std::nullopt,
         [](Script& s, uint32_t uid) { s.cmd(fmt::format("UID EXPUNGE {}", uid), "* 1 EXPUNGE\r\n"); }},
        {"no UIDPLUS: EXPUNGE, whatever else is marked deleted", "A0001 OK Logged in", "IMAP4rev1",
         [](Script& s, uint32_t) { s.cmd("EXPUNGE", "* 1 EXPUNGE\r\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s("A0001 LOGIN \"user\" \"pw\"", c.login_answer);
        s.folders().reused().select("Snoozed", 3);
        s.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER])",
              header_fetch(1, 11, "\\Seen $SnoozedUntil100") + header_fetch(2, 12, "\\Deleted $SnoozedUntil100") +
                  header_fetch(3, 13, "$SnoozedUntil200"));
        const std::vector<std::pair<uint32_t, std::string>> due{{11u, "$SnoozedUntil100"}, {13u, "$SnoozedUntil200"}};
        for (const auto& [uid, keyword] : due) {
            if (uid == 11 && c.capability) s.capability(*c.capability);
            claim(s, 1, uid, false);
            // The server announced no MOVE: the message is read (it has no Message-ID
            // to look for in the inbox), copied, marked and expunged.
            s.cmd(fmt::format("UID FETCH {} (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", uid),
                  fmt::format("* 1 FETCH (UID {} RFC822.SIZE 40)\r\n", uid));
            s.cmd(fmt::format("UID COPY {} \"INBOX\"", uid));
            s.cmd(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uid));
            c.expunge(s, uid);
        }
        // Once moved, each loses \Seen, its keyword and the claim in the inbox, found
        // there by its keyword.
        s.select("INBOX", 2);
        for (const auto& [uid, keyword] : due) {
            s.cmd("UID SEARCH KEYWORD " + keyword, fmt::format("* SEARCH {}\r\n", uid + 100));
            s.cmd(fmt::format("UID STORE {} -FLAGS.SILENT (\\Seen {} {})", uid + 100, keyword, kClaimMarks));
        }
        Session session(s);
        auto woke = run(wake_due_snoozed(session.pool, kId, std::nullopt));
        ASSERT_TRUE(woke) << text_of(woke);
        EXPECT_EQ(woke->woke, 2u);
        EXPECT_TRUE(woke->warnings.empty());
        session.check(s);
    }
}

// The STORE that takes the snooze keywords off is written from their numbers: the
// server's flag text never reaches the command line.
TEST_F(DueRuns, WakeRebuildsTheKeywordsFromTheirNumbers) {
    Script s("A0001 LOGIN \"user\" \"pw\"", "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE] Logged in");
    s.folders().reused().select("Snoozed", 1);
    s.cmd("UID FETCH 5 (UID FLAGS BODY.PEEK[HEADER])",
          header_fetch(1, 5, "$SnoozedUntil+100 $SnoozedUntil7\xff] $SnoozedUntil5* $SnoozedUntil0100 $Work"));
    claim(s, 1, 5, false);
    // The move names the copy's UID (COPYUID): its marks go without a search.
    s.cmd("UID MOVE 5 \"INBOX\"", "* OK [COPYUID 7 5 9] Moved\r\n* 1 EXPUNGE\r\n");
    s.select("INBOX", 1, "* OK [UIDVALIDITY 7] UIDs valid\r\n");
    s.cmd("UID STORE 9 -FLAGS.SILENT (\\Seen $SnoozedUntil100 " + kClaimMarks + ")");
    Session session(s);
    auto woke = run(wake_due_snoozed(session.pool, kId, 5u));
    ASSERT_TRUE(woke) << text_of(woke);
    EXPECT_EQ(woke->woke, 1u);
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
        s.cmd("UID FETCH 7 (UID FLAGS BODY.PEEK[HEADER])", fmt::format("* 2 FETCH (UID 7 FLAGS ({}))\r\n", c.flags));
        s.cmd(c.store);
        s.cmd("UID MOVE 7 \"Snoozed\"", "* 2 EXPUNGE\r\n");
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
             s.cmd("UID FETCH 7 (UID FLAGS BODY.PEEK[HEADER])", "* 2 FETCH (UID 7 FLAGS (\\Seen))\r\n");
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

using testing_support::smtp_accepted;

// A scheduled message as the run fetches it: its stored form due at `send_at`,
// holding `message`.
std::string scheduled_fetch(int n, uint32_t uid, const std::string& flags, const std::string& message,
                            int64_t send_at = 1000) {
    const std::string stored = mail::scheduled_form(send_at, {"ann@example.test"}, message);
    return fmt::format("* {} FETCH (UID {} FLAGS ({}) BODY[] {{{}}}\r\n{})\r\n", n, uid, flags, stored.size(), stored);
}

// The marks of a claim as the tests' claims store them.
extern const std::string kClaimMarks;
const std::string kClaimMarks =
    "$QuillerySending $QuilleryClaim1 $QuilleryClaim2 $QuilleryClaim3 $QuilleryClaim4 $QuilleryClaim5 "
    "$QuilleryClaim6 $QuilleryClaim7";
// Another claimant's code.
const std::string kOtherCode =
    "$QuilleryClaim8 $QuilleryClaim9 $QuilleryClaim10 $QuilleryClaim11 $QuilleryClaim12 $QuilleryClaim13 "
    "$QuilleryClaim14";

// The claim of a due message before it goes to the SMTP server: its flags read
// afresh (with its mod-sequence on a server with CONDSTORE), the claim stored
// (conditional on that mod-sequence), then, after a NOOP, the flags read again and
// showing our code alone.
void claim(Script& s, int n, uint32_t uid, bool condstore = false) {
    s.cmd(fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE{})", uid, condstore ? " MODSEQ" : ""),
          fmt::format("* {} FETCH (UID {} {}FLAGS (\\Seen) RFC822.SIZE 99)\r\n", n, uid, condstore ? "MODSEQ (9) " : ""));
    s.cmd(fmt::format("UID STORE {} {}+FLAGS ({})", uid, condstore ? "(UNCHANGEDSINCE 9) " : "", kClaimMarks),
          fmt::format("* {} FETCH (UID {} FLAGS (\\Seen {}))\r\n", n, uid, kClaimMarks));
    s.cmd("NOOP");
    s.cmd(fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE)", uid),
          fmt::format("* {} FETCH (UID {} FLAGS (\\Seen {}) RFC822.SIZE 99)\r\n", n, uid, kClaimMarks));
}

// Our claim taken back, answered `status`.
void release(Script& s, uint32_t uid, const std::string& status = "OK done") {
    s.cmd(fmt::format("UID STORE {} -FLAGS.SILENT ({})", uid, kClaimMarks), "", status);
}

// The mark of a message the SMTP server accepted, and the server's answer showing it.
void mark_sent(Script& s, int n, uint32_t uid) {
    s.cmd(fmt::format("UID STORE {} +FLAGS ($QuillerySent)", uid),
          fmt::format("* {} FETCH (UID {} FLAGS (\\Seen $QuillerySent))\r\n", n, uid));
}
// The copy into Sent, answered with `status`.
void copy_into_sent(Script& s, const std::string& message, const std::string& status = "OK appended") {
    s.literal(fmt::format("APPEND \"Sent\" (\\Seen) {{{}}}", message.size()), message, "+ go", status);
}

// A sent message leaving Scheduled: its copy saved into Sent, then it is marked
// \Deleted and expunged (UIDPLUS).
void copy_then_remove(Script& s, const std::string& message) {
    copy_into_sent(s, message);
    s.cmd("UID STORE 41 +FLAGS.SILENT (\\Deleted)");
    s.cmd("UID EXPUNGE 41", "* 1 EXPUNGE\r\n");
}

// A run's start on a server with UIDPLUS: Scheduled selected (with `permanent_flags`
// among its untagged lines), holding the one message UID 41, due, with `flags`.
Script one_scheduled(const Account& account, const MailUser& user, const std::string& flags,
                     const std::string& message, const std::string& permanent_flags = "") {
    Script s(login_line(account, user), "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in");
    s.folders().reused().select("Scheduled", 1, permanent_flags);
    s.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[])", scheduled_fetch(1, 41, flags, message));
    return s;
}

// One run (or "Send now" of `only`) against the scripted server on a pool of its
// own; the script must have run to its end.
Result<ScheduledRun> run_on(const Script& s, const Account& account, std::optional<uint32_t> only = std::nullopt) {
    Session session(s, account);
    auto sent = run(send_due_scheduled(session.pool, account.id, only));
    session.check(s);
    return sent;
}

// A later run on a fresh pool (as after a restart), scripted by `later`: it sends
// nothing again, loses no copy, and the SMTP server holds the message `marker` once.
void later_run_sends_nothing(const Script& later, const Account& account, const std::string& marker) {
    auto sent = run_on(later, account);
    ASSERT_TRUE(sent) << text_of(sent);
    EXPECT_EQ(sent->sent, 0u);
    EXPECT_TRUE(sent->warnings.empty());
    EXPECT_EQ(smtp_accepted(marker), 1) << "sent again";
}

// Sent messages are removed by the same rule: each is marked with the keyword as
// soon as it is sent, then copied into Sent, then marked \Deleted; the run expunges
// exactly them with UIDPLUS, else EXPUNGE, but only while no other message of the
// folder is marked \Deleted. A message marked \Deleted by another program is
// neither sent nor expunged, even by a run with nothing due.
TEST_F(DueRuns, ScheduledRunExpungesWhatItSent) {
    struct Case {
        std::string name, capabilities;
        bool foreign;  // UID 24, due, marked \Deleted by another program
        bool due;      // UIDs 21 and 23 are due (else not yet)
        std::function<void(Script&)> expunge;
    };
    const std::vector<Case> cases{
        {"UIDPLUS", "IMAP4rev1 UIDPLUS", true, true,
         [](Script& s) { s.cmd("UID EXPUNGE 21,23", "* 3 EXPUNGE\r\n* 1 EXPUNGE\r\n"); }},
        {"no UIDPLUS, no other message marked", "IMAP4rev1", false, true,
         [](Script& s) {
             s.cmd("UID SEARCH DELETED", "* SEARCH 21 23\r\n");
             s.cmd("EXPUNGE", "* 3 EXPUNGE\r\n* 1 EXPUNGE\r\n");
         }},
        {"no UIDPLUS, another message marked: no EXPUNGE", "IMAP4rev1", true, true,
         [](Script& s) { s.cmd("UID SEARCH DELETED", "* SEARCH 21 23 24\r\n"); }},
        {"nothing due: the other message is left alone", "IMAP4rev1 UIDPLUS", true, false, [](Script&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string marker = fmt::format("run{}x{}", ::getpid(), &c - cases.data());
        const auto message = [&](uint32_t uid) { return fmt::format("Subject: {} s{}\r\n\r\nbody\r\n", marker, uid); };

        const std::string login = login_line(account, user);
        Script s(login, fmt::format("A0001 OK [CAPABILITY {}] Logged in", c.capabilities));
        s.folders().reused().select("Scheduled", c.foreign ? 4 : 3);
        const int64_t later = now_seconds() + 100000;
        std::string fetched;
        for (uint32_t uid : {21u, 22u, 23u})
            fetched += scheduled_fetch(static_cast<int>(uid) - 20, uid, "\\Seen", message(uid),
                                       uid == 22 || !c.due ? later : 1000);
        if (c.foreign) fetched += scheduled_fetch(4, 24, "\\Seen \\Deleted", message(24));
        s.cmd("UID FETCH 1:* (UID FLAGS BODY.PEEK[])", fetched);
        // Sent: each marked, copied, marked deleted; the one not yet due stays.
        if (c.due) {
            for (uint32_t uid : {21u, 23u}) {
                claim(s, static_cast<int>(uid) - 20, uid);
                mark_sent(s, static_cast<int>(uid) - 20, uid);
                copy_into_sent(s, message(uid));
                s.cmd(fmt::format("UID STORE {} +FLAGS.SILENT (\\Deleted)", uid));
            }
        }
        c.expunge(s);
        auto sent = run_on(s, account);
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(sent->sent, c.due ? 2u : 0u);
        EXPECT_TRUE(sent->warnings.empty());
        EXPECT_EQ(smtp_accepted(marker + " s21"), c.due ? 1 : 0);
        EXPECT_EQ(smtp_accepted(marker + " s24"), 0) << "the deleted message was sent";
    }
}

// The connection drops after the SMTP server accepted a scheduled message: during
// its copy into Sent, or already at its mark. The answer says it was sent, and a
// later run on a fresh pool (as after a restart) sends nothing: it finds the mark on
// the server, or, where the mark never got there, this process remembers the
// message; either way the later run saves its copy and only then removes it.
TEST_F(DueRuns, ScheduledMessageCutOffAfterSendingIsNotSentAgain) {
    struct Case {
        std::string name;
        std::function<void(Script&, const std::string&)> cut;
        std::string answer;
        std::string flags_then;                       // the message's flags in the later run
        std::function<void(Script&)> marked_then;     // what the later run sends before the copy
    };
    const std::vector<Case> cases{
        {"cut during the copy into Sent",
         [](Script& s, const std::string& message) {
             claim(s, 1, 41);
             mark_sent(s, 1, 41);
             s.cut(fmt::format("APPEND \"Sent\" (\\Seen) {{{}}}", message.size()), "+ go\r\n");
         },
         "was sent; its copy in the Sent folder could not be saved: ", "\\Seen $QuillerySending $QuillerySent",
         [](Script&) {}},
        {"cut at the mark",
         [](Script& s, const std::string&) {
             claim(s, 1, 41);
             s.cut("UID STORE 41 +FLAGS ($QuillerySent)", "");
         },
         "was sent but could not be marked as sent in the Scheduled folder: ", "\\Seen $QuillerySending",
         [](Script& s) { mark_sent(s, 1, 41); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string marker = fmt::format("cut{}x{}", ::getpid(), &c - cases.data());
        const std::string message = "Subject: " + marker + "\r\n\r\nbody\r\n";

        Script first = one_scheduled(account, user, "\\Seen", message);
        c.cut(first, message);
        {
            auto sent = run_on(first, account);
            ASSERT_FALSE(sent);
            EXPECT_EQ(text_of(sent).find(named(marker) + " " + c.answer), 0u) << text_of(sent);
        }
        ASSERT_EQ(smtp_accepted(marker), 1);

        Script later = one_scheduled(account, user, c.flags_then, message);
        c.marked_then(later);
        copy_then_remove(later, message);
        later_run_sends_nothing(later, account, marker);
    }
}

// The run as the page calls it: run_due on the scripted server, the snoozed folder
// empty.
CommandResult run_due_on(Script& s, const Account& account) {
    s.folders().reused().select("Snoozed", 0);
    auto pool = std::make_shared<imap::Pool>();
    Session session(s, account, pool.get());
    CommandResult answer = run(task_run_due(pool, Args("run_due", nlohmann::json{{"account", account.id}}.dump())));
    session.check(s);
    return answer;
}

// A full Sent folder refuses the copy of a sent message: the message stays in
// Scheduled, marked sent, and run_due answers the count with a warning naming it.
// Later runs never send it again; each tries its copy, says so again while it is
// refused, and removes the message once the copy is saved.
TEST_F(DueRuns, ScheduledMessageWhoseCopyIsRefusedStays) {
    const MailUser user = add_mail_user();
    const Account account = scripted_sender(user);
    const std::string marker = fmt::format("full{}", ::getpid());
    const std::string message = "Subject: Minutes " + marker + "\r\n\r\nbody\r\n";
    const std::string refused = "NO [OVERQUOTA] Quota exceeded (mailbox for user is full)";
    const std::string warning = named("Minutes " + marker) +
                                " was sent; its copy in the Sent folder could not be saved: " +
                                "no response: code: Some(OVERQUOTA), info: Some(\"Quota exceeded (mailbox for user is full)\")";

    Script first = one_scheduled(account, user, "\\Seen", message);
    claim(first, 1, 41);
    mark_sent(first, 1, 41);
    copy_into_sent(first, message, refused);
    CommandResult answer = run_due_on(first, account);
    ASSERT_TRUE(answer) << answer.error();
    auto json = nlohmann::json::parse(*answer);
    const std::string id = "copy\nScheduled\n\n41";
    EXPECT_EQ(json, (nlohmann::json{{"sent", 1}, {"woke", 0}, {"warnings", {warning}}, {"warning_ids", {id}}}))
        << *answer;
    EXPECT_EQ(smtp_accepted(marker), 1);

    // Refused again: the same warning, nothing sent, nothing removed.
    Script again = one_scheduled(account, user, "\\Seen $QuillerySent", message);
    copy_into_sent(again, message, refused);
    answer = run_due_on(again, account);
    ASSERT_TRUE(answer) << answer.error();
    json = nlohmann::json::parse(*answer);
    EXPECT_EQ(json, (nlohmann::json{{"sent", 0}, {"woke", 0}, {"warnings", {warning}}, {"warning_ids", {id}}}))
        << *answer;

    // Saved at last: marked deleted and expunged.
    Script saved = one_scheduled(account, user, "\\Seen $QuillerySent", message);
    copy_then_remove(saved, message);
    answer = run_due_on(saved, account);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"sent":0,"woke":0})");
    EXPECT_EQ(smtp_accepted(marker), 1) << "sent again";
}

// What a run and "Send now" do with a message as they find it on the server, the
// mark of an earlier run (maybe of another process, as after a restart) or of
// another program, on servers with and without keywords. Nothing here is sent.
TEST_F(DueRuns, ScheduledMessageFoundMarked) {
    const std::string keywordless = "* OK [PERMANENTFLAGS (\\Seen \\Deleted)] Limited\r\n";
    struct Case {
        std::string name, permanent_flags, flags;
        bool only;
        std::function<void(Script&, const std::string&)> server;
        std::string answer;  // "" for a run that succeeds; a warning's start for a lost copy
    };
    const std::vector<Case> cases{
        {"sent, its copy missing: copied, then removed", "", "\\Seen $QuillerySent", false, copy_then_remove, ""},
        {"sent, its copy refused again: stays", "", "\\Seen $QuillerySent", false,
         [](Script& s, const std::string& m) { copy_into_sent(s, m, "NO [OVERQUOTA] Quota exceeded"); },
         "warning: " + named("Found") + " was sent; its copy in the Sent folder could not be saved: "},
        {"sent and copied: only expunged", "", "\\Seen \\Deleted $QuillerySent", false,
         [](Script& s, const std::string&) { s.cmd("UID EXPUNGE 41", "* 1 EXPUNGE\r\n"); }, ""},
        {"deleted by another program: left alone", "", "\\Seen \\Deleted", false, [](Script&, const std::string&) {},
         ""},
        {"Send now on a message deleted by another program", "", "\\Seen \\Deleted", true,
         [](Script&, const std::string&) {}, std::string(kMarkedDeleted)},
        {"Send now on a message sent earlier: its copy saved, removed", "", "\\Seen $QuillerySent", true,
         copy_then_remove, named("Found") + " was already sent"},
        {"no keywords kept: \\Deleted is taken for sent and copied", keywordless, "\\Seen \\Deleted", false,
         [](Script& s, const std::string&) { s.cmd("UID EXPUNGE 41", "* 1 EXPUNGE\r\n"); }, ""},
        {"no keywords kept: Send now on a \\Deleted message", keywordless, "\\Seen \\Deleted", true,
         [](Script&, const std::string&) {}, std::string(kMarkedDeleted)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string message = "Subject: Found\r\n\r\nbody\r\n";
        Script s(login_line(account, user), "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in");
        s.folders().reused().select("Scheduled", 1, c.permanent_flags);
        s.cmd(c.only ? "UID FETCH 41 (UID FLAGS BODY.PEEK[])" : "UID FETCH 1:* (UID FLAGS BODY.PEEK[])",
              scheduled_fetch(1, 41, c.flags, message));
        c.server(s, message);
        Session session(s, account);
        auto sent = run(send_due_scheduled(session.pool, account.id, c.only ? std::optional<uint32_t>(41) : std::nullopt));
        if (c.only) {
            EXPECT_EQ(text_of(sent), c.answer);
        } else {
            ASSERT_TRUE(sent) << text_of(sent);
            EXPECT_EQ(sent->sent, 0u);
            const std::string lost = sent->warnings.empty() ? "" : "warning: " + error_text(sent->warnings[0].error);
            EXPECT_EQ(lost.find(c.answer), 0u) << lost;
            EXPECT_EQ(sent->warnings.size(), c.answer.empty() ? 0u : 1u);
        }
        session.check(s);
    }
}

// The connection to the SMTP server is lost while the answer to the message's data
// is awaited: the server may have taken it. The claim stays, nothing is taken back,
// and no later run of this process sends it (it warns instead); "Send now" does.
TEST_F(DueRuns, SendCutOffAfterItsDataIsPerhapsSent) {
    const MailUser user = add_mail_user();
    Account account = scripted_sender(user);
    const std::string message = "Subject: Unknown\r\n\r\nbody\r\n";
    const std::string auth =
        "AUTH PLAIN " + mail::base64_encode(std::string(1, '\0') + account.username + '\0' + user.password);
    test::FakeImapServer smtp_server({test::fake::start_tls(), test::fake::send("220 fake ESMTP\r\n"),
                                      test::fake::expect("EHLO " + smtp::greeting_name()),
                                      test::fake::send("250-fake\r\n250 AUTH PLAIN\r\n"), test::fake::expect(auth),
                                      test::fake::send("235 ok\r\n"),
                                      test::fake::expect("MAIL FROM:<" + account.email + ">"),
                                      test::fake::send("250 ok\r\n"), test::fake::expect("RCPT TO:<ann@example.test>"),
                                      test::fake::send("250 ok\r\n"), test::fake::expect("DATA"),
                                      test::fake::send("354 go on\r\n"),
                                      test::fake::expect_bytes(smtp::data_section(message)), test::fake::close()});
    account.smtp_host = "127.0.0.1";
    account.smtp_port = smtp_server.port();

    Script first = one_scheduled(account, user, "\\Seen", message);
    claim(first, 1, 41);
    {
        auto sent = run_on(first, account);
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(sent->sent, 0u);
    }
    EXPECT_EQ(smtp_server.finish(), "");

    Script later = one_scheduled(account, user, "\\Seen $QuillerySending", message);
    auto sent = run_on(later, account);
    ASSERT_TRUE(sent) << text_of(sent);
    EXPECT_EQ(sent->sent, 0u);
    ASSERT_EQ(sent->warnings.size(), 1u);
    EXPECT_EQ(sent->warnings[0].id, "perhaps\nScheduled\n\n41");
}

// A message marked sent that this process did not send (its copy may have been
// saved just before the connection dropped, and the program started again): its
// Message-ID is looked for in Sent first, and a copy is saved only when it is not
// there (or Sent cannot be looked in).
TEST_F(DueRuns, CopyAlreadyInSentIsNotSavedAgain) {
    for (const std::string where : {"found", "not there", "cannot be selected"}) {
        SCOPED_TRACE(where);
        const bool there = where == "found";
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string message = "Subject: Found\r\nMessage-ID:  <m1.x@example.test> \r\n\r\nbody\r\n";
        Script s = one_scheduled(account, user, "\\Seen $QuillerySending $QuillerySent", message);
        if (where == "cannot be selected") {
            s.cmd("SELECT \"Sent\"", "", "NO Permission denied");
        } else {
            s.select("Sent", 3);
            s.cmd("UID SEARCH HEADER Message-ID \"<m1.x@example.test>\"", there ? "* SEARCH 7\r\n" : "* SEARCH\r\n");
        }
        s.select("Scheduled", 1);
        if (there) {
            s.cmd("UID STORE 41 +FLAGS.SILENT (\\Deleted)");
            s.cmd("UID EXPUNGE 41", "* 1 EXPUNGE\r\n");
        } else {
            copy_then_remove(s, message);
        }
        auto sent = run_on(s, account);
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(sent->sent, 0u);
        EXPECT_TRUE(sent->warnings.empty());
    }
}

// A server that keeps no keywords in the folder: the sent message is marked \Deleted
// at once, as the mark (no claim comes before), and expunged only once its copy is
// saved; a refused copy leaves it for a later run of this process, which copies it
// and then removes it.
TEST_F(DueRuns, ScheduledMessageMarkedDeletedWhereNoKeywordIsKept) {
    const MailUser user = add_mail_user();
    const Account account = scripted_sender(user);
    const std::string marker = fmt::format("nokw{}", ::getpid());
    const std::string message = "Subject: " + marker + "\r\n\r\nbody\r\n";
    const std::string keywordless = "* OK [PERMANENTFLAGS (\\Seen \\Deleted)] Limited\r\n";

    Script first = one_scheduled(account, user, "\\Seen", message, keywordless);
    first.cmd("UID STORE 41 +FLAGS.SILENT (\\Deleted)");
    copy_into_sent(first, message, "NO [OVERQUOTA] Quota exceeded");
    {
        auto sent = run_on(first, account);
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(sent->sent, 1u);
        ASSERT_EQ(sent->warnings.size(), 1u);
        EXPECT_EQ(error_text(sent->warnings[0].error),
                  named(marker) +
                      " was sent; its copy in the Sent folder could not be saved: no response: code: "
                      "Some(OVERQUOTA), info: Some(\"Quota exceeded\")");
    }

    Script later = one_scheduled(account, user, "\\Seen \\Deleted", message, keywordless);
    copy_into_sent(later, message);
    later.cmd("UID EXPUNGE 41", "* 1 EXPUNGE\r\n");
    later_run_sends_nothing(later, account, marker);
}

// Before the SMTP server gets a due message, the run claims it, and sends only what
// it claimed: its flags read afresh, the claim stored (with CONDSTORE conditional on
// the mod-sequence just read: MODIFIED means someone changed it, and it is read
// again), then its flags read again after a NOOP, which must show our code alone
// (another claimant's code beside it: ours is taken back and the message left to
// that claimant). A folder where the claim cannot be stored (refused, not shown in
// the answer, a read-only folder, a folder that keeps neither keywords nor \Deleted)
// sends nothing and says why, as a warning of the run and as the answer of "Send
// now". A message gone when it is claimed is no error.
TEST_F(DueRuns, ScheduledMessageIsSentOnlyOnceClaimed) {
    const std::string condstore = "IMAP4rev1 UIDPLUS CONDSTORE";
    const std::string plain = "IMAP4rev1 UIDPLUS";
    const std::string modseq_read = "UID FETCH 41 (UID FLAGS RFC822.SIZE MODSEQ)";
    const std::string read = "UID FETCH 41 (UID FLAGS RFC822.SIZE)";
    const std::string conditional = "UID STORE 41 (UNCHANGEDSINCE 9) +FLAGS (" + kClaimMarks + ")";
    const std::string store = "UID STORE 41 +FLAGS (" + kClaimMarks + ")";
    const std::string shown = "* 1 FETCH (UID 41 FLAGS (\\Seen " + kClaimMarks + "))\r\n";
    const std::string another = "* 1 FETCH (UID 41 MODSEQ (12) FLAGS (\\Seen $QuillerySending " + kOtherCode +
                                ") RFC822.SIZE 99)\r\n";
    struct Case {
        std::string name, capabilities, select_extra, select_status;
        bool only;
        bool fresh;  // another's claim is seen fresh (being sent), not as one from long ago
        std::function<void(Script&)> claim;  // the claim, as the server answers it
        bool sent;
        std::string answer;  // the warning (run) or the error ("Send now") when not sent
    };
    const std::string not_marked = named("Claimed") + " was not sent: ";
    const std::string writable = "OK [READ-WRITE] Select completed";
    const std::vector<Case> cases{
        {"CONDSTORE: claimed unless changed since read", condstore, "", writable, false, false,
         [](Script& s) { claim(s, 1, 41, true); }, true, ""},
        {"CONDSTORE: MODIFIED, another copy claimed it first", condstore, "", writable, false, true,
         [&](Script& s) {
             s.cmd(modseq_read, "* 1 FETCH (UID 41 MODSEQ (9) FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd(conditional, "", "OK [MODIFIED 41] Conditional STORE failed");
             s.cmd(modseq_read, another);
         },
         false, ""},
        {"CONDSTORE: MODIFIED by another program's flag: read again and claimed", condstore, "", writable, false,
         true,
         [&](Script& s) {
             s.cmd(modseq_read, "* 1 FETCH (UID 41 MODSEQ (8) FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd("UID STORE 41 (UNCHANGEDSINCE 8) +FLAGS (" + kClaimMarks + ")", "",
                   "OK [MODIFIED 41] Conditional STORE failed");
             claim(s, 1, 41, true);
         },
         true, ""},
        {"Send now, CONDSTORE: MODIFIED, being sent by another copy", condstore, "", writable, true, true,
         [&](Script& s) {
             s.cmd(modseq_read, "* 1 FETCH (UID 41 MODSEQ (9) FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd(conditional, "", "OK [MODIFIED 40:45] Conditional STORE failed");
             s.cmd(modseq_read, another);
         },
         false, std::string(kBeingSent)},
        {"two claims of one instant: another's code beside ours, ours taken back", condstore, "", writable, false,
         true,
         [&](Script& s) {
             s.cmd(modseq_read, "* 1 FETCH (UID 41 MODSEQ (9) FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd(conditional, shown);
             s.cmd("NOOP", "* 1 FETCH (UID 41 FLAGS (\\Seen " + kClaimMarks + " " + kOtherCode + "))\r\n");
             s.cmd(read, "* 1 FETCH (UID 41 FLAGS (\\Seen " + kClaimMarks + " " + kOtherCode +
                             ") RFC822.SIZE 99)\r\n");
             release(s, 41);
         },
         false, ""},
        {"Send now, two claims of one instant: being sent by the other", plain, "", writable, true, true,
         [&](Script& s) {
             s.cmd(read, "* 1 FETCH (UID 41 FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd(store, shown);
             s.cmd("NOOP");
             s.cmd(read, "* 1 FETCH (UID 41 FLAGS (\\Seen " + kClaimMarks + " $QuilleryClaim14) RFC822.SIZE 99)\r\n");
             release(s, 41);
         },
         false, std::string(kBeingSent)},
        {"CONDSTORE, but the folder refuses mod-sequences: claimed on its flags", condstore, "", writable, false,
         false,
         [&](Script& s) {
             s.cmd(modseq_read, "", "BAD Mod-sequences are not kept in this folder");
             claim(s, 1, 41);
         },
         true, ""},
        {"no CONDSTORE: flags read again, claimed", plain, "", writable, false, false,
         [](Script& s) { claim(s, 1, 41); }, true, ""},
        {"no CONDSTORE: claimed by another copy meanwhile", plain, "", writable, false, true,
         [&](Script& s) { s.cmd(read, "* 1 FETCH (UID 41 FLAGS (\\Seen $QuillerySending) RFC822.SIZE 99)\r\n"); },
         false, ""},
        {"gone when claimed (sent and removed by another copy): no error", plain, "", writable, false, true,
         [&](Script& s) { s.cmd(read, ""); }, false, ""},
        {"the claim refused", plain, "", writable, false, false,
         [&](Script& s) {
             s.cmd(read, "* 1 FETCH (UID 41 FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd(store, "", "NO Too many user flags in mailbox");
         },
         false, not_marked + "Quillery could not mark it as being sent in the Scheduled folder: "},
        {"Send now, the claim missing from the answer", plain, "", writable, true, false,
         [&](Script& s) {
             s.cmd(read, "* 1 FETCH (UID 41 FLAGS (\\Seen) RFC822.SIZE 99)\r\n");
             s.cmd(store, "* 1 FETCH (UID 41 FLAGS (\\Seen))\r\n");
             release(s, 41);
         },
         false,
         not_marked +
             "Quillery could not mark it as being sent in the Scheduled folder: the server did not keep the mark"},
        {"a read-only folder", plain, "* OK [PERMANENTFLAGS ()] Read-only mailbox\r\n",
         "OK [READ-ONLY] Select completed", false, false, [](Script&) {}, false,
         not_marked + "the Scheduled folder is read-only, so Quillery cannot mark what it sends"},
        {"Send now, a folder that keeps neither keywords nor \\Deleted", plain,
         "* OK [PERMANENTFLAGS (\\Seen)] Limited\r\n", writable, true, false, [](Script&) {}, false,
         not_marked + "the Scheduled folder keeps no marks, so Quillery cannot mark what it sends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_claim_bound_for_tests(std::chrono::seconds(c.fresh ? 3600 : 0));
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const std::string marker = fmt::format("claim{}x{}", ::getpid(), &c - cases.data());
        const std::string message = "Subject: Claimed\r\nX-Marker: " + marker + "\r\n\r\nbody\r\n";
        const std::string stored = mail::scheduled_form(1000, {"ann@example.test"}, message);

        Script s(login_line(account, user), fmt::format("A0001 OK [CAPABILITY {}] Logged in", c.capabilities));
        s.folders().reused();
        s.cmd("SELECT \"Scheduled\"", "* 1 EXISTS\r\n" + c.select_extra, c.select_status);
        s.cmd(c.only ? "UID FETCH 41 (UID FLAGS BODY.PEEK[])" : "UID FETCH 1:* (UID FLAGS BODY.PEEK[])",
              fmt::format("* 1 FETCH (UID 41 FLAGS (\\Seen) BODY[] {{{}}}\r\n{})\r\n", stored.size(), stored));
        c.claim(s);
        if (c.sent) {
            mark_sent(s, 1, 41);
            copy_then_remove(s, message);
        }
        Session session(s, account);
        auto sent = run(send_due_scheduled(session.pool, account.id, c.only ? std::optional<uint32_t>(41) : std::nullopt));
        if (c.only) {
            EXPECT_EQ(text_of(sent).find(c.answer), 0u) << text_of(sent);
        } else {
            ASSERT_TRUE(sent) << text_of(sent);
            EXPECT_EQ(sent->sent, c.sent ? 1u : 0u);
            ASSERT_EQ(sent->warnings.size(), c.answer.empty() ? 0u : 1u);
            if (!c.answer.empty()) {
                EXPECT_EQ(error_text(sent->warnings[0].error).find(c.answer), 0u) << error_text(sent->warnings[0].error);
                EXPECT_EQ(sent->warnings[0].id, "unmarkable\nScheduled\n\n41");
            }
        }
        session.check(s);
        EXPECT_EQ(smtp_accepted(marker), c.sent ? 1 : 0);
    }
}

// A send that failed before its data went out (here the SMTP server refuses the
// recipient) takes its claim back, the run warns with the server's answer, and the
// message waits for the next run. Where taking it back is refused, this process
// remembers its claim, and the next run (or "Send now") takes it back first and
// claims it again.
TEST_F(DueRuns, FailedSendTakesItsClaimBack) {
    const std::string message = "Subject: Refused\r\n\r\nbody\r\n";
    const std::string stored = mail::scheduled_form(1000, {"nobody@elsewhere.invalid"}, message);
    const std::string refusal = named("Refused") + " was not sent: sending failed: permanent error (550): 5.1.1 no such user here";
    struct Case {
        std::string name;
        bool release_refused;
        bool send_now_after;  // "Send now" on a server with CONDSTORE after the refusal
    };
    const std::vector<Case> cases{
        {"claim taken back", false, false},
        {"taking the claim back refused: the next run does it, and tries again", true, false},
        {"taking the claim back refused: Send now does it, then claims afresh", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailUser user = add_mail_user();
        const Account account = scripted_sender(user);
        const auto start = [&](const std::string& flags, const std::string& caps, const std::string& fetch) {
            Script s(login_line(account, user), fmt::format("A0001 OK [CAPABILITY {}] Logged in", caps));
            s.folders().reused().select("Scheduled", 1);
            s.cmd(fetch, fmt::format("* 1 FETCH (UID 41 FLAGS ({}) BODY[] {{{}}}\r\n{})\r\n", flags, stored.size(),
                                     stored));
            return s;
        };
        const auto refused_warning = [&](const Result<ScheduledRun>& sent) {
            ASSERT_TRUE(sent) << text_of(sent);
            EXPECT_EQ(sent->sent, 0u);
            ASSERT_EQ(sent->warnings.size(), 1u);
            EXPECT_EQ(error_text(sent->warnings[0].error), refusal);
            EXPECT_EQ(sent->warnings[0].id, "failed\nScheduled\n\n41");
        };
        Script first = start("\\Seen", "IMAP4rev1 UIDPLUS", "UID FETCH 1:* (UID FLAGS BODY.PEEK[])");
        claim(first, 1, 41);
        release(first, 41, c.release_refused ? "NO not now" : "OK done");
        refused_warning(run_on(first, account));
        if (!c.release_refused) continue;
        if (!c.send_now_after) {
            // The next run finds its own claim and, knowing the send sent nothing,
            // takes it back, then claims it again and tries.
            Script later = start("\\Seen " + kClaimMarks, "IMAP4rev1 UIDPLUS", "UID FETCH 1:* (UID FLAGS BODY.PEEK[])");
            release(later, 41);
            claim(later, 1, 41);
            release(later, 41);
            refused_warning(run_on(later, account));
            continue;
        }
        // Send now: the old claim taken back, then a claim of its own.
        Script now = start("\\Seen " + kClaimMarks, "IMAP4rev1 UIDPLUS CONDSTORE",
                           "UID FETCH 41 (UID FLAGS BODY.PEEK[])");
        release(now, 41);
        claim(now, 1, 41, true);
        release(now, 41);
        auto sent = run_on(now, account, 41u);
        EXPECT_EQ(text_of(sent).find("sending failed: "), 0u) << text_of(sent);
    }
}

// A message claimed by a run that stopped before it knew the outcome (the program
// killed, or the connection lost, right after the SMTP server took it) may have gone
// out: a run of a process that does not know it never sends it, and says so;
// "Send now" sends it at the user's word.
TEST_F(DueRuns, ClaimedMessageIsNotSentAgainWithoutTheUsersWord) {
    const MailUser user = add_mail_user();
    const std::string marker = fmt::format("perhaps{}", ::getpid());
    const std::string message = "Subject: Perhaps\r\nX-Marker: " + marker + "\r\n\r\nbody\r\n";
    // The first process: claimed, sent, and cut off at the sent mark.
    const Account first_process = scripted_sender(user);
    Script first = one_scheduled(first_process, user, "\\Seen", message);
    claim(first, 1, 41);
    first.cut("UID STORE 41 +FLAGS ($QuillerySent)", "");
    {
        Session session(first, first_process);
        EXPECT_FALSE(run(send_due_scheduled(session.pool, first_process.id, std::nullopt)));
        session.check(first);
    }
    ASSERT_EQ(smtp_accepted(marker), 1);

    // Another process (another account record on the same server knows nothing of
    // the first): the claim is all it sees.
    Account restarted = scripted_sender(user);
    restarted.id += "-restarted";
    ASSERT_TRUE(save_password(restarted.id, user.password));
    Script later = one_scheduled(restarted, user, "\\Seen $QuillerySending", message);
    {
        auto sent = run_on(later, restarted);
        ASSERT_TRUE(sent) << text_of(sent);
        EXPECT_EQ(sent->sent, 0u);
        ASSERT_EQ(sent->warnings.size(), 1u);
        EXPECT_EQ(error_text(sent->warnings[0].error),
                  named("Perhaps") + " may have gone out: its sending was interrupted, so Quillery does "
                  "not send it again by itself (Send now sends it)");
        EXPECT_EQ(sent->warnings[0].id, "perhaps\nScheduled\n\n41");
    }
    EXPECT_EQ(smtp_accepted(marker), 1) << "sent again without the user's word";

    // Send now: the old claim taken over (its marks removed while it is as read, then
    // a claim of its own), sent, then marked, copied and removed.
    Script now(login_line(restarted, user), "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in");
    now.folders().reused().select("Scheduled", 1);
    now.cmd("UID FETCH 41 (UID FLAGS BODY.PEEK[])", scheduled_fetch(1, 41, "\\Seen $QuillerySending", message));
    now.cmd("UID FETCH 41 (UID FLAGS RFC822.SIZE)", "* 1 FETCH (UID 41 FLAGS (\\Seen $QuillerySending) RFC822.SIZE 99)\r\n");
    now.cmd("UID STORE 41 -FLAGS.SILENT ($QuillerySending)");
    claim(now, 1, 41);
    mark_sent(now, 1, 41);
    copy_then_remove(now, message);
    auto sent = run_on(now, restarted, 41u);
    ASSERT_TRUE(sent) << text_of(sent);
    EXPECT_EQ(sent->sent, 1u);
    EXPECT_EQ(smtp_accepted(marker), 2);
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

// An account on Dovecot whose SMTP server is the fixture's, stored with its password.
Account dovecot_sender(const MailUser& user) {
    Account account = testing_support::fixture_account(user);
    account.smtp_port = static_cast<uint16_t>(std::stoi(std::getenv("SMTP_SMTPS")));
    account.smtp_security = Security::tls;
    EXPECT_TRUE(store_account(account, user.password));
    return account;
}

// The subjects of a folder's messages, and the flags of each, as Dovecot has them.
std::map<std::string, std::vector<std::string>> flags_by_subject(const Account& account, const std::string& folder) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& m : testing_support::folder_messages(account, folder)) out[m.subject] = std::move(m.flags);
    return out;
}

bool has(const std::vector<std::string>& flags, const std::string& flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Makes the user's folder on Dovecot writable for the server again, or not: a folder
// whose maildir folders the server cannot write refuses new messages and is opened
// read-only.
void folder_writable(const test::DovecotEnv& env, const MailUser& user, const std::string& folder, bool on) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(env.dir) / "mail" / user.login / "Maildir" / ("." + folder);
    ASSERT_TRUE(fs::is_directory(dir / "cur")) << dir;
    for (const auto& d : {dir, dir / "tmp", dir / "new", dir / "cur"})
        fs::permissions(d, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        on ? fs::perm_options::add : fs::perm_options::remove);
}

// A message in the stored form of a scheduled one, due at `send_at`, appended to the
// account's Scheduled folder on Dovecot with `flags`.
void schedule_on_dovecot(imap::Pool& pool, const Account& account, const std::string& subject,
                         const std::string& flags, int64_t send_at = 1000) {
    const std::string stored =
        mail::scheduled_form(send_at, {"ann@example.test"}, "Subject: " + subject + "\r\n\r\nbody\r\n");
    auto appended = run(imap::append_message(pool, account.id, "Scheduled", stored, flags));
    ASSERT_TRUE(appended) << text_of(appended);
}

// On Dovecot (UIDPLUS, keywords kept): a message marked \Deleted by another program
// is neither sent nor expunged by a run, and "Send now" on it is refused, deleting
// nothing. A Sent folder that refuses the copy (its files made read-only) leaves the
// sent message in Scheduled with the keyword, the run's answer names it, a second
// run does not send it again, and once the copy can be saved a run removes it.
TEST_F(DueRuns, ScheduledRunOnDovecot) {
    const auto env = test::dovecot_env();
    ASSERT_TRUE(env) << text_of(env);
    const MailUser user = add_mail_user();
    const Account account = dovecot_sender(user);
    const std::string marker = fmt::format("dc{}", ::getpid());
    const std::string id_args = nlohmann::json{{"account", account.id}}.dump();
    ASSERT_TRUE(call("folders", id_args).ok);
    imap::Pool pool;
    const auto schedule = [&](const std::string& subject, const std::string& flags) {
        schedule_on_dovecot(pool, account, subject, flags);
    };
    const std::string other = "Deleted elsewhere " + marker, due = "Due " + marker, full = "Full " + marker;
    schedule(other, "(\\Seen \\Deleted)");
    schedule(due, "(\\Seen)");

    auto answer = call("run_due", id_args);
    EXPECT_EQ(answer.payload, R"({"sent":1,"woke":0})");
    EXPECT_EQ(smtp_accepted(due), 1);
    EXPECT_EQ(smtp_accepted(other), 0);
    auto scheduled = flags_by_subject(account, "Scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    ASSERT_TRUE(scheduled.contains(other));
    EXPECT_TRUE(has(scheduled[other], "\\Deleted"));
    EXPECT_TRUE(flags_by_subject(account, "Sent").contains(due));

    // "Send now" on the other program's deleted message.
    answer = call("send_scheduled_now", nlohmann::json{{"account", account.id}, {"uid", 1}}.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, kMarkedDeleted);
    EXPECT_EQ(flags_by_subject(account, "Scheduled").size(), 1u);
    EXPECT_EQ(smtp_accepted(other), 0);

    // The Sent folder refuses new messages: its folders read-only for the server.
    folder_writable(*env, user, "Sent", false);
    schedule(full, "(\\Seen)");
    const std::string warning = named(full) + " was sent; its copy in the Sent folder could not be saved: ";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        answer = call("run_due", id_args);
        ASSERT_TRUE(answer.ok) << answer.payload;
        const auto json = nlohmann::json::parse(answer.payload);
        EXPECT_EQ(json.value("sent", -1), pass == 0 ? 1 : 0) << answer.payload;
        ASSERT_EQ(json.value("warnings", nlohmann::json::array()).size(), 1u) << answer.payload;
        EXPECT_EQ(json["warnings"][0].get<std::string>().find(warning), 0u) << answer.payload;
        EXPECT_EQ(smtp_accepted(full), 1);
        scheduled = flags_by_subject(account, "Scheduled");
        ASSERT_TRUE(scheduled.contains(full));
        EXPECT_TRUE(has(scheduled[full], std::string(kSentKeyword)));
        EXPECT_FALSE(has(scheduled[full], "\\Deleted"));
    }
    folder_writable(*env, user, "Sent", true);
    answer = call("run_due", id_args);
    EXPECT_EQ(answer.payload, R"({"sent":0,"woke":0})");
    EXPECT_EQ(smtp_accepted(full), 1);
    scheduled = flags_by_subject(account, "Scheduled");
    EXPECT_FALSE(scheduled.contains(full));
    EXPECT_TRUE(scheduled.contains(other));
    EXPECT_TRUE(flags_by_subject(account, "Sent").contains(full));
}

// Two copies of the program on one mailbox (two account records, so two run locks
// and two connections, as in two programs) run the due work at once: each due
// message reaches the SMTP server once, and Sent holds one copy of each.
TEST_F(DueRuns, TwoCopiesOfTheProgramSendEachMessageOnce) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    Account one = dovecot_sender(user);
    Account two = one;
    two.id = one.id + "-second";
    ASSERT_TRUE(store_account(two, user.password));
    ASSERT_TRUE(call("folders", nlohmann::json{{"account", one.id}}.dump()).ok);
    const std::string marker = fmt::format("twice{}", ::getpid());
    imap::Pool pool;
    std::vector<std::string> subjects;
    for (int i = 0; i < 4; ++i) {
        subjects.push_back(fmt::format("Due {} {}", i, marker));
        schedule_on_dovecot(pool, one, subjects.back(), "(\\Seen)");
    }
    std::vector<testing_support::Answer> answers(2);
    {
        std::thread first([&] { answers[0] = call("run_due", nlohmann::json{{"account", one.id}}.dump()); });
        std::thread second([&] { answers[1] = call("run_due", nlohmann::json{{"account", two.id}}.dump()); });
        first.join();
        second.join();
    }
    int sent = 0;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.ok) << a.payload;
        sent += nlohmann::json::parse(a.payload).value("sent", -100);
    }
    EXPECT_EQ(sent, 4);
    for (const auto& subject : subjects) EXPECT_EQ(smtp_accepted(subject), 1) << subject;
    EXPECT_TRUE(flags_by_subject(one, "Scheduled").empty());
    EXPECT_EQ(flags_by_subject(one, "Sent").size(), 4u);
}

// A Scheduled folder where nothing can be marked (here Dovecot opens it read-only:
// its files are not writable for the server): no run sends its due message, each
// says why, and neither does "Send now".
TEST_F(DueRuns, ReadOnlyScheduledFolderSendsNothing) {
    const auto env = test::dovecot_env();
    ASSERT_TRUE(env) << text_of(env);
    const MailUser user = add_mail_user();
    const Account account = dovecot_sender(user);
    const std::string id_args = nlohmann::json{{"account", account.id}}.dump();
    ASSERT_TRUE(call("folders", id_args).ok);
    const std::string subject = fmt::format("Stuck {}", ::getpid());
    imap::Pool pool;
    schedule_on_dovecot(pool, account, subject, "(\\Seen)");
    folder_writable(*env, user, "Scheduled", false);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto answer = call("run_due", id_args);
        ASSERT_TRUE(answer.ok) << answer.payload;
        const auto json = nlohmann::json::parse(answer.payload);
        EXPECT_EQ(json.value("sent", -1), 0) << answer.payload;
        ASSERT_EQ(json.value("warnings", nlohmann::json::array()).size(), 1u) << answer.payload;
        EXPECT_EQ(json["warnings"][0].get<std::string>(),
                  named(subject) +
                      " was not sent: the Scheduled folder is read-only, so Quillery cannot mark what it sends")
            << answer.payload;
    }
    auto now = call("send_scheduled_now", nlohmann::json{{"account", account.id}, {"uid", 1}}.dump());
    EXPECT_FALSE(now.ok);
    EXPECT_NE(now.payload.find("was not sent: the Scheduled folder is read-only"), std::string::npos) << now.payload;
    folder_writable(*env, user, "Scheduled", true);
    EXPECT_EQ(smtp_accepted(subject), 0);
}

// What the list says of a scheduled message follows the run's marks, and "Cancel
// sending" (the move into Drafts) of one that went out answers that it was sent and
// moves nothing; a message not sent moves.
TEST_F(DueRuns, ScheduledStatesInTheListAndCancelling) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    const Account account = dovecot_sender(user);
    ASSERT_TRUE(call("folders", nlohmann::json{{"account", account.id}}.dump()).ok);
    imap::Pool pool;
    // UIDs 1, 2, 3: waiting, claimed (perhaps sent), sent with its copy missing.
    for (const auto& [subject, flags] : std::vector<std::pair<std::string, std::string>>{
             {"Waiting", "(\\Seen)"}, {"Claimed", "(\\Seen $QuillerySending)"},
             {"Sent", "(\\Seen $QuillerySending $QuillerySent)"}})
        schedule_on_dovecot(pool, account, subject, flags, now_seconds() + 100000);
    auto listed = call("messages",
                       nlohmann::json{{"account", account.id}, {"folder", "Scheduled"}, {"before", 0}, {"limit", 50}}.dump());
    ASSERT_TRUE(listed.ok) << listed.payload;
    std::map<std::string, std::string> states;
    const auto page = nlohmann::json::parse(listed.payload);
    for (const auto& item : page["items"])
        states[item["subject"].get<std::string>()] = item.value("scheduled_state", "(none)");
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"Waiting", "(none)"}, {"Claimed", "claimed"}, {"Sent", "sent"}}))
        << listed.payload;

    const auto cancel = [&](uint32_t uid) {
        return call("move_message", nlohmann::json{{"account", account.id},
                                                   {"folder", "Scheduled"},
                                                   {"uid", uid},
                                                   {"target", "Drafts"}}
                                        .dump());
    };
    auto answer = cancel(3);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, kAlreadySent);
    EXPECT_TRUE(flags_by_subject(account, "Scheduled").contains("Sent"));
    answer = cancel(1);
    EXPECT_TRUE(answer.ok) << answer.payload;
    EXPECT_TRUE(flags_by_subject(account, "Drafts").contains("Waiting"));
    EXPECT_FALSE(flags_by_subject(account, "Scheduled").contains("Waiting"));
}

// Deleting or moving a message of Scheduled on a server without UIDPLUS and MOVE
// expunges only while no other message there is marked \Deleted (another
// program's, or a sent one of the run's): else the message stays marked \Deleted and
// nothing else goes. The message is claimed first; once it is moved, the claim is
// taken back from what stayed, and the copy in the target (found by the claim's
// marks, since no COPYUID names it) loses them: in Drafts every mark of the run.
// Other folders expunge as before, and claim nothing.
TEST_F(DueRuns, PageMovesOutOfScheduledExpungeOnlyTheirOwn) {
    struct Case {
        std::string name, command, folder, target;
        std::string others;  // what UID SEARCH DELETED finds besides UID 7 ("": not asked)
        bool expunge;
    };
    const std::vector<Case> cases{
        {"delete in Scheduled, another \\Deleted message there", "delete_message", "Scheduled", "Trash", " 9", false},
        {"delete in Scheduled, none other", "delete_message", "Scheduled", "Trash", "", true},
        {"move out of Scheduled, another \\Deleted message there", "move_message", "Scheduled", "Archive", " 9",
         false},
        {"cancel: move out of Scheduled into Drafts", "move_message", "Scheduled", "Drafts", "", true},
        {"move out of another folder: EXPUNGE as before", "move_message", "Archive", "Junk", "(not asked)", true},
    };
    std::string every_mark = "$QuillerySending";
    for (int i = 1; i <= 14; ++i) every_mark += fmt::format(" $QuilleryClaim{}", i);
    every_mark += " $QuillerySent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s("A0001 LOGIN \"user\" \"pw\"", "A0001 OK [CAPABILITY IMAP4rev1] Logged in");
        s.folders().reused().select(c.folder, 3);
        const bool scheduled = c.folder == "Scheduled";
        if (scheduled) claim(s, 2, 7);
        s.cmd("UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", "* 2 FETCH (UID 7)\r\n");
        s.cmd(fmt::format("UID COPY 7 \"{}\"", c.target));
        s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
        if (c.others != "(not asked)") s.cmd("UID SEARCH DELETED", "* SEARCH 7" + c.others + "\r\n");
        if (c.expunge) s.cmd("EXPUNGE", "* 2 EXPUNGE\r\n");
        if (scheduled) {
            release(s, 7);
            s.select(c.target, 12);
            std::string search = "UID SEARCH";
            std::istringstream marks(kClaimMarks);
            for (std::string mark; marks >> mark;) search += " KEYWORD " + mark;
            s.cmd(search, "* SEARCH 12\r\n");
            s.cmd(fmt::format("UID STORE 12 -FLAGS.SILENT ({})", c.target == "Drafts" ? every_mark : kClaimMarks));
        }
        auto pool = std::make_shared<imap::Pool>();
        Session session(s, pool.get());
        nlohmann::json args{{"account", kId}, {"folder", c.folder}, {"uid", 7}};
        if (c.command == "move_message") args["target"] = c.target;
        CommandResult answer = c.command == "move_message"
                                   ? run(task_move_message(pool, Args(c.command, args.dump())))
                                   : run(task_delete_message(pool, Args(c.command, args.dump())));
        EXPECT_TRUE(answer) << answer.error();
        session.check(s);
    }
}

// Deleting a scheduled message waits for a due run of the account under way, as a
// move does: the run's lock is held here, and the delete answers only once it is
// let go.
TEST_F(DueRuns, DeleteWaitsForTheDueRun) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    const Account account = dovecot_sender(user);
    ASSERT_TRUE(call("folders", nlohmann::json{{"account", account.id}}.dump()).ok);
    imap::Pool pool;
    schedule_on_dovecot(pool, account, "Gone", "(\\Seen)", now_seconds() + 100000);
    AsyncMutex& lock = run_lock(account.id);
    run(lock.lock());
    std::atomic<bool> answered = false;
    testing_support::Answer answer;
    std::thread deleting([&] {
        answer = call("delete_message", nlohmann::json{{"account", account.id}, {"folder", "Scheduled"}, {"uid", 1}}.dump());
        answered = true;
    });
    // The delete reaches the lock and waits there: while it is held, nothing answers
    // and the message stays.
    for (int i = 0; i < 20 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered) << "the delete did not wait for the run";
    EXPECT_TRUE(flags_by_subject(account, "Scheduled").contains("Gone"));
    lock.unlock();
    deleting.join();
    EXPECT_TRUE(answer.ok) << answer.payload;
    EXPECT_FALSE(flags_by_subject(account, "Scheduled").contains("Gone"));
}

// A POP3 account has no scheduled or snoozed messages: the commands on one are
// refused with the same text, and the due run has nothing to do.
TEST_F(DueRuns, Pop3AccountsAreRefused) {
    ASSERT_TRUE(test::dovecot_env());
    const MailUser user = add_mail_user();
    Account account = testing_support::fixture_account(user);
    account.protocol = Protocol::pop3;
    account.incoming_port = test::env_port("DC_POP3S");
    ASSERT_TRUE(store_account(account, user.password));
    const nlohmann::json draft{{"to", {"ann@example.test"}}, {"subject", "x"}, {"html", ""}, {"text", ""}};
    const std::vector<std::pair<std::string, nlohmann::json>> refused{
        {"schedule_send", {{"account", account.id}, {"draft", draft}, {"sendAt", now_seconds() + 100000}}},
        {"send_scheduled_now", {{"account", account.id}, {"uid", 1}}},
        {"snooze", {{"account", account.id}, {"folder", "INBOX"}, {"uid", 1}, {"until", now_seconds() + 100000}}},
        {"unsnooze", {{"account", account.id}, {"uid", 1}}},
    };
    for (const auto& [name, args] : refused) {
        auto answer = call(name, args.dump());
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.payload, kNeedsImapFolders) << name;
    }
    EXPECT_EQ(call("run_due", nlohmann::json{{"account", account.id}}.dump()).payload, R"({"sent":0,"woke":0})");
}

}  // namespace
}  // namespace quillery
