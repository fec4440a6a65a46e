// A relay in front of the fixture's Dovecot (tests/fixtures/cut-relay.py) that cuts a
// connection at a chosen command: the command reaches the server and its answer is
// lost, or it never reaches the server. An account pointed at it (host "localhost",
// port(), implicit TLS) works as one on Dovecot itself until a cut is armed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "child_process.hpp"

namespace quillery::testing_support {

class CutRelay {
public:
    CutRelay();  // in front of DC_IMAPS; throws when the relay does not start
    uint16_t port() const { return port_; }

    // The `nth` client command from now whose text after its tag matches `pattern`
    // (a Python regular expression, case-insensitive) reaches the server; its answer
    // is withheld (but "+" continuations), and once the server has answered it the
    // connection is closed on both sides.
    void cut_after(const std::string& pattern, int nth = 1);
    // The same, but the command never reaches the server: the connection is closed.
    void cut_before(const std::string& pattern, int nth = 1);
    void disarm();
    // Waits until the armed cut has happened; answers the command line it cut
    // (tag and all), or an empty text when `timeout` passed first.
    std::string wait_cut(std::chrono::seconds timeout = std::chrono::seconds(120));

private:
    void command(const std::string& line, const std::string& expected);
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace quillery::testing_support
