// Reading mail and working on it through the dispatcher, as the page calls the
// commands, against the real Dovecot: the message corpus of tests/fixtures/mail
// appended over IMAP and opened, attachments saved, flags, moves, deletes, search,
// starred and folder management, for IMAP and POP3 accounts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/dispatch.hpp"
#include "fake_imap_server.hpp"
#include "fixture_env.hpp"
#include "imap/operations.hpp"
#include "mail/message_view.hpp"
#include "mail_users.hpp"
#include "outcome.hpp"

namespace quillery {
namespace {

using test::text_of;
using test::env_port;

namespace fs = std::filesystem;
using JsonV = nlohmann::json;
using test::run;
using testing_support::call;

// A fixture message with CR LF line ends, as it travels over IMAP.
std::string fixture(const std::string& name) {
    // Binary mode keeps the stored LF line ends untranslated for the loop below; a missing fixture
    // yields an empty string rather than an error.
    std::ifstream f(std::string(QUILLERY_SOURCE_DIR) + "/tests/fixtures/mail/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string crlf;
    // Each LF gets a CR put before it, so "a\nb" becomes "a\r\nb"; a file that already held CR LF
    // would come out with CR CR LF.
    for (const char c : ss.str()) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// The order matters: tests append these in this order to a fresh mailbox, so the message at index
// i gets IMAP UID i+1 and attacks.eml is the newest.
const std::vector<std::string> kCorpus = {"alternative.eml", "related.eml", "charsets.eml",
                                          "attached.eml",    "plain.eml",   "attacks.eml"};

// Each test gets a new mail user with two stored accounts on the same mailbox, one IMAP and one
// POP3, plus a Downloads folder named through user-dirs.dirs in the temporary config.
class Reading : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the Dovecot environment the test stops here, before any user or account is made.
        ASSERT_TRUE(test::dovecot_env());
        user = testing_support::add_mail_user();
        imap = testing_support::fixture_account(user);
        // The POP3 account starts as a copy of the IMAP one and differs only in id, protocol and
        // port, so both read the same mailbox with the same password.
        pop3 = testing_support::fixture_account(user);
        pop3.id = "pop3-" + imap.id;
        pop3.protocol = Protocol::pop3;
        pop3.incoming_port = env_port("DC_POP3S");
        // Accounts and both passwords must be stored before any dispatcher call, since every call
        // names its account by id.
        ASSERT_TRUE(save_accounts({imap, pop3}));
        ASSERT_TRUE(save_password(imap.id, user.password));
        ASSERT_TRUE(save_password(pop3.id, user.password));
        downloads = config.path() / "Downloads";
        fs::create_directories(downloads);
        // The downloads path is written in the user-dirs format; the save_attachment assertions
        // below expect files to land in exactly this folder.
        std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    }

    void append(const std::string& folder, const std::string& message) {
        // Appends straight over IMAP, not through the dispatcher; with no flags given, every
        // appended message starts unseen.
        auto st = run(imap::append_message(pool, imap.id, folder, message, std::nullopt));
        ASSERT_TRUE(st) << text_of(st);
    }

    // Arguments go over as dumped JSON text, as the page sends them; on a refusal the failure is
    // recorded and a JSON string starting "failed: " is returned so the caller's indexing still
    // has a value to work on.
    JsonV ok(const std::string& name, const JsonV& args) {
        auto answer = call(name, args.dump());
        EXPECT_TRUE(answer.ok) << name << ": " << answer.payload;
        return answer.ok ? JsonV::parse(answer.payload) : JsonV("failed: " + answer.payload);
    }
    // The counterpart of ok: it expects a refusal and returns the error text as is, for exact or
    // prefix comparison.
    std::string refused(const std::string& name, const JsonV& args) {
        auto answer = call(name, args.dump());
        EXPECT_FALSE(answer.ok) << name << " answered " << answer.payload;
        return answer.payload;
    }

    // Asks for the first page of up to 50 items; the tests read the items newest first, so item 0
    // is the last message appended.
    JsonV page(const Account& a, const std::string& folder) {
        return ok("messages", {{"account", a.id}, {"folder", folder}, {"before", 0}, {"limit", 50}})["items"];
    }
    // Listing the folders is also what makes the server create the special folders, which the flag
    // test relies on.
    std::vector<std::string> folder_names() {
        std::vector<std::string> out;
        for (const auto& f : ok("folders", {{"account", imap.id}})) out.push_back(f["name"]);
        return out;
    }

    testing_support::TempConfig config;
    testing_support::MailUser user;
    Account imap, pop3;
    fs::path downloads;
    imap::Pool& pool = *managed_pool();
};

// Builds a minimal single-part message; the sender defaults to a plain address, and the search
// test passes an encoded one instead.
std::string subject_message(const std::string& subject, const std::string& from = "Sender <s@example.test>") {
    return fmt::format("From: {}\r\nTo: r@example.test\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n",
                       from, subject);
}

TEST_F(Reading, OpenTheCorpusOverImapAndPop3) {
    for (const auto& name : kCorpus) append("INBOX", fixture(name));
    for (size_t i = 0; i < kCorpus.size(); ++i) {
        SCOPED_TRACE(kCorpus[i]);
        // UID i+1 holds only because the user is new and the appends went in corpus order.
        const uint32_t uid = static_cast<uint32_t>(i + 1);
        // The expected view is rendered locally from the same fixture, so the dispatcher's answer
        // must equal write_message_view of it byte for byte.
        auto expected = render_message(uid, fixture(kCorpus[i]));
        ASSERT_TRUE(expected);
        auto answer = call("open_message", JsonV{{"account", imap.id}, {"folder", "INBOX"}, {"uid", uid},
                                                 {"markRead", false}}.dump());
        ASSERT_TRUE(answer.ok) << answer.payload;
        EXPECT_EQ(answer.payload, write_message_view(*expected));
    }
    // markRead false left everything unseen; absent (or null) marks the message seen.
    for (const auto& item : page(imap, "INBOX")) EXPECT_FALSE(item["seen"]);
    // UID 2 is related.eml; leaving markRead out marks it seen.
    const JsonV view = ok("open_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 2}});
    EXPECT_EQ(view["attachments"].size(), 4u);
    ok("open_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 1}, {"markRead", nullptr}});
    // Only UIDs 1 and 2 were opened without markRead false, so exactly those two are seen and the
    // other four stay unseen.
    for (const auto& item : page(imap, "INBOX")) EXPECT_EQ(item["seen"], item["uid"] == 1 || item["uid"] == 2);

    EXPECT_EQ(refused("open_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 99}}),
              "message not found - it may have been moved or deleted");
    // A uid given as a string fails argument typing, and the refusal names the argument, the
    // command and the expected type.
    EXPECT_EQ(refused("open_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", "1"}}),
              "invalid args `uid` for command `open_message`: invalid type: string \"1\", expected u32");

    // The same mailbox over POP3: the newest message by its local number.
    const JsonV items = page(pop3, "INBOX");
    ASSERT_EQ(items.size(), kCorpus.size());
    // Item 0 of the POP3 page is the newest message, attacks.eml; its uid is the POP3 local
    // number, which need not match the IMAP UID.
    const uint32_t newest = items[0]["uid"];
    auto attacks = render_message(newest, fixture("attacks.eml"));
    ASSERT_TRUE(attacks);
    auto answer = call("open_message", JsonV{{"account", pop3.id}, {"folder", "INBOX"}, {"uid", newest}}.dump());
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, write_message_view(*attacks));
    // Opening over POP3 without markRead also shows the message as seen on the next page.
    EXPECT_TRUE(page(pop3, "INBOX")[0]["seen"]);
}

TEST_F(Reading, SaveAttachmentsIntoDownloads) {
    append("INBOX", fixture("related.eml"));
    const auto save = [&](const Account& a, uint32_t uid, uint64_t index) {
        return ok("save_attachment", {{"account", a.id}, {"folder", "INBOX"}, {"uid", uid}, {"index", index}});
    };
    // Index 1 is the PDF; saving it a second time does not overwrite but takes the next free name,
    // with " (1)" put before the extension.
    EXPECT_EQ(save(imap, 1, 1), (downloads / "r\xC3\xA9sum\xC3\xA9.pdf").string());
    EXPECT_EQ(save(imap, 1, 1), (downloads / "r\xC3\xA9sum\xC3\xA9 (1).pdf").string());
    // The second copy holds the full attachment, 54 bytes, not a truncated or empty file.
    EXPECT_EQ(fs::file_size(downloads / "r\xC3\xA9sum\xC3\xA9 (1).pdf"), 54u);
    EXPECT_EQ(save(imap, 1, 0), (downloads / "logo.png").string());  // the inlined picture keeps its number
    EXPECT_EQ(save(imap, 1, 3), (downloads / "attachment").string());  // empty filename
    // The fallback name collides like any other, and with no extension the counter goes at the
    // end.
    EXPECT_EQ(save(imap, 1, 4), (downloads / "attachment (1)").string());
    // A dangling link planted under the wanted name is passed over, not followed.
    fs::create_symlink(config.path() / "planted", downloads / "notes \xE2\x80\x93 \xE2\x82\xAC.txt");
    // The link stands under the wanted name although its target does not exist, so the saver takes
    // the " (1)" name and the target is never created, as the next line checks.
    EXPECT_EQ(save(imap, 1, 2), (downloads / "notes \xE2\x80\x93 \xE2\x82\xAC (1).txt").string());
    EXPECT_FALSE(fs::exists(config.path() / "planted"));
    // Indices 0 to 4 exist, so index 5 is one past the last attachment and is refused.
    EXPECT_EQ(refused("save_attachment", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 1}, {"index", 5}}),
              "attachment not found");
    EXPECT_FALSE(page(imap, "INBOX")[0]["seen"]);  // saving does not mark it read

