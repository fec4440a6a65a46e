// Another copy of the program's backend in a process of its own (the quillery_process
// test program): its own configuration folder, its own memory and locks, the same
// keyring. Commands go to its dispatcher exactly as the page sends them; several may
// be in flight at once, and each is answered when it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "call.hpp"
#include "child_process.hpp"

namespace quillery::testing_support {

class ProgramProcess {
public:
    // A new configuration folder holding a copy of the calling test's accounts file
    // (the accounts and their passwords in the keyring are then shared with it).
    // `extra_args` go to quillery_process on its command line.
    explicit ProgramProcess(const std::vector<std::string>& extra_args = {});
    ~ProgramProcess();

    // Sends the command; answers its number for wait().
    int start(const std::string& name, const std::string& args = "{}");
    // The answer of the command `id` (handled is false when none came in time).
    Answer wait(int id, std::chrono::seconds timeout = std::chrono::seconds(300));
    Answer call(const std::string& name, const std::string& args = "{}") { return wait(start(name, args)); }
    // Ends the process at once, as a crash or a kill would.
    void kill() { child_.kill(); }
    const std::filesystem::path& config_home() const { return home_; }

private:
    std::filesystem::path home_;
    ChildProcess child_;
    int next_ = 0;
    std::map<int, Answer> answered_;
};

}  // namespace quillery::testing_support
