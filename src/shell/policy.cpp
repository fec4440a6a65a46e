#include "shell/policy.hpp"

#include "shell/context.hpp"

namespace quillery::shell {

namespace {
std::string origin_prefix() { return std::string(kScheme) + "://" + std::string(kHost) + "/"; }
}  // namespace

std::string own_url(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return origin_prefix() + std::string(path);
}

// A prefix test is enough: the host must be followed by '/', so a port, user
// information or a longer host name never matches.
bool is_own_url(std::string_view uri) { return uri.starts_with(origin_prefix()); }

bool navigation_allowed(std::string_view uri) {
    return is_own_url(uri) || uri == "about:srcdoc" || uri == "about:blank";
}

}  // namespace quillery::shell
