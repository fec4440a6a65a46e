// The accounts file, account ids, per-account state files and saved passwords.
// All synchronous; load_password / save_password / store_account / delete_account
// talk to the Secret Service and block while they do.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "core/error.hpp"

namespace quillery {

Result<std::filesystem::path> config_folder();
Result<std::vector<Account>> load_accounts();
Status save_accounts(const std::vector<Account>& accounts);
Result<Account> find_account(std::string_view id);
std::string new_account_id(std::string_view email);
Status store_account(const Account& account, std::string_view password);
Status delete_account(std::string_view id);
// Held across the load-modify-save cycles of store_account and delete_account, so
// that two overlapping saves in this process do not lose each other's change.
std::mutex& accounts_cycle_mutex();
Result<std::filesystem::path> state_file_path(std::string_view id, std::string_view name);
Status save_password(std::string_view id, std::string_view password);
Result<std::string> load_password(std::string_view id);

}  // namespace quillery
