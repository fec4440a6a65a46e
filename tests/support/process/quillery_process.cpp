// The program's backend without its window, for tests that run two copies of the
// program at once: one JSON request a line on standard input ({"id", "name", "args"}),
// handed to the dispatcher as the page's are, several in flight at once; one line an
// answer on standard output ({"id", "handled", "ok", "payload"}), as each ends.
// "READY" is written once the pool is up; the end of standard input ends it.
// Test hooks on the command line: --claim-bound=<seconds> (another copy's claim may
// have gone out once it has stood that long, in place of claim_bound).
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/dispatch.hpp"
#include "commands/scheduled_claim.hpp"
#include "imap/pool.hpp"

int main(int argc, char** argv) {
    using namespace quillery;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--claim-bound="))
            set_claim_bound_for_tests(std::chrono::seconds(std::stoll(arg.substr(arg.find('=') + 1))));
    }
    if (auto st = manage_pool(make_pool()); !st) return 2;
    static std::mutex out;
    const auto write = [](const std::string& line) {
        std::lock_guard hold(out);
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    const auto answer = [write](int id, bool handled, bool ok, const std::string& payload) {
        const nlohmann::json line{{"id", id}, {"handled", handled}, {"ok", ok}, {"payload", payload}};
        write(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    write("READY");
    std::string text;
    while (std::getline(std::cin, text)) {
        const auto request = nlohmann::json::parse(text, nullptr, false);
        if (request.is_discarded() || !request.contains("id")) continue;
        const int id = request.value("id", -1);
        const std::string name = request.value("name", "");
        Responder responder([answer, id](bool ok, std::string payload) { answer(id, true, ok, payload); });
        if (!invoke_dispatch(Request{name, request.value("args", "{}"), responder}))
            answer(id, false, false, command_not_found(name));
    }
    shutdown_workers();
    return 0;
}
