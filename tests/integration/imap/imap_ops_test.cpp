// The shared IMAP operations against the real Dovecot fixture, each test with a
// fresh mailbox user, its account in a private accounts file and its password in
// the Secret Service (run through tests/fixtures/with-fixtures.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "fake_imap_server.hpp"
#include "imap/mailbox_ops.hpp"
#include "imap/pool.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "commands/dispatch.hpp"
#include "mail_users.hpp"
#include "outcome.hpp"

namespace quillery::imap {
namespace {

using test::text_of;

using JsonV = nlohmann::json;
using test::run;
using testing_support::call;

std::string test_message(int n) {
    return fmt::format(
        "From: Sender {} <sender{}@example.test>\r\nTo: someone@example.test\r\nSubject: Message {}\r\n"
        "Date: Mon, 1 Jan 2024 10:{:02}:00 +0000\r\nMessage-ID: <ops{}@example.test>\r\n\r\nBody {}\r\n",
        n, n, n, n % 60, n, n);
}

class ImapOpsDovecot : public ::testing::Test {
protected:
    // Each test gets a fresh mail user and its own account, both written into the private config
    // that `config` holds. A failing ASSERT here stops the test before its body runs.
    void SetUp() override {
        user = testing_support::add_mail_user();
        account = testing_support::fixture_account(user);
        auto saved = save_accounts({account});
        ASSERT_TRUE(saved) << text_of(saved);
        auto password = save_password(account.id, user.password);
        ASSERT_TRUE(password) << text_of(password);
    }

    // The `messages` command's answer for a folder.
    JsonV messages(const std::string& folder, uint32_t before = 0, uint32_t limit = 50) const {
        // The page comes through the command dispatcher as JSON, the same path a client takes.
        // `before` and `limit` default to the first 50 newest messages.
        auto answer = call("messages", JsonV{{"account", account.id}, {"folder", folder}, {"before", before},
                                              {"limit", limit}}.dump());
        EXPECT_TRUE(answer.ok) << answer.payload;
        // On failure this returns an empty page with total -1. Later checks then fail visibly
        // instead of throwing while parsing an error text as JSON.
        return answer.ok ? JsonV::parse(answer.payload) : JsonV{{"items", JsonV::array()}, {"total", -1}};
    }

    // Appends through the pool directly, not through a command. `flags`, when given, is the IMAP
    // flag list stored with the message, e.g. "(\\Seen \\Flagged)".
    void append(const std::string& folder, int n, std::optional<std::string> flags = std::nullopt) const {
        auto st = run(append_message(pool, account.id, folder, test_message(n), std::move(flags)));
        ASSERT_TRUE(st) << text_of(st);
    }

    // Tests use this to tell whether an operation kept its connection or dropped it after a
    // failure.
    bool pooled() const { return pool.connections.count(account.id) == 1; }

