#include "accounts/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unicode/utf8.h>

#include "accounts/keychain.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quillery {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

namespace {

std::string system_message(int err) { return std::generic_category().message(err); }

// "Exists" is "the file system gives us the path's attributes"; any failure counts as absence.
bool path_exists(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The stand-in for the roaming application-data folder: $XDG_CONFIG_HOME, else
// $HOME/.config, read anew on every call (tests change them). As the XDG base-directory
// rules say, a relative path in either variable is ignored.
Result<fs::path> user_config_root() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config";
    return fail("no config folder");
}

Result<std::string> read_whole_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_message(errno));
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(system_message(err));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool is_plain_file_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (c == '/' || c == '\\' || c == '\0' || c == '%') return false;
    return true;
}

// The id part of a state file's name. An account id comes from the accounts file,
// which the user may edit by hand, so it must not be able to name a file outside the
// state folder. Ordinary ids are used unchanged ("{id}.{name}"). Any other id (empty,
// "." or "..", or holding '/', '\\', NUL or '%') is written as "%" followed by the id
// with each of those five bytes ('.', '/', '\\', NUL, '%') as %XX (upper-case hex).
// Ordinary ids never contain '%', so no encoded name can equal an ordinary one, and
// since '%' itself is escaped, two different ids never share a file.
std::string file_id(std::string_view id) {
    if (is_plain_file_id(id)) return std::string(id);
    std::string out = "%";
    for (char c : id) {
        if (c == '.' || c == '/' || c == '\\' || c == '\0' || c == '%')
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

// Two writers in this process must not share accounts.json.tmp: one could move the
// other's half-written file into place.
std::mutex write_mutex;
}  // namespace

std::mutex& accounts_cycle_mutex() {
    static std::mutex cycle;
    return cycle;
}

Result<fs::path> config_folder() {
    auto root = user_config_root();
    if (!root) return std::unexpected(root.error());
    fs::path folder = *root / "quillery";
    fs::path legacy = *root / "hollin-mail";
    if (!path_exists(folder) && path_exists(legacy)) {
        std::error_code ignored;
        fs::rename(legacy, folder, ignored);  // a failed move leaves the old folder where it is
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return folder;
}

Result<std::vector<Account>> load_accounts() {
    auto folder = config_folder();
    if (!folder) return std::unexpected(folder.error());
    fs::path file = *folder / "accounts.json";
    if (!path_exists(file)) return std::vector<Account>{};
    auto text = read_whole_file(file);
    if (!text) return std::unexpected(text.error());
    if (!valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
    return parse_accounts_text(*text);
}

Status save_accounts(const std::vector<Account>& accounts) {
    auto folder = config_folder();
    if (!folder) return std::unexpected(folder.error());
    const std::string text = write_accounts_pretty(accounts);
    std::lock_guard guard(write_mutex);
    // A failed replacement leaves accounts.json.tmp behind with the complete new text.
    return replace_file_synced(*folder / "accounts.json", text, FailedRename::KeepTemporary);
}

Result<Account> find_account(std::string_view id) {
    auto accounts = load_accounts();
    if (!accounts) return std::unexpected(accounts.error());
    for (auto& a : *accounts)
        if (a.id == id) return std::move(a);
    return fail("account not found");
}

std::string new_account_id(std::string_view email) {
    std::string lower = unicode_lower(email);
    std::string base;
    int32_t i = 0, n = static_cast<int32_t>(lower.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(lower.data(), i, n, c);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        base += keep ? static_cast<char>(c) : '-';
    }
    std::set<std::string> taken;
    if (auto accounts = load_accounts())  // an unreadable file counts as no accounts
        for (auto& a : *accounts) taken.insert(std::move(a.id));
    if (!taken.contains(base)) return base;
    for (uint64_t k = 2;; ++k) {
        std::string candidate = fmt::format("{}-{}", base, k);
        if (!taken.contains(candidate)) return candidate;
    }
}

Status store_account(const Account& account, std::string_view password) {
    if (!password.empty())
        if (auto st = save_password(account.id, password); !st) return st;
    std::lock_guard guard(accounts_cycle_mutex());
    auto accounts = load_accounts();
    if (!accounts) return std::unexpected(accounts.error());
    bool replaced = false;
    for (auto& a : *accounts) {
        if (a.id == account.id) {
            a = account;
            replaced = true;
            break;
        }
    }
    if (!replaced) accounts->push_back(account);
    return save_accounts(*accounts);
}

Status delete_account(std::string_view id) {
    {
        std::lock_guard guard(accounts_cycle_mutex());
        auto accounts = load_accounts();
        if (!accounts) return std::unexpected(accounts.error());
        std::erase_if(*accounts, [&](const Account& a) { return a.id == id; });
        if (auto st = save_accounts(*accounts); !st) return st;
    }
    // Best effort from here on: the account is gone whatever happens to these two.
    (void)keychain_delete(kKeychainService, id);
    if (auto path = state_file_path(id, "pop3.json")) {
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
    return {};
}

Result<fs::path> state_file_path(std::string_view id, std::string_view name) {
    auto folder = config_folder();
    if (!folder) return std::unexpected(folder.error());
    fs::path state = *folder / "state";
    std::error_code ec;
    fs::create_directories(state, ec);
    if (ec) return fail(ec.message());
    return state / fmt::format("{}.{}", file_id(id), name);
}

// ---------------------------------------------------------------------------
// Saved passwords
// ---------------------------------------------------------------------------

Status save_password(std::string_view id, std::string_view password) {
    if (auto st = keychain_set(kKeychainService, id, password); !st)
        return std::unexpected(std::move(st.error()).context("could not save the password in the system keychain"));
    return {};
}

Result<std::string> load_password(std::string_view id) {
    auto current = keychain_get(kKeychainService, id);
    if (current) return current;
    // A password saved by an older installation moves to the current name; when the
    // move fails, the old entry stays and is read again next time.
    if (auto legacy = keychain_get(kLegacyKeychainService, id)) {
        if (save_password(id, *legacy)) (void)keychain_delete(kLegacyKeychainService, id);
        return legacy;
    }
    return std::unexpected(std::move(current.error())
                               .context("no saved password for this account - edit the account and enter it again"));
}

}  // namespace quillery
