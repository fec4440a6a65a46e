// Provider presets, the settings guess for an address and an account's password plan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "core/error.hpp"
#include "core/json_write.hpp"

namespace quillery {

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
    std::string incoming_host;
    uint16_t incoming_port = 0;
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
