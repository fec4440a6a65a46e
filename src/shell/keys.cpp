/*
 * Maps GDK key values to the page's shortcut names, so a keypad key shares the name of its main
 * key, and builds the script that reports such a key to the page as a window event.
 */
#include "shell/keys.hpp"

#include <gdk/gdkkeysyms.h>

#include <fmt/format.h>

namespace quillery::shell {

std::string_view page_key_name(unsigned keyval) {
    switch (keyval) {
    case GDK_KEY_Escape: return "Escape";
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return "Delete";
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return "ArrowUp";
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return "ArrowDown";
    case GDK_KEY_F5: return "F5";
    // Only the lower-case values are listed; GDK_KEY_R and GDK_KEY_N are different values and give
    // empty.
    case GDK_KEY_r: return "r";
    case GDK_KEY_n: return "n";
    default: return {};
    }
}

// fmt writes bools as true and false, which are JavaScript literals: Ctrl+r gives key: 'r', ctrl:
// true, alt: false, shift: false.
std::string page_key_script(std::string_view name, bool ctrl, bool alt, bool shift) {
    // The names come from the fixed table above: no quoting is needed.
    return fmt::format(
        "window.dispatchEvent(new CustomEvent('quillery-key', {{detail: {{key: '{}', ctrl: {}, alt: {}, shift: {}}}}}));",
        name, ctrl, alt, shift);
}

}  // namespace quillery::shell
