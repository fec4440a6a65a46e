// The account store on disk: configuration folder, accounts.json, ids, store and
// delete, state file paths. Each test has its own XDG_CONFIG_HOME. Passwords are
// left out here (empty passwords never reach the keychain); see the keychain tests.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <locale>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "accounts/store.hpp"
#include "accounts_env.hpp"
#include "call.hpp"

namespace quillery {
namespace {

namespace fs = std::filesystem;
using testing_support::call;
using testing_support::EnvGuard;
using testing_support::sample_account;
using testing_support::TempConfigHome;

// Keeps list order and any repeated ids, so tests can check order and count.
std::vector<std::string> ids_of(const std::vector<Account>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
}

// EXPECT rather than ASSERT because this function returns a value; on a failed read the empty list
// also makes the caller's comparison fail.
std::vector<std::string> stored_ids() {
    auto list = load_accounts();
    EXPECT_TRUE(list) << error_text(list.error());
    return list ? ids_of(*list) : std::vector<std::string>{};
}

// For example, fmt_id(2, 5) is "t2-5", so every thread and step gets its own id.
std::string fmt_id(int thread, int i) { return "t" + std::to_string(thread) + "-" + std::to_string(i); }

// save_accounts replaces the whole list rather than adding to it; the ASSERT returns only from
// this helper.
void store_all(const std::vector<std::string>& ids) {
    std::vector<Account> list;
    for (const auto& id : ids) list.push_back(sample_account(id));
    auto st = save_accounts(list);
    ASSERT_TRUE(st) << error_text(st.error());
}

// ---- Configuration folder ----

TEST(ConfigFolder, IsQuilleryUnderXdgConfigHomeAndIsCreated) {
    TempConfigHome home;
    auto folder = config_folder();
    ASSERT_TRUE(folder) << error_text(folder.error());
    EXPECT_EQ(*folder, home.folder());
    EXPECT_TRUE(fs::is_directory(home.folder()));
}

// The order of steps matters: with HOME set and XDG_CONFIG_HOME unset the folder is under
// HOME/.config; a relative XDG_CONFIG_HOME changes nothing; with both unset config_folder and the
// list_accounts command both give the same error.
TEST(ConfigFolder, FallsBackToHomeDotConfigAndFailsWithoutEither) {
    TempConfigHome home;
    EnvGuard xdg("XDG_CONFIG_HOME");
    EnvGuard home_var("HOME");
    xdg.unset();
    home_var.set(home.root().string());
    auto folder = config_folder();
    ASSERT_TRUE(folder) << error_text(folder.error());
    EXPECT_EQ(*folder, home.root() / ".config" / "quillery");

    xdg.set("relative/path");  // not absolute: ignored, as the XDG rules say
    folder = config_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home.root() / ".config" / "quillery");

    xdg.unset();
    home_var.unset();
    folder = config_folder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(error_text(folder.error()), "no config folder");
    EXPECT_EQ(call("list_accounts").payload, "no config folder");
}

TEST(ConfigFolder, FolderThatCannotBeCreatedGivesTheSystemMessage) {
    TempConfigHome home;
    // A plain file stands where the quillery folder belongs, so creating the folder fails with the
    // system's ENOTDIR text.
    testing_support::write_file(home.config_home() / "quillery", "a file, not a folder");
    auto folder = config_folder();
    ASSERT_FALSE(folder);
    EXPECT_EQ(error_text(folder.error()), "Not a directory");
}

TEST(ConfigFolder, LegacyFolderAloneIsMovedWithItsAccounts) {
    TempConfigHome home;
    // The legacy folder is moved as a whole, so its state subfolder and files come along with
    // accounts.json.
    fs::path legacy = home.config_home() / "hollin-mail";
    fs::create_directories(legacy / "state");
    testing_support::write_file(legacy / "accounts.json", write_accounts_pretty({sample_account("old")}));
    testing_support::write_file(legacy / "state" / "old.pop3.json", "{}");

    EXPECT_EQ(stored_ids(), std::vector<std::string>{"old"});
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(home.folder() / "state" / "old.pop3.json"));
}

