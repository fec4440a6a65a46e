// Saved passwords against a real Secret Service (gnome-keyring in a private D-Bus
// session: scripts/test runs every test inside one).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accounts/store.hpp"
#include "accounts_env.hpp"
#include "accounts/keychain.hpp"

namespace quillery {
namespace {

using testing_support::sample_account;
using testing_support::TempConfigHome;

// Text the keychain layer itself returns when no item matches; load_password does not return it
// bare but after kNoSaved and ": ".
const char kNoEntry[] = "No matching entry found in secure storage";
const char kNoSaved[] = "no saved password for this account - edit the account and enter it again";
// Prefix save_password puts before a limit or platform error, so the tests compare the whole text
// as kCannotSave + ": " + the keychain's own message.
const char kCannotSave[] = "could not save the password in the system keychain";

// The schema as another program (or an older installation) would use it, written out
// here on purpose rather than taken from the code under test.
const SecretSchema* schema() {
    // Built once in a function-local static, so every helper passes the same schema pointer; with
    // SECRET_SCHEMA_NONE libsecret also matches on the schema name, so only items stored under
    // this name are seen.
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = "com.fernwick.quillery.Password";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // libsecret reads attributes up to the entry with a null name; without it the attribute
        // array would be read past its two real entries.
        x.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// Writes an item directly through libsecret, bypassing the code under test, with the same label
// pattern that current entries are expected to carry.
void raw_store(const std::string& service, const std::string& account, const std::string& password) {
    GError* error = nullptr;
    std::string label = service + " password for " + account;
    // Attributes are passed as name/value pairs ending in nullptr.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    ASSERT_TRUE(ok && !error) << (error ? error->message : "store failed");
}

// The stored password, or "<none>".
std::string raw_lookup(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                            account.c_str(), nullptr);
    if (error) {
        std::string m = error->message;
        g_error_free(error);
        return "<error " + m + ">";
    }
    // No error and no string means no item matched.
    if (!pw) return "<none>";
    std::string out = pw;
    // The returned password must be released with secret_password_free, not g_free.
    secret_password_free(pw);
    return out;
}

// Labels of the items stored for the pair.
std::vector<std::string> raw_labels(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every matching item rather than the first, so a save that added a
    // second item instead of replacing would show as two labels.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(), nullptr);
    std::vector<std::string> out;
    if (error) {
        g_error_free(error);
        return {"<error>"};
    }
    for (GList* l = items; l; l = l->next) {
        // The label is a new copy owned by the caller, hence the g_free below.
        gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(l->data));
        out.push_back(label ? label : "");
        g_free(label);
    }
    // Each list element holds a reference to an item; both the references and the list are
    // released.
    g_list_free_full(items, g_object_unref);
    return out;
}

// Ids unique to this process, so that test programs running side by side never meet.
std::string unique_id(const std::string& name) { return "kc-" + std::to_string(getpid()) + "-" + name; }

// Integration fixture for the keychain layer; every test must get its account ids from id() so
// that TearDown removes them.
class Keychain : public ::testing::Test {
protected:
    // Fails the test early when no session bus is configured, instead of letting each keychain
    // call fail with a less direct message.
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run inside a D-Bus session with a Secret Service (scripts/test provides one)";
    }
    // Deletes each used id under both the current and the legacy service and ignores the results,
    // since most ids have an entry under at most one of them.
    void TearDown() override {
        for (const auto& id : used_) {
            (void)keychain_delete(kKeychainService, id);
            (void)keychain_delete(kLegacyKeychainService, id);
        }
    }
    // Remembers the id for TearDown and returns it.
    std::string id(const std::string& name) {
        used_.push_back(unique_id(name));
        return used_.back();
    }

private:
    std::vector<std::string> used_;
};

