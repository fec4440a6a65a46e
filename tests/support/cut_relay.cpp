/*
 * Runs the cutting relay script as a child process and drives it over its standard input and
 * output. The constructor waits for its READY line, which carries the port. command sends one
 * control line and reads until the expected reply comes, and wait_cut reads until a line starting
 * with "CUT " reports the cut.
 */
#include "cut_relay.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quillery::testing_support {

namespace {

std::string env_or_throw(const char* name) {
    const char* v = std::getenv(name);
    // An empty value counts as unset too.
    if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test");
    return v;
}

std::vector<std::string> relay_argv() {
    const std::string certs = env_or_throw("QUILLERY_CERT_DIR");
    return {"/usr/bin/python3", std::string(QUILLERY_SOURCE_DIR) + "/tests/fixtures/cut-relay.py", "--target-port",
            env_or_throw("DC_IMAPS"), "--cert", certs + "/server.pem", "--key", certs + "/server.key", "--ca",
            env_or_throw("QUILLERY_TEST_CA")};
}

}  // namespace

CutRelay::CutRelay() : child_(relay_argv()) {
    auto ready = child_.read_line();
    if (!ready || !ready->starts_with("READY port="))
        throw std::runtime_error("the cutting relay did not start: " + ready.value_or("(no output)"));
    // The port follows the 11 characters of "READY port="; e.g. "READY port=40123" gives 40123.
    port_ = static_cast<uint16_t>(std::stoi(ready->substr(11)));
}

void CutRelay::command(const std::string& line, const std::string& expected) {
    if (!child_.write_line(line)) throw std::runtime_error("the cutting relay is gone");
    for (;;) {
        auto answer = child_.read_line();
        // read_line's default five-minute wait applies to each reply line.
        if (!answer) throw std::runtime_error("the cutting relay did not answer " + line);
        if (*answer == expected) return;
        if (answer->starts_with("error")) throw std::runtime_error("the cutting relay refused " + line);
        // A "CUT" of an earlier cut may come first; it is stale now.
    }
}

void CutRelay::cut_after(const std::string& pattern, int nth) {
    command("after " + std::to_string(nth) + " " + pattern, "armed");
}

void CutRelay::cut_before(const std::string& pattern, int nth) {
    command("before " + std::to_string(nth) + " " + pattern, "armed");
}

void CutRelay::disarm() { command("disarm", "disarmed"); }

std::string CutRelay::wait_cut(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // The deadline is shared by all the lines read, so lines that are not cut reports do not
        // extend the wait.
        if (left.count() <= 0) return {};
        auto line = child_.read_line(left);
        if (!line) return {};
        if (line->starts_with("CUT ")) return line->substr(4);
    }
}

}  // namespace quillery::testing_support