    // Over POP3: the same numbering, and the State keeps it unseen.
    const uint32_t local = page(pop3, "INBOX")[0]["uid"];
    // The counter goes on to (2) because both earlier PDF names are taken in the same folder,
    // whichever account saved them.
    EXPECT_EQ(save(pop3, local, 1), (downloads / "r\xC3\xA9sum\xC3\xA9 (2).pdf").string());
    EXPECT_FALSE(page(pop3, "INBOX")[0]["seen"]);

    // Each save left its one file with the attachment's bytes, and nothing else
    // (no temporary file) is in the folder.
    const std::vector<std::pair<std::string, uint64_t>> files{
        {"r\xC3\xA9sum\xC3\xA9.pdf", 1}, {"r\xC3\xA9sum\xC3\xA9 (1).pdf", 1}, {"r\xC3\xA9sum\xC3\xA9 (2).pdf", 1},
        {"logo.png", 0}, {"attachment", 3}, {"attachment (1)", 4}, {"notes \xE2\x80\x93 \xE2\x82\xAC (1).txt", 2}};
    // The expected listing starts with the planted link, since the directory listing below
    // includes it.
    std::set<std::string> expected{"notes \xE2\x80\x93 \xE2\x82\xAC.txt"};  // the planted link
    for (const auto& [name, index] : files) {
        SCOPED_TRACE(name);
        expected.insert(name);
        // The attachment is decoded locally from the fixture, and each saved file must equal its
        // content exactly.
        const auto attachment = attachment_bytes(fixture("related.eml"), index);
        ASSERT_TRUE(attachment);
        std::ifstream saved(downloads / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), attachment->content);
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads)) names.insert(entry.path().filename().string());
    // Equality rather than inclusion, so any extra entry, such as a leftover temporary file, fails
    // the test.
    EXPECT_EQ(names, expected);

    // Behind a Subject longer than the parser is given, after a short attachment:
    // an attached message is still listed and saved as its own bytes.
    const std::string inner = "From: x@example.test\r\nSubject: inner\r\n\r\ninner body";
    // The Subject alone is 16500 characters; the parts after it are a plain text body, a base64
    // attachment the asserts below expect to be 10 bytes, and an attached message.
    append("INBOX", "From: s@example.test\r\nSubject: " + std::string(16500, 's') +
                        "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                        "--b\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nMDEyMzQ1Njc4OQ==\r\n"
                        "--b\r\nContent-Type: message/rfc822; name=m.eml\r\n\r\n" +
                        inner + "\r\n--b--\r\n");
    const JsonV view = ok("open_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 2}, {"markRead", false}});
    // The text/plain part is the body, not an attachment, so two are listed: a.bin first, then
    // m.eml.
    ASSERT_EQ(view["attachments"].size(), 2u);
    EXPECT_EQ(view["attachments"][0]["size"], 10u);
    EXPECT_EQ(view["attachments"][1]["name"], "m.eml");
    // The attached message's size is that of the inner text alone, without the CR LF that precedes
    // the closing boundary.
    EXPECT_EQ(view["attachments"][1]["size"], inner.size());
    EXPECT_EQ(save(imap, 2, 0), (downloads / "a.bin").string());
    EXPECT_EQ(save(imap, 2, 1), (downloads / "m.eml").string());
    std::ifstream saved(downloads / "m.eml", std::ios::binary);
    std::stringstream bytes;
    bytes << saved.rdbuf();
    EXPECT_EQ(bytes.str(), inner);
    EXPECT_EQ(fs::file_size(downloads / "a.bin"), 10u);
}

