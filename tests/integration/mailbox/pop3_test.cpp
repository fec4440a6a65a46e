// POP3 accounts against the real Dovecot fixture (POP3 over implicit TLS and STLS,
// the same Maildir as IMAP, so mail is put in over IMAP). Each test has a fresh
// mailbox user, an IMAP and a POP3 account for it in a private accounts file, and
// both passwords in the Secret Service (run through tests/fixtures/with-fixtures.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "accounts_env.hpp"
#include "call.hpp"
#include "fake_imap_server.hpp"
#include "fixture_env.hpp"
#include "commands/dispatch.hpp"
#include "mail_users.hpp"
#include "outcome.hpp"
#include "mailbox/mailbox.hpp"
#include "pop3/client.hpp"
#include "pop3/state.hpp"

namespace quillery::pop3 {
namespace {

using test::text_of;
using test::env_port;

using JsonV = nlohmann::json;
using test::run;
using testing_support::call;

// Positional arguments reuse n. The line starting with a dot is one that POP3 byte-stuffs on
// transfer, and the exact-bytes checks below show it comes back unchanged. The minute is n % 60,
// e.g. 10:15 for n = 75.
std::string test_message(int n) {
    return fmt::format(
        "From: Sender {0} <sender{0}@example.test>\r\nTo: someone@example.test\r\nSubject: Message {0}\r\n"
        "Date: Mon, 1 Jan 2024 10:{1:02}:00 +0000\r\nMessage-ID: <pop{0}@example.test>\r\n\r\nBody {0}\r\n"
        ".leading dot\r\n",
        n, n % 60);
}

class Pop3Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's environment must be present; the ports and doveadm below come from it.
        ASSERT_TRUE(test::dovecot_env());
        user = testing_support::add_mail_user();
        imap_account = testing_support::fixture_account(user);
        // The POP3 account starts on implicit TLS. Both accounts reach the same user and share its
        // password.
        pop3_account = pop3_for(Security::tls);
        ASSERT_TRUE(save_accounts({imap_account, pop3_account}));
        ASSERT_TRUE(save_password(imap_account.id, user.password));
        ASSERT_TRUE(save_password(pop3_account.id, user.password));
    }

    // Copies the fixture account for the given security, then gives it its own id, the POP3
    // protocol, and the POP3S or POP3 port from the environment.
    Account pop3_for(Security security) const {
        Account a = testing_support::fixture_account(user, security);
        a.id = "pop3-" + imap_account.id;
        a.protocol = Protocol::pop3;
        a.incoming_port = env_port(security == Security::tls ? "DC_POP3S" : "DC_POP3");
        return a;
    }

    void append(int n) const {
        // Mail goes in through the IMAP account, since both protocols read the same mailbox.
        auto st = run(mailbox::append_message(pool, imap_account.id, "INBOX", test_message(n), std::nullopt));
        ASSERT_TRUE(st) << text_of(st);
    }

    // The `messages` command on the POP3 account.
    JsonV messages(uint32_t before, uint32_t limit) const {
        auto answer = call("messages", JsonV{{"account", pop3_account.id}, {"folder", "INBOX"}, {"before", before},
                                              {"limit", limit}}.dump());
        EXPECT_TRUE(answer.ok) << answer.payload;
        return answer.ok ? JsonV::parse(answer.payload) : JsonV{{"items", JsonV::array()}, {"total", -1}};
    }

    // The per-account pop3.json that holds the numbers and marks; value() throws if no path can be
    // made.
    std::filesystem::path state_path() const { return state_file_path(pop3_account.id, "pop3.json").value(); }

    uint32_t unread() const {
        // The folder is given as "anything", and the counts below still match the inbox. 999999 is
        // returned on failure so the comparisons fail.
        auto answer = call("unread", JsonV{{"account", pop3_account.id}, {"folder", "anything"}}.dump());
        EXPECT_TRUE(answer.ok) << answer.payload;
        return answer.ok ? JsonV::parse(answer.payload).get<uint32_t>() : 999999;
    }

    testing_support::TempConfig config;
    testing_support::MailUser user;
    Account imap_account, pop3_account;
    imap::Pool& pool = *managed_pool();
};

std::vector<std::string> subjects_of(const JsonV& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["subject"]);
    return out;
}

