// Accounts: the records and their JSON, the accounts file, ids, saved passwords,
// provider presets, the settings guess and the password plan.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_read.hpp"
#include "json_write.hpp"

namespace quillery {

enum class Protocol { imap, pop3 };
enum class Security { tls, starttls };

std::string_view protocol_name(Protocol p);
std::string_view security_name(Security s);
Protocol read_protocol(json::Reader& r);
Security read_security(json::Reader& r);

struct Account {
    std::string id;
    std::string name;
    std::string email;
    std::string username;
    Protocol protocol = Protocol::imap;
    std::string imap_host;
    uint16_t imap_port = 0;
    Security incoming_security = Security::tls;
    std::string smtp_host;
    uint16_t smtp_port = 0;
    Security smtp_security = Security::tls;
    bool accept_invalid_certs = false;
    std::string signature;
    bool operator==(const Account&) const = default;
};

struct AccountInput {
    std::optional<std::string> id;
    std::string name;
    std::string email;
    std::string username;
    Protocol protocol = Protocol::imap;
    std::string imap_host;
    uint16_t imap_port = 0;
    Security incoming_security = Security::tls;
    std::string smtp_host;
    uint16_t smtp_port = 0;
    Security smtp_security = Security::tls;
    bool accept_invalid_certs = false;
    std::string signature;
};

// JSON forms.
Account read_account(json::Reader& r);            // accounts-file element
AccountInput read_account_input(json::Reader& r); // the `input` argument of save_account
Json account_json(const Account& a);              // 13 keys in record order
std::string write_accounts_pretty(const std::vector<Account>& accounts);
// The accounts file's text (byte-order marks at the start skipped) to accounts;
// errors under "accounts.json is not valid".
Result<std::vector<Account>> parse_accounts_text(std::string_view text);

// The store. All synchronous; load_password / save_password / store_account /
// delete_account talk to the Secret Service and block while they do.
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

// Provider presets.
struct ServerSpec {
    std::string host;
    uint16_t port;
    Security security;
};

struct Provider {
    std::string id;
    std::string label;
    std::vector<std::string> domains;
    std::optional<ServerSpec> imap;
    std::optional<ServerSpec> pop3;
    std::optional<ServerSpec> smtp;
    bool accept_invalid_certs;
    std::string note;
};

// The maker's own mail service (preset "ours"): its five domains, in the order of the
// preset's label, and the one server for IMAP, SMTP and the password-change form.
inline constexpr std::array<std::string_view, 5> kOurDomains = {"hollinmail.com", "marrowby.com", "orlenne.com",
                                                                 "fernwick.com", "dialpost.com"};
inline constexpr std::string_view kOurMailHost = "mail.marrowby.com";

std::vector<Provider> provider_presets();
Json write_server_spec(const std::optional<ServerSpec>& s);
Json write_provider(const Provider& p);

struct GuessedSettings {
    std::string provider;
    Protocol protocol = Protocol::imap;
    std::string imap_host;
    uint16_t imap_port = 0;
    Security incoming_security = Security::tls;
    std::string smtp_host;
    uint16_t smtp_port = 0;
    Security smtp_security = Security::tls;
    bool accept_invalid_certs = false;
    bool pop3_available = false;
    bool supported = false;
    std::string note;
};

GuessedSettings guess_from_email(std::string_view address, std::string_view provider, bool want_pop3);
GuessedSettings guess_settings(std::string_view email, std::string_view provider, Protocol protocol);
Json write_guessed_settings(const GuessedSettings& g);

struct PasswordPlan {
    bool in_app = false;
    std::string url;
};

Result<PasswordPlan> password_plan(std::string_view account_id);
Json write_password_plan(const PasswordPlan& p);

}  // namespace quillery
