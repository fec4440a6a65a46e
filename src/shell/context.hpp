// The application context: everything the shell needs to open the window, fixed
// when the program is built, and the thread that builds it at start-up.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access_rules.hpp"
#include "shell/assets.hpp"

namespace quillery::shell {

struct PackageConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct WindowConfig {
    std::string label;
    std::string url;  // the page, relative to the shell's own origin
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    bool centered = false;
    bool maximized = false;
    bool fullscreen = false;
    bool developer_tools = false;
};

struct SemVer {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

// "MAJOR.MINOR.PATCH" with plain decimal numbers; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct AppContext {
    PackageConfig package;
    std::vector<WindowConfig> windows;
    std::string csp;  // sent with every asset
    std::string frontend_dir;
    std::vector<std::string> bundle_icons;
    std::span<const EmbeddedAsset> assets;
    std::string description;
    SemVer version;
    AccessRules access;  // the plugin commands the page may call
    std::vector<std::string_view> global_scripts;  // put into the page in this order
};

// The scheme and host that serve the embedded page.
inline constexpr std::string_view kScheme = "quillery";
inline constexpr std::string_view kHost = "localhost";

// The content security policy of the page. default-src names only 'self': the
// bridge is a WebKit script message handler, which is not a fetch and has no
// origin of its own, so no IPC origin exists to list.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; frame-src 'self' about:";

// Builds the context around the embedded asset table. Fails only when memory runs
// out (an exception, caught by the thread that runs it).
AppContext app_context(std::span<const EmbeddedAsset> assets);

// The stack and the name of the thread that builds the context.
inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "gen-ctx-create";  // at most 15 bytes on Linux

enum class ThreadOutcome { finished, panicked };

// Runs job on a thread of its own with kContextStackSize of stack, named
// kContextThreadName, and waits for it. The error is the system's text when the
// thread cannot be made; `panicked` when job threw.
std::expected<ThreadOutcome, std::string> run_on_context_thread(const std::function<void()>& job);

}  // namespace quillery::shell
