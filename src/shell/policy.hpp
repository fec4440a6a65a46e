// Which addresses the web view may show.
#pragma once

#include <string>
#include <string_view>

namespace quillery::shell {

// The address of a page of the embedded assets: "quillery://localhost/" + path.
std::string own_url(std::string_view path);

// True for an address on the shell's own origin (quillery://localhost/...).
bool is_own_url(std::string_view uri);

// Navigations a frame may make: the own origin, and the empty documents of frames
// (about:blank, about:srcdoc for a frame filled from a text). The policy decision
// does not tell the main frame from a subframe: the shell keeps the main frame on
// the own origin when a load commits.
bool navigation_allowed(std::string_view uri);

}  // namespace quillery::shell
