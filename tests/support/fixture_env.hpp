// The test fixtures' environment: the Dovecot instance started by
// tests/fixtures/dovecot-start.sh (its variables exported by the test script),
// and a private configuration folder per test process.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace quillery::test {

struct DovecotEnv {
    std::string dir;     // DC_DIR: the instance's folder (dovecot.conf inside)
    uint16_t imap = 0;   // DC_IMAP: IMAP with STARTTLS
    uint16_t imaps = 0;  // DC_IMAPS: IMAP with implicit TLS
    uint16_t pop3 = 0;   // DC_POP3: POP3 with STLS
    uint16_t pop3s = 0;  // DC_POP3S: POP3 with implicit TLS
    std::string ca;      // QUILLERY_TEST_CA: the CA that signed the server certificate
};

// Reads the fixture's variables; an error names the first one missing or invalid.
// Sets SSL_CERT_FILE to the test CA when it is not set yet.
Result<DovecotEnv> dovecot_env();

// Runs `doveadm -c {dir}/dovecot.conf {args}`; answers its standard output, or an
// error with the exit status and output.
Result<std::string> doveadm(const DovecotEnv& env, const std::string& args);

// Points XDG_CONFIG_HOME at a new empty folder and answers it. Call before
// anything reads the configuration folder (the value is cached per process).
std::string use_private_config_home();

// A loopback port that nothing listens on (bound once by the OS, then released).
uint16_t unused_port();

// A loopback port held bound but never listening for the object's life: a
// connection to it is refused, and no other program can take it meanwhile.
class BoundPort {
public:
    BoundPort();
    ~BoundPort();
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace quillery::test