TEST_F(Reading, FlagsStarredMoveAndDelete) {
    for (int n = 1; n <= 4; ++n) append("INBOX", subject_message(fmt::format("Message {}", n)));
    const auto folders = folder_names();  // creates the special folders
    ASSERT_NE(std::find(folders.begin(), folders.end(), "Trash"), folders.end());

    // Flag names are matched exactly in lower case: a capitalised name, a name outside the
    // accepted set and an empty one each get the same refusal.
    for (const std::string bad : {"Seen", "deleted", ""})
        EXPECT_EQ(refused("set_flag", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 1}, {"flag", bad}, {"on", true}}),
                  "unknown flag");
    for (int uid : {1, 3}) {
        // A successful set_flag answers JSON null.
        EXPECT_EQ(ok("set_flag", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", uid}, {"flag", "flagged"}, {"on", true}}),
                  nullptr);
    }
    ok("set_flag", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 2}, {"flag", "answered"}, {"on", true}});
    ok("set_flag", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 3}, {"flag", "seen"}, {"on", true}});
    // Turning seen on and then off leaves UID 3 unseen while its flagged mark stays.
    ok("set_flag", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 3}, {"flag", "seen"}, {"on", false}});
    const JsonV items = page(imap, "INBOX");
    // The page is newest first, UIDs 4, 3, 2, 1, so index 1 is UID 3 and index 2 is UID 2.
    EXPECT_EQ(items[1]["uid"], 3);
    EXPECT_TRUE(items[1]["flagged"]);
    EXPECT_FALSE(items[1]["seen"]);
    EXPECT_TRUE(items[2]["answered"]);

    // Starred lists only the flagged messages, newest first, UIDs 3 then 1, and reports the folder
    // they came from.
    const JsonV starred = ok("starred", {{"account", imap.id}});
    EXPECT_EQ(starred["folder"], "INBOX");
    ASSERT_EQ(starred["items"].size(), 2u);
    EXPECT_EQ(starred["items"][0]["uid"], 3);
    EXPECT_EQ(starred["items"][1]["uid"], 1);

    // Move, then delete: into Trash, and from Trash for good.
    EXPECT_EQ(ok("move_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 4}, {"target", "Archive"}}), nullptr);
    // The move leaves UID 4 as the only message in Archive.
    EXPECT_EQ(page(imap, "Archive").size(), 1u);
    EXPECT_EQ(ok("delete_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 1}}), nullptr);
    EXPECT_EQ(ok("delete_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 2}}), nullptr);
    // Deleting from INBOX moves the message to Trash rather than removing it, so UID 3 alone is
    // left in INBOX and Trash holds two.
    EXPECT_EQ(page(imap, "INBOX").size(), 1u);
    JsonV trash = page(imap, "Trash");
    ASSERT_EQ(trash.size(), 2u);
    // Another client's deletion mark on the other message is not expunged with ours.
    const uint32_t keep = trash[1]["uid"], gone = trash[0]["uid"];
    // The deletion mark is set straight over IMAP, as another client would set it, without the
    // dispatcher.
    auto marked = run(imap::set_message_flag(pool, imap.id, "Trash", keep, "\\Deleted", true));
    ASSERT_TRUE(marked);
    // Deleting inside Trash removes the message for good; keep surviving shows the expunge reached
    // only the named UID despite keep's own deletion mark.
    EXPECT_EQ(ok("delete_message", {{"account", imap.id}, {"folder", "Trash"}, {"uid", gone}}), nullptr);
    trash = page(imap, "Trash");
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0]["uid"], keep);
    // A UID that is no longer there: nothing to delete, no error.
    EXPECT_EQ(ok("delete_message", {{"account", imap.id}, {"folder", "Trash"}, {"uid", 999}}), nullptr);
    // An unknown target comes back as the server's refusal with TRYCREATE; rfind at 0 checks the
    // prefix only.
    EXPECT_EQ(refused("move_message", {{"account", imap.id}, {"folder", "INBOX"}, {"uid", 3}, {"target", "No such"}})
                  .rfind("no response: code: Some(TRYCREATE)", 0),
              0u);
}

TEST_F(Reading, SearchWithNonAsciiText) {
    // This Subject is RFC 2047 encoded, while message 3 below carries the same word as raw UTF-8,
    // so the search must match both forms.
    append("INBOX", subject_message("=?UTF-8?Q?Cr=C3=A8me_br=C3=BBl=C3=A9e?= recipe"));
    append("INBOX", subject_message("Plain subject", "=?UTF-8?Q?J=C3=BCrgen?= <juergen@example.test>"));
    append("INBOX", subject_message("Another br\xC3\xBBl\xC3\xA9" "e"));
    const auto search = [&](const Account& a, const std::string& q) {
        std::vector<uint32_t> uids;
        for (const auto& item : ok("search", {{"account", a.id}, {"folder", "INBOX"}, {"query", q}}))
            uids.push_back(item["uid"]);
        return uids;
    };
    // Both matches come back newest first, UID 3 before UID 1.
    EXPECT_EQ(search(imap, "br\xC3\xBBl\xC3\xA9" "e"), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(search(imap, "J\xC3\xBCrgen"), (std::vector<uint32_t>{2}));
    // A query with a stray quote and backslash is sent without breaking the command and simply
    // matches nothing.
    EXPECT_EQ(search(imap, "\"bro\\ken"), (std::vector<uint32_t>{}));
    EXPECT_EQ(search(imap, "nothing like it"), (std::vector<uint32_t>{}));
    // A CR LF inside the query is refused by validation, and the message names the LF.
    EXPECT_EQ(refused("search", {{"account", imap.id}, {"folder", "INBOX"}, {"query", "a\r\nb"}}),
              "validate: invalid character in input: '\n'");
    // An unknown folder gets the server's no response, checked by prefix.
    EXPECT_EQ(refused("search", {{"account", imap.id}, {"folder", "Nope"}, {"query", "x"}}).rfind("no response", 0), 0u);
    // POP3: subject and sender, any letter case.
    const JsonV pop = ok("search", {{"account", pop3.id}, {"folder", "ignored"}, {"query", "J\xC3\x9CRGEN"}});
    ASSERT_EQ(pop.size(), 1u);
    EXPECT_EQ(pop[0]["subject"], "Plain subject");
    // An empty query over POP3 matches all three messages.
    EXPECT_EQ(ok("search", {{"account", pop3.id}, {"folder", "x"}, {"query", ""}}).size(), 3u);
}

TEST_F(Reading, FolderManagement) {
    // The padded name is trimmed before creation, and the folder list shows it in its IMAP encoded
    // form, checked next.
    EXPECT_EQ(ok("create_folder", {{"account", imap.id}, {"name", "  Re\xC3\xA7us  "}}), nullptr);
    auto names = folder_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "Re&AOc-us"), names.end());
    // Creating the unpadded name again meets ALREADYEXISTS, which shows the first create had
    // trimmed the spaces.
    EXPECT_EQ(refused("create_folder", {{"account", imap.id}, {"name", "Re\xC3\xA7us"}})
                  .rfind("the server would not create that folder: no response: code: Some(ALREADYEXISTS)", 0),
              0u);
    // A name that is blank after trimming is refused with a prompt.
    EXPECT_EQ(refused("create_folder", {{"account", imap.id}, {"name", "   "}}), "enter a folder name");
    // A newline in the name fails validation, and the text is wrapped in the create-folder prefix.
    EXPECT_EQ(refused("create_folder", {{"account", imap.id}, {"name", "a\nb"}}),
              "the server would not create that folder: validate: invalid character in input: '\n'");
    // The from name is given in its encoded form as listed, the to name as typed; the listing then
    // shows the new name encoded, with the ampersand escaped.
    EXPECT_EQ(ok("rename_folder", {{"account", imap.id}, {"from", "Re&AOc-us"}, {"to", "\xC3\x9c" "brig & co"}}), nullptr);
    names = folder_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "Re&AOc-us"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "&ANw-brig &- co"), names.end());
    // The subscription list from doveadm shows names as typed: the renamed folder must be
    // subscribed and the old name gone.
    auto subscribed = test::doveadm(*test::dovecot_env(), fmt::format("mailbox list -u {} -s", user.login));
    ASSERT_TRUE(subscribed);
    EXPECT_NE(subscribed->find("\xC3\x9c" "brig & co"), std::string::npos) << *subscribed;
    EXPECT_EQ(subscribed->find("Re\xC3\xA7us"), std::string::npos) << *subscribed;
    // delete_folder also takes the encoded name as listed.
    EXPECT_EQ(ok("delete_folder", {{"account", imap.id}, {"name", "&ANw-brig &- co"}}), nullptr);
    names = folder_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "&ANw-brig &- co"), names.end());
    // A folder that never existed gets the server's refusal behind the delete-folder prefix.
    EXPECT_EQ(refused("delete_folder", {{"account", imap.id}, {"name", "Never there"}})
                  .rfind("the server would not delete that folder: no response", 0),
              0u);
}

