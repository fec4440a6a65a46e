/*
 * Builds the fixed application context and runs that work on a thread of its own. app_context
 * fills in the package, window, policy and asset fields, checks the package version with
 * parse_semver, and builds the access rules; anything thrown on the way is caught by the thread
 * wrapper. run_on_context_thread starts a pthread with kContextStackSize of stack, hands it the
 * job through a ThreadJob kept on the caller's stack, joins it, and reports whether the job threw.
 * The join finishes before that data goes out of scope.
 */
#include "shell/context.hpp"

#include <pthread.h>

#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "shell/scripts.hpp"

namespace quillery::shell {

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    size_t i = 0;
    for (unsigned* part : parts) {
        if (part != &v.major) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const size_t start = i;
        unsigned long value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned long>(text[i++] - '0');
            // Checked after every digit, so a part above the largest 32-bit unsigned value is
            // refused as soon as it passes it.
            if (value > 0xffffffffUL) return std::nullopt;
        }
        // No digits, or a leading zero ("01"), is not a version number.
        if (i == start || (i - start > 1 && text[start] == '0')) return std::nullopt;
        *part = static_cast<unsigned>(value);
    }
    if (i != text.size()) return std::nullopt;
    return v;
}

AppContext app_context(std::span<const EmbeddedAsset> assets) {
    AppContext c;
    c.package = {"Quillery", "0.1.2", "com.fernwick.quillery"};

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Quillery";
    main.width = 1280;
    main.height = 800;
    main.min_width = 900;
    main.min_height = 560;
    c.windows.push_back(std::move(main));

    c.csp = std::string(kContentSecurityPolicy);
    c.frontend_dir = "../ui";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
    c.assets = assets;
    c.description = "Quillery - a desktop email app for any IMAP, POP3 and SMTP service";
    // The version is a constant of the program: a bad one is a fault of the build,
    // which ends the context thread like any other failure here.
    auto version = parse_semver(c.package.version);
    if (!version) throw std::invalid_argument(fmt::format("not a semantic version: {}", c.package.version));
    c.version = *version;
    // A throw from building the rules ends the job the same way as a bad version, and the caller
    // sees panicked.
    c.access = build_access_rules();
    c.global_scripts = {kBridgeScript, kOpenerScript};
    return c;
}

namespace {

// The thread reads job and writes panicked; the caller reads panicked only after pthread_join,
// which orders the thread's writes before that read.
struct ThreadJob {
    const std::function<void()>* job = nullptr;
    bool panicked = false;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // The name fits Linux's limit of 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), kContextThreadName);
    try {
        (*job->job)();
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// The pthread calls return their error number instead of setting errno, so that number is
// formatted directly, as in "Invalid argument (os error 22)".
std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace

std::expected<ThreadOutcome, std::string> run_on_context_thread(const std::function<void()>& job) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(os_error(rc));
    if (int rc = pthread_attr_setstacksize(&attr, kContextStackSize); rc != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(os_error(rc));
    }
    ThreadJob data{&job, false};
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &context_thread_main, &data);
    // The attributes matter only at creation, so they are released whether or not creation
    // succeeded.
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(os_error(rc));
    // data lives on this stack, so the function waits for the thread to finish before reading the
    // flag and returning.
    if (int jr = pthread_join(thread, nullptr); jr != 0) return std::unexpected(os_error(jr));
    return data.panicked ? ThreadOutcome::panicked : ThreadOutcome::finished;
}

}  // namespace quillery::shell
