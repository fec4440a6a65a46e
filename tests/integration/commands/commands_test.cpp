// The account, folder and message-list commands through the dispatcher, with JSON
// as the page sends it, against the real Dovecot and Secret Service.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "accounts/store.hpp"
#include "call.hpp"
#include "imap/pool.hpp"
#include "imap/operations.hpp"
#include "commands/dispatch.hpp"
#include "mail_users.hpp"

using namespace quillery;
using namespace quillery::testing_support;
using JsonV = nlohmann::json;

namespace {

// Builds a save_account input object in the form the page sends; a null id means a new account.
std::string input_json(const Account& a, const char* id = nullptr) {
    // Only tls and starttls are produced for incoming security, and SMTP security is always
    // starttls.
    JsonV j = {
        {"id", id ? JsonV(id) : JsonV(nullptr)},
        {"name", a.name},
        {"email", a.email},
        {"username", a.username},
        {"protocol", "imap"},
        {"imap_host", a.incoming_host},
        {"imap_port", a.incoming_port},
        {"incoming_security", a.incoming_security == Security::tls ? "tls" : "starttls"},
        {"smtp_host", a.smtp_host},
        {"smtp_port", a.smtp_port},
        {"smtp_security", "starttls"},
    };
    // dump() without an indent gives compact JSON, so the string can be inserted verbatim into the
    // argument object.
    return j.dump();
}

// The input is inserted as-is because it is already JSON; the password is escaped by JsonV::dump,
// so quotes and backslashes survive. The doubled braces are literal braces in fmt.
std::string save_args(const std::string& input, const std::string& password) {
    return fmt::format(R"({{"input":{},"password":{}}})", input, JsonV(password).dump());
}

// Runs a coroutine to completion on the worker threads.
template <class T>
T run(asio::awaitable<T> task) {
    // future.get() blocks the calling thread until the coroutine finishes on the worker pool, and
    // rethrows any exception it raised.
    auto future = asio::co_spawn(workers(), std::move(task), asio::use_future);
    return future.get();
}

// gtest makes a new fixture object for every test, so each test gets its own TempConfig.
class Commands : public ::testing::Test {
protected:
    TempConfig config;
};

// On save, surrounding whitespace is trimmed from name and email, and a blank user name is
// replaced by the email address.
TEST_F(Commands, SaveAccountNewEditedAndColliding) {
    MailUser user = add_mail_user();
    Account a = fixture_account(user);
    a.name = "  Ann Lee ";
    a.username = "  ";
    a.email = "  " + user.login + "\t";
    // The expected id is computed from the login before the save, so the first account gets
    // exactly this id.
    const std::string id = new_account_id(user.login);

    auto saved = call("save_account", save_args(input_json(a), user.password));
    ASSERT_TRUE(saved.ok) << saved.payload;
    JsonV account = JsonV::parse(saved.payload);
    EXPECT_EQ(account["id"], id);
    EXPECT_EQ(account["name"], "Ann Lee");
    EXPECT_EQ(account["email"], user.login);
    EXPECT_EQ(account["username"], user.login);  // empty user name takes the address
    // find(' ') returns the first space, so this passes only if no space occurs before the one in
    // "Ann Lee", i.e. the payload has no spacing after separators.
    EXPECT_EQ(saved.payload.find(' '), saved.payload.find("Ann Lee") + 3);  // compact: the only space is the name's

    auto listed = call("list_accounts");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(JsonV::parse(listed.payload).size(), 1u);

    // Edited with an empty password: the saved one is tested and kept.
    a.name = "Ann";
    // Passing the existing id together with an empty password makes save_account sign in with the
    // stored password and keep it.
    auto edited = call("save_account", save_args(input_json(a, id.c_str()), ""));
    ASSERT_TRUE(edited.ok) << edited.payload;
    EXPECT_EQ(JsonV::parse(edited.payload)["name"], "Ann");
    EXPECT_EQ(load_password(id).value(), user.password);

    // The same address again, as a new account: the next free id.
    auto second = call("save_account", save_args(input_json(a), user.password));
    ASSERT_TRUE(second.ok) << second.payload;
    EXPECT_EQ(JsonV::parse(second.payload)["id"], id + "-2");
    auto all = JsonV::parse(call("list_accounts").payload);
    ASSERT_EQ(all.size(), 2u);
    // The earlier account stays first in the list and keeps its edited name.
    EXPECT_EQ(all[0]["id"], id);
    EXPECT_EQ(all[0]["name"], "Ann");
}

// Every refused save leaves both the account list and the keychain empty.
TEST_F(Commands, SaveAccountRefusedStoresNothing) {
    MailUser user = add_mail_user();
    Account a = fixture_account(user);

    // rfind(prefix, 0) == 0 is a starts-with test, since rfind starting at position 0 can only
    // match there.
    auto wrong = call("save_account", save_args(input_json(a), "not-the-password"));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.payload.rfind("sign-in refused: no response: code: Some(AUTHENTICATIONFAILED)", 0), 0u)
        << wrong.payload;
    EXPECT_EQ(call("list_accounts").payload, "[]");
    EXPECT_FALSE(load_password(a.id).has_value());