TEST(ConfigFolder, BothFoldersPresentLeavesTheLegacyOneAlone) {
    TempConfigHome home;
    fs::path legacy = home.config_home() / "hollin-mail";
    fs::create_directories(legacy);
    // The legacy accounts file must stay exactly as written even after a store into the new
    // folder.
    testing_support::write_file(legacy / "accounts.json", write_accounts_pretty({sample_account("old")}));
    home.write_accounts(write_accounts_pretty({sample_account("new")}));

    EXPECT_EQ(stored_ids(), std::vector<std::string>{"new"});
    ASSERT_TRUE(store_account(sample_account("added"), ""));
    EXPECT_EQ(testing_support::read_file(legacy / "accounts.json"), write_accounts_pretty({sample_account("old")}));
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"new", "added"}));
}

// ---- Reading accounts.json ----

TEST(LoadAccounts, MissingFileIsAnEmptyListAndCreatesNoFile) {
    // Reading alone writes nothing: neither accounts.json nor its temporary file appears.
    TempConfigHome home;
    auto list = load_accounts();
    ASSERT_TRUE(list) << error_text(list.error());
    EXPECT_TRUE(list->empty());
    auto answer = call("list_accounts");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "[]");
    auto found = find_account("anything");
    ASSERT_FALSE(found);
    EXPECT_EQ(error_text(found.error()), "account not found");
    EXPECT_FALSE(home.read_accounts().has_value());
    EXPECT_FALSE(fs::exists(home.folder() / "accounts.json.tmp"));
}

TEST(LoadAccounts, ListAccountsAnswersTheCompactForm) {
    TempConfigHome home;
    store_all({"a", "b"});
    auto answer = call("list_accounts");
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload,
              "[" + compact(account_json(sample_account("a"))) + "," + compact(account_json(sample_account("b"))) + "]");
}

TEST(LoadAccounts, ByteOrderMarksAreSkippedAndNotWrittenBack) {
    TempConfigHome home;
    // Two byte-order marks precede the text; the rewrite after the store leaves both out.
    home.write_accounts("\xEF\xBB\xBF\xEF\xBB\xBF" + write_accounts_pretty({sample_account("a")}));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"a"});
    ASSERT_TRUE(store_account(sample_account("b"), ""));
    EXPECT_EQ(home.read_accounts(), write_accounts_pretty({sample_account("a"), sample_account("b")}));
}

TEST(LoadAccounts, BadFilesFailAndAreNeverOverwritten) {
    struct Case {
        const char* label;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"not UTF-8", "[\"\xFF\"]", "stream did not contain valid UTF-8"},
        {"empty", "", "accounts.json is not valid: EOF while parsing a value at line 1 column 0"},
        {"white space only", "\n  \n", "accounts.json is not valid: EOF while parsing a value at line 3 column 0"},
        {"an object", "{}", "accounts.json is not valid: invalid type: map, expected a sequence at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempConfigHome home;
        home.write_accounts(c.text);
        auto list = load_accounts();
        ASSERT_FALSE(list);
        EXPECT_EQ(error_text(list.error()), c.error);
        EXPECT_EQ(call("list_accounts").payload, c.error);
        auto found = find_account("a");
        ASSERT_FALSE(found);
        EXPECT_EQ(error_text(found.error()), c.error);

        auto stored = store_account(sample_account("a"), "");
        ASSERT_FALSE(stored);
        EXPECT_EQ(error_text(stored.error()), c.error);
        auto deleted = delete_account("a");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(error_text(deleted.error()), c.error);
        EXPECT_EQ(home.read_accounts(), c.text);
    }
}

TEST(LoadAccounts, UnreadableFileGivesTheSystemMessage) {
    TempConfigHome home;
    // A folder in the file's place makes reading fail with the system's EISDIR text.
    fs::create_directories(home.accounts_file());  // a folder where the file belongs
    auto list = load_accounts();
    ASSERT_FALSE(list);
    EXPECT_EQ(error_text(list.error()), "Is a directory");
}

// ---- Writing accounts.json ----