TEST_F(Pop3Dovecot, SignInOverBothSecuritiesAndWrongPassword) {
    // Both security modes sign in, and a wrong password gets the server's AUTH text through
    // unchanged.
    for (const Security security : {Security::tls, Security::starttls}) {
        SCOPED_TRACE(security_name(security));
        EXPECT_EQ(text_of(run(mailbox::check_sign_in(pop3_for(security), user.password))), "ok");
        const std::string refused = text_of(run(mailbox::check_sign_in(pop3_for(security), "wrong")));
        EXPECT_EQ(refused, "sign-in refused: [AUTH] Authentication failed.");
    }
    // The account command signs in over POP3 before it stores the account.
    JsonV input = JsonV::parse(compact(account_json(pop3_for(Security::starttls))));
    input["id"] = nullptr;
    input["email"] = "new-" + user.login;
    input["username"] = user.login;
    auto saved = call("save_account", JsonV{{"input", input}, {"password", user.password}}.dump());
    ASSERT_TRUE(saved.ok) << saved.payload;
    EXPECT_EQ(JsonV::parse(saved.payload)["protocol"], "pop3");
    auto refused = call("save_account", JsonV{{"input", input}, {"password", "wrong"}}.dump());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, "sign-in refused: [AUTH] Authentication failed.");

    // So does a new password: refused, nothing stored; accepted, stored.
    auto wrong = call("save_new_password", JsonV{{"account", pop3_account.id}, {"password", "wrong"}}.dump());
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.payload, "sign-in refused: [AUTH] Authentication failed.");
    // The refused password was not stored; the old one is still loaded.
    EXPECT_EQ(load_password(pop3_account.id).value_or("?"), user.password);
    auto same = call("save_new_password", JsonV{{"account", pop3_account.id}, {"password", user.password}}.dump());
    EXPECT_TRUE(same.ok) << same.payload;

    // One inbox, without the server.
    auto folders = call("folders", JsonV{{"account", pop3_account.id}}.dump());
    ASSERT_TRUE(folders.ok) << folders.payload;
    EXPECT_EQ(JsonV::parse(folders.payload), JsonV::parse(R"([{"name":"INBOX","role":"inbox","delimiter":"/"}])"));
}

TEST_F(Pop3Dovecot, PagesNewestFirstWithTheSlices) {
    for (int n = 1; n <= 10; ++n) append(n);
    struct Case {
        uint32_t before, limit;
        std::vector<std::string> subjects;
    };
    // `before` skips that many newest messages. With 10 messages, {8,5} skips 10 through 3 and
    // leaves 2 and 1. {3,2} skips 10, 9 and 8 and takes 7 and 6. A skip at or past 10 gives an
    // empty page.
    const std::vector<Case> cases{
        {0, 3, {"Message 10", "Message 9", "Message 8"}},
        {8, 5, {"Message 2", "Message 1"}},
        {10, 5, {}},
        {25, 5, {}},
        {0, 0, {"Message 10"}},  // the command asks for at least one
        {3, 2, {"Message 7", "Message 6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("before {} limit {}", c.before, c.limit));
        JsonV page = messages(c.before, c.limit);
        EXPECT_EQ(page["total"], 10);
        EXPECT_EQ(subjects_of(page), c.subjects);
    }
    JsonV newest = messages(0, 1)["items"][0];
    // Numbers were handed out in order of arrival, so the newest message is 10. size is the byte
    // length of the message as appended.
    EXPECT_EQ(newest["uid"], 10);
    EXPECT_EQ(newest["from"]["email"], "sender10@example.test");
    EXPECT_EQ(newest["size"], test_message(10).size());
    EXPECT_EQ(newest["seen"], false);
}

TEST_F(Pop3Dovecot, UnreadFlagsAndWholeMessages) {
    for (int n = 1; n <= 4; ++n) append(n);
    EXPECT_EQ(unread(), 0u);  // nothing numbered before the first page
    ASSERT_EQ(messages(0, 50)["total"], 4);
    // The first page handed out numbers 1 to 4, and none of them is seen yet.
    EXPECT_EQ(unread(), 4u);

    // Read without the mark: the exact bytes, nothing changes.
    auto peeked = run(mailbox::fetch_raw_message(pool, pop3_account.id, "INBOX", 2, false));
    ASSERT_TRUE(peeked) << text_of(peeked);
    EXPECT_EQ(*peeked, test_message(2));
    EXPECT_EQ(unread(), 4u);
    auto read = run(mailbox::fetch_raw_message(pool, pop3_account.id, "INBOX", 2, true));
    ASSERT_TRUE(read) << text_of(read);
    EXPECT_EQ(unread(), 3u);

    EXPECT_EQ(text_of(run(mailbox::set_message_flag(pool, pop3_account.id, "INBOX", 4, "\\Seen", true))), "ok");
    EXPECT_EQ(text_of(run(mailbox::set_message_flag(pool, pop3_account.id, "INBOX", 1, "\\Flagged", true))), "ok");
    EXPECT_EQ(text_of(run(mailbox::set_message_flag(pool, pop3_account.id, "INBOX", 1, "\\Answered", true))), "ok");
    // Reading 2 and marking 4 seen leaves 1 and 3 unread; \Flagged and \Answered do not count.
    EXPECT_EQ(unread(), 2u);
    JsonV page = messages(0, 50);
    ASSERT_EQ(page["items"].size(), 4u);
    std::vector<std::pair<bool, bool>> marks;  // (seen, flagged), newest first
    for (const auto& item : page["items"]) marks.emplace_back(item["seen"], item["flagged"]);
    // Newest first: 4 is seen, 3 is unmarked, 2 is seen from the read, and 1 is flagged.
    EXPECT_EQ(marks, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}, {true, false}, {false, true}}));

    EXPECT_EQ(text_of(run(mailbox::fetch_raw_message(pool, pop3_account.id, "INBOX", 77, false))),
              "message not found - it may have been deleted");
    EXPECT_EQ(text_of(run(mailbox::move_message(pool, pop3_account.id, "INBOX", 1, "Trash"))),
              "POP3 accounts have only the inbox - switch the account to IMAP to use folders");
}