    // A new account with an empty password falls back to the keychain, finds nothing, and reports
    // the wrapped not-found error.
    auto no_password = call("save_account", save_args(input_json(a), ""));
    EXPECT_FALSE(no_password.ok);
    EXPECT_EQ(no_password.payload,
              "no saved password for this account - edit the account and enter it again: "
              "No matching entry found in secure storage");

    // A host made only of spaces counts as missing after trimming.
    a.incoming_host = "   ";
    auto no_host = call("save_account", save_args(input_json(a), user.password));
    EXPECT_EQ(no_host.payload, "enter the incoming and outgoing (SMTP) server names");

    // A certificate made for "localhost" does not fit 127.0.0.1.
    a = fixture_account(user);
    a.incoming_host = "127.0.0.1";
    // The certificate was made for a different name than this host, so the TLS handshake fails
    // before sign-in.
    auto mismatch = call("save_account", save_args(input_json(a), user.password));
    EXPECT_FALSE(mismatch.ok);
    EXPECT_EQ(mismatch.payload.rfind("secure connection failed: ", 0), 0u) << mismatch.payload;
    EXPECT_EQ(call("list_accounts").payload, "[]");

    // A malformed input object is rejected while the arguments are read, naming the first missing
    // field.
    auto bad_input = call("save_account", R"({"input":{"name":"x"},"password":""})");
    EXPECT_EQ(bad_input.payload, "invalid args `input` for command `save_account`: missing field `email`");
}

// carol is an account the mail server already has, not one created by add_mail_user; her password
// checks that escaping survives from JSON to sign-in.
TEST_F(Commands, StarttlsAndAwkwardPassword) {
    // The fixture's carol has a password with non-ASCII characters, " and \.
    MailUser user{"carol@example.test", "p\xc3\xa4\"ss\\w\xc3\xb6rd"};
    Account a = fixture_account(user, Security::starttls);
    // Uses STARTTLS on the incoming side; the returned settings must keep that choice.
    auto saved = call("save_account", save_args(input_json(a), user.password));
    ASSERT_TRUE(saved.ok) << saved.payload;
    EXPECT_EQ(JsonV::parse(saved.payload)["incoming_security"], "starttls");
}

TEST_F(Commands, RemoveAccountAndNewPassword) {
    MailUser user = add_mail_user();
    Account a = fixture_account(user);
    // Stores the account and its password directly, skipping save_account's sign-in.
    ASSERT_TRUE(save_accounts({a}));
    ASSERT_TRUE(save_password(a.id, user.password));

    // An unknown account id is reported before any sign-in.
    auto unknown = call("save_new_password", R"({"account":"nobody","password":"x"})");
    EXPECT_EQ(unknown.payload, "account not found");
    auto wrong = call("save_new_password", fmt::format(R"({{"account":"{}","password":"wrong"}})", a.id));
    EXPECT_EQ(wrong.payload.rfind("sign-in refused: ", 0), 0u) << wrong.payload;
    // A refused new password leaves the stored one unchanged, so the keychain is written only
    // after a successful sign-in.
    EXPECT_EQ(load_password(a.id).value(), user.password);
    auto right = call("save_new_password",
                      fmt::format(R"({{"account":"{}","password":{}}})", a.id, JsonV(user.password).dump()));
    EXPECT_TRUE(right.ok) << right.payload;
    // A successful save_new_password answers with JSON null.
    EXPECT_EQ(right.payload, "null");

    auto removed = call("remove_account", fmt::format(R"({{"id":"{}"}})", a.id));
    EXPECT_EQ(removed.payload, "null");
    EXPECT_EQ(call("list_accounts").payload, "[]");
    // remove_account deletes the saved password as well as the list entry.
    EXPECT_FALSE(load_password(a.id).has_value());
    // Removing an id that does not exist still answers null, not an error.
    EXPECT_EQ(call("remove_account", R"({"id":"nobody"})").payload, "null");
}

