// Calls a command through the dispatcher with JSON text, exactly as the page does,
// and waits for its one answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillery::testing_support {

struct Answer {
    bool handled = false;  // false: no command bears the name (answered "Command {} not found")
    bool ok = false;       // resolved (payload is JSON) or rejected (payload is the error text)
    std::string payload;
    int answers = 0;       // how many times the responder was called
};

Answer call(const std::string& name, const std::string& args = "{}",
            std::chrono::seconds timeout = std::chrono::seconds(60));

// The same without the pause that watches for a second answer, for timing: the
// resolved payload, or std::runtime_error with the command's error text.
std::string call_for_value(const std::string& name, const std::string& args);

}  // namespace quillery::testing_support
