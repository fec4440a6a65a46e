// The scripts the shell puts into the page before the page's own script.
#pragma once

#include <string_view>

namespace quillery::shell {

// The name of the script message handler that carries the bridge's requests.
inline constexpr std::string_view kBridgeHandler = "quillery";

// Stands in the bridge script for the secret with which the program's own page
// marks its requests; the shell writes a fresh secret in its place at start.
inline constexpr std::string_view kPageTokenMark = "@QUILLERY_PAGE_TOKEN@";

// Defines window.__QUILLERY__ with core.invoke(command, args) -> Promise.
extern const std::string_view kBridgeScript;

// Adds window.__QUILLERY__.opener (openPath, openUrl, revealItemInDir).
extern const std::string_view kOpenerScript;

// Sends clicks on links that would open a new browsing context to the opener.
extern const std::string_view kLinkClickScript;

}  // namespace quillery::shell