// The first folders call creates every missing special folder; the second must find them all and
// return the same payload.
TEST_F(Commands, FoldersAreCreatedAndOrdered) {
    MailUser user = add_mail_user();
    Account a = fixture_account(user);
    ASSERT_TRUE(save_accounts({a}));
    ASSERT_TRUE(save_password(a.id, user.password));

    auto first = call("folders", fmt::format(R"({{"account":"{}"}})", a.id));
    ASSERT_TRUE(first.ok) << first.payload;
    JsonV folders = JsonV::parse(first.payload);
    std::vector<std::string> names, roles;
    for (const auto& f : folders) {
        names.push_back(f["name"]);
        roles.push_back(f["role"]);
        EXPECT_EQ(f["delimiter"], "/");
    }
    EXPECT_EQ(names.front(), "INBOX");
    // Each role must appear at least once, which also ensures rank() below never returns the end
    // position.
    for (const char* role : {"inbox", "junk", "trash", "archive", "scheduled", "snoozed", "sent", "drafts"})
        EXPECT_NE(std::find(roles.begin(), roles.end(), role), roles.end()) << role;
    // Ordered by role: inbox, snoozed, drafts, scheduled, sent, archive, junk, trash.
    auto rank = [&](const std::string& r) {
        // Index of the first folder with that role in the listed order.
        return std::find(roles.begin(), roles.end(), r) - roles.begin();
    };
    EXPECT_LT(rank("snoozed"), rank("drafts"));
    EXPECT_LT(rank("drafts"), rank("scheduled"));
    EXPECT_LT(rank("scheduled"), rank("sent"));
    EXPECT_LT(rank("sent"), rank("archive"));
    EXPECT_LT(rank("archive"), rank("junk"));
    EXPECT_LT(rank("junk"), rank("trash"));

    // The second call finds them all and creates nothing new.
    auto second = call("folders", fmt::format(R"({{"account":"{}"}})", a.id));
    // An identical payload means no folder was added on the second call.
    EXPECT_EQ(second.payload, first.payload);

    EXPECT_EQ(call("folders", R"({"account":"nobody"})").payload, "account not found");
}

// Lines end in CRLF as the message format requires; the minute is n % 60, so message 120 gets
// minute 00, and each Message-ID is unique per n.
std::string test_message(int n, const std::string& to) {
    return fmt::format(
        "From: Sender {} <sender{}@example.test>\r\nTo: {}\r\nSubject: Message {}\r\n"
        "Date: Mon, 1 Jan 2024 10:{:02}:00 +0000\r\nMessage-ID: <m{}@example.test>\r\n\r\nBody {}\r\n",
        n, n, to, n, n % 60, n, n);
}

