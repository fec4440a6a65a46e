// The page's shortcut keys as the shell hands them to the page.
#pragma once

#include <string>
#include <string_view>

namespace quillery::shell {

// The page's name of a key that is one of its shortcuts (the names the web engine
// gives: "Escape", "Delete", "ArrowDown", "r", ...), or empty for any other key.
std::string_view page_key_name(unsigned keyval);

// The script that tells the page of such a key: the event "quillery-key" on the
// window, its detail the key's name and whether Ctrl, Alt and Shift were held.
std::string page_key_script(std::string_view name, bool ctrl, bool alt, bool shift);

}  // namespace quillery::shell
