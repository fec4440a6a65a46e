#include "shell/app.hpp"

#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "commands/dispatch.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace quillery {

namespace {

// A stop of start-up: its message goes to stderr and the process exits with 101.
struct StartupStop {
    std::string message;
};

[[noreturn]] void stop(std::string message) { throw StartupStop{std::move(message)}; }

}  // namespace

int entry_point(int /*argc*/, char** /*argv*/) {
    try {
        app_main();
        return 0;
    } catch (const StartupStop& s) {
        std::fprintf(stderr, "%s\n", s.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "start-up failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "start-up failed\n");
    }
    std::fflush(stderr);
    return 101;
}

void app_main() { start_app(); }

void start_app() {
    g_mime_init();

    // 1-2. The shell with its defaults, and the opener with link interception.
    shell::ShellBuilder builder;
    builder.plugins.push_back(shell::opener_plugin(true));

    // 3. The connection pool, registered once for the whole run.
    if (auto st = manage_pool(make_pool()); !st) stop(error_text(std::move(st.error())));

    // 4. The only command handler.
    builder.handler = &invoke_dispatch;

    // 5. The application context, built on a thread with a large stack.
    std::optional<shell::AppContext> context;
    auto outcome = shell::run_on_context_thread([&] { context.emplace(shell::app_context(shell::embedded_assets())); });
    if (!outcome) stop("unable to create thread with 8MiB stack: " + outcome.error());
    if (*outcome == shell::ThreadOutcome::panicked || !context) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        std::fflush(stderr);
        _exit(101);
    }

    // 6. The window and its event loop; returns only when the shell could not start.
    std::string failure = shell::run_shell(std::move(builder), std::move(*context));
    stop("error while running Quillery: " + failure);
}

}  // namespace quillery
