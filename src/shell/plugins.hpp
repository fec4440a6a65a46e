// The shell's plugin commands ("plugin:NAME|COMMAND"): every call passes the access
// rules first; then the opener's commands, the application's and the windows'
// queries answer, and the other allowed commands answer that this system does not
// support them.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "shell/access_rules.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace quillery::shell {

// What a plugin call may look at: the context and the program's open windows.
struct PluginEnv {
    const AppContext* context = nullptr;
    std::vector<std::pair<std::string, GtkWindow*>> windows;  // label and window
};

// Answers one "plugin:" call through the responder, exactly once.
void call_plugin(const PluginEnv& env, const CallOrigin& origin, const BridgeCall& call, Responder responder);

}  // namespace quillery::shell
