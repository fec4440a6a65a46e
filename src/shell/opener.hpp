// The opener: hands an address to the desktop's default program for it, and shows
// saved files in the file manager. Every check is made before anything is launched.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "shell/access_rules.hpp"

namespace quillery::shell {

// The address as it will be launched: parsed, the scheme in lower case, the host in
// ASCII, every byte outside printable ASCII percent-encoded. Refused: white space or
// control characters anywhere, an address that does not parse, http(s) without a
// host. The error says why, without the command's name.
std::expected<std::string, std::string> normalize_url(std::string_view raw);

// The canonical Downloads folder (XDG), none when it is not configured or missing.
std::optional<std::string> downloads_folder();

// The canonical form of each entry of `paths` (a JSON array of absolute paths, at
// least one): links resolved, "." and ".." gone. A path that does not exist, is
// relative or holds a NUL is refused.
std::expected<std::vector<std::string>, std::string> canonical_paths(const nlohmann::json& paths);

// The opener's commands, after the access rules let the call through: each reads
// its arguments, tests them against the grant and answers through the responder
// exactly once (null on success).
void opener_open_url(const Grant& grant, const nlohmann::json& args, Responder responder);
void opener_reveal_item_in_dir(const Grant& grant, const nlohmann::json& args, Responder responder);

}  // namespace quillery::shell