// Appends 120 messages to a fresh INBOX in order, so UID i holds message i; every third message
// (40 of them) is marked seen, leaving 80 unread.
TEST_F(Commands, MessagesPagesAndUnread) {
    MailUser user = add_mail_user();
    Account a = fixture_account(user);
    ASSERT_TRUE(save_accounts({a}));
    ASSERT_TRUE(save_password(a.id, user.password));
    // A pool for the direct IMAP calls below.
    auto pool = managed_pool();

    constexpr int kCount = 120;
    for (int i = 1; i <= kCount; ++i) {
        std::optional<std::string> flags;
        if (i % 3 == 0) flags = "(\\Seen)";
        auto st = run(imap::append_message(*pool, a.id, "INBOX", test_message(i, user.login), flags));
        ASSERT_TRUE(st) << error_text(st.error());
    }

    auto page = [&](uint32_t before, uint32_t limit) {
        auto answer = call("messages", fmt::format(R"({{"account":"{}","folder":"INBOX","before":{},"limit":{}}})",
                                                   a.id, before, limit));
        EXPECT_TRUE(answer.ok) << answer.payload;
        return JsonV::parse(answer.payload);
    };
    struct Case {
        uint32_t before, limit;
        size_t count;
        uint32_t first_uid, last_uid;
    };
    // before counts how many of the newest messages to skip, not a UID: before=50 gives UIDs 70
    // down to 21, and before=119 leaves only UID 1. A limit of 0 still returns one item.
    const Case cases[] = {
        {0, 50, 50, 120, 71}, {50, 50, 50, 70, 21}, {100, 50, 20, 20, 1},  {119, 50, 1, 1, 1},
        {120, 50, 0, 0, 0},   {500, 50, 0, 0, 0},   {0, 0, 1, 120, 120},   {0, 1000, 120, 120, 1},
    };
    for (const auto& c : cases) {
        JsonV p = page(c.before, c.limit);
        // total is the folder's full count whatever page is asked for.
        EXPECT_EQ(p["total"], kCount);
        ASSERT_EQ(p["items"].size(), c.count) << c.before << "/" << c.limit;
        if (c.count == 0) continue;
        EXPECT_EQ(p["items"].front()["uid"], c.first_uid);
        EXPECT_EQ(p["items"].back()["uid"], c.last_uid);
    }
    JsonV newest = page(0, 1)["items"][0];
    EXPECT_EQ(newest["subject"], "Message 120");
    EXPECT_EQ(newest["from"]["name"], "Sender 120");
    EXPECT_EQ(newest["from"]["email"], "sender120@example.test");
    // Message 120 is a multiple of 3, so it was appended with the seen flag.
    EXPECT_EQ(newest["seen"], true);
    EXPECT_GT(newest["size"].get<uint32_t>(), 100u);
    // Seconds since the epoch for the Date header of message 120.
    EXPECT_EQ(newest["date"], 1704103200);

    auto unread = call("unread", fmt::format(R"({{"account":"{}","folder":"INBOX"}})", a.id));
    // 120 messages minus the 40 seen ones.
    EXPECT_EQ(unread.payload, "80");
    // Selecting a folder that does not exist is refused by the server; the next call shows the
    // account keeps working afterwards.
    auto missing = call("unread", fmt::format(R"({{"account":"{}","folder":"No Such Folder"}})", a.id));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.payload.rfind("no response: ", 0), 0u) << missing.payload;
    // After the refusal the account still works (a fresh connection if need be).
    EXPECT_EQ(call("unread", fmt::format(R"({{"account":"{}","folder":"INBOX"}})", a.id)).payload, "80");

    // A negative limit fails while the arguments are read, before any IMAP traffic.
    auto bad_limit = call("messages", fmt::format(R"({{"account":"{}","folder":"INBOX","before":0,"limit":-1}})", a.id));
    EXPECT_EQ(bad_limit.payload, "invalid args `limit` for command `messages`: invalid value: integer `-1`, expected u32");
}

// Eight calls run at once across two accounts, even indexes on the TLS account and odd ones on the
// STARTTLS one, the first four listing folders and the rest counting unread.
TEST_F(Commands, TwoAccountsAtOnce) {
    MailUser u1 = add_mail_user(), u2 = add_mail_user();
    Account a1 = fixture_account(u1), a2 = fixture_account(u2, Security::starttls);
    ASSERT_TRUE(save_accounts({a1, a2}));
    ASSERT_TRUE(save_password(a1.id, u1.password));
    ASSERT_TRUE(save_password(a2.id, u2.password));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own slot and the vector never
    // reallocates.
    std::vector<testing_support::Answer> answers(8);
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            const Account& a = i % 2 ? a2 : a1;
            answers[i] = call(i < 4 ? "folders" : "unread",
                              fmt::format(R"({{"account":"{}","folder":"INBOX"}})", a.id));
        });
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) EXPECT_TRUE(answer.ok) << answer.payload;
}

