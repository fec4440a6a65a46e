// Account records and their JSON: the stored account, the page's input for one,
// and the accounts file's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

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
    std::string incoming_host;
    uint16_t incoming_port = 0;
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
    std::string incoming_host;
    uint16_t incoming_port = 0;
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

}  // namespace quillery
