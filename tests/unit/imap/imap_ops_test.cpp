// The IMAP operations (folders, pages, whole messages, append, flags, moves,
// search, folder management) and the unread command, against a scripted fake
// server on 127.0.0.1:
// the exact bytes the client sends, and whether the connection goes back to the
// pool or is dropped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "fake_imap_server.hpp"
#include "imap_script.hpp"
#include "fixture_env.hpp"
#include "outcome.hpp"
#include "imap/pool.hpp"
#include "imap/mailbox_ops.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "commands/dispatch.hpp"

namespace quillery::imap {
namespace {

using test::text_of;

using test::FakeImapServer;
using test::FakeStep;
using test::run;
namespace fake = test::fake;

// The accounts file of this process lives here; every test writes its account.
const std::string kConfigHome = test::use_private_config_home();
// Account id that every operation, take_connection and the JSON arguments of the command calls
// pass, so that all of them reach the same pooled connection.
const std::string kId = "fake";

// Every script here starts on the pooled connection, which the operation's take
// checks with NOOP.
struct Script : test::ImapScript {
    // Calling reused() in the constructor puts the take's check first in every script, so each
    // test's own cmd() calls describe only what follows it. A test that ends with another reused()
    // adds the check that its closing take_again() sends.
    Script() { reused(); }
};
using Session = test::ImapSession;

// Flattens the folders to "name|role|delimiter; " each, in the order returned, so one string
// comparison checks names, roles, delimiters and ordering together. A folder without a role shows
// as "name||/".
std::string describe(const std::vector<Folder>& folders) {
    std::string out;
    for (const auto& f : folders) out += fmt::format("{}|{}|{}; ", f.name, f.role, f.delimiter);
    return out;
}

// Builds one untagged LIST line. The delimiter defaults to a quoted "/", and callers pass "NIL" or
// "\".\"" to vary it. The name goes in as given, so any quoting or literal form of it comes from
// the caller.
std::string list_line(const std::string& attributes, const std::string& name, const std::string& delimiter = "\"/\"") {
    return fmt::format("* LIST ({}) {} {}\r\n", attributes, delimiter, name);
}

// The order in which the tests expect the CREATE/SUBSCRIBE pairs for missing folders. It differs
// from kFullOrder, which is the order account_folders returns, so the creation order and the sort
// order are checked separately.
const std::vector<std::string> kSpecialNames{"Junk", "Trash", "Archive", "Scheduled", "Snoozed", "Sent", "Drafts"};

// INBOX and the seven special folders, as a server lists them.
std::string full_listing() {
    std::string out = list_line("\\HasNoChildren", "INBOX");
    for (const auto& name : kSpecialNames)
        out += list_line(name == "Sent" ? "\\HasNoChildren \\Sent" : "\\HasNoChildren", name);
    return out;
}

// The role ranking that account_folders returns: inbox, snoozed, drafts, scheduled, sent, archive,
// junk, trash. The server lists them in another order, so matching this string shows that the
// result is sorted and not passed through.
const std::string kFullOrder =
    "INBOX|inbox|/; Snoozed|snoozed|/; Drafts|drafts|/; Scheduled|scheduled|/; Sent|sent|/; Archive|archive|/; "
    "Junk|junk|/; Trash|trash|/; ";

// ---- account_folders ----

TEST(ImapOpsFolders, MissingSpecialFoldersAreCreatedAndSubscribedInOrder) {
    Script s;
    // The first listing holds only INBOX and a Sent with \Sent, so the other six special folders
    // count as missing.
    s.cmd("LIST \"\" *", list_line("\\HasNoChildren", "INBOX") + list_line("\\HasNoChildren \\Sent", "Sent"));
    // The capabilities are asked for before any CREATE. With no NAMESPACE among them, the folders
    // are created at the top level, as the quoted names below show.
    s.capability();
    for (const auto& name : kSpecialNames) {
        if (name == "Sent") continue;  // listed with its role
        s.cmd(fmt::format("CREATE \"{}\"", name));
        s.cmd(fmt::format("SUBSCRIBE \"{}\"", name));
    }
    // After the creates, the folders are listed again, and the result comes from this second
    // listing.
    s.cmd("LIST \"\" *", full_listing());
    s.reused();
    Session session(s);
    auto folders = run(account_folders(session.pool, kId));
    ASSERT_TRUE(folders) << text_of(folders);
    EXPECT_EQ(describe(*folders), kFullOrder);
    // Takes the connection once more, which only succeeds against the script if the operation
    // returned it to the pool; the trailing reused() above answers that take's check.
    session.take_again();
    session.check(s);
}

// Servers that keep every folder below the inbox refuse CREATE "Junk": the special
// folders go under the personal namespace's prefix.
TEST(ImapOpsFolders, MissingSpecialFoldersGoUnderThePersonalPrefix) {
    struct Case {
        std::string namespaces, prefix;
    };
    // The first case has a personal namespace with the prefix "INBOX." and the other two have none
    // that adds anything. The empty-prefix namespace and NIL both lead to top-level names.
    const std::vector<Case> cases{
        {"((\"INBOX.\" \".\")) NIL NIL", "INBOX."},
        {"((\"\" \"/\")) ((\"Other Users/\" \"/\")) NIL", ""},
        {"NIL NIL NIL", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.namespaces);
        Script s;
        // INBOX is listed with a "." delimiter, which is why every folder in the expected string
        // shows "." rather than the default "/".
        s.cmd("LIST \"\" *", list_line("\\HasNoChildren", "INBOX", "\".\""));
        s.capability("IMAP4rev1 NAMESPACE UIDPLUS");
        s.cmd("NAMESPACE", "* NAMESPACE " + c.namespaces + "\r\n");
        std::string listing = list_line("\\HasNoChildren", "INBOX", "\".\"");
        for (const auto& name : kSpecialNames) {
            s.cmd(fmt::format("CREATE \"{}{}\"", c.prefix, name));
            s.cmd(fmt::format("SUBSCRIBE \"{}{}\"", c.prefix, name));
            // The second listing is built alongside the expected creates, so it names the folders
            // exactly as they were created, prefix included.
            listing += list_line("\\HasNoChildren", c.prefix + name, "\".\"");
        }
        s.cmd("LIST \"\" *", listing);
        s.reused();
        Session session(s);
        auto folders = run(account_folders(session.pool, kId));
        ASSERT_TRUE(folders) << text_of(folders);
        const std::string p = c.prefix;
        EXPECT_EQ(describe(*folders),
                  fmt::format("INBOX|inbox|.; {0}Snoozed|snoozed|.; {0}Drafts|drafts|.; {0}Scheduled|scheduled|.; "
                              "{0}Sent|sent|.; {0}Archive|archive|.; {0}Junk|junk|.; {0}Trash|trash|.; ",
                              p));
        session.take_again();
        session.check(s);
    }
}

TEST(ImapOpsFolders, RefusedCreateIsPassedOver) {
    Script s;
    s.cmd("LIST \"\" *", list_line("\\HasNoChildren", "INBOX"));
    s.capability();
    // Refused: no SUBSCRIBE for Junk; the other four still run.
    s.cmd("CREATE \"Junk\"", "", "NO [NOPERM] Permission denied");
    s.cmd("CREATE \"Trash\"");
    s.cmd("SUBSCRIBE \"Trash\"", "", "NO subscriptions are off");  // passed over as well
    // Sent is created here as well, because the first listing holds only INBOX and has no folder
    // with that name or role.
    for (const std::string name : {"Archive", "Scheduled", "Snoozed", "Sent", "Drafts"}) {
        s.cmd(fmt::format("CREATE \"{}\"", name));
        s.cmd(fmt::format("SUBSCRIBE \"{}\"", name));
    }
    std::string listing = list_line("\\HasNoChildren", "INBOX");
    for (const std::string name : {"Trash", "Archive", "Scheduled", "Snoozed", "Sent", "Drafts"})
        listing += list_line("\\HasNoChildren", name);
    s.cmd("LIST \"\" *", listing);
    s.reused();
    Session session(s);
    auto folders = run(account_folders(session.pool, kId));
    ASSERT_TRUE(folders) << text_of(folders);
    EXPECT_EQ(describe(*folders),
              "INBOX|inbox|/; Snoozed|snoozed|/; Drafts|drafts|/; Scheduled|scheduled|/; Sent|sent|/; "
              "Archive|archive|/; Trash|trash|/; ");
    session.take_again();
    session.check(s);
}

// A listing that failed says nothing about which folders exist: nothing is
// created, the command fails and the connection is dropped.
TEST(ImapOpsFolders, RefusedOrCutListCreatesNothing) {
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
        std::string expected;
    };
    // Each case stops the LIST in a different way: a NO, a BAD, a stream that ends after one
    // untagged line, and a stream that ends at once. The expected text shows how NO and BAD render
    // their code and info.
    const std::vector<Case> cases{
        {"NO", [](Script& s) { s.cmd("LIST \"\" *", "", "NO [UNAVAILABLE] busy"); },
         "no response: code: Some(UNAVAILABLE), info: Some(\"busy\")"},
        {"BAD", [](Script& s) { s.cmd("LIST \"\" *", "", "BAD Error in IMAP command"); },
         "bad response: code: None, info: Some(\"Error in IMAP command\")"},
        {"stream ends before the completion",
         [](Script& s) { s.cut("LIST \"\" *", list_line("\\HasNoChildren", "INBOX")); }, "connection lost"},
        {"stream ends at once", [](Script& s) { s.cut("LIST \"\" *", ""); }, "connection lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        c.server(s);
        // The script expects the connection to be closed rather than returned, so no trailing
        // check follows.
        s.dropped();
        Session session(s);
        auto folders = run(account_folders(session.pool, kId));
        EXPECT_EQ(text_of(folders), c.expected);
        // The pool holds no connection after the failure, so the next take would have to open a
        // new one.
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

TEST(ImapOpsFolders, ListRepliesAreReadAndOrderedWithoutCreating) {
    // Every special role is present, so the next thing sent is the next take's NOOP.
    Script s;
    // Expected ranking: role folders first in kFullOrder's rank, whether found by attribute (Spam
    // is junk, Entw&APw-rfe is drafts) or by name (Archive, quoted "Scheduled", Snoozed). The rest
    // follow, compared case-insensitively on the decoded name: Alpha, beta/Beta, Projects/"Q",
    // Zebra, zeta, and then "été", whose é sorts after every ASCII letter. Names are shown
    // undecoded. Sent keeps its own "." delimiter. The literal {12} counts the twelve bytes of
    // Projects/"Q".
    s.cmd("LIST \"\" *", list_line("\\HasNoChildren \\Trash", "Trash") +
                             list_line("\\HasNoChildren", "Inbox") +             // reported as INBOX
                             list_line("\\HasNoChildren", "zeta") +
                             list_line("\\HasNoChildren", "Alpha", "NIL") +      // no delimiter: "/"
                             list_line("\\HasNoChildren \\Sent", "Sent", "\".\"") +
                             list_line("\\HasNoChildren", "Snoozed") +
                             list_line("\\Noselect \\HasChildren", "Projects") + // cannot be selected: left out
                             list_line("\\HasNoChildren", "{12}\r\nProjects/\"Q\"") +  // the name as a literal
                             list_line("\\HasNoChildren \\Junk", "Spam") +
                             list_line("\\HasNoChildren", "Archive") +
                             list_line("\\HasNoChildren", "\"Scheduled\"") +
                             list_line("\\HasNoChildren", "beta") +              // equal ranks and names apart from
                             list_line("\\HasNoChildren", "Beta") +              // case: the server's order
                             list_line("\\HasNoChildren \\Drafts", "Entw&APw-rfe") +
                             list_line("\\HasNoChildren", "&AMk-t&AOk-") +       // by the decoded name: "été"
                             list_line("\\HasNoChildren", "Zebra"));
    s.reused();
    Session session(s);
    auto folders = run(account_folders(session.pool, kId));
    ASSERT_TRUE(folders) << text_of(folders);
    EXPECT_EQ(describe(*folders),
              "INBOX|inbox|/; Snoozed|snoozed|/; Entw&APw-rfe|drafts|/; Scheduled|scheduled|/; Sent|sent|.; "
              "Archive|archive|/; Spam|junk|/; Trash|trash|/; Alpha||/; beta||/; Beta||/; Projects/\"Q\"||/; "
              "Zebra||/; zeta||/; &AMk-t&AOk-||/; ");
    session.take_again();
    session.check(s);
}

// An inbox listed with \Trash (or another special-use attribute) stays the inbox:
// deleting in it must move to a real trash folder, which is created as missing.
TEST(ImapOpsFolders, InboxTakesNoOtherRole) {
    for (const std::string inbox : {"INBOX", "inbox", "Inbox"}) {
        SCOPED_TRACE(inbox);
        // The inbox carries \Trash in all three spellings, and the loop covers each spelling, so
        // the case-insensitive inbox match wins over the attribute every time.
        std::string listing = list_line("\\HasNoChildren \\Trash", inbox);
        for (const auto& name : kSpecialNames)
            if (name != "Trash") listing += list_line("\\HasNoChildren", name);
        Script s;
        s.cmd("LIST \"\" *", listing);
        s.capability();
        s.cmd("CREATE \"Trash\"");
        s.cmd("SUBSCRIBE \"Trash\"");
        // The listing after the create adds a real Trash, and folder_with_role returns that folder
        // rather than the inbox.
        s.cmd("LIST \"\" *", listing + list_line("\\HasNoChildren", "Trash"));
        s.reused();
        Session session(s);
        auto trash = run(mailbox::folder_with_role(session.pool, kId, "trash"));
        EXPECT_EQ(trash ? *trash : text_of(trash), "Trash");
        session.take_again();
        session.check(s);
    }
}

TEST(ImapOpsFolders, UnreadableListDropsTheConnection) {
    Script s;
    // The untagged line never closes its attribute list, so the reply cannot be parsed even though
    // the tagged answer is OK; the parse error comes back with an "io: " prefix.
    s.cmd("LIST \"\" *", "* LIST (\\HasNoChildren \"/\" INBOX\r\n", "OK done");
    s.dropped();
    Session session(s);
    auto folders = run(account_folders(session.pool, kId));
    EXPECT_TRUE(text_of(folders).starts_with("io: ")) << text_of(folders);
    EXPECT_TRUE(session.pool.connections.empty());
    session.check(s);
}

TEST(ImapOpsFolders, FolderWithRole) {
    // The listing lacks Drafts, so every call below first tries to create it, whatever role it
    // asks for.
    std::string listing = list_line("\\HasNoChildren", "INBOX");
    for (const std::string name : {"Junk", "Trash", "Archive", "Scheduled", "Snoozed", "Sent"})
        listing += list_line("\\HasNoChildren", name);
    // Bin carries no \Trash attribute, yet the trash case expects it.
    listing += list_line("\\HasNoChildren", "Bin");  // a second trash folder ranks after "Trash"
    struct Case {
        std::string role, expected;
    };
    const std::vector<Case> cases{
        {"trash", "Bin"},  // first in the ordered list: "bin" < "trash"
        {"snoozed", "Snoozed"},
        {"drafts", "this account has no drafts folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        Script s;
        s.cmd("LIST \"\" *", listing);
        s.capability();
        // The refused CREATE leaves the account without a drafts folder, which gives the third
        // case its error and does not stop the other two.
        s.cmd("CREATE \"Drafts\"", "", "NO [NOPERM] Permission denied");  // so there is none
        s.reused();
        Session session(s);
        auto name = run(mailbox::folder_with_role(session.pool, kId, c.role));
        EXPECT_EQ(name ? *name : text_of(name), c.expected);
        session.take_again();
        session.check(s);
    }
}

// ---- message_page ----

std::string header_of(uint32_t uid) { return fmt::format("Subject: message {}\r\n\r\n", uid); }

// Builds an untagged FETCH reply whose RFC822.SIZE is 100 plus the UID and whose header comes as a
// literal. The "{{{}}}" formats to "{n}". For UID 20 the header "Subject: message 20\r\n\r\n" is
// 23 bytes, so the line carries {23} and size 120.
std::string fetch_line(uint32_t seq, uint32_t uid, const std::string& flags) {
    const std::string header = header_of(uid);
    return fmt::format("* {} FETCH (UID {} FLAGS ({}) RFC822.SIZE {} BODY[HEADER] {{{}}}\r\n{})\r\n", seq, uid, flags,
                       100 + uid, header.size(), header);
}

const std::string kSelected = "OK [READ-WRITE] Select completed";

// The folder holds 120 messages, and each case checks only the FETCH range sent; the empty FETCH
// reply leaves items empty.
TEST(ImapOpsPage, RangesForAFolderOf120) {
    struct Case {
        uint32_t before, limit;
        std::string range;  // empty: no FETCH at all
    };
    // The range ends at total minus before and spans limit messages, clamped at 1. before 50,
    // limit 50: end 70, start 21, so "21:70". before 100: "1:20". A before of 120 or more leaves
    // nothing, so no FETCH is sent. A limit of 0 still fetches one message, "120:120", and 200 is
    // clamped to "1:120".
    const std::vector<Case> cases{
        {0, 50, "71:120"}, {50, 50, "21:70"},  {100, 50, "1:20"}, {119, 50, "1:1"}, {70, 50, "1:50"},
        {120, 50, ""},     {500, 50, ""},      {0, 1, "120:120"}, {0, 0, "120:120"}, {0, 200, "1:120"},
        {119, 1, "1:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("before {} limit {}", c.before, c.limit));
        Script s;
        s.cmd("SELECT \"INBOX\"", "* FLAGS (\\Seen)\r\n* 120 EXISTS\r\n* 0 RECENT\r\n", kSelected);
        // Cases with an empty range script no FETCH, so session.check fails if the operation sends
        // one anyway.
        if (!c.range.empty())
            s.cmd(fmt::format("FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", c.range));
        s.reused();
        Session session(s);
        auto page = run(message_page(session.pool, kId, "INBOX", c.before, c.limit));
        ASSERT_TRUE(page) << text_of(page);
        EXPECT_EQ(page->total, 120u);
        EXPECT_TRUE(page->items.empty());
        session.take_again();
        session.check(s);
    }
}

// A folder selected with its UIDVALIDITY stays selected: the next page of the same
// folder sends only the take's NOOP and the FETCH, its range from the count that
// NOOP's EXISTS and EXPUNGE responses left. Whatever leaves doubt selects again.
TEST(ImapOpsPage, KeptSelection) {
    // The UIDVALIDITY in this SELECT answer is what lets the selection be kept for the second
    // page.
    const std::string selected_120 = "* 120 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n";
    const auto fetch = [](const std::string& range) {
        return fmt::format("FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", range);
    };
    struct Case {
        std::string name, folder, noop_answer;
        std::function<void(Script&)> second;  // after the take's NOOP
        uint32_t total;
    };
    // Each case varies what the take's NOOP hears. Two EXISTS more give 122 and "73:122". Two
    // EXPUNGEs give 118 and "69:118". An EXPUNGE and an EXISTS cancel out to 120. A new
    // UIDVALIDITY, VANISHED, or an EXPUNGE of sequence 121 when only 120 exist all force a new
    // SELECT. A different folder is selected in any case.
    const std::vector<Case> cases{
        {"nothing new: no SELECT", "INBOX", "", [&](Script& s) { s.cmd(fetch("71:120")); }, 120},
        {"two added", "INBOX", "* 122 EXISTS\r\n", [&](Script& s) { s.cmd(fetch("73:122")); }, 122},
        {"two expunged", "INBOX", "* 5 EXPUNGE\r\n* 5 EXPUNGE\r\n", [&](Script& s) { s.cmd(fetch("69:118")); },
         118},
        {"expunged and added", "INBOX", "* 120 EXPUNGE\r\n* 120 EXISTS\r\n", [&](Script& s) { s.cmd(fetch("71:120")); },
         120},
        {"another UIDVALIDITY: selected again", "INBOX", "* OK [UIDVALIDITY 8] New\r\n",
         [&](Script& s) {
             s.cmd("SELECT \"INBOX\"", "* 60 EXISTS\r\n* OK [UIDVALIDITY 8] UIDs valid\r\n", kSelected);
             s.cmd(fetch("11:60"));
         },
         60},
        {"VANISHED: selected again", "INBOX", "* VANISHED 4:5\r\n",
         [&](Script& s) {
             s.cmd("SELECT \"INBOX\"", selected_120, kSelected);
             s.cmd(fetch("71:120"));
         },
         120},
        {"an expunge beyond the count: selected again", "INBOX", "* 121 EXPUNGE\r\n",
         [&](Script& s) {
             s.cmd("SELECT \"INBOX\"", selected_120, kSelected);
             s.cmd(fetch("71:120"));
         },
         120},
        {"another folder: selected", "Work", "",
         [&](Script& s) {
             s.cmd("SELECT \"Work\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] UIDs valid\r\n", kSelected);
             s.cmd(fetch("1:3"));
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.cmd("SELECT \"INBOX\"", selected_120, kSelected);
        s.cmd(fetch("71:120"));
        // This NOOP is the second take's check, and its untagged answer is the only news the kept
        // selection gets before the FETCH range is computed.
        s.cmd("NOOP", c.noop_answer);
        c.second(s);
        s.reused();
        Session session(s);
        auto first = run(message_page(session.pool, kId, "INBOX", 0, 50));
        ASSERT_TRUE(first) << text_of(first);
        auto second = run(message_page(session.pool, kId, c.folder, 0, 50));
        ASSERT_TRUE(second) << text_of(second);
        EXPECT_EQ(second->total, c.total);
        session.take_again();
        session.check(s);
    }
}

// Without UIDVALIDITY, or after a command that may change the selection, the
// folder is selected again.
TEST(ImapOpsPage, SelectedAgainWhenInDoubt) {
    const auto fetch = [](const std::string& range) {
        return fmt::format("FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", range);
    };
    {
        SCOPED_TRACE("no UIDVALIDITY");
        Script s;
        // Both rounds send SELECT, because the answer carries no UIDVALIDITY to keep the selection
        // by.
        for (int i = 0; i < 2; ++i) {
            s.cmd("SELECT \"INBOX\"", "* 2 EXISTS\r\n", kSelected);
            s.cmd(fetch("1:2"));
            s.reused();
        }
        Session session(s);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(message_page(session.pool, kId, "INBOX", 0, 50)));
        session.take_again();
        session.check(s);
    }
    // Each of these commands may close, change or invalidate the selected folder. After any of
    // them is sent on the pooled connection, the next page must select again even though the
    // UIDVALIDITY is unchanged.
    for (const std::string line : {"CLOSE", "UNSELECT", "EXAMINE \"INBOX\"", "DELETE \"INBOX\"", "RENAME \"INBOX\" \"x\""}) {
        SCOPED_TRACE(line);
        Script s;
        s.cmd("SELECT \"INBOX\"", "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n", kSelected);
        s.cmd(fetch("1:2"));
        // reused() returns the script, so the take's check for the lease below and the raw command
        // chain on one line.
        s.reused().cmd(line);
        s.reused();
        s.cmd("SELECT \"INBOX\"", "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n", kSelected);
        s.cmd(fetch("1:2"));
        s.reused();
        Session session(s);
        ASSERT_TRUE(run(message_page(session.pool, kId, "INBOX", 0, 50)));
        {
            // Takes and returns the connection by hand so the command goes out on the same pooled
            // connection that holds the selection.
            auto lease = run(take_connection(session.pool, kId));
            ASSERT_TRUE(lease) << text_of(lease);
            ASSERT_TRUE(run(lease->connection->command(line, Completion::whole)));
            run(return_connection(session.pool, kId, std::move(*lease)));
        }
        ASSERT_TRUE(run(message_page(session.pool, kId, "INBOX", 0, 50)));
        session.take_again();
        session.check(s);
    }
}

TEST(ImapOpsPage, EmptyFolderFetchesNothing) {
    Script s;
    s.cmd("SELECT \"Empty \\\"one\\\" \\\\\"", "* 0 EXISTS\r\n", kSelected);
    s.reused();
    Session session(s);
    auto page = run(message_page(session.pool, kId, "Empty \"one\" \\", 0, 50));
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(page->total, 0u);
    EXPECT_TRUE(page->items.empty());
    session.take_again();
    session.check(s);
}

TEST(ImapOpsPage, NewestFirstWhateverTheServersOrder) {
    Script s;
    s.cmd("SELECT \"INBOX\"", "* 4 EXISTS\r\n", kSelected);
    // Answered out of order, with a flag update that has no UID; the NO completion
    // of a streamed reply still keeps what came before it.
    s.cmd("FETCH 1:4 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
          fetch_line(2, 20, "\\Seen") + fetch_line(4, 40, "") + "* 3 FETCH (FLAGS (\\Deleted))\r\n" +
              fetch_line(1, 10, "\\Flagged") + fetch_line(3, 30, "\\Answered"),
          "NO [LIMIT] some messages could not be read");
    s.reused();
    Session session(s);
    auto page = run(message_page(session.pool, kId, "INBOX", 0, 10));
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(page->total, 4u);
    std::string got;
    for (const auto& m : page->items)
        got += fmt::format("{} {} {} seen={} flagged={} answered={}; ", m.uid, m.subject, m.size, m.seen, m.flagged,
                           m.answered);
    // Items come out in descending UID order, whatever order the server answered in. The sizes are
    // the RFC822.SIZE values, 100 plus the UID, and each flag maps to its own boolean.
    EXPECT_EQ(got,
              "40 message 40 140 seen=false flagged=false answered=false; "
              "30 message 30 130 seen=false flagged=false answered=true; "
              "20 message 20 120 seen=true flagged=false answered=false; "
              "10 message 10 110 seen=false flagged=true answered=false; ");
    session.take_again();
    session.check(s);
}

// ---- Failures that drop the connection ----

TEST(ImapOpsFrame, FailuresDropTheConnection) {
    const std::string select_no = "NO [NONEXISTENT] Mailbox doesn't exist: Gone";
    const std::string select_error =
        "no response: code: Some(NONEXISTENT), info: Some(\"Mailbox doesn't exist: Gone\")";
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
        std::function<std::string(Pool&)> operation;
        std::string expected;
    };
    // Every case fails in a way that leaves the connection's state unknown. The last one is
    // refused before anything is sent, because the folder name holds CR and LF, so its script
    // expects only the drop.
    const std::vector<Case> cases{
        {"page: SELECT refused", [&](Script& s) { s.cmd("SELECT \"Gone\"", "", select_no); },
         [](Pool& p) { return text_of(run(message_page(p, kId, "Gone", 0, 50))); }, select_error},
        {"page: unreadable FETCH",
         [&](Script& s) {
             s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n", kSelected);
             // The extra ")" after "UID 5" makes the reply unreadable, which comes back as an io
             // error.
             s.cmd("FETCH 1:3 (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", "* 1 FETCH (UID 5))\r\n");
         },
         [](Pool& p) { return text_of(run(message_page(p, kId, "INBOX", 0, 50))); },
         "io: unexpected character ')' in response"},
        {"fetch: SELECT refused", [&](Script& s) { s.cmd("SELECT \"Gone\"", "", select_no); },
         [](Pool& p) { return text_of(run(fetch_raw_message(p, kId, "Gone", 5, false))); }, select_error},
        {"flag: SELECT refused", [&](Script& s) { s.cmd("SELECT \"Gone\"", "", select_no); },
         [](Pool& p) { return text_of(run(set_message_flag(p, kId, "Gone", 5, "\\Seen", true))); }, select_error},
        {"move: SELECT refused", [&](Script& s) { s.cmd("SELECT \"Gone\"", "", select_no); },
         [](Pool& p) { return text_of(run(move_uid(p, kId, "Gone", 5, "Trash"))); }, select_error},
        {"page: SELECT cut off", [&](Script& s) { s.cut("SELECT \"INBOX\"", "* 3 EXISTS\r\n"); },
         [](Pool& p) { return text_of(run(message_page(p, kId, "INBOX", 0, 50))); }, "connection lost"},
        {"fetch: SELECT cut off", [&](Script& s) { s.cut("SELECT \"INBOX\"", ""); },
         [](Pool& p) { return text_of(run(fetch_raw_message(p, kId, "INBOX", 5, false))); }, "connection lost"},
        {"folder name with a line break: nothing sent", [](Script&) {},
         [](Pool& p) { return text_of(run(message_page(p, kId, "a\r\nA0003 LOGOUT", 0, 50))); },
         "validate: invalid character in input: '\n'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        c.server(s);
        s.dropped();
        Session session(s);
        EXPECT_EQ(c.operation(session.pool), c.expected);
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

// ---- fetch_raw_message ----

TEST(ImapOpsFetch, BodyOrMessageNotFound) {
    // The message itself contains ")" and a line that looks like an untagged FETCH. Expecting it
    // back whole shows that the literal is read by its byte count, not by parsing inside it.
    const std::string message = "Subject: raw\r\n\r\nline one)\r\n* 1 FETCH (UID 9)\r\n";
    const std::string literal = fmt::format("{{{}}}\r\n{}", message.size(), message);
    const std::string not_found = "message not found - it may have been moved or deleted";
    struct Case {
        std::string name;
        bool mark_read;
        std::string untagged, status, expected;
    };
    // Only a body under BODY[] or RFC822 counts as found. A reply without a body, a NIL body, an
    // empty result, and a NO or BAD all give the same not-found text instead of an error.
    const std::vector<Case> cases{
        {"marked read", true, "* 2 FETCH (UID 5 FLAGS (\\Seen) BODY[] " + literal + ")\r\n", "OK done", message},
        {"peeked", false, "* 2 FETCH (UID 5 BODY[] " + literal + ")\r\n", "OK done", message},
        {"as RFC822", false, "* 2 FETCH (UID 5 RFC822 " + literal + ")\r\n", "OK done", message},
        {"a flag update first", false,
         "* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (UID 5 BODY[] " + literal + ")\r\n", "OK done", message},
        {"no body in the reply", true, "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n", "OK done", not_found},
        {"NIL body", false, "* 2 FETCH (UID 5 BODY[] NIL)\r\n", "OK done", not_found},
        {"no such UID", false, "", "OK Fetch completed", not_found},
        {"UID FETCH refused", true, "", "NO [SERVERBUG] Internal error", not_found},
        {"UID FETCH unknown", false, "", "BAD Error in IMAP command", not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n", kSelected);
        // mark_read picks BODY[], which sets \Seen on the server, and otherwise BODY.PEEK[], which
        // leaves the flags alone.
        s.cmd(fmt::format("UID FETCH 5 (UID {})", c.mark_read ? "BODY[]" : "BODY.PEEK[]"), c.untagged, c.status);
        s.reused();  // found or not, the connection goes back
        Session session(s);
        auto raw = run(fetch_raw_message(session.pool, kId, "INBOX", 5, c.mark_read));
        EXPECT_EQ(raw ? *raw : text_of(raw), c.expected);
        session.take_again();
        session.check(s);
    }
}

// ---- append_message ----

TEST(ImapOpsAppend, ExactBytesWithFlagsAndLiteral) {
    // The message ends with a line holding only ".". Matching the exact bytes shows that the
    // literal goes out unchanged.
    const std::string message = "Subject: stored\r\n\r\nbody\r\n.\r\n";
    struct Case {
        std::string folder;
        std::optional<std::string> flags;
        std::string line;
    };
    // The first case checks quoting of the folder and a flag list before the literal size. The
    // second shows that with no flags the size follows the folder name directly.
    const std::vector<Case> cases{
        {"Sent \"x\" \\y", "(\\Seen)", fmt::format("APPEND \"Sent \\\"x\\\" \\\\y\" (\\Seen) {{{}}}", message.size())},
        {"INBOX", std::nullopt, fmt::format("APPEND \"INBOX\" {{{}}}", message.size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Script s;
        // literal() scripts the APPEND line, the continuation the server sends, the message bytes,
        // and then the tagged answer.
        s.literal(c.line, message, "+ Ready for literal data", "OK [APPENDUID 1 9] Append completed.");
        s.reused();
        Session session(s);
        EXPECT_EQ(text_of(run(append_message(session.pool, kId, c.folder, message, c.flags))), "ok");
        session.take_again();
        session.check(s);
    }
}

TEST(ImapOpsAppend, RefusalsDropTheConnection) {
    // {3} is the byte count of "abc", the message both cases append.
    const std::string line = "APPEND \"Nope\" (\\Seen) {3}";
    {
        // The APPEND line itself refused: the message never goes out, and the
        // server's reason is the answer.
        Script s;
        // The APPEND line is answered with a tagged NO instead of a continuation, so the script
        // expects no literal bytes.
        s.cmd(line, "", "NO [TRYCREATE] Mailbox doesn't exist: Nope");
        s.dropped();
        Session session(s);
        EXPECT_EQ(text_of(run(append_message(session.pool, kId, "Nope", "abc", "(\\Seen)"))),
                  "no response: code: Some(TRYCREATE), info: Some(\"Mailbox doesn't exist: Nope\")");
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
    {
        // The literal refused after it was sent.
        Script s;
        s.literal(line, "abc", "+ OK", "NO [OVERQUOTA] Quota exceeded");
        s.dropped();
        Session session(s);
        EXPECT_EQ(text_of(run(append_message(session.pool, kId, "Nope", "abc", "(\\Seen)"))),
                  "no response: code: Some(OVERQUOTA), info: Some(\"Quota exceeded\")");
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

// ---- set_message_flag ----

TEST(ImapOpsFlag, StoreLineAndRefusals) {
    struct Case {
        std::string flag;
        bool on;
        std::string line, status, expected;
    };
    // on picks +FLAGS.SILENT or -FLAGS.SILENT. A NO or BAD comes back as the error and drops the
    // connection. The expected BAD text shows the server's backslash escaped once more in the
    // rendered info.
    const std::vector<Case> cases{
        {"\\Flagged", true, "UID STORE 9 +FLAGS.SILENT (\\Flagged)", "OK Store completed", "ok"},
        {"\\Seen", false, "UID STORE 9 -FLAGS.SILENT (\\Seen)", "OK Store completed", "ok"},
        {"\\Answered", true, "UID STORE 9 +FLAGS.SILENT (\\Answered)", "NO [READ-ONLY] Mailbox is read-only",
         "no response: code: Some(READ-ONLY), info: Some(\"Mailbox is read-only\")"},
        {"\\Bogus", false, "UID STORE 9 -FLAGS.SILENT (\\Bogus)", "BAD Invalid system flag \\BOGUS",
         "bad response: code: None, info: Some(\"Invalid system flag \\\\BOGUS\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const bool ok = c.expected == "ok";
        Script s;
        s.cmd("SELECT \"Work \\\"a\\\" \\\\b\"", "* 12 EXISTS\r\n", kSelected);
        s.cmd(c.line, "", c.status);
        // Only a successful STORE returns the connection to the pool, so the script ends with the
        // check of the next take; a failure ends it with the close.
        if (ok)
            s.reused();
        else
            s.dropped();
        Session session(s);
        EXPECT_EQ(text_of(run(set_message_flag(session.pool, kId, "Work \"a\" \\b", 9, c.flag, c.on))), c.expected);
        if (ok)
            session.take_again();
        else
            EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

// ---- move_uid ----

// Source and target names that need escaping; the target has spaces too.
const std::string kSource = "Old \\ \"stuff\"";
// The quoted forms double each backslash and escape each quote, as the SELECT, MOVE and COPY lines
// must carry them.
const std::string kSourceQuoted = "\"Old \\\\ \\\"stuff\\\"\"";
const std::string kTarget = "New \"Folder\" \\ x";
const std::string kTargetQuoted = "\"New \\\"Folder\\\" \\\\ x\"";

TEST(ImapOpsMove, MoveOrCopyStoreExpunge) {
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
    };
    // A MOVE answered with `move_status`, or none sent ("") where the sign-in's
    // capabilities leave MOVE out.
    const auto fallback_start = [](Script& s, const std::string& move_status) {
        if (!move_status.empty()) s.cmd("UID MOVE 7 " + kTargetQuoted, "", move_status);
        s.cmd("UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", "* 2 FETCH (UID 7)\r\n");
        s.cmd("UID COPY 7 " + kTargetQuoted, "", "OK [COPYUID 5 7 1] Copy completed");
        s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
    };
    const std::vector<Case> cases{
        {"MOVE accepted",
         [](Script& s) { s.cmd("UID MOVE 7 " + kTargetQuoted, "* OK [COPYUID 5 7 1] Moved\r\n* 2 EXPUNGE\r\n"); }},
        {"no MOVE, UIDPLUS: only this message is expunged",
         [&](Script& s) {
             fallback_start(s, "BAD Error in IMAP command: Unknown command MOVE");
             // Without capabilities from the sign-in, they are asked for only at this point, to
             // choose between UID EXPUNGE and EXPUNGE.
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS IDLE\r\n");
             s.cmd("UID EXPUNGE 7", "* 2 EXPUNGE\r\n");
         }},
        {"UIDPLUS without MOVE announced with the sign-in: no MOVE sent, nothing asked again",
         [&](Script& s) {
             // The sign-in's CAPABILITY code lists UIDPLUS but not MOVE, so no MOVE is tried and
             // no CAPABILITY is asked for.
             s.login_answer("A0001 OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS] Logged in");
             fallback_start(s, "");
             s.cmd("UID EXPUNGE 7", "* 2 EXPUNGE\r\n");
         }},
        {"sign-in announced neither MOVE nor UIDPLUS: EXPUNGE without asking",
         [&](Script& s) {
             s.login_answer("A0001 OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in");
             fallback_start(s, "");
             s.cmd("EXPUNGE", "* 2 EXPUNGE\r\n");
         }},
        {"MOVE announced but refused: the fallback",
         [&](Script& s) {
             // MOVE was announced, so it is tried, and its NO leads to the fallback. The known
             // capabilities lack UIDPLUS, so a plain EXPUNGE follows without asking.
             s.login_answer("A0001 OK [CAPABILITY IMAP4rev1 LITERAL+ MOVE] Logged in");
             fallback_start(s, "NO [CANNOT] Cannot move");
             s.cmd("EXPUNGE", "* 2 EXPUNGE\r\n");
         }},
        {"MOVE refused, no UIDPLUS: EXPUNGE",
         [&](Script& s) {
             fallback_start(s, "NO [CANNOT] Cannot move");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 LITERAL+\r\n");
             s.cmd("EXPUNGE", "* 2 EXPUNGE\r\n");
         }},
        // \\Deleted asks every client to remove the message at the next expunge: the
        // other marked messages go too, and the moved one does not stay behind.
        {"no UIDPLUS, other messages marked deleted too: EXPUNGE all the same",
         [&](Script& s) {
             fallback_start(s, "BAD Unknown command");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n");
             s.cmd("EXPUNGE", "* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n* 1 EXPUNGE\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.cmd("SELECT " + kSourceQuoted, "* 3 EXISTS\r\n", kSelected);
        c.server(s);
        s.reused();
        Session session(s);
        EXPECT_EQ(text_of(run(move_uid(session.pool, kId, kSource, 7, kTarget))), "ok");
        session.take_again();
        session.check(s);
    }
}

TEST(ImapOpsMove, FallbackFailuresStopAndDrop) {
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
        std::string expected;
    };
    // Each case stops at the first refused step, and the script holds nothing after that step. The
    // operation returns the server's answer and drops the connection.
    const std::vector<Case> cases{
        {"COPY refused: no STORE, no EXPUNGE",
         [](Script& s) { s.cmd("UID COPY 7 " + kTargetQuoted, "", "NO [TRYCREATE] Mailbox doesn't exist"); },
         "no response: code: Some(TRYCREATE), info: Some(\"Mailbox doesn't exist\")"},
        {"COPY unknown",
         [](Script& s) { s.cmd("UID COPY 7 " + kTargetQuoted, "", "BAD Unknown command"); },
         "bad response: code: None, info: Some(\"Unknown command\")"},
        {"STORE refused: nothing expunged",
         [](Script& s) {
             s.cmd("UID COPY 7 " + kTargetQuoted);
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)", "", "NO [READ-ONLY] Mailbox is read-only");
         },
         "no response: code: Some(READ-ONLY), info: Some(\"Mailbox is read-only\")"},
        {"EXPUNGE refused: an error, not a move",
         [](Script& s) {
             s.cmd("UID COPY 7 " + kTargetQuoted);
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n");
             s.cmd("EXPUNGE", "", "NO Expunge failed");
         },
         "no response: code: None, info: Some(\"Expunge failed\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.cmd("SELECT " + kSourceQuoted, "* 3 EXISTS\r\n", kSelected);
        // Every case has the same start: MOVE unknown, and the message confirmed by its UID in the
        // FETCH.
        s.cmd("UID MOVE 7 " + kTargetQuoted, "", "BAD Unknown command MOVE");
        s.cmd("UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", "* 2 FETCH (UID 7)\r\n");
        c.server(s);
        s.dropped();
        Session session(s);
        EXPECT_EQ(text_of(run(move_uid(session.pool, kId, kSource, 7, kTarget))), c.expected);
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

// A UID the folder does not hold: a MOVE answered OK without an expunge moved
// nothing, and the fallback looks for the message before its COPY. Either way the
// answer says the message is gone and nothing else is sent.
TEST(ImapOpsMove, MissingMessageIsNotAMove) {
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
    };
    // The first two cases get an OK MOVE without an expunge of the message. The last two find no
    // FETCH reply with UID 7, so no COPY is sent. All of them drop the connection.
    const std::vector<Case> cases{
        {"MOVE answered OK, nothing expunged",
         [](Script& s) { s.cmd("UID MOVE 7 " + kTargetQuoted, "", "OK No messages found."); }},
        {"MOVE answered OK with an unrelated flag update",
         [](Script& s) { s.cmd("UID MOVE 7 " + kTargetQuoted, "* 1 FETCH (FLAGS (\\Seen))\r\n"); }},
        {"no MOVE: the message is not found, no COPY",
         [](Script& s) {
             s.cmd("UID MOVE 7 " + kTargetQuoted, "", "BAD Unknown command MOVE");
             s.cmd("UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
         }},
        {"no MOVE: only another message answers",
         [](Script& s) {
             s.cmd("UID MOVE 7 " + kTargetQuoted, "", "BAD Unknown command MOVE");
             s.cmd("UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", "* 3 FETCH (UID 9)\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.cmd("SELECT " + kSourceQuoted, "* 3 EXISTS\r\n", kSelected);
        c.server(s);
        s.dropped();
        Session session(s);
        EXPECT_EQ(text_of(run(move_uid(session.pool, kId, kSource, 7, kTarget))),
                  "this message is no longer in the folder");
        session.check(s);
    }
}

// move_selected on the pooled connection with the source selected, and where it
// said the message went ("ok 5/1", "ok -/0" when not known, or the error).
std::string move_and_where(Pool& pool, const std::string& source, uint32_t uid, const std::string& target) {
    return run([&]() -> asio::awaitable<std::string> {
        auto selected = co_await open_folder(pool, kId, source);
        if (!selected) co_return error_text(selected.error());
        MovedTo where{"stale", 99};
        Status moved = co_await move_selected(*selected->lease.connection, uid, target, ExpungeRule::any, &where);
        const std::string shown = fmt::format("{}/{}", where.uid_validity.empty() ? "-" : where.uid_validity, where.uid);
        if (!moved) co_return error_text(moved.error()) + " " + shown;
        co_await return_connection(pool, kId, std::move(selected->lease));
        co_return "ok " + shown;
    }());
}

// UID 7 moved from the source (selected with the answer `selected`) after the sign-in
// answered `login`, on the server `server` scripts: move_and_where answers
// `expected`, and the connection goes back to the pool after a move, or is dropped.
void check_move(const std::string& login, const std::string& selected, const std::function<void(Script&)>& server,
                const std::string& expected) {
    Script s;
    s.login_answer(login);
    s.cmd("SELECT " + kSourceQuoted, selected, kSelected);
    server(s);
    // Whether the connection is expected back in the pool follows from the expected text alone:
    // "ok …" means returned, anything else means dropped.
    const bool ok = expected.starts_with("ok");
    if (ok) s.reused(); else s.dropped();
    Session session(s);
    EXPECT_EQ(move_and_where(session.pool, kSource, 7, kTarget), expected);
    if (ok) session.take_again();
    session.check(s);
}

// A MOVE is done when its COPYUID names the message. Without one, an EXPUNGE in the
// answer is the server's word only where it has no UIDPLUS: a server with UIDPLUS
// (Cyrus) also sends there the EXPUNGE of another session's earlier move.
TEST(ImapOpsMove, TheAnswerSaysWhatWasMoved) {
    struct Case {
        std::string name;
        std::string login;  // the sign-in's answer
        std::function<void(Script&)> server;
        std::string expected;
    };
    const std::string with_uidplus = "A0001 OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS MOVE] Logged in";
    const std::string without_uidplus = "A0001 OK [CAPABILITY IMAP4rev1 LITERAL+ MOVE] Logged in";
    const std::string move = "UID MOVE 7 " + kTargetQuoted;
    // With COPYUID 5 3,7 12:13 the source set maps in order onto the target range, so UID 7
    // becomes 13 and the answer is "5/13". A COPYUID naming UID 6, or a bare EXPUNGE while UIDPLUS
    // is known or learned, is not taken as this message's move. Without UIDPLUS, an EXPUNGE counts
    // as a move to an unknown place, hence "-/0".
    const std::vector<Case> cases{
        {"COPYUID in an untagged OK", with_uidplus,
         [&](Script& s) { s.cmd(move, "* OK [COPYUID 5 7 12] Moved UIDs.\r\n* 2 EXPUNGE\r\n"); }, "ok 5/12"},
        {"COPYUID in the tagged OK", with_uidplus,
         [&](Script& s) { s.cmd(move, "* 2 EXPUNGE\r\n", "OK [COPYUID 5 3,7 12:13] Done"); }, "ok 5/13"},
        {"VANISHED and COPYUID", with_uidplus,
         [&](Script& s) { s.cmd(move, "* OK [COPYUID 5 7 12] Moved\r\n* VANISHED 7\r\n"); }, "ok 5/12"},
        {"another session's EXPUNGE, no COPYUID, UIDPLUS announced", with_uidplus,
         [&](Script& s) { s.cmd(move, "* 2 EXPUNGE\r\n", "OK Completed"); },
         "this message is no longer in the folder -/0"},
        {"another session's EXPUNGE, COPYUID of another message", with_uidplus,
         [&](Script& s) { s.cmd(move, "* OK [COPYUID 5 6 12] Moved\r\n* 2 EXPUNGE\r\n"); },
         "this message is no longer in the folder -/0"},
        {"another session's EXPUNGE, UIDPLUS asked for", "A0001 OK Logged in",
         [&](Script& s) {
             s.cmd(move, "* 2 EXPUNGE\r\n", "OK Completed");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n");
         },
         "this message is no longer in the folder -/0"},
        {"no UIDPLUS: an EXPUNGE is a move, where it went is not known", without_uidplus,
         [&](Script& s) { s.cmd(move, "* 2 EXPUNGE\r\n", "OK Completed"); }, "ok -/0"},
        {"no UIDPLUS asked for: an EXPUNGE is a move", "A0001 OK Logged in",
         [&](Script& s) {
             s.cmd(move, "* 2 EXPUNGE\r\n", "OK Completed");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 MOVE\r\n");
         },
         "ok -/0"},
        {"no MOVE: the COPY's COPYUID", without_uidplus,
         [&](Script& s) {
             // Here the COPY's COPYUID supplies where the message went, 5/40, even though the
             // expunge that follows is a plain EXPUNGE.
             s.cmd(move, "", "BAD Unknown command");
             s.cmd("UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", "* 2 FETCH (UID 7)\r\n");
             s.cmd("UID COPY 7 " + kTargetQuoted, "", "OK [COPYUID 5 7 40] Copied");
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
             s.cmd("EXPUNGE", "* 2 EXPUNGE\r\n");
         },
         "ok 5/40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_move(c.login, "* 3 EXISTS\r\n", c.server, c.expected);
    }
}

// Without MOVE, a move cut off after the server took its COPY left a copy in the
// target. The retried move looks there for the message's Message-ID (and size) and,
// finding it, copies nothing: it only removes the original. The source is selected
// again, and must still be the same folder.
TEST(ImapOpsMove, WithoutMoveARetriedMoveFindsItsCopy) {
    const std::string fetch = "UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])";
    // The fetched RFC822.SIZE is always 120, which is why the search below asks LARGER 119 SMALLER
    // 121, meaning exactly 120 bytes.
    const auto fetched = [](const std::string& header) {
        return fmt::format("* 2 FETCH (UID 7 RFC822.SIZE 120 BODY[HEADER.FIELDS (MESSAGE-ID)] {{{}}}\r\n{})\r\n",
                           header.size(), header);
    };
    const std::string source_selected = "* 3 EXISTS\r\n* OK [UIDVALIDITY 41] UIDs valid\r\n";
    // Looks in the target read-only with EXAMINE, searches there for an undeleted message of the
    // same size and Message-ID, and then selects the source again. That SELECT's answer decides
    // whether the original may still be removed.
    const auto look = [&](Script& s, const std::string& quoted_id, const std::string& found) {
        s.cmd("EXAMINE " + kTargetQuoted, "* 1 EXISTS\r\n* OK [UIDVALIDITY 50] UIDs valid\r\n",
              "OK [READ-ONLY] Examine completed");
        s.cmd("UID SEARCH UNDELETED LARGER 119 SMALLER 121 HEADER Message-ID " + quoted_id, "* SEARCH" + found + "\r\n");
        s.cmd("SELECT " + kSourceQuoted, source_selected, kSelected);
    };
    // COPYUID 50 7 13 is where a fresh copy lands, so cases that copy expect "50/13".
    const auto copy = [](Script& s) { s.cmd("UID COPY 7 " + kTargetQuoted, "", "OK [COPYUID 50 7 13] Copied"); };
    const auto remove = [](Script& s) {
        s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
        // The sign-in announces UIDPLUS, so only UID 7 is expunged.
        s.cmd("UID EXPUNGE 7", "* 2 EXPUNGE\r\n");
    };
    // The message's header fetched, the target searched for its id (`found`: the
    // UIDs the search answers), copied when none is there, and removed.
    const auto found_or_copied = [&](const std::string& header, const std::string& quoted_id,
                                     const std::string& found) {
        return [=](Script& s) {
            s.cmd(fetch, fetched(header));
            look(s, quoted_id, found);
            if (found.empty()) copy(s);
            remove(s);
        };
    };
    // The message's header fetched, and the message copied and removed without a search.
    const auto copied_as_is = [&](const std::string& header) {
        return [=](Script& s) {
            s.cmd(fetch, fetched(header));
            copy(s);
            remove(s);
        };
    };
    struct Case {
        std::string name;
        std::string selected;  // the source's SELECT answer
        std::function<void(Script&)> server;
        std::string expected;
    };
    // Found UIDs name the target copy: " 12" gives 50/12, and " 12 15" gives the highest, 50/15.
    // The folded header "message-id:" with CRLF and a space is unfolded and trimmed, and its
    // quotes and backslash are escaped in the search. A refused search or an unreadable target
    // falls back to COPY. A source UIDVALIDITY that changed from 41 to 42 removes nothing. An id
    // missing, one holding non-ASCII bytes, or a source without a known UIDVALIDITY skips the
    // search entirely.
    const std::vector<Case> cases{
        {"a copy is there: no second COPY", source_selected,
         found_or_copied("Message-ID: <a@b.test>\r\n\r\n", "\"<a@b.test>\"", " 12"), "ok 50/12"},
        {"two copies are there: the newest is named", source_selected,
         found_or_copied("Message-ID: <a@b.test>\r\n\r\n", "\"<a@b.test>\"", " 12 15"), "ok 50/15"},
        {"none there: copied", source_selected,
         found_or_copied("Message-ID: <a@b.test>\r\n\r\n", "\"<a@b.test>\"", ""), "ok 50/13"},
        {"a folded field, quotes and a backslash in the id", source_selected,
         found_or_copied("message-id:\r\n <\"x\\y\"@b.test> \r\n\r\n", "\"<\\\"x\\\\y\\\"@b.test>\"", " 12"),
         "ok 50/12"},
        {"the search refused: copied", source_selected,
         [&](Script& s) {
             s.cmd(fetch, fetched("Message-ID: <a@b.test>\r\n\r\n"));
             s.cmd("EXAMINE " + kTargetQuoted, "* OK [UIDVALIDITY 50] UIDs valid\r\n", "OK [READ-ONLY] Examined");
             s.cmd("UID SEARCH UNDELETED LARGER 119 SMALLER 121 HEADER Message-ID \"<a@b.test>\"", "",
                   "BAD Error in IMAP command UID SEARCH");
             s.cmd("SELECT " + kSourceQuoted, source_selected, kSelected);
             copy(s);
             remove(s);
         },
         "ok 50/13"},
        {"the target cannot be looked in: the COPY says why", source_selected,
         [&](Script& s) {
             s.cmd(fetch, fetched("Message-ID: <a@b.test>\r\n\r\n"));
             // The EXAMINE is refused, yet the source is still selected again before the COPY,
             // whose own NO becomes the answer.
             s.cmd("EXAMINE " + kTargetQuoted, "", "NO [NONEXISTENT] Mailbox doesn't exist");
             s.cmd("SELECT " + kSourceQuoted, source_selected, kSelected);
             s.cmd("UID COPY 7 " + kTargetQuoted, "", "NO [TRYCREATE] Mailbox doesn't exist");
         },
         "no response: code: Some(TRYCREATE), info: Some(\"Mailbox doesn't exist\") -/0"},
        {"the source changed meanwhile: nothing is removed", source_selected,
         [&](Script& s) {
             s.cmd(fetch, fetched("Message-ID: <a@b.test>\r\n\r\n"));
             s.cmd("EXAMINE " + kTargetQuoted, "* OK [UIDVALIDITY 50] UIDs valid\r\n", "OK [READ-ONLY] Examined");
             s.cmd("UID SEARCH UNDELETED LARGER 119 SMALLER 121 HEADER Message-ID \"<a@b.test>\"", "* SEARCH 12\r\n");
             s.cmd("SELECT " + kSourceQuoted, "* 1 EXISTS\r\n* OK [UIDVALIDITY 42] UIDs valid\r\n", kSelected);
         },
         "this message is no longer in the folder -/0"},
        {"no Message-ID: copied as it is", source_selected, copied_as_is("\r\n"), "ok 50/13"},
        {"an id with bytes no quoted string carries: copied as it is", source_selected,
         copied_as_is("Message-ID: <\xc3\xa4@b.test>\r\n\r\n"), "ok 50/13"},
        {"a folder whose UIDVALIDITY is not known: copied as it is", "* 3 EXISTS\r\n",
         copied_as_is("Message-ID: <a@b.test>\r\n\r\n"), "ok 50/13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sign-in announces UIDPLUS but not MOVE. No MOVE is tried, no CAPABILITY is asked
        // for, and the removal is a UID EXPUNGE 7.
        check_move("A0001 OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS] Logged in", c.selected, c.server, c.expected);
    }
}

// ---- delete for good ----

TEST(ImapOpsDelete, StoreAndExpungeAreJudged) {
    struct Case {
        std::string name;
        std::function<void(Script&)> server;
        std::string expected;
        bool pooled;
    };
    // pooled records whether the connection must be back in the pool afterwards. Each case's
    // script ends with reused() or dropped() to match.
    const std::vector<Case> cases{
        {"UIDPLUS: UID EXPUNGE of the one message",
         [](Script& s) {
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
             // The capabilities are asked for only after the STORE succeeds, to pick UID EXPUNGE
             // with UIDPLUS or a plain EXPUNGE without it.
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
             s.cmd("UID EXPUNGE 7", "* 2 EXPUNGE\r\n");
             s.reused();
         },
         "ok", true},
        {"no UIDPLUS: EXPUNGE, whatever else is marked deleted",
         [](Script& s) {
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1\r\n");
             s.cmd("EXPUNGE", "* 3 EXPUNGE\r\n* 2 EXPUNGE\r\n");
             s.reused();
         },
         "ok", true},
        {"UID EXPUNGE refused: an error, not a deletion",
         [](Script& s) {
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)");
             s.cmd("CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
             s.cmd("UID EXPUNGE 7", "", "NO [SERVERBUG] Internal error");
             s.dropped();
         },
         "no response: code: Some(SERVERBUG), info: Some(\"Internal error\")", false},
        {"STORE refused: an error, not a deletion",
         [](Script& s) {
             // A refused STORE ends the operation, so neither CAPABILITY nor any expunge is sent.
             s.cmd("UID STORE 7 +FLAGS.SILENT (\\Deleted)", "", "NO [READ-ONLY] Mailbox is read-only");
             s.dropped();
         },
         "no response: code: Some(READ-ONLY), info: Some(\"Mailbox is read-only\")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.cmd("SELECT " + kSourceQuoted, "* 3 EXISTS\r\n", kSelected);
        c.server(s);
        Session session(s);
        EXPECT_EQ(text_of(run(delete_uid_for_good(session.pool, kId, kSource, 7))), c.expected);
        if (c.pooled) session.take_again();
        else EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

// ---- search and starred ----

TEST(ImapOpsSearch, LinesAndTheHundredNewest) {
    Script s;
    s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n", kSelected);
    std::string found = "* SEARCH";
    // The first SEARCH line names UIDs 1 to 150, and a second line repeats 150 and 149. The result
    // holds each UID once.
    for (int uid = 1; uid <= 150; ++uid) found += " " + std::to_string(uid);
    // The query a"bé\c is sent with its quote and backslash gone and é as UTF-8 bytes. The literal
    // is split before "c" because otherwise \xA9c would be read as one longer hex escape.
    s.cmd("UID SEARCH CHARSET UTF-8 TEXT \"ab\xC3\xA9" "c\"", found + "\r\n* SEARCH 150 149\r\n");
    std::string list;
    // Only the hundred highest UIDs, 150 down to 51, are fetched, listed comma-separated in
    // descending order.
    for (int uid = 150; uid > 50; --uid) list += (list.empty() ? "" : ",") + std::to_string(uid);
    // Answered in ascending order, one without UID.
    s.cmd("UID FETCH " + list + " (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])",
          "* 1 FETCH (UID 51 FLAGS (\\Flagged))\r\n* 2 FETCH (FLAGS ())\r\n* 3 FETCH (UID 150 FLAGS (\\Seen))\r\n");
    s.reused();
    Session session(s);
    auto items = run(search_messages(session.pool, kId, "INBOX", "a\"b\xC3\xA9\\c"));
    ASSERT_TRUE(items) << text_of(items);
    // Of the three replies, the one without a UID is dropped, and the two others come out with the
    // highest UID first although they were answered in ascending order.
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].uid, 150u);
    EXPECT_EQ((*items)[1].uid, 51u);
    session.take_again();
    session.check(s);
}

TEST(ImapOpsSearch, EmptySearchFetchesNothing) {
    Script s;
    s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n", kSelected);
    // An empty SEARCH result sends no FETCH and gives an empty list, not an error.
    s.cmd("UID SEARCH CHARSET UTF-8 TEXT \"x\"", "* SEARCH\r\n");
    s.reused();
    Session session(s);
    auto items = run(search_messages(session.pool, kId, "INBOX", "x"));
    ASSERT_TRUE(items) << text_of(items);
    EXPECT_TRUE(items->empty());
    session.take_again();
    session.check(s);
}

// A search the server refuses, or one cut short, is an error and not "no
// results" (nor an empty starred list): nothing is fetched and the connection is
// dropped, as after a refused SELECT.
TEST(ImapOpsSearch, RefusedOrCutSearchIsAnError) {
    const std::string search_line = "UID SEARCH CHARSET UTF-8 TEXT \"x\"";
    const std::string flagged_line = "UID SEARCH FLAGGED";
    struct Case {
        std::string name;
        bool starred;
        std::function<void(Script&, const std::string&)> server;
        std::string expected;
    };
    const auto refused = [](std::string untagged, std::string status) {
        return [=](Script& s, const std::string& line) { s.cmd(line, untagged, status); };
    };
    // A NO after partial results is still an error; the UIDs 4 and 5 it had already sent are not
    // returned.
    const std::vector<Case> cases{
        {"search: BADCHARSET", false, refused("", "NO [BADCHARSET (US-ASCII)] Unsupported charset"),
         "no response: code: Some(BADCHARSET), info: Some(\"Unsupported charset\")"},
        {"search: NO after some results", false, refused("* SEARCH 4 5\r\n", "NO [LIMIT] Too many"),
         "no response: code: Some(LIMIT), info: Some(\"Too many\")"},
        {"search: BAD", false, refused("", "BAD Error in IMAP command"),
         "bad response: code: None, info: Some(\"Error in IMAP command\")"},
        {"search: cut off", false, [](Script& s, const std::string& line) { s.cut(line, "* SEARCH 4 5\r\n"); },
         "connection lost"},
        {"starred: NO", true, refused("", "NO [SERVERBUG] Internal error"),
         "no response: code: Some(SERVERBUG), info: Some(\"Internal error\")"},
        {"starred: BAD", true, refused("", "BAD Unknown search key"),
         "bad response: code: None, info: Some(\"Unknown search key\")"},
        {"starred: cut off", true, [](Script& s, const std::string& line) { s.cut(line, ""); }, "connection lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        if (c.starred) {
            // starred_messages first lists the folders on its own take and returns the connection.
            // It then selects INBOX, whose failed search ends the command with nothing sent to any
            // other folder.
            s.cmd("LIST \"\" *", full_listing());
            s.reused();
        }
        s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n", kSelected);
        c.server(s, c.starred ? flagged_line : search_line);
        s.dropped();
        Session session(s);
        const std::string answer = c.starred ? text_of(run(mailbox::starred_messages(session.pool, kId)))
                                             : text_of(run(search_messages(session.pool, kId, "INBOX", "x")));
        EXPECT_EQ(answer, c.expected);
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

TEST(ImapOpsSearch, LineBreaksAndNulAreRefusedBeforeSending) {
    // The NUL case builds its string with an explicit length of 3, since a literal would stop at
    // the NUL.
    for (const std::string& query : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        Script s;
        Session session(s);
        auto items = run(search_messages(session.pool, kId, "INBOX", query));
        ASSERT_FALSE(items);
        // rfind with position 0 matches only at the start, so this checks the prefix of the error
        // text.
        EXPECT_EQ(error_text(items.error()).rfind("validate: invalid character in input: '", 0), 0u);
        // Nothing was sent: the next take finds the connection as it was.
        session.take_again();
        session.check(s);
    }
}

// ---- folder management ----

TEST(ImapOpsFolderManagement, TypedNamesAreEncodedListedNamesAreNot) {
    Script s;
    // The capabilities are asked for only by the create, to look for a prefix. Rename and delete
    // do not ask for them.
    s.capability();  // no NAMESPACE: no prefix
    // The typed name "  Reçus & more \t" is trimmed, and its ç and & are encoded to modified UTF-7
    // as &AOc- and &-.
    s.cmd("CREATE \"Re&AOc-us &- more\"");
    // A refused SUBSCRIBE after a successful CREATE still lets create_folder answer "ok".
    s.cmd("SUBSCRIBE \"Re&AOc-us &- more\"", "", "NO subscriptions off");  // passed over
    s.reused();
    // The old name is a listed name, so it is sent as given, trailing space included, with only
    // its quotes escaped. The new name " Übrig" is trimmed and encoded to &ANw-brig.
    s.cmd("RENAME \"Re&AOc-us \\\"x\\\" \" \"&ANw-brig\"");
    s.cmd("UNSUBSCRIBE \"Re&AOc-us \\\"x\\\" \"");
    s.cmd("SUBSCRIBE \"&ANw-brig\"");
    s.reused();
    // Before deleting, the connection selects INBOX, then unsubscribes the folder and only then
    // sends DELETE.
    s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n", kSelected);
    s.cmd("UNSUBSCRIBE \"&ANw-brig\"");
    s.cmd("DELETE \"&ANw-brig\"", "", "NO [NONEXISTENT] Mailbox doesn't exist");
    s.dropped();
    Session session(s);
    EXPECT_EQ(text_of(run(create_folder(session.pool, kId, "  Re\xC3\xA7us & more \t"))), "ok");
    EXPECT_EQ(text_of(run(rename_folder(session.pool, kId, "Re&AOc-us \"x\" ", " \xC3\x9c" "brig"))), "ok");
    // The DELETE's NO comes back prefixed with the delete context, and the connection is dropped.
    EXPECT_EQ(text_of(run(delete_folder(session.pool, kId, "&ANw-brig"))),
              "the server would not delete that folder: no response: code: Some(NONEXISTENT), info: "
              "Some(\"Mailbox doesn't exist\")");
    EXPECT_TRUE(session.pool.connections.empty());
    session.check(s);
}

// Servers that keep every folder below the inbox refuse a new folder at the top
// (Courier: "Invalid mailbox name", Cyrus: "Permission denied"): a typed name goes
// below the personal namespace's prefix, unless it is the inbox or already there.
TEST(ImapOpsFolderManagement, NewFoldersGoBelowThePersonalPrefix) {
    struct Case {
        std::string typed;
        std::function<void(Script&)> prefix;
        std::string created;
    };
    const auto with_namespace = [](std::string namespaces) {
        return [=](Script& s) {
            s.capability("IMAP4rev1 NAMESPACE UIDPLUS");
            s.cmd("NAMESPACE", "* NAMESPACE " + namespaces + "\r\n");
        };
    };
    const std::string dotted = "((\"INBOX.\" \".\")) NIL NIL";
    // " Receipts " is trimmed, and Reçus is encoded, before the "INBOX." prefix is added. A name
    // already under the prefix, or INBOX itself, is left as it is. An empty prefix, NIL
    // namespaces, no NAMESPACE capability or a BAD NAMESPACE all create the name at the top level,
    // without an error.
    const std::vector<Case> cases{
        {" Receipts ", with_namespace(dotted), "INBOX.Receipts"},
        {"Re\xC3\xA7us", with_namespace(dotted), "INBOX.Re&AOc-us"},
        {"INBOX.Receipts", with_namespace(dotted), "INBOX.Receipts"},
        {"INBOX", with_namespace(dotted), "INBOX"},
        {"Receipts", with_namespace("((\"\" \"/\")) ((\"Other Users/\" \"/\")) NIL"), "Receipts"},
        {"Receipts", with_namespace("NIL NIL NIL"), "Receipts"},
        {"Receipts", [](Script& s) { s.capability(); }, "Receipts"},  // no NAMESPACE
        {"Receipts", [](Script& s) { s.capability("IMAP4rev1 NAMESPACE"); s.cmd("NAMESPACE", "", "BAD not now"); },
         "Receipts"},
        // Capabilities the sign-in's answer announced are not asked for again.
        {"Receipts",
         [=](Script& s) {
             s.login_answer("A0001 OK [CAPABILITY IMAP4rev1 NAMESPACE] Logged in");
             // Here NAMESPACE is sent straight after the sign-in, without a CAPABILITY command
             // first.
             s.cmd("NAMESPACE", "* NAMESPACE " + dotted + "\r\n");
         },
         "INBOX.Receipts"},
        {"Receipts", [](Script& s) { s.login_answer("A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in"); },
         "Receipts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed + " " + c.created);
        Script s;
        c.prefix(s);
        s.cmd(fmt::format("CREATE \"{}\"", c.created));
        s.cmd(fmt::format("SUBSCRIBE \"{}\"", c.created));
        s.reused();
        Session session(s);
        EXPECT_EQ(text_of(run(create_folder(session.pool, kId, c.typed))), "ok");
        session.take_again();
        session.check(s);
    }
    {
        // Refused all the same: the create context with the server's text.
        Script s;
        // Calls the namespace setup directly on the script, so the refused CREATE is of the
        // prefixed name.
        with_namespace(dotted)(s);
        s.cmd("CREATE \"INBOX.Receipts\"", "", "NO Invalid mailbox name.");
        s.dropped();
        Session session(s);
        EXPECT_EQ(text_of(run(create_folder(session.pool, kId, "Receipts"))),
                  "the server would not create that folder: no response: code: None, info: Some(\"Invalid mailbox "
                  "name.\")");
        EXPECT_TRUE(session.pool.connections.empty());
        session.check(s);
    }
}

TEST(ImapOpsFolderManagement, BadNamesAreRefusedUnderTheCommandsContext) {
    struct Case {
        std::string name;
        std::function<Status(Pool&)> op;
        std::string expected;
    };
    // A name that is empty after trimming fails before any connection is taken. A name holding CR,
    // LF or NUL fails after the take, with nothing sent. The NUL shows as '\\0' in the text, while
    // CR and LF appear as raw characters.
    const std::vector<Case> cases{
        {"create, spaces only", [](Pool& p) { return run(create_folder(p, kId, " \t ")); }, "enter a folder name"},
        {"rename, empty target", [](Pool& p) { return run(rename_folder(p, kId, "A", "  ")); },
         "enter a folder name"},
        {"create, line feed", [](Pool& p) { return run(create_folder(p, kId, "a\nb")); },
         "the server would not create that folder: validate: invalid character in input: '\n'"},
        {"create, NUL", [](Pool& p) { return run(create_folder(p, kId, std::string("a\0b", 3))); },
         "the server would not create that folder: validate: invalid character in input: '\\0'"},
        {"rename, CR in the old name", [](Pool& p) { return run(rename_folder(p, kId, "a\rb", "c")); },
         "the server would not rename that folder: validate: invalid character in input: '\r'"},
        {"rename, LF in the new name", [](Pool& p) { return run(rename_folder(p, kId, "a", "c\nd")); },
         "the server would not rename that folder: validate: invalid character in input: '\n'"},
        {"delete, NUL", [](Pool& p) { return run(delete_folder(p, kId, std::string("a\0b", 3))); },
         "the server would not delete that folder: validate: invalid character in input: '\\0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        // Only the control-character cases take the connection, and those expect it dropped. The
        // empty-name cases leave it pooled, so their script ends with the check of take_again.
        const bool contacts = c.expected != "enter a folder name";
        if (contacts) s.dropped();  // taken, nothing sent, dropped
        Session session(s);
        EXPECT_EQ(text_of(c.op(session.pool)), c.expected);
        if (!contacts) session.take_again();  // never taken: still pooled
        session.check(s);
    }
}

// ---- check_sign_in ----

TEST(ImapOpsSignIn, LogsOutWhateverTheAnswerAndPoolsNothing) {
    const std::string login = "A0001 LOGIN \"user\" \"pw\"";
    struct Case {
        std::string name;
        Security security;
        std::vector<FakeStep> after_greeting;
        std::string expected, sent;
    };
    // LOGOUT is sent after each successful LOGIN. Whether it is accepted, refused or answered by a
    // close, the check still answers "ok". A refused LOGIN sends no LOGOUT and returns the NO
    // under the sign-in context.
    const std::vector<Case> cases{
        {"logout accepted", Security::tls,
         {fake::expect(login), fake::send("A0001 OK Logged in\r\n"), fake::expect("A0002 LOGOUT"),
          fake::send("* BYE Logging out\r\nA0002 OK done\r\n")},
         "ok", login + "\r\nA0002 LOGOUT\r\n"},
        {"logout refused", Security::tls,
         {fake::expect(login), fake::send("A0001 OK Logged in\r\n"), fake::expect("A0002 LOGOUT"),
          fake::send("A0002 BAD not now\r\n")},
         "ok", login + "\r\nA0002 LOGOUT\r\n"},
        {"closed instead of answering", Security::tls,
         {fake::expect(login), fake::send("A0001 OK Logged in\r\n"), fake::expect("A0002 LOGOUT"), fake::close()},
         "ok", login + "\r\nA0002 LOGOUT\r\n"},
        {"over STARTTLS", Security::starttls,
         {fake::expect("A0001 STARTTLS"), fake::send("A0001 OK Begin TLS\r\n"), fake::start_tls(), fake::expect(login),
          fake::send("A0001 OK Logged in\r\n"), fake::expect("A0002 LOGOUT"), fake::send("A0002 OK done\r\n")},
         "ok", "A0001 STARTTLS\r\n" + login + "\r\nA0002 LOGOUT\r\n"},
        {"refused: no LOGOUT", Security::tls,
         {fake::expect(login), fake::send("A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
          fake::wait_close()},
         "sign-in refused: no response: code: Some(AUTHENTICATIONFAILED), info: Some(\"Authentication failed.\")",
         login + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FakeStep> script;
        // Under Security::tls the handshake comes before the greeting; under starttls the greeting
        // comes first, and STARTTLS is sent as the first command.
        if (c.security == Security::tls) script.push_back(fake::start_tls());
        script.push_back(fake::send("* OK ready\r\n"));
        script.insert(script.end(), c.after_greeting.begin(), c.after_greeting.end());
        FakeImapServer server(script);
        EXPECT_EQ(text_of(run(check_sign_in(test::fake_account(server.port(), c.security), "pw"))), c.expected);
        EXPECT_EQ(server.finish(), "");
        // received() holds a single string with every byte the client sent on the one connection,
        // so sent compares the whole exchange at once.
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0], c.sent);
        // check_sign_in leaves nothing in the process's managed pool.
        EXPECT_TRUE(managed_pool()->connections.empty());
    }
}

// ---- The unread command ----

TEST(ImapOpsUnread, StatusOfTheNamedFolderOnly) {
    const std::string folder = "Lists \"dev\" \\ x";
    // The folder name is quoted and escaped in the STATUS line, and only UNSEEN is asked for.
    const std::string line = "STATUS \"Lists \\\"dev\\\" \\\\ x\" (UNSEEN)";
    struct Case {
        std::string name, untagged, status, answer;
        bool pooled;
    };
    // Only a STATUS line whose name matches exactly, case included, is read. The lower-case
    // "lists" line and the INBOX line are ignored, and the answer is "0", as it is when the UNSEEN
    // item is missing. A NO or a cut stream gives answer.ok false and drops the connection.
    const std::vector<Case> cases{
        {"the folder's count", "* STATUS \"Lists \\\"dev\\\" \\\\ x\" (MESSAGES 9 UNSEEN 4)\r\n", "OK done", "4", true},
        {"another name only", "* STATUS \"lists \\\"dev\\\" \\\\ x\" (UNSEEN 4)\r\n* STATUS INBOX (UNSEEN 2)\r\n",
         "OK done", "0", true},
        {"no UNSEEN item", "* STATUS \"Lists \\\"dev\\\" \\\\ x\" (MESSAGES 9)\r\n", "OK done", "0", true},
        {"refused", "", "NO [NONEXISTENT] Mailbox doesn't exist",
         "no response: code: Some(NONEXISTENT), info: Some(\"Mailbox doesn't exist\")", false},
        {"cut off", "* STATUS \"Lists \\\"dev\\\" \\\\ x\" (UNSEEN 4)\r\n", "", "connection lost", false},
    };
    // The command path uses the managed pool, so the session is built on that pool, and the drop
    // check looks there.
    Pool& pool = *managed_pool();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        // An empty status stands for a stream that ends after the untagged line, with no tagged
        // answer.
        if (c.status.empty())
            s.cut(line, c.untagged);
        else
            s.cmd(line, c.untagged, c.status);
        if (c.pooled)
            s.reused();
        else
            s.dropped();
        Session session(s, &pool);
        const auto answer =
            testing_support::call("unread", nlohmann::json{{"account", kId}, {"folder", folder}}.dump());
        EXPECT_EQ(answer.ok, c.pooled);
        EXPECT_EQ(answer.payload, c.answer);
        if (c.pooled)
            session.take_again();
        else
            EXPECT_TRUE(pool.connections.empty());
        session.check(s);
    }
}

// ---- Saving from the message held after opening it ----

std::string one_file_message(const std::string& file, const std::string& content) {
    // A multipart message with one text part and one attachment named file holding content.
    // Attachment index 0 in the save arguments selects that attachment.
    return fmt::format(
        "Subject: files\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "body\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename={}\r\n\r\n{}\r\n--b--\r\n",
        file, content);
}

std::string fetched(const std::string& message) {
    // Formats the untagged answer to a UID FETCH of the whole message, with the message as a
    // literal of its byte count.
    return fmt::format("* 2 FETCH (UID 5 BODY[] {{{}}}\r\n{})\r\n", message.size(), message);
}

// The saves after an open send nothing while the idle connection knows the folder
// by the same UIDVALIDITY; a new UIDVALIDITY, or other account settings, fetch the
// message again.
TEST(ImapOpsHeldMessage, SavesFetchAgainOnlyForAnotherKey) {
    const std::string first = one_file_message("a.txt", "from the first"),
                      second = one_file_message("b.txt", "from the second");
    // The downloads folder is named through user-dirs.dirs under the private config home. The
    // saved file's path, returned by the command, lies below it, and both are removed at the end.
    const std::filesystem::path downloads = std::filesystem::path(kConfigHome) / "held-downloads";
    std::filesystem::create_directories(downloads);
    std::ofstream(std::filesystem::path(kConfigHome) / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    Script s;
    // The open: SELECT and the whole message.
    s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n", kSelected);
    // The open peeks, since markRead is false, and after this the message is held together with
    // the folder's UIDVALIDITY 7.
    s.cmd("UID FETCH 5 (UID BODY.PEEK[])", fetched(first));
    // The first save sends nothing. Then a NOOP hears of another UIDVALIDITY.
    s.cmd("NOOP", "* OK [UIDVALIDITY 8] UIDs renumbered\r\n");
    // The second save asks the server, which names another message by that UID.
    s.reused();
    // The second save selects INBOX and sees UIDVALIDITY 8, which differs from the held message's
    // 7. It then takes the connection again and fetches UID 5, which now names the second message.
    s.cmd("SELECT \"INBOX\"", "* 3 EXISTS\r\n* OK [UIDVALIDITY 8] UIDs valid\r\n", kSelected);
    s.reused();
    s.cmd("UID FETCH 5 (UID BODY.PEEK[])", fetched(second));
    // The third, after the account was pointed at another user: fetched again.
    s.reused();
    // The third save is sent without a SELECT, since the connection still holds INBOX at
    // UIDVALIDITY 8. The FETCH itself follows from the changed account.
    s.cmd("UID FETCH 5 (UID BODY.PEEK[])", fetched(second));
    s.reused();
    Pool& pool = *managed_pool();
    Session session(s, &pool);
    const auto message_args = nlohmann::json{{"account", kId}, {"folder", "INBOX"}, {"uid", 5}, {"markRead", false}};
    const auto save_args = nlohmann::json{{"account", kId}, {"folder", "INBOX"}, {"uid", 5}, {"index", 0}};
    // Returns the saved file's content. The payload is a JSON string holding the path. On failure
    // an empty JSON string is parsed instead, so the read yields nothing and the content check
    // fails as well.
    const auto save = [&] {
        const auto answer = testing_support::call("save_attachment", save_args.dump());
        EXPECT_TRUE(answer.ok) << answer.payload;
        std::ifstream file(nlohmann::json::parse(answer.ok ? answer.payload : "\"\"").get<std::string>());
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    ASSERT_TRUE(testing_support::call("open_message", message_args.dump()).ok);
    EXPECT_EQ(save(), "from the first");
    {
        // A take and return of the connection sends the scripted NOOP, whose UIDVALIDITY 8 makes
        // the held message stale.
        auto lease = run(take_connection(pool, kId));
        ASSERT_TRUE(lease) << text_of(lease);
        run(return_connection(pool, kId, std::move(*lease)));
    }
    EXPECT_EQ(save(), "from the second");
    // Same fake server and port, with "another" as the third argument. After save_accounts writes
    // the account list with it, the held message no longer matches the account's settings.
    Account moved = test::fake_account(session.server.port(), Security::tls, "another");
    ASSERT_TRUE(save_accounts({moved}));
    EXPECT_EQ(save(), "from the second");
    session.take_again();
    session.check(s);
    std::filesystem::remove_all(downloads);
    std::filesystem::remove(std::filesystem::path(kConfigHome) / "user-dirs.dirs");
}

}  // namespace
}  // namespace quillery::imap
