/*
 * Runs a second copy of the backend as a child process with its own temporary configuration
 * folder, and exchanges one JSON line per command with it. The constructor builds that folder
 * before starting the child, because the child's environment names it, and then waits for the
 * child's READY line. start() numbers and sends a command; wait() reads lines until that number
 * has an answer, and keeps answers to other commands for their own later waits. The destructor
 * kills the child before it removes the folder.
 */
#include "program_process.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace quillery::testing_support {

namespace fs = std::filesystem;

namespace {

// The folder name joins the process id and a per-process counter, so several objects in one test,
// and test programs running side by side, each get their own folder; remove_all clears anything an
// earlier process with the same id left behind.
fs::path new_home() {
    static std::atomic<int> counter{0};
    fs::path home = fs::temp_directory_path() /
                    ("quillery-process-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(home);
    fs::create_directories(home / "quillery");
    // The calling test's accounts (XDG_CONFIG_HOME/quillery/accounts.json), when it has any.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
        const fs::path accounts = fs::path(config) / "quillery" / "accounts.json";
        if (fs::exists(accounts)) fs::copy_file(accounts, home / "quillery" / "accounts.json");
    }
    return home;
}

// The program path from the build comes first, as argv[0], and the test's extra arguments follow
// it unchanged.
std::vector<std::string> process_argv(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{QUILLERY_PROCESS_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace

// home_ is declared before child_, so it is built first and its path is ready when it goes into
// the child's XDG_CONFIG_HOME.
ProgramProcess::ProgramProcess(const std::vector<std::string>& extra_args)
    : home_(new_home()), child_(process_argv(extra_args), {"XDG_CONFIG_HOME=" + home_.string()}) {
    // The child's first line must be exactly READY; if no line comes or another one does, the
    // constructor throws.
    auto ready = child_.read_line();
    if (!ready || *ready != "READY") throw std::runtime_error("quillery_process did not start");
}

ProgramProcess::~ProgramProcess() {
    child_.kill();
    // The error_code form keeps the destructor from throwing when the folder cannot be removed.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
}

int ProgramProcess::start(const std::string& name, const std::string& args) {
    // Ids count up from 0 for each object, so they are unique only within one child.
    const int id = next_++;
    const nlohmann::json line{{"id", id}, {"name", name}, {"args", args}};
    // When the line cannot be written, an empty Answer (handled false) is stored at once, so
    // wait() returns it without reading anything.
    if (!child_.write_line(line.dump())) answered_[id] = Answer{};
    return id;
}

Answer ProgramProcess::wait(int id, std::chrono::seconds timeout) {
    // The deadline is fixed once, so the time spent reading answers to other commands counts
    // against this wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!answered_.contains(id)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // No read is tried once the time is up; in both cases a missing line ends the wait with an
        // empty Answer, and answers stored earlier stay stored.
        auto line = left.count() > 0 ? child_.read_line(left) : std::nullopt;
        if (!line) return Answer{};
        const auto j = nlohmann::json::parse(*line, nullptr, false);
        // Lines that are not JSON or carry no id are skipped and the loop reads on.
        if (j.is_discarded() || !j.contains("id")) continue;
        Answer a;
        a.handled = j.value("handled", false);
        a.ok = j.value("ok", false);
        a.payload = j.value("payload", "");
        a.answers = 1;
        // The id comes from the child's line, so this may be the answer to another command in
        // flight; a later answer with the same id replaces it.
        answered_[j["id"].get<int>()] = std::move(a);
    }
    // The answer stays in answered_, so waiting twice on one id gives the same answer twice.
    return answered_.at(id);
}

}  // namespace quillery::testing_support