    testing_support::TempConfig config;
    testing_support::MailUser user;
    Account account;
    // A reference to the pool that managed_pool() returns. The operations below and pooled() both
    // use it.
    Pool& pool = *managed_pool();
};

// Keeps page order, so the UIDs come out newest first, as the pages list them.
std::vector<uint32_t> uids_of(const JsonV& page) {
    std::vector<uint32_t> out;
    for (const auto& item : page["items"]) out.push_back(item["uid"].get<uint32_t>());
    return out;
}

TEST_F(ImapOpsDovecot, AppendThenFetchRawMessage) {
    append("INBOX", 1);
    JsonV page = messages("INBOX");
    ASSERT_EQ(page["items"].size(), 1u);
    const uint32_t uid = page["items"][0]["uid"];
    EXPECT_EQ(page["items"][0]["seen"], false);

    // Peeking leaves \Seen off; the bytes come back exactly as appended.
    auto peeked = run(fetch_raw_message(pool, account.id, "INBOX", uid, false));
    ASSERT_TRUE(peeked) << text_of(peeked);
    EXPECT_EQ(*peeked, test_message(1));
    EXPECT_EQ(messages("INBOX")["items"][0]["seen"], false);

    auto read = run(fetch_raw_message(pool, account.id, "INBOX", uid, true));
    ASSERT_TRUE(read) << text_of(read);
    EXPECT_EQ(*read, test_message(1));
    EXPECT_EQ(messages("INBOX")["items"][0]["seen"], true);

    // A UID that is not there: the error, and the connection stays pooled.
    EXPECT_EQ(text_of(run(fetch_raw_message(pool, account.id, "INBOX", uid + 100, false))),
              "message not found - it may have been moved or deleted");
    // A missing UID is an ordinary "not found" answer, not a server refusal, so the connection is
    // kept. The refusals further down drop it.
    EXPECT_TRUE(pooled());

    // Flags given to append are stored with the message.
    append("INBOX", 2, "(\\Seen \\Flagged)");
    // before 0 and limit 1 give only the newest message, which here is the second one appended.
    JsonV newest = messages("INBOX", 0, 1)["items"][0];
    EXPECT_EQ(newest["subject"], "Message 2");
    EXPECT_EQ(newest["seen"], true);
    EXPECT_EQ(newest["flagged"], true);

    // The server answers NO with TRYCREATE. The error text is the server's response as the IMAP
    // layer renders it, and the connection is no longer pooled afterwards.
    const std::string refused =
        text_of(run(append_message(pool, account.id, "No Such Folder", test_message(3), std::nullopt)));
    EXPECT_TRUE(refused.starts_with("no response: code: Some(TRYCREATE), info: Some(\"Mailbox doesn't exist: "
                                    "No Such Folder"))
        << refused;
    EXPECT_FALSE(pooled());
}

TEST_F(ImapOpsDovecot, SetMessageFlagOnAndOff) {
    append("INBOX", 1);
    const uint32_t uid = messages("INBOX")["items"][0]["uid"];
    struct Step {
        std::string flag;
        bool on;
        bool flagged, seen;
    };
    // Each step holds: the flag, whether to set or clear it, and the expected flagged and seen
    // state after it. The steps act in order on one message, so each expectation includes the
    // earlier steps.
    const std::vector<Step> steps{
        {"\\Flagged", true, true, false},
        {"\\Seen", true, true, true},
        {"\\Flagged", false, false, true},
        {"\\Flagged", false, false, true},  // clearing a flag that is off changes nothing
        {"\\Seen", false, false, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(fmt::format("{} {}", s.flag, s.on));
        EXPECT_EQ(text_of(run(set_message_flag(pool, account.id, "INBOX", uid, s.flag, s.on))), "ok");
        EXPECT_TRUE(pooled());
        JsonV item = messages("INBOX")["items"][0];
        EXPECT_EQ(item["flagged"], s.flagged);
        EXPECT_EQ(item["seen"], s.seen);
    }

    // The server refuses an unknown system flag: a failure, and the connection is dropped.
    const std::string refused = text_of(run(set_message_flag(pool, account.id, "INBOX", uid, "\\Bogus", true)));
    // A BAD answer rather than NO; as with the refused append, the pool drops the connection.
    EXPECT_TRUE(refused.starts_with("bad response: ")) << refused;
    EXPECT_FALSE(pooled());
}

TEST_F(ImapOpsDovecot, MoveUidBetweenFolders) {
    // A target whose name needs quoting, made on the server first.
    const std::string target = "Moved \"here\" \\ now";
    {
        // The CREATE is sent raw on a leased connection. quote() escapes the quotes and backslash
        // in the name. The lease is handed back so the move below can use the pooled connection.
        auto lease = run(take_connection(pool, account.id));
        ASSERT_TRUE(lease) << text_of(lease);
        auto created = run(lease->connection->command("CREATE " + quote(target).value(), Completion::whole));
        ASSERT_TRUE(created) << text_of(created);
        run(return_connection(pool, account.id, std::move(*lease)));
    }
    // With three appends and newest-first order, before[1] is the UID of Message 2.
    for (int n = 1; n <= 3; ++n) append("INBOX", n);
    const std::vector<uint32_t> before = uids_of(messages("INBOX"));
    ASSERT_EQ(before.size(), 3u);

    EXPECT_EQ(text_of(run(move_uid(pool, account.id, "INBOX", before[1], target))), "ok");
    EXPECT_TRUE(pooled());
    JsonV inbox = messages("INBOX");
    EXPECT_EQ(inbox["total"], 2);
    // The two messages left in INBOX keep their UIDs, and the moved one appears in the target as a
    // single message.
    EXPECT_EQ(uids_of(inbox), (std::vector<uint32_t>{before[0], before[2]}));
    JsonV moved = messages(target);
    EXPECT_EQ(moved["total"], 1);
    ASSERT_EQ(moved["items"].size(), 1u);
    EXPECT_EQ(moved["items"][0]["subject"], "Message 2");

    // Into a folder that does not exist: MOVE and then COPY are refused; nothing moves.
    const std::string missing = text_of(run(move_uid(pool, account.id, "INBOX", before[0], "Nowhere")));
    EXPECT_TRUE(missing.starts_with("no response: code: Some(TRYCREATE)")) << missing;
    EXPECT_FALSE(pooled());
    // The refused move leaves INBOX unchanged, and a new connection is opened for this page since
    // the old one was dropped.
    EXPECT_EQ(messages("INBOX")["total"], 2);
}

TEST_F(ImapOpsDovecot, AccountFoldersCreatesTheSpecialFoldersOnce) {
    auto first = run(account_folders(pool, account.id));
    ASSERT_TRUE(first) << text_of(first);
    std::string listed;
    // Joins name|role|delimiter in the order account_folders returns them, so the expected string
    // also checks that order.
    for (const auto& f : *first) listed += fmt::format("{}|{}|{}; ", f.name, f.role, f.delimiter);
    // The pool users have only INBOX; Junk, Trash, Archive, Sent and Drafts also
    // carry the server's special-use attributes once they exist.
    EXPECT_EQ(listed,
              "INBOX|inbox|/; Snoozed|snoozed|/; Drafts|drafts|/; Scheduled|scheduled|/; Sent|sent|/; "
              "Archive|archive|/; Junk|junk|/; Trash|trash|/; ");
    EXPECT_TRUE(pooled());

    // All seven are subscribed.
    {
        auto lease = run(take_connection(pool, account.id));
        ASSERT_TRUE(lease) << text_of(lease);
        // LSUB is sent raw so the server's subscriptions are read directly. The names are sorted
        // because the server's order is not part of the check, and INBOX is absent from the
        // expected list.
        auto subscribed = run(lease->connection->command("LSUB \"\" *", Completion::streamed));
        ASSERT_TRUE(subscribed) << text_of(subscribed);
        std::vector<std::string> names;
        for (const auto& r : *subscribed)
            if (auto e = list_entry(r)) names.push_back(e->name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Drafts", "Junk", "Scheduled", "Sent", "Snoozed",
                                                   "Trash"}));
        run(return_connection(pool, account.id, std::move(*lease)));
    }

