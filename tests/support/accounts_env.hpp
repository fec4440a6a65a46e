// Test helpers for the account store: a private configuration folder per test and
// sample accounts.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "accounts/store.hpp"

namespace quillery::testing_support {

// Points XDG_CONFIG_HOME at a fresh temporary folder for the object's lifetime and
// restores the previous value (and removes the folder) afterwards.
class TempConfigHome {
public:
    TempConfigHome();
    ~TempConfigHome();
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    // The temporary folder; XDG_CONFIG_HOME is root()/"config".
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_home() const { return root_ / "config"; }
    std::filesystem::path folder() const { return config_home() / "quillery"; }
    std::filesystem::path accounts_file() const { return folder() / "accounts.json"; }

    // Writes accounts.json (creating the folder) with exactly these bytes.
    void write_accounts(std::string_view text) const;
    // The bytes of accounts.json, or nothing when it does not exist.
    std::optional<std::string> read_accounts() const;

private:
    std::filesystem::path root_;
    std::optional<std::string> saved_xdg_;
};

// Restores one environment variable when it goes out of scope.
class EnvGuard {
public:
    explicit EnvGuard(const char* name);
    ~EnvGuard();
    void set(const std::string& value) const;
    void unset() const;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A complete account with distinct values in every field.
Account sample_account(std::string id);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace quillery::testing_support

namespace quillery {
// Readable failure output for GoogleTest.
void PrintTo(const Account& a, std::ostream* os);
}  // namespace quillery