// A missing entry fails with kNoEntry at the keychain level; after a delete, load_password adds
// the kNoSaved prefix, and a second delete fails because nothing is left.
TEST_F(Keychain, SaveLoadReplaceDelete) {
    std::string a = id("basic");
    auto missing = keychain_get(kKeychainService, a);
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), kNoEntry);

    ASSERT_TRUE(save_password(a, "first secret"));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "first secret");
    EXPECT_EQ(raw_lookup("Quillery", a), "first secret");
    // Shows that the entry is stored under the service name "Quillery" with a label built from
    // that name and the id.
    EXPECT_EQ(raw_labels("Quillery", a), std::vector<std::string>{"Quillery password for " + a});

    ASSERT_TRUE(save_password(a, "second secret"));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "second secret");
    EXPECT_EQ(raw_labels("Quillery", a).size(), 1u);  // replaced, not added

    ASSERT_TRUE(keychain_delete(kKeychainService, a));
    auto gone = load_password(a);
    ASSERT_FALSE(gone);
    // No legacy entry exists for this id, so load_password has nothing to fall back to and reports
    // the wrapped not-found error.
    EXPECT_EQ(error_text(gone.error()), std::string(kNoSaved) + ": " + kNoEntry);
    auto again = keychain_delete(kKeychainService, a);
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), kNoEntry);
}

// Writes with keychain_set and reads with load_password, so these passwords go through the current
// service without the checks save_password adds.
TEST_F(Keychain, PasswordsComeBackByteForByte) {
    // Includes the empty string and a password with an embedded NUL; the explicit length 8 keeps
    // the NUL and the bytes after it in the std::string.
    const std::vector<std::string> passwords = {
        "",
        " spaces around ",
        "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80",
        std::string("with\0nul", 8),
        "quote\" back\\ newline\n",
    };
    std::string a = id("bytes");
    for (const auto& pw : passwords) {
        ASSERT_TRUE(keychain_set(kKeychainService, a, pw));
        auto back = load_password(a);
        ASSERT_TRUE(back) << error_text(back.error());
        EXPECT_EQ(*back, pw);
    }
}

// The ids "Case" and "case" differ only in letter case, yet each gets its own entry; nothing is
// written under the legacy service.
TEST_F(Keychain, EntriesAreKeptApartByServiceAndCaseOfTheId) {
    std::string a = id("Case");
    std::string lower = id("case");
    ASSERT_TRUE(save_password(a, "upper"));
    ASSERT_TRUE(save_password(lower, "lower"));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "upper");
    EXPECT_EQ(load_password(lower).value_or("<failed>"), "lower");
    EXPECT_EQ(raw_lookup("Hollin Mail", a), "<none>");
}

// The password limit is 1280 UTF-16 units (2560 bytes of UTF-16): 1281 'p' needs 2562 bytes and is
// refused, while 1280 two-byte UTF-8 characters (2560 UTF-8 bytes) still fit because each is one
// unit.
TEST_F(Keychain, LimitsAreCheckedBeforeTheServiceIsAsked) {
    std::string base = unique_id("long-");
    // Pads the process-unique prefix with 'x' to exactly 513 characters, the largest id the
    // keychain accepts.
    std::string id513 = base + std::string(513 - base.size(), 'x');
    std::string id514 = id513 + "x";
    id("unused");  // for clean-up below
    struct Password {
        std::string text;
        bool fits;
    };
    std::string e_acute = "\xC3\xA9";   // 2 bytes, 1 UTF-16 unit
    std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes, 2 UTF-16 units
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    const Password passwords[] = {
        {std::string(1280, 'p'), true},  {std::string(1281, 'p'), false}, {repeat(e_acute, 1280), true},
        {repeat(e_acute, 1281), false},  {repeat(emoji, 640), true},      {repeat(emoji, 640) + "p", false},
    };
    std::string a = id("limits");
    for (const auto& p : passwords) {
        // Labels any failure with the byte length of the case, since the passwords themselves are
        // too long to print usefully.
        SCOPED_TRACE(p.text.size());
        auto st = save_password(a, p.text);
        if (p.fits) {
            ASSERT_TRUE(st) << error_text(st.error());
            EXPECT_EQ(load_password(a).value_or("<failed>"), p.text);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(error_text(st.error()), std::string(kCannotSave) +
                                                  ": Attribute 'password encoded as UTF-16' is longer than "
                                                  "platform limit of 2560 chars");
        }
    }

    // id513 is not registered through id(), so it is deleted here; TearDown would not remove it.
    ASSERT_TRUE(save_password(id513, "fits"));
    EXPECT_EQ(load_password(id513).value_or("<failed>"), "fits");
    ASSERT_TRUE(keychain_delete(kKeychainService, id513));

    // The same limit text comes back from save, load and delete, each with its own prefix:
    // kCannotSave, kNoSaved, or none at all.
    const std::string too_long = "Attribute 'user' is longer than platform limit of 513 chars";
    auto saved = save_password(id514, "x");
    ASSERT_FALSE(saved);
    EXPECT_EQ(error_text(saved.error()), std::string(kCannotSave) + ": " + too_long);
    auto loaded = load_password(id514);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(error_text(loaded.error()), std::string(kNoSaved) + ": " + too_long);
    EXPECT_EQ(error_text(keychain_delete(kKeychainService, id514).error()), too_long);
    // Confirms the refused id was never written, because the length check runs before the service
    // is called.
    EXPECT_EQ(raw_lookup("Quillery", id514), "<none>");
}