    auto second = run(account_folders(pool, account.id));
    ASSERT_TRUE(second) << text_of(second);
    // A second call gives the identical list, showing the folders made by the first call are
    // found, not made again.
    EXPECT_EQ(*second, *first);

    // value_or("?") turns an error into "?" so the comparison fails readably. A role with no
    // folder gives the error text checked last.
    EXPECT_EQ(run(mailbox::folder_with_role(pool, account.id, "trash")).value_or("?"), "Trash");
    EXPECT_EQ(run(mailbox::folder_with_role(pool, account.id, "inbox")).value_or("?"), "INBOX");
    EXPECT_EQ(run(mailbox::folder_with_role(pool, account.id, "drafts")).value_or("?"), "Drafts");
    EXPECT_EQ(run(mailbox::folder_with_role(pool, account.id, "sent")).value_or("?"), "Sent");
    EXPECT_EQ(text_of(run(mailbox::folder_with_role(pool, account.id, "starred"))), "this account has no starred folder");
}

TEST_F(ImapOpsDovecot, MessagePageNewestFirst) {
    for (int n = 1; n <= 5; ++n) append("INBOX", n);
    struct Case {
        uint32_t before, limit;
        std::vector<std::string> subjects;
    };
    // `before` is the number of newest messages skipped. With 5 messages, before 3 skips 5, 4 and
    // 3 and leaves 2 and 1; before 5 skips all of them, giving an empty page.
    const std::vector<Case> cases{
        {0, 3, {"Message 5", "Message 4", "Message 3"}},
        {3, 3, {"Message 2", "Message 1"}},
        {4, 50, {"Message 1"}},
        {5, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("before {} limit {}", c.before, c.limit));
        auto page = run(message_page(pool, account.id, "INBOX", c.before, c.limit));
        ASSERT_TRUE(page) << text_of(page);
        // The total is the folder's whole count, whatever the slice.
        EXPECT_EQ(page->total, 5u);
        std::vector<std::string> subjects;
        for (const auto& s : page->items) subjects.push_back(s.subject);
        EXPECT_EQ(subjects, c.subjects);
        // Items are in strictly descending UID order on every page.
        EXPECT_TRUE(std::is_sorted(page->items.begin(), page->items.end(),
                                   [](const Summary& a, const Summary& b) { return a.uid > b.uid; }));
    }
    EXPECT_TRUE(pooled());

    const std::string missing = text_of(run(message_page(pool, account.id, "No Such Folder", 0, 10)));
    // Unlike the refused append, this NO carries no response code. The connection is dropped all
    // the same.
    EXPECT_TRUE(missing.starts_with("no response: code: None, info: Some(\"Mailbox doesn't exist: No Such Folder"))
        << missing;
    EXPECT_FALSE(pooled());
}

// ---- A folder kept selected between pages ----

// One page as text: the total and each summary as the page gets it.
std::string page_text(const Result<MessagePage>& page) {
    // Dovecot adds how long it took to its texts: "(0.001 + 0.000 secs)".
    if (!page) return "error: " + std::regex_replace(text_of(page), std::regex(R"( \([0-9.+ ]+ secs\))"), "");
    // The total comes first, then one JSON line per summary. Two pages give equal text only if
    // every summary field matches.
    std::string out = fmt::format("total {}:", page->total);
    for (const auto& s : page->items) {
        out += "\n";
        append_summary_json(out, s);
    }
    return out;
}

// The pool's connection keeps its folder selected from one page to the next, while
// another client adds, flags, deletes and expunges messages in between: every page
// (and every error) is the one a fresh selection on a new connection gives.
TEST_F(ImapOpsDovecot, KeptSelectionPagesLikeAFreshOne) {
    Pool other;  // another client of the same mailbox
    // Work is created now so the test can later switch the kept selection to another folder and
    // delete it.
    ASSERT_TRUE(run(create_folder(other, account.id, "Work")));
    for (int n = 1; n <= 12; ++n) ASSERT_TRUE(run(append_message(other, account.id, "INBOX", test_message(n), std::nullopt)));
    // Runs one raw command on `other`'s connection. An ASSERT inside the lambda returns only from
    // the lambda, so the test goes on after a failure there.
    const auto raw = [&](const std::string& line) {
        auto lease = run(take_connection(other, account.id));
        ASSERT_TRUE(lease) << text_of(lease);
        auto r = run(lease->connection->command(line, Completion::whole));
        ASSERT_TRUE(r) << line << ": " << text_of(r);
        run(return_connection(other, account.id, std::move(*lease)));
    };
    // Each call builds a new Pool, so `selected_anew` always comes from a fresh connection and
    // selection. The kept text is returned for the extra checks below.
    const auto compare = [&](const std::string& folder, uint32_t before, uint32_t limit) {
        SCOPED_TRACE(fmt::format("{} before {} limit {}", folder, before, limit));
        const std::string kept = page_text(run(message_page(pool, account.id, folder, before, limit)));
        Pool fresh;
        const std::string selected_anew = page_text(run(message_page(fresh, account.id, folder, before, limit)));
        EXPECT_EQ(kept, selected_anew);
        return kept;
    };
    const auto pages = [&](const std::string& step) {
        SCOPED_TRACE(step);
        // Three 5-message slices plus one whole page, so both slicing and totals are compared
        // after each change.
        for (const auto& [before, limit] : {std::pair{0u, 5u}, std::pair{5u, 5u}, std::pair{10u, 5u}, std::pair{0u, 50u}})
            compare("INBOX", before, limit);
    };

    pages("first pages");
    ASSERT_TRUE(pooled());
    // After the first pages, the pooled connection holds a view of INBOX: this is the kept
    // selection the rest of the test exercises.
    ASSERT_TRUE(pool.connections[account.id]->view);
    EXPECT_EQ(pool.connections[account.id]->view->folder, "INBOX");

    for (int n = 13; n <= 15; ++n) ASSERT_TRUE(run(append_message(other, account.id, "INBOX", test_message(n), std::nullopt)));
    pages("three added");
    // UID STORE and EXPUNGE act on the selected mailbox, so `other`'s connection must select INBOX
    // first.
    raw("SELECT \"INBOX\"");
    raw("UID STORE 2,7 +FLAGS (\\Seen \\Flagged)");
    pages("two flagged");
    raw("UID STORE 3,8,14 +FLAGS (\\Deleted)");
    pages("three marked deleted");
    raw("EXPUNGE");
    pages("three expunged");
    raw("UID STORE 1,4,5 +FLAGS (\\Deleted)");
    raw("EXPUNGE");
    // No page is read between this expunge and these appends, so the kept view has to catch up
    // with removals and arrivals at once.
    for (int n = 16; n <= 17; ++n) ASSERT_TRUE(run(append_message(other, account.id, "INBOX", test_message(n), std::nullopt)));
    pages("expunged and added between two pages");
    // Every message is expunged, so both pools must report an empty folder.
    raw("UID STORE 1:* +FLAGS (\\Deleted)");
    raw("EXPUNGE");
    EXPECT_EQ(compare("INBOX", 0, 50), "total 0:");
    ASSERT_TRUE(run(append_message(other, account.id, "INBOX", test_message(18), std::nullopt)));
    pages("emptied, then one added");

    // Another folder, then back; then the folder kept selected goes away.
    compare("Work", 0, 50);
    ASSERT_TRUE(run(append_message(other, account.id, "Work", test_message(19), std::nullopt)));
    compare("Work", 0, 50);
    pages("back to the inbox");
    compare("Work", 0, 50);
    // Work was selected last, so the kept selection's folder is deleted under it. The kept and
    // fresh pages must fail with the same text once the timing is stripped.
    ASSERT_TRUE(run(delete_folder(other, account.id, "Work")));
    EXPECT_TRUE(compare("Work", 0, 50).starts_with("error: "));
}

}  // namespace
}  // namespace quillery::imap