TEST(SaveAccounts, WritesThePrettyFormThroughATemporaryFile) {
    TempConfigHome home;
    std::vector<Account> list = {sample_account("a"), sample_account("b")};
    // Besides matching the pretty form, no temporary file may remain, and the list reads back
    // equal.
    ASSERT_TRUE(save_accounts(list));
    EXPECT_EQ(home.read_accounts(), write_accounts_pretty(list));
    EXPECT_FALSE(fs::exists(home.folder() / "accounts.json.tmp"));
    auto back = load_accounts();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);

    // Saving an empty list still writes a file, holding "[]".
    ASSERT_TRUE(save_accounts({}));
    EXPECT_EQ(home.read_accounts(), "[]");
}

// The file names the servers and user names of every account: only its owner
// may read it, whatever the process's umask.
TEST(SaveAccounts, OnlyTheOwnerMayReadTheFile) {
    TempConfigHome home;
    home.write_accounts("[]");
    // The file starts out readable by group and others, so the check shows that saving sets the
    // mode itself rather than keeping the old one.
    fs::permissions(home.accounts_file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(save_accounts({sample_account("a")}));
    EXPECT_EQ(fs::status(home.accounts_file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SaveAccounts, FailedTemporaryWriteLeavesTheOldFile) {
    TempConfigHome home;
    store_all({"a"});
    std::string before = *home.read_accounts();
    // With a folder named like the temporary file, the save fails before the old file is touched,
    // and a later store fails the same way.
    fs::create_directories(home.folder() / "accounts.json.tmp");  // cannot be opened for writing, not even by root
    auto st = save_accounts({sample_account("b")});
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()), "Is a directory");
    EXPECT_EQ(home.read_accounts(), before);
    auto stored = store_account(sample_account("c"), "");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"a"});
}

TEST(SaveAccounts, FailedReplacementKeepsTheTemporaryFile) {
    TempConfigHome home;
    // rename() fails here, so the new content is left behind in the temporary file and the folder
    // in the way stays.
    fs::create_directories(home.accounts_file() / "inside");  // rename() cannot replace a non-empty folder
    auto st = save_accounts({sample_account("b")});
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()), "Is a directory");
    EXPECT_TRUE(fs::is_directory(home.accounts_file() / "inside"));
    EXPECT_EQ(testing_support::read_file(home.folder() / "accounts.json.tmp"),
              write_accounts_pretty({sample_account("b")}));
}

// ---- Ids ----

TEST(NewAccountId, MapsEveryCharacterButAsciiLettersAndDigitsToAHyphen) {
    TempConfigHome home;
    struct Case {
        std::string email;
        std::string id;
    };
    const Case cases[] = {
        {"Ann.Lee@Mail.Test", "ann-lee-mail-test"},
        {"j\xC3\xB6rg@example.de", "j-rg-example-de"},              // one hyphen per non-ASCII letter
        {"a___b@x.org", "a---b-x-org"},                             // neighbouring hyphens are kept
        {" A+B@x ", "-a-b-x-"},                                     // nothing is trimmed
        {"", ""},
        {"USER9@EXAMPLE.COM", "user9-example-com"},
        {"\xE2\x84\xAA@x", "k-x"},                                  // KELVIN SIGN lower-cases to ASCII k
        {"\xC4\xB0@x", "i--x"},                                     // I WITH DOT ABOVE -> i + combining dot
        {"\xC3\x80" "B", "-b"},                                     // A WITH GRAVE -> a with grave, not ASCII
        {"\xF0\x9F\x98\x80@x", "--x"},                              // one code point, one hyphen
        {"\xE1\xBA\x9E@x", "--x"},                                  // CAPITAL SHARP S -> sharp s
    };
    for (const auto& c : cases) EXPECT_EQ(new_account_id(c.email), c.id) << c.email;
    EXPECT_FALSE(home.read_accounts().has_value());
}