TEST_F(Pop3Dovecot, NumbersStayWhenMailLeavesAndArrives) {
    for (int n = 1; n <= 4; ++n) append(n);
    ASSERT_EQ(messages(0, 50)["total"], 4);
    // Sets the flag on number 3 in the state directly, to check that it stays on that message.
    ASSERT_TRUE(pop3_set_flag(pop3_account.id, 3, "\\Flagged", true));

    // Message 2 is deleted on the server, message 5 arrives.
    auto env = test::dovecot_env();
    ASSERT_TRUE(env);
    // doveadm removes the second appended message on the server, behind the client's back.
    auto expunged = test::doveadm(*env, fmt::format("expunge -u {} mailbox INBOX uid 2", user.login));
    ASSERT_TRUE(expunged) << text_of(expunged);
    append(5);

    JsonV page = messages(0, 50);
    EXPECT_EQ(page["total"], 4);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto& item : page["items"]) got.emplace_back(item["uid"], item["subject"]);
    // Numbers 1, 3 and 4 stay with their messages, 2 is not reused, and the arrival gets 5.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{
                       {5, "Message 5"}, {4, "Message 4"}, {3, "Message 3"}, {1, "Message 1"}}));
    EXPECT_EQ(page["items"][2]["flagged"], true);
    const State state = load_pop3_state(pop3_account.id).value();
    // next is the last number handed out: 5 here, and 3 after three messages in the next test. ids
    // keeps one entry per message still on the server.
    EXPECT_EQ(state.next, 5u);
    EXPECT_EQ(state.ids.size(), 4u);
    EXPECT_EQ(text_of(run(mailbox::fetch_raw_message(pool, pop3_account.id, "INBOX", 2, false))),
              "message not found - it may have been deleted");
    auto fifth = run(mailbox::fetch_raw_message(pool, pop3_account.id, "INBOX", 5, false));
    EXPECT_EQ(fifth.value_or("?"), test_message(5));
}

TEST_F(Pop3Dovecot, FlagsSetDuringAPageReadSurvive) {
    // 120 messages make the page read last long enough for many flag writes to overlap it.
    constexpr int kCount = 120;
    for (int n = 1; n <= kCount; ++n) append(n);
    ASSERT_EQ(messages(0, 1)["total"], kCount);  // numbers 1..120 handed out

    // A long page read runs while the flags of many messages are set one by one;
    // each of them must be in the file afterwards.
    auto pending = asio::co_spawn(workers(), pop3_page(pop3_account, 0, 200), asio::use_future);
    std::set<uint32_t> set;
    for (uint32_t id = 1; id <= kCount; ++id) {
        ASSERT_TRUE(pop3_set_flag(pop3_account.id, id, "\\Flagged", true));
        set.insert(id);
        if (pending.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) break;
    }
    auto page = pending.get();
    ASSERT_TRUE(page) << text_of(page);
    EXPECT_EQ(page->items.size(), static_cast<size_t>(kCount));
    // At least two flags must have been written while the page read was running, or the overlap
    // was not tested.
    ASSERT_GT(set.size(), 1u);
    const State state = load_pop3_state(pop3_account.id).value();
    std::set<uint32_t> flagged(state.flagged.begin(), state.flagged.end());
    // Exactly the flags set during the read are in the file, so the page read's own write of the
    // state did not lose any of them.
    EXPECT_EQ(flagged, set);
}