// Dovecot lists such a folder unquoted: * LIST (\HasNoChildren) "/" x[y
TEST_F(Commands, FolderWithABracketInItsName) {
    // The folder name contains a bracket, so listing and selecting it must handle that character
    // in an unquoted name.
    MailUser user = add_mail_user();
    Account a = fixture_account(user);
    ASSERT_TRUE(save_accounts({a}));
    ASSERT_TRUE(save_password(a.id, user.password));
    auto pool = managed_pool();
    {
        // The folder is created with a raw IMAP command on a leased connection, which goes back to
        // the pool afterwards.
        auto lease = run(imap::take_connection(*pool, a.id));
        ASSERT_TRUE(lease) << error_text(lease.error());
        auto created = run(lease->connection->command("CREATE \"x[y\"", imap::Completion::whole));
        ASSERT_TRUE(created) << error_text(created.error());
        run(imap::return_connection(*pool, a.id, std::move(*lease)));
    }
    // One message without flags, so the folder should report one unread message.
    ASSERT_TRUE(run(imap::append_message(*pool, a.id, "x[y", test_message(1, user.login), std::nullopt)));

    auto folders = call("folders", fmt::format(R"({{"account":"{}"}})", a.id));
    ASSERT_TRUE(folders.ok) << folders.payload;
    bool listed = false;
    for (const auto& f : JsonV::parse(folders.payload)) listed = listed || f["name"] == "x[y";
    EXPECT_TRUE(listed) << folders.payload;
    auto page = call("messages", fmt::format(R"({{"account":"{}","folder":"x[y","before":0,"limit":50}})", a.id));
    ASSERT_TRUE(page.ok) << page.payload;
    EXPECT_EQ(JsonV::parse(page.payload)["total"], 1);
    EXPECT_EQ(call("unread", fmt::format(R"({{"account":"{}","folder":"x[y"}})", a.id)).payload, "1");
}

// erin's folders live below her inbox (prefix "INBOX.", "." between names): the
// special folders are made there, once, and so are the folders she creates.
TEST_F(Commands, FoldersUnderThePersonalPrefix) {
    // This user already exists in the mail server's setup rather than being made by add_mail_user.
    Account a = fixture_account(MailUser{"erin@example.test", "erin-pw"});
    ASSERT_TRUE(save_accounts({a}));
    ASSERT_TRUE(save_password(a.id, "erin-pw"));
    auto first = call("folders", fmt::format(R"({{"account":"{}"}})", a.id));
    ASSERT_TRUE(first.ok) << first.payload;
    std::map<std::string, std::string> roles;
    for (const auto& f : JsonV::parse(first.payload)) {
        // Maps each role to its folder name; every folder must use "." as the delimiter.
        roles[f["role"]] = f["name"];
        EXPECT_EQ(f["delimiter"], ".");
    }
    EXPECT_EQ(roles["inbox"], "INBOX");
    EXPECT_EQ(roles["junk"], "INBOX.Junk");
    EXPECT_EQ(roles["trash"], "INBOX.Trash");
    EXPECT_EQ(roles["archive"], "INBOX.Archive");
    EXPECT_EQ(roles["scheduled"], "INBOX.Scheduled");
    EXPECT_EQ(roles["snoozed"], "INBOX.Snoozed");
    EXPECT_EQ(roles["sent"], "INBOX.Sent");
    EXPECT_EQ(roles["drafts"], "INBOX.Drafts");
    // A second call again creates nothing.
    EXPECT_EQ(call("folders", fmt::format(R"({{"account":"{}"}})", a.id)).payload, first.payload);

    // A typed name goes below the prefix; one already there is not put there twice.
    // Dovecot, like Courier and Cyrus, would refuse either at the top.
    const auto create = [&](const std::string& name) {
        // The name goes into the JSON unescaped, so the names used here contain no quotes or
        // backslashes.
        return call("create_folder", fmt::format(R"({{"account":"{}","name":"{}"}})", a.id, name));
    };
    const auto names = [&] {
        std::vector<std::string> out;
        auto listed = call("folders", fmt::format(R"({{"account":"{}"}})", a.id));
        EXPECT_TRUE(listed.ok) << listed.payload;
        for (const auto& f : JsonV::parse(listed.payload)) out.push_back(f["name"]);
        return out;
    };
    for (const std::string name : {"INBOX.Receipts", "INBOX.Bills"})
        (void)call("delete_folder", fmt::format(R"({{"account":"{}","name":"{}"}})", a.id, name));
    // Leftovers from an earlier run are deleted first and the results ignored, so the creates
    // below start from a clean state.
    auto made = create(" Receipts ");
    EXPECT_TRUE(made.ok) << made.payload;
    // A name that already starts with the prefix is used as it is rather than getting the prefix
    // again.
    made = create("INBOX.Bills");
    EXPECT_TRUE(made.ok) << made.payload;
    auto listed = names();
    for (const std::string name : {"INBOX.Receipts", "INBOX.Bills"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    for (const std::string name : {"Receipts", "INBOX.INBOX.Bills"})
        EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    // "INBOX" already exists, so the server refuses to create it and the error is passed on.
    auto again = create("INBOX");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.payload.rfind("the server would not create that folder: no response", 0), 0u) << again.payload;
    for (const std::string name : {"INBOX.Receipts", "INBOX.Bills"}) {
        auto gone = call("delete_folder", fmt::format(R"({{"account":"{}","name":"{}"}})", a.id, name));
        EXPECT_TRUE(gone.ok) << gone.payload;
    }
}

// A command that opens a connection while save_account is storing the new settings
// signs in with the old ones; that connection must not stay pooled.
TEST_F(Commands, SaveAccountDropsConnectionsOpenedBeforeTheStore) {
    // The account moves from the TLS port to imap_port() with STARTTLS, so a connection made with
    // the old settings can be told apart from one made with the new.
    MailUser user = add_mail_user();
    Account old_settings = fixture_account(user, Security::tls);
    ASSERT_TRUE(save_accounts({old_settings}));
    ASSERT_TRUE(save_password(old_settings.id, user.password));
    Account new_settings = old_settings;
    new_settings.incoming_port = imap_port();
    new_settings.incoming_security = Security::starttls;
    // Gives the test direct access to the pool state that the commands use.
    auto pool = managed_pool();
    auto generation = [&] {
        // The coroutine takes pool and id as parameters, which are copied into its frame; captured
        // variables would belong to the lambda object, which is destroyed before the coroutine
        // finishes.
        return run([](std::shared_ptr<imap::Pool> p, std::string id) -> asio::awaitable<uint64_t> {
            co_await p->lock.lock();
            AsyncLockGuard guard(p->lock);
            // operator[] inserts 0 for an id that has no entry, so an account with no recorded
            // generation reads as 0.
            co_return p->generations[id];
        }(pool, old_settings.id));
    };
    auto pooled = [&] {
        return run([](std::shared_ptr<imap::Pool> p, std::string id) -> asio::awaitable<bool> {
            co_await p->lock.lock();
            AsyncLockGuard guard(p->lock);
            // True when a connection for the account is held in the pool.
            co_return p->connections.count(id) > 0;
        }(pool, old_settings.id));
    };
    const uint64_t before = generation();

    testing_support::Answer saved;
    // Holding this mutex makes save_account wait at the point where it stores the new settings.
    std::unique_lock store_held(accounts_cycle_mutex());
    std::thread save([&] {
        saved = call("save_account", save_args(input_json(new_settings, new_settings.id.c_str()), ""));
    });
    // The save has signed in and forgotten the old connection; it waits for the store.
    for (int i = 0; i < 500 && generation() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Polls for up to 500 × 10 ms; a changed generation shows the save has signed in and dropped
    // the old connection, and is now blocked on the store.
    ASSERT_NE(generation(), before);
    // The settings are not stored yet, so this command signs in with the old ones and leaves its
    // connection in the pool.
    auto unread = call("unread", fmt::format(R"({{"account":"{}","folder":"INBOX"}})", old_settings.id));
    EXPECT_TRUE(unread.ok) << unread.payload;
    EXPECT_TRUE(pooled());  // signed in with the old settings
    // Releases the store so that save_account can finish.
    store_held.unlock();
    save.join();
    ASSERT_TRUE(saved.ok) << saved.payload;
    // After the save the connection opened with the old settings is gone from the pool.
    EXPECT_FALSE(pooled());
    // The new port has reached the accounts file.
    EXPECT_EQ(find_account(old_settings.id)->incoming_port, imap_port());
}

}  // namespace