// The free base id comes first; otherwise suffixes count up from -2 until one is free. With x-2 to
// x-9 taken the answer is x-10, and a case-different id or a numbered id alone leaves the base
// free.
TEST(NewAccountId, CountsUpPastTakenIds) {
    TempConfigHome home;
    EXPECT_EQ(new_account_id("Ann.Lee@Mail.Test"), "ann-lee-mail-test");
    store_all({"ann-lee-mail-test"});
    EXPECT_EQ(new_account_id("Ann.Lee@Mail.Test"), "ann-lee-mail-test-2");
    store_all({"ann-lee-mail-test", "ann-lee-mail-test-2"});
    EXPECT_EQ(new_account_id("Ann.Lee@Mail.Test"), "ann-lee-mail-test-3");
    store_all({"ann-lee-mail-test-2"});  // only a numbered one: the base is free
    EXPECT_EQ(new_account_id("Ann.Lee@Mail.Test"), "ann-lee-mail-test");
    store_all({"x", "x-2", "x-3", "x-4", "x-5", "x-6", "x-7", "x-8", "x-9"});
    EXPECT_EQ(new_account_id("X"), "x-10");
    store_all({"Ann-Lee-Mail-Test"});  // ids compare byte for byte
    EXPECT_EQ(new_account_id("Ann.Lee@Mail.Test"), "ann-lee-mail-test");
}

TEST(NewAccountId, UnreadableFileCountsAsNoAccounts) {
    TempConfigHome home;
    // A file that cannot be read counts as no accounts, so the base id is given, and the file is
    // not rewritten.
    home.write_accounts("[{\"id\": \"a-b\"}");
    EXPECT_EQ(new_account_id("a@b"), "a-b");
    EXPECT_EQ(home.read_accounts(), "[{\"id\": \"a-b\"}");
}

// Restores the process locale (C and C++) when it goes out of scope.
struct LocaleGuard {
    // The C locale name is copied at construction, and the default-constructed std::locale is a
    // copy of the global one at that time. The C++ locale is restored first because setting a
    // named global C++ locale also changes the C locale; setlocale afterwards brings back the C
    // one exactly.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    std::locale saved_cpp;
    ~LocaleGuard() {
        std::locale::global(saved_cpp);
        std::setlocale(LC_ALL, saved.c_str());
    }
};

// A Turkish locale: the installed one, else one compiled into a temporary folder.
std::string turkish_locale(const TempConfigHome& scratch) {
    // Tries the installed names first; otherwise localedef builds the locale in the scratch folder
    // and LOCPATH points the C library there. An empty result means neither worked.
    for (const char* name : {"tr_TR.UTF-8", "tr_TR.utf8"})
        if (std::setlocale(LC_ALL, name)) return name;
    fs::path dir = scratch.root() / "locales";
    fs::create_directories(dir);
    std::string command = "localedef -i tr_TR -f UTF-8 '" + (dir / "tr_TR.UTF-8").string() + "' >/dev/null 2>&1";
    int rc = std::system(command.c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return "";  // 1 = warnings only
    // The test's EnvGuard on LOCPATH restores this variable afterwards.
    setenv("LOCPATH", dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8")) return "tr_TR.UTF-8";
    return "";
}

TEST(NewAccountId, DoesNotDependOnTheProcessLocale) {
    TempConfigHome home;
    LocaleGuard guard;
    EnvGuard locpath("LOCPATH");
    std::string expected = "i-x-com";

    // The id is checked under the environment's locale, C.UTF-8 and Turkish, and must be i-x-com
    // in each.
    std::setlocale(LC_ALL, "");
    EXPECT_EQ(new_account_id("I@X.COM"), expected);
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(new_account_id("I@X.COM"), expected);

    std::string turkish = turkish_locale(home);
    ASSERT_FALSE(turkish.empty()) << "no Turkish locale could be installed or built (localedef)";
    std::locale::global(std::locale(turkish));
    // In this locale the C library lower-cases I to dotless i (U+0131); the id must not.
    ASSERT_EQ(std::towlower(L'I'), static_cast<std::wint_t>(0x131));
    EXPECT_EQ(new_account_id("I@X.COM"), expected);
    EXPECT_EQ(new_account_id("\xC4\xB0" "STANBUL@X"), "i-stanbul-x");
}

// ---- Store and delete ----

TEST(StoreAccount, ReplacesInPlaceOrAppends) {
    TempConfigHome home;
    store_all({"a", "b", "c"});
    Account changed = sample_account("b");
    changed.name = "Changed";
    ASSERT_TRUE(store_account(changed, ""));
    auto list = load_accounts();
    ASSERT_TRUE(list);
    EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"a", "b", "c"}));
    // A stored account with a known id keeps its place in the list (index 1 here).
    EXPECT_EQ((*list)[1], changed);

    // "B" differs from "b" only in case, so it is a new account and goes at the end.
    ASSERT_TRUE(store_account(sample_account("B"), ""));  // another id: case counts
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "b", "c", "B"}));
}

