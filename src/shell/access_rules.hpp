// The access rules of the shell's plugin commands: which plugin commands exist,
// which of them a window may call, and with which URLs and paths. Built once from
// the tables in access_rules.cpp into the application context; never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillery::shell {

// A scope: values a command's URL or path argument must match (allow) and must
// not match (deny). A value is a JSON object with one key, `url` or `path`, whose
// text is a glob pattern.
struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// The scope a permission carries: each list may be absent.
struct PermissionScope {
    std::optional<std::vector<nlohmann::json>> allow;
    std::optional<std::vector<nlohmann::json>> deny;
};

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::string> description;
    std::optional<PermissionScope> scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint32_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // in the order given, not sorted
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;  // ordered by identifier, byte by byte
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;  // absent in every manifest here
};

enum class ExecutionContext { local };

struct ResolvedEntry {
    ExecutionContext context = ExecutionContext::local;
    std::vector<std::string> windows;   // glob patterns of window labels
    std::vector<std::string> webviews;  // glob patterns of web view labels
    std::optional<std::uint64_t> scope;  // a key of AccessRules::command_scopes
};

struct AccessRules {
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::vector<ResolvedEntry>> allowed;
    std::map<std::string, std::vector<ResolvedEntry>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;
};

// Builds the rules from the tables. Throws only when memory runs out, or when the
// tables themselves are inconsistent (a fault of the build).
AccessRules build_access_rules();

// "allow-" or "deny-" and the command's name with "_" written as "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Where a call comes from.
struct CallOrigin {
    std::string window;   // the label of the calling window
    std::string webview;  // the label of the calling web view
    bool own_page = false;  // the top document of the program's own origin sent it
};

// What a call was granted: the command scopes its matching entries refer to and
// the plugin's global scope, against which its URL or path is tested.
struct Grant {
    std::string command;
    std::vector<const Scope*> command_scopes;
    const Scope* global_scope = nullptr;
};

// Decides whether the call may run at all. The error is the text the page gets; it
// names the command.
std::expected<Grant, std::string> authorize(const AccessRules& rules, std::string_view command,
                                            const CallOrigin& origin);

// Glob match: '*' any run of characters, '?' one character. With `paths`, '*' and
// '?' stop at '/', and '**' crosses it.
bool glob_match(std::string_view pattern, std::string_view text, bool paths = false);

// Values a scope pattern may name: "$DOWNLOAD" stands for the canonical Downloads
// folder (no pattern with it matches while the folder is unknown).
struct ScopeVariables {
    std::optional<std::string> download;
};

// Tests value (of kind "url" or "path") against the grant. Every scope that names
// values of that kind must allow it, no deny value of that kind may match it, and
// at least one scope must name the kind.
bool scope_allows(const Grant& grant, std::string_view kind, std::string_view value,
                  const ScopeVariables& variables = {});

}  // namespace quillery::shell
