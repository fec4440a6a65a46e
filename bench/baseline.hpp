// What the benchmarks share: the Python baseline worker (bench/baseline.py, run by
// Debian's /usr/bin/python3, one request a line on its standard input and one answer
// a line back) and the spread of the interleaved pairs' ratios.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace quillery::bench {

class PythonBaseline {
public:
    // Starts bench/baseline.py (QUILLERY_BENCH_DIR names bench/).
    PythonBaseline() {
        std::signal(SIGPIPE, SIG_IGN);  // a worker that ended is told by the write's error
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the Python baseline");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = std::string(QUILLERY_BENCH_DIR) + "/baseline.py";
        std::string python = "/usr/bin/python3";
        char* argv[] = {python.data(), const_cast<char*>(script.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("cannot start /usr/bin/python3 " + script);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~PythonBaseline() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    PythonBaseline(const PythonBaseline&) = delete;
    PythonBaseline& operator=(const PythonBaseline&) = delete;

    // One request (its fields joined by tabs); the answer's figures after "ok".
    // An answer of "error" throws with its text.
    std::vector<std::string> ask(const std::vector<std::string>& fields) {
        std::string line;
        for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
        line += '\n';
        if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0)
            throw std::runtime_error("the Python baseline ended");
        char* text = nullptr;
        size_t size = 0;
        const ssize_t n = ::getline(&text, &size, from_);
        std::string answer = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
        std::free(text);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        if (!answer.starts_with("ok"))
            throw std::runtime_error(fmt::format("the Python baseline, asked {}: {}", fields.front(),
                                                 answer.empty() ? "no answer" : answer));
        std::vector<std::string> figures;
        size_t at = 2;
        while (at < answer.size()) {
            const size_t end = std::min(answer.find(' ', at + 1), answer.size());
            if (end > at + 1) figures.push_back(answer.substr(at + 1, end - at - 1));
            at = end;
        }
        return figures;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// The median of a set of figures and its range.
struct Spread {
    double median = 0, min = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// "1.23 (min 1.10, max 1.40, N pairs)"
inline std::string ratio_text(const std::vector<double>& ratios, const char* what = "pairs") {
    const Spread s = spread(ratios);
    return fmt::format("{:.2f} (min {:.2f}, max {:.2f}, {} {})", s.median, s.min, s.max, ratios.size(), what);
}

// The load average, for the record of how busy the machine was.
inline std::string load_text() {
    double load[3] = {-1, -1, -1};
    if (getloadavg(load, 3) < 0) return "load average unknown";
    return fmt::format("load average {:.1f} {:.1f} {:.1f}", load[0], load[1], load[2]);
}

}  // namespace quillery::bench
