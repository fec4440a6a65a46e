// Test mailboxes on the Dovecot fixture: each test makes users of its own, so test
// programs running side by side never share a mailbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "accounts/store.hpp"

namespace quillery::testing_support {

struct MailUser {
    std::string login;     // e.g. "pool-007@example.test"
    std::string password;
};

// Fixture ports; a missing variable fails the calling test.
uint16_t imaps_port();     // IMAP with implicit TLS
uint16_t imap_port();      // IMAP with STARTTLS

// A user of the fixture's pool that no other test has had.
MailUser add_mail_user();

// An account for the user on the fixture, reached as "localhost".
Account fixture_account(const MailUser& user, Security security = Security::tls);

// Points XDG_CONFIG_HOME at a fresh folder for one test and removes it afterwards.
class TempConfig {
public:
    TempConfig();
    ~TempConfig();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillery::testing_support
