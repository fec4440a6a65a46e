// A child process of a test, spoken to in lines: its standard input written, its
// standard output read line by line. Ended (SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillery::testing_support {

class ChildProcess {
public:
    // Starts `argv` (argv[0] a path) with the test's environment plus `env`
    // ("NAME=value" each, overriding). Throws std::runtime_error when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes the line and its newline; false when the child no longer reads.
    bool write_line(const std::string& line);
    // The next line the child writes (without its newline), or nothing when it ends
    // its output or `timeout` passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::minutes(5));
    // Ends the child at once (SIGKILL) and waits for it; nothing when it is gone already.
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // the child's standard output
    std::string pending_;
};

}  // namespace quillery::testing_support
