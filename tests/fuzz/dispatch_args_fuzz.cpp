// The page's argument text through the dispatch, for the commands answered at
// once without a server (guess_settings, password_plan), and save_account's
// arguments read as its task reads them. Every request is answered exactly
// once; an answer is JSON, a refusal has a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "accounts/store.hpp"
#include "core/args.hpp"
#include "commands/dispatch.hpp"

namespace {

using namespace quillery;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "dispatch: %s\n", what.c_str());
    std::abort();
}

void dispatch(const char* name, std::string_view text) {
    int answers = 0;
    bool ok = false;
    std::string payload;
    Request request{name, std::string(text), Responder([&](bool good, std::string p) {
                        ++answers;
                        ok = good;
                        payload = std::move(p);
                    })};
    if (!invoke_dispatch(std::move(request))) fault(std::string("no command ") + name);
    if (answers != 1) fault(std::string(name) + " answered " + std::to_string(answers) + " times");
    if (ok && !nlohmann::json::accept(payload)) fault(std::string(name) + " answered no JSON: " + payload);
    if (!ok && payload.empty()) fault(std::string(name) + " refused without a message");
}

}  // namespace

// A config folder of the fuzz runs with one account, so that password_plan finds
// one. The same folder for every run (a run that dies leaves nothing new behind);
// the file is replaced whole, so runs side by side never read half of it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path root = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "quillery-fuzz-config";
    const std::filesystem::path folder = root / "quillery";
    std::filesystem::create_directories(folder);
    const std::filesystem::path temporary = folder / ("accounts.json." + std::to_string(::getpid()));
    std::ofstream(temporary)
        << R"([{"id":"a1","name":"Ann","email":"ann@example.com","username":"ann","protocol":"imap",)"
           R"("imap_host":"127.0.0.1","imap_port":993,"incoming_security":"tls","smtp_host":"127.0.0.1",)"
           R"("smtp_port":465,"smtp_security":"tls","accept_invalid_certs":false,"signature":""}])";
    std::filesystem::rename(temporary, folder / "accounts.json");
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dispatch("guess_settings", text);
    dispatch("password_plan", text);

    const Args args("save_account", text);
    auto input = args.get("input", &read_account_input);
    if (!input && input.error().empty()) fault("save_account's input refused without a message");
    auto password = args.text("password");
    if (!password && password.error().empty()) fault("save_account's password refused without a message");
    return 0;
}
