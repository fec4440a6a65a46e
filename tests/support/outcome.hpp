// Small helpers the test programs share: an outcome as one line of text, and the
// ports the fixture script exports.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace quillery::test {

// "ok", or the error's one line as a command answers it.
std::string text_of(const Status& st);
template <class T>
std::string text_of(const Result<T>& r) {
    return r ? "ok" : error_text(r.error());
}

// A port the fixture script exported in the variable `name`; throws when it is not
// set (the test was not run under tests/fixtures/with-fixtures.sh).
uint16_t env_port(const char* name);

}  // namespace quillery::test
