/*
 * Turns a Status into "ok" or its error text, and reads a fixture port from the environment,
 * throwing when the variable is unset.
 */
#include "outcome.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quillery::test {

std::string text_of(const Status& st) { return st ? "ok" : error_text(st.error()); }

uint16_t env_port(const char* name) {
    const char* v = std::getenv(name);
    if (!v) throw std::runtime_error(std::string(name) + " is not set: run under tests/fixtures/with-fixtures.sh");
    return static_cast<uint16_t>(std::stoi(v));
}

}  // namespace quillery::test
