// The desktop shell: one GTK window with a WebKitGTK view showing the embedded
// page, the quillery:// scheme that serves it, and the command bridge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace quillery::shell {

// A plugin as start-up adds it to the shell: its name and the scripts it runs in the
// page before the page's own. Its commands are the shell's (plugins.cpp), run under
// the access rules.
struct Plugin {
    std::string name;
    std::vector<std::string_view> init_scripts;
};

// The opener: opens links in the default browser and shows files in the file
// manager. With link interception, clicks on links that would open a new browsing
// context go to its open_url instead.
Plugin opener_plugin(bool intercept_links);

// What start-up assembles before the shell runs. The defaults: no plugins, no
// command handler (every name is answered "Command {} not found").
struct ShellBuilder {
    std::vector<Plugin> plugins;
    CommandHandler handler = nullptr;
};

// Opens the windows of the context and runs the event loop on this thread. When the
// window is closed while messages are being sent (sends_in_progress.hpp), it is
// hidden and the loop runs on until they have been sent or have failed (at most
// longest_wait_for_sends); a direct send that failed meanwhile brings the window
// back. When the loop ends the process ends with status 0, without returning and
// without its clean-up, after waiting up to 10 s for the file writes under way
// (end_file_writes). Returns only when the shell could not start, with its description.
std::string run_shell(ShellBuilder builder, AppContext context);

}  // namespace quillery::shell