TEST_F(Keychain, AccountNamesTheServiceCannotCarryAreRefused) {
    // The std::string keeps the NUL and is 10 bytes long; the service rejects it, and that error
    // is wrapped as a platform failure.
    auto st = save_password(std::string("nul\0inside", 10), "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(error_text(st.error()).starts_with(std::string(kCannotSave) + ": Platform secure storage failure: "))
        << error_text(st.error());
    // Shows that nothing was stored under the part of the name before the NUL.
    EXPECT_EQ(raw_lookup("Quillery", "nul"), "<none>");
    // Only the failure is checked here; the message for invalid UTF-8 in the id is not compared.
    EXPECT_FALSE(load_password("bad \xFF utf-8"));
}

// The first load copies a legacy-only entry to the current service with the current label and
// deletes the legacy item, so the second load reads the current entry.
TEST_F(Keychain, LegacyEntryIsMovedOnFirstLoad) {
    std::string a = id("legacy");
    raw_store("Hollin Mail", a, "old secret");
    ASSERT_EQ(raw_lookup("Quillery", a), "<none>");

    EXPECT_EQ(load_password(a).value_or("<failed>"), "old secret");
    EXPECT_EQ(raw_lookup("Quillery", a), "old secret");
    EXPECT_EQ(raw_lookup("Hollin Mail", a), "<none>");
    EXPECT_EQ(raw_labels("Quillery", a), std::vector<std::string>{"Quillery password for " + a});

    // The second load reads the new entry.
    EXPECT_EQ(load_password(a).value_or("<failed>"), "old secret");
}

// When both entries exist, load_password returns the current one and does not move or delete the
// legacy item.
TEST_F(Keychain, CurrentEntryWinsOverALegacyOne) {
    std::string a = id("both");
    raw_store("Hollin Mail", a, "old");
    ASSERT_TRUE(save_password(a, "new"));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "new");
    EXPECT_EQ(raw_lookup("Hollin Mail", a), "old");  // untouched
}

TEST_F(Keychain, LegacyEntryThatCannotBeMovedStaysAndIsStillReturned) {
    // An old entry whose password is over the limit cannot be saved under the new name.
    std::string a = id("stuck");
    // 1281 bytes is one past the 1280-unit limit, so the copy to the current service is refused.
    std::string huge(1281, 'h');
    raw_store("Hollin Mail", a, huge);
    // The legacy value is still returned, and the legacy entry is kept because moving it failed.
    EXPECT_EQ(load_password(a).value_or("<failed>"), huge);
    EXPECT_EQ(raw_lookup("Hollin Mail", a), huge);
    EXPECT_EQ(raw_lookup("Quillery", a), "<none>");
}