TEST(StoreAccount, RepeatedIdsAreRefusedAndTheFileIsKeptAsItIs) {
    TempConfigHome home;
    Account first = sample_account("d");
    Account second = sample_account("d");
    second.name = "second";
    const std::string text =
        write_accounts_pretty({sample_account("x"), first, second, sample_account("y")});
    home.write_accounts(text);
    const std::string error_start = "accounts.json is not valid: duplicate account id `d` at line ";

    // Once an id repeats, every operation fails with the read error, even deleting another id such
    // as x, and neither the file nor a temporary file changes.
    auto list = load_accounts();
    ASSERT_FALSE(list);
    EXPECT_TRUE(error_text(list.error()).starts_with(error_start)) << error_text(list.error());
    auto found = find_account("d");
    ASSERT_FALSE(found);
    EXPECT_TRUE(error_text(found.error()).starts_with(error_start)) << error_text(found.error());
    Account changed = sample_account("d");
    changed.name = "changed";
    auto stored = store_account(changed, "");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(error_text(stored.error()).starts_with(error_start)) << error_text(stored.error());
    auto deleted = delete_account("d");
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(error_text(deleted.error()).starts_with(error_start)) << error_text(deleted.error());
    auto other = delete_account("x");
    ASSERT_FALSE(other);
    EXPECT_EQ(home.read_accounts(), text);
    EXPECT_FALSE(fs::exists(home.folder() / "accounts.json.tmp"));

    // Ids that differ only in case are two accounts.
    home.write_accounts(write_accounts_pretty({sample_account("d"), sample_account("D")}));
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"d", "D"}));
}

// Deleting an unknown id still writes the list back, without the byte-order mark, and with no file
// at all it writes "[]".
TEST(DeleteAccount, UnknownIdRewritesTheSameList) {
    TempConfigHome home;
    home.write_accounts("\xEF\xBB\xBF" + write_accounts_pretty({sample_account("a"), sample_account("b")}));
    ASSERT_TRUE(delete_account("nobody"));
    EXPECT_EQ(home.read_accounts(), write_accounts_pretty({sample_account("a"), sample_account("b")}));

    TempConfigHome empty;
    ASSERT_TRUE(delete_account("nobody"));
    EXPECT_EQ(empty.read_accounts(), "[]");
}

TEST(DeleteAccount, RemovesOnlyThePop3StateFileOfTheAccount) {
    TempConfigHome home;
    // a2 starts with a, so its state file shows that the deletion matches the whole id and the
    // pop3.json suffix.
    store_all({"a", "a2"});
    auto own = state_file_path("a", "pop3.json");
    auto other_name = state_file_path("a", "other.json");
    auto other_account = state_file_path("a2", "pop3.json");
    ASSERT_TRUE(own && other_name && other_account);
    for (const auto& p : {*own, *other_name, *other_account}) testing_support::write_file(p, "{}");

    ASSERT_TRUE(delete_account("a"));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"a2"});
    EXPECT_FALSE(fs::exists(*own));
    EXPECT_TRUE(fs::exists(*other_name));
    EXPECT_TRUE(fs::exists(*other_account));
}

TEST(StoreAccount, OverlappingStoresAndDeletesLoseNothing) {
    TempConfigHome home;
    store_all({"doomed-0", "doomed-1", "doomed-2", "doomed-3"});
    std::vector<std::thread> threads;
    // Four threads each store six ids and delete their own doomed account after the third store.
    // At the end all 24 new ids must be present, none twice, and the four doomed ones gone; an
    // update lost between two threads would show as a missing id.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 6; ++i) {
                EXPECT_TRUE(store_account(sample_account(fmt_id(t, i)), ""));
                if (i == 2) {
                    EXPECT_TRUE(delete_account("doomed-" + std::to_string(t)));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto ids = stored_ids();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 24u);
    EXPECT_EQ(ids.size(), 24u);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 6; ++i) EXPECT_NE(std::find(ids.begin(), ids.end(), fmt_id(t, i)), ids.end());
    EXPECT_FALSE(fs::exists(home.folder() / "accounts.json.tmp"));
}