TEST_F(Pop3Dovecot, NumbersBehindNextAreNotGivenTwice) {
    for (int n = 1; n <= 3; ++n) append(n);
    ASSERT_EQ(messages(0, 50)["total"], 3);
    // The file's next falls behind the numbers in use (an older program, a hand edit).
    std::string text = testing_support::read_file(state_path());
    // The prefix is exactly 10 characters, so replacing the first 10 swaps 3 for 1 and leaves the
    // rest of the JSON intact.
    ASSERT_TRUE(text.starts_with(R"({"next":3,)")) << text;
    text.replace(0, 10, R"({"next":1,)");
    testing_support::write_file(state_path(), text);
    append(4);

    JsonV page = messages(0, 50);
    ASSERT_EQ(page["items"].size(), 4u);
    EXPECT_EQ(page["items"][0]["subject"], "Message 4");
    // The new message gets 4, past every number in use, instead of 2.
    EXPECT_EQ(page["items"][0]["uid"], 4);  // not 2, which Message 2 holds
    // Deleting the new message removes it and nothing else.
    EXPECT_EQ(text_of(run(mailbox::delete_message_for_good(pool, pop3_account.id, "INBOX", 4))), "ok");
    EXPECT_EQ(subjects_of(messages(0, 50)), (std::vector<std::string>{"Message 3", "Message 2", "Message 1"}));
}

TEST_F(Pop3Dovecot, UnreadableStateFileFailsTheCommands) {
    for (int n = 1; n <= 2; ++n) append(n);
    ASSERT_EQ(messages(0, 50)["total"], 2);
    // The seen mark on 1 is what the restored file is checked for at the end.
    ASSERT_TRUE(pop3_set_flag(pop3_account.id, 1, "\\Seen", true));
    const std::string saved = testing_support::read_file(state_path());

    // A folder in the file's place: every command that needs the file fails and
    // nothing is written over it.
    std::filesystem::rename(state_path(), state_path().string() + ".saved");
    // A directory in the file's place makes the read fail with "Is a directory". The `keep` child
    // shows afterwards that the directory was neither removed nor replaced.
    std::filesystem::create_directories(state_path() / "keep");
    const std::string error = "cannot read the POP3 state file " + state_path().string() + ": Is a directory";
    for (const auto& [name, args] : std::vector<std::pair<std::string, JsonV>>{
             {"messages", {{"account", pop3_account.id}, {"folder", "INBOX"}, {"before", 0}, {"limit", 50}}},
             {"unread", {{"account", pop3_account.id}, {"folder", "INBOX"}}},
             {"open_message", {{"account", pop3_account.id}, {"folder", "INBOX"}, {"uid", 2}}},
         }) {
        SCOPED_TRACE(name);
        auto answer = call(name, args.dump());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, error);
    }
    EXPECT_EQ(text_of(run(mailbox::delete_message_for_good(pool, pop3_account.id, "INBOX", 2))), error);
    EXPECT_EQ(text_of(run(mailbox::set_message_flag(pool, pop3_account.id, "INBOX", 2, "\\Flagged", true))), error);
    EXPECT_TRUE(std::filesystem::is_directory(state_path() / "keep"));

    // Put back, the file still has its numbers and marks, and both messages are there.
    std::filesystem::remove_all(state_path());
    std::filesystem::rename(state_path().string() + ".saved", state_path());
    // With the file back, only 2 is unread, so the seen mark on 1 survived.
    EXPECT_EQ(unread(), 1u);
    JsonV page = messages(0, 50);
    EXPECT_EQ(subjects_of(page), (std::vector<std::string>{"Message 2", "Message 1"}));
    EXPECT_EQ(page["items"][1]["seen"], true);
    // Both texts are parsed and compared as state, so the restored file still holds what it held
    // before the failed commands.
    EXPECT_EQ(pop3_state_reader(testing_support::read_file(state_path())), pop3_state_reader(saved));
}

}  // namespace
}  // namespace quillery::pop3