// store_account writes the password before the accounts file: an empty password skips the
// keychain, an unreadable file fails after the password is saved, and a refused password stops
// before the file is written.
TEST_F(Keychain, StoreAccountSavesThePasswordFirst) {
    // Points the accounts file at a temporary configuration directory that the test can read and
    // overwrite.
    TempConfigHome home;
    std::string a = id("store");
    ASSERT_TRUE(store_account(sample_account(a), "pw-1"));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "pw-1");
    EXPECT_EQ(find_account(a).value_or(Account{}), sample_account(a));

    // An empty password leaves the entry alone.
    Account changed = sample_account(a);
    changed.name = "changed";
    ASSERT_TRUE(store_account(changed, ""));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "pw-1");
    EXPECT_EQ(find_account(a).value_or(Account{}), changed);

    // The password is written even when the accounts file then cannot be.
    home.write_accounts("not json");
    // The password reaches the keychain even though this call then fails to parse the accounts
    // file.
    auto st = store_account(changed, "pw-2");
    ASSERT_FALSE(st);
    EXPECT_TRUE(error_text(st.error()).starts_with("accounts.json is not valid: "));
    EXPECT_EQ(load_password(a).value_or("<failed>"), "pw-2");
    // The invalid file is left exactly as it was, not replaced.
    EXPECT_EQ(home.read_accounts(), "not json");

    // A password that cannot be saved stops everything else.
    home.write_accounts("[]");
    // 1281 bytes is over the password limit, so the keychain refuses it.
    auto refused = store_account(sample_account(a), std::string(1281, 'p'));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(error_text(refused.error()).starts_with(kCannotSave));
    // The file is untouched and the earlier password survives, which shows that nothing was
    // written after the refusal.
    EXPECT_EQ(home.read_accounts(), "[]");
    EXPECT_EQ(load_password(a).value_or("<failed>"), "pw-2");
}

// delete_account removes only the entry under the current service; a legacy entry for the same id
// and the entries of other accounts stay.
TEST_F(Keychain, DeleteAccountRemovesOnlyTheCurrentEntry) {
    TempConfigHome home;
    std::string a = id("delete");
    std::string kept = id("kept");
    ASSERT_TRUE(store_account(sample_account(a), "pw"));
    ASSERT_TRUE(store_account(sample_account(kept), "other"));
    raw_store("Hollin Mail", a, "never moved");

    // keychain_delete on a missing entry fails with kNoEntry, but delete_account still succeeds
    // when no password is saved, as the second call shows.
    ASSERT_TRUE(delete_account(a));
    EXPECT_EQ(raw_lookup("Quillery", a), "<none>");
    EXPECT_EQ(raw_lookup("Hollin Mail", a), "never moved");
    EXPECT_EQ(load_password(kept).value_or("<failed>"), "other");

    // Without a saved password the delete still succeeds.
    ASSERT_TRUE(delete_account(a));
}

// Eight threads each save and read back five passwords on their own id, so any mismatch means
// calls interfered with each other.
TEST_F(Keychain, ParallelCallsFromSeveralThreads) {
    constexpr int kThreads = 8;
    std::vector<std::string> ids;
    // All ids are taken before the threads start, because id() appends to used_ without any
    // locking.
    for (int i = 0; i < kThreads; ++i) ids.push_back(id("thread-" + std::to_string(i)));
    // Counts failed saves and wrong read-backs from all threads; the test expects the total to be
    // zero.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                std::string pw = "pw-" + std::to_string(i) + "-" + std::to_string(round);
                if (!save_password(ids[i], pw)) ++failures;
                auto back = load_password(ids[i]);
                if (!back || *back != pw) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A process without a reachable session bus: run in a fresh child, before anything
// has connected to the bus.
TEST(KeychainUnreachable, NoSessionBusGivesTheAccessMessage) {
    // The threadsafe style re-runs the test binary with only this test in the child, so setenv
    // takes effect before anything in that process has connected to a bus.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints both errors to stderr and exits with 0; the regex needs the load error
    // (with the kNoSaved prefix) on the first line and the save error on the second, each wrapping
    // the access failure.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillery-test-bus", 1);
            auto got = load_password("kc-unreachable");
            auto saved = save_password("kc-unreachable", "pw");
            std::cerr << (got ? std::string("<loaded>") : error_text(got.error())) << "\n"
                      << (saved ? std::string("<saved>") : error_text(saved.error())) << "\n";
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "no saved password for this account - edit the account and enter it again: Couldn't access platform "
        "secure storage: .+\n"
        "could not save the password in the system keychain: Couldn't access platform secure storage: .+");
}

}  // namespace
}  // namespace quillery