TEST_F(Reading, Pop3DeleteIsForGoodAndFoldersAreRefused) {
    for (int n = 1; n <= 3; ++n) append("INBOX", subject_message(fmt::format("Message {}", n)));
    JsonV items = page(pop3, "INBOX");
    ASSERT_EQ(items.size(), 3u);
    // The page is newest first, so items[1] is Message 2.
    const uint32_t middle = items[1]["uid"];
    // Flags work over POP3 too; starred then shows only the flagged newest message, not the middle
    // one marked answered.
    ok("set_flag", {{"account", pop3.id}, {"folder", "INBOX"}, {"uid", items[0]["uid"]}, {"flag", "flagged"}, {"on", true}});
    EXPECT_EQ(ok("set_flag", {{"account", pop3.id}, {"folder", "INBOX"}, {"uid", middle}, {"flag", "answered"}, {"on", true}}),
              nullptr);
    const JsonV starred = ok("starred", {{"account", pop3.id}});
    EXPECT_EQ(starred["folder"], "INBOX");
    ASSERT_EQ(starred["items"].size(), 1u);
    EXPECT_EQ(starred["items"][0]["uid"], items[0]["uid"]);

    // A POP3 delete removes the message for good: two remain, Message 3 then Message 1.
    EXPECT_EQ(ok("delete_message", {{"account", pop3.id}, {"folder", "INBOX"}, {"uid", middle}}), nullptr);
    items = page(pop3, "INBOX");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["subject"], "Message 3");
    EXPECT_EQ(items[1]["subject"], "Message 1");
    // Deleting the same local number again is refused, unlike IMAP, where a missing UID is quietly
    // accepted.
    EXPECT_EQ(refused("delete_message", {{"account", pop3.id}, {"folder", "INBOX"}, {"uid", middle}}),
              "message not found - it may have been deleted");

    // Each folder operation on a POP3 account is refused with this same text.
    const std::string no_folders = "POP3 accounts have only the inbox - switch the account to IMAP to use folders";
    EXPECT_EQ(refused("move_message", {{"account", pop3.id}, {"folder", "INBOX"}, {"uid", 1}, {"target", "X"}}), no_folders);
    EXPECT_EQ(refused("create_folder", {{"account", pop3.id}, {"name", "X"}}), no_folders);
    EXPECT_EQ(refused("rename_folder", {{"account", pop3.id}, {"from", "X"}, {"to", "Y"}}), no_folders);
    EXPECT_EQ(refused("delete_folder", {{"account", pop3.id}, {"name", "X"}}), no_folders);
}

}  // namespace
}  // namespace quillery