// ---- State file paths ----

TEST(StateFilePath, OrdinaryIdsAreUsedUnchanged) {
    TempConfigHome home;
    // Dotted names such as "...", ".hidden" and "a.b" are used as they are; only the cases in the
    // next test are encoded.
    for (std::string id : {"ann-lee-mail-test", "Work Mail", "caf\xC3\xA9", "...", ".hidden", "a.b", "-"}) {
        auto path = state_file_path(id, "pop3.json");
        ASSERT_TRUE(path) << error_text(path.error());
        EXPECT_EQ(*path, home.folder() / "state" / (id + ".pop3.json"));
    }
    EXPECT_TRUE(fs::is_directory(home.folder() / "state"));
}

TEST(StateFilePath, IdsThatCouldLeaveTheStateFolderAreEncoded) {
    TempConfigHome home;
    struct Case {
        std::string id;
        std::string file;
    };
    // The cases show that an empty id, "." or "..", or an id holding '/', '\', NUL or '%', is
    // written with a leading '%' and each '.', '/', '\', NUL and '%' in it as %XX: "../../escape"
    // becomes "%" followed by %2E%2E%2F%2E%2E%2Fescape. Because '%' itself is encoded, "a%2Fb" and
    // "a/b" give different files.
    const Case cases[] = {
        {"", "%.pop3.json"},
        {".", "%%2E.pop3.json"},
        {"..", "%%2E%2E.pop3.json"},
        {"../../escape", "%%2E%2E%2F%2E%2E%2Fescape.pop3.json"},
        {"a/b", "%a%2Fb.pop3.json"},
        {"/etc/passwd", "%%2Fetc%2Fpasswd.pop3.json"},
        {"a\\b", "%a%5Cb.pop3.json"},
        {std::string("a\0b", 3), "%a%00b.pop3.json"},
        {"50%", "%50%25.pop3.json"},
        {"a%2Fb", "%a%252Fb.pop3.json"},  // not the same file as "a/b"
    };
    std::set<fs::path> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto path = state_file_path(c.id, "pop3.json");
        ASSERT_TRUE(path) << error_text(path.error());
        EXPECT_EQ(*path, home.folder() / "state" / c.file);
        EXPECT_EQ(path->parent_path(), home.folder() / "state");
        // insert fails on a path seen before, so no two of these ids may share a state file.
        EXPECT_TRUE(seen.insert(*path).second);
    }
    // Nothing was created but the state folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.folder()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(home.folder() / "state"));
}

TEST(StateFilePath, StateFolderThatCannotBeCreatedGivesTheSystemMessage) {
    TempConfigHome home;
    fs::create_directories(home.folder());
    // A plain file stands where the state folder belongs, so creating it fails with the system's
    // ENOTDIR text.
    testing_support::write_file(home.folder() / "state", "");
    auto path = state_file_path("a", "pop3.json");
    ASSERT_FALSE(path);
    EXPECT_EQ(error_text(path.error()), "Not a directory");
}

TEST(DeleteAccount, WorksForIdsThatAreNotSafeFileNames) {
    TempConfigHome home;
    // The empty id and ids with slashes or dots are stored like any other; deleting them must
    // remove their entries and the encoded state file.
    store_all({"../escape", "a/b", "", "keep"});
    auto encoded = state_file_path("../escape", "pop3.json");
    ASSERT_TRUE(encoded);
    testing_support::write_file(*encoded, "{}");
    // What a naive "{id}.pop3.json" would reach, one folder up from the state folder.
    fs::path outside = home.folder() / "escape.pop3.json";
    testing_support::write_file(outside, "not ours");

    ASSERT_TRUE(delete_account("../escape"));
    ASSERT_TRUE(delete_account("a/b"));
    ASSERT_TRUE(delete_account(""));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"keep"});
    EXPECT_FALSE(fs::exists(*encoded));
    EXPECT_EQ(testing_support::read_file(outside), "not ours");
}

}  // namespace
}  // namespace quillery
