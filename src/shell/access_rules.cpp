/*
 * Builds the shell's access rules from fixed tables of plugins, their commands and default sets,
 * and the grants of the window "main", then decides whether a command call and its scoped values
 * are allowed. build_access_rules first turns each plugin table into a manifest with an allow- and
 * a deny- permission per command. A Resolver then walks each main grant through sets and nested
 * sets down to permissions, filling the allowed and denied command tables and the per-plugin
 * global scopes. authorize looks a command up in those tables for a call's origin and returns a
 * Grant pointing at the matching command scopes and the plugin's global scope; scope_allows then
 * checks one value against them with glob_match. The manifests must exist before any grant is
 * resolved, since the resolver looks every plugin up in them.
 */
#include "shell/access_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <stdexcept>

namespace quillery::shell {

namespace {

using nlohmann::json;
using Names = std::span<const std::string_view>;

// ---- The tables ----

// One plugin: its commands (each gets an "allow-" and a "deny-" permission) and the
// members of its default set, in their given order. A member is a permission of
// this plugin, or "plugin:set" for a set of another plugin.
struct PluginTable {
    std::string_view name;
    // Command names use underscores; permission_identifier turns them into the dashed allow-/deny-
    // names that default members list.
    Names commands;
    Names default_members;
};

// The core plugin has no commands of its own; its default set only pulls in the default sets of
// the other core plugins, each member split at its last colon into plugin and set name.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",    "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default",     "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default",
};

constexpr std::string_view kAppCommands[] = {
    "app_hide",  "app_show",         "bundle_type",       "default_window_icon",       "exit",
    "fetch_data_store_identifiers",  "identifier",        "name",                      "register_listener",
    "remove_data_store",             "remove_listener",   "set_app_theme",             "set_dock_visibility",
    "supports_multiple_windows",     "toolkit_version",   "version",
};
// Every allow- name here must equal permission_identifier("allow-", c) for a command c of the same
// table, or resolving a grant that reaches it throws "no permission".
constexpr std::string_view kAppDefault[] = {
    "allow-version",           "allow-name",           "allow-toolkit-version", "allow-identifier",
    "allow-bundle-type",       "allow-register-listener", "allow-remove-listener",
    "allow-supports-multiple-windows",
};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                              "allow-size"};

constexpr std::string_view kMenuCommands[] = {
    "append",         "create_default",  "get",
    "insert",         "is_checked",      "is_enabled",
    "items",          "new",             "popup",
    "prepend",        "remove",          "remove_at",
    "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled",    "set_icon",        "set_text",
    "text",
};
constexpr std::string_view kMenuDefault[] = {
    "allow-new",          "allow-append",          "allow-prepend",
    "allow-insert",       "allow-remove",          "allow-remove-at",
    "allow-items",        "allow-get",             "allow-popup",
    "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
    "allow-text",         "allow-set-text",        "allow-is-enabled",
    "allow-set-enabled",  "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp", "allow-is-checked", "allow-set-checked",
    "allow-set-icon",
};

constexpr std::string_view kPathCommands[] = {"basename", "dirname", "extname",  "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                             "allow-join",    "allow-dirname", "allow-extname",
                                             "allow-basename", "allow-is-absolute"};

// A single command still yields two permissions, allow-close and deny-close.
constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {
    "get_by_id",  "new",      "remove_by_id",                "set_icon",          "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title",  "set_tooltip", "set_visible",
};
constexpr std::string_view kTrayDefault[] = {
    "allow-new",          "allow-get-by-id",        "allow-remove-by-id",   "allow-set-icon",
    "allow-set-menu",     "allow-set-tooltip",      "allow-set-title",      "allow-set-visible",
    "allow-set-temp-dir-path", "allow-set-icon-as-template", "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview",       "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print",               "reparent",              "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom",        "webview_close",        "webview_hide",          "webview_position",
    "webview_show",            "webview_size",
};
// The other webview commands get permissions but no default membership, so the main grants below
// do not reach them.
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size", "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {
    "activity_name",        "available_monitors",   "center",             "close",
    "create",               "current_monitor",      "cursor_position",    "destroy",
    "get_all_windows",      "hide",                 "inner_position",     "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable",        "is_decorated",
    "is_enabled",           "is_focused",           "is_fullscreen",      "is_maximizable",
    "is_maximized",         "is_minimizable",       "is_minimized",       "is_resizable",
    "is_visible",           "maximize",             "minimize",           "monitor_from_point",
    "outer_position",       "outer_size",           "primary_monitor",    "request_user_attention",
    "scale_factor",         "scene_identifier",     "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count",      "set_badge_label",    "set_closable",
    "set_content_protected", "set_cursor_grab",     "set_cursor_icon",    "set_cursor_position",
    "set_cursor_visible",   "set_decorations",      "set_effects",        "set_enabled",
    "set_focus",            "set_focusable",        "set_fullscreen",     "set_fullscreen_on_monitor",
    "set_icon",             "set_ignore_cursor_events", "set_max_size",   "set_maximizable",
    "set_min_size",         "set_minimizable",      "set_overlay_icon",   "set_position",
    "set_progress_bar",     "set_resizable",        "set_shadow",         "set_simple_fullscreen",
    "set_size",             "set_size_constraints", "set_skip_taskbar",   "set_theme",
    "set_title",            "set_title_bar_style",  "set_visible_on_all_workspaces", "show",
    "start_dragging",       "start_resize_dragging", "theme",             "title",
    "toggle_maximize",      "unmaximize",           "unminimize",
};
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",  "allow-scale-factor",    "allow-inner-position",  "allow-outer-position",
    "allow-inner-size",       "allow-outer-size",      "allow-is-fullscreen",   "allow-is-minimized",
    "allow-is-maximized",     "allow-is-focused",      "allow-is-decorated",    "allow-is-resizable",
    "allow-is-maximizable",   "allow-is-minimizable",  "allow-is-closable",     "allow-is-visible",
    "allow-is-enabled",       "allow-title",           "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name",   "allow-scene-identifier",
    "allow-internal-toggle-maximize",
};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// allow-default-urls is not a command permission: build_manifest adds it from kScopedPermissions,
// and granting it only widens the opener's global scope.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};

// In the order of their keys.
constexpr PluginTable kPlugins[] = {
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"opener", kOpenerCommands, kOpenerDefault},
};

// Permissions outside the allow/deny rule: a scope without commands.
struct ScopedPermission {
    std::string_view plugin;
    std::string_view identifier;
    std::string_view key;  // of each scope value
    // The patterns that become the permission's allow scope, each wrapped as an object with `key`
    // as its one field.
    Names allow;
};
constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// The opener's global scope ends up with these four url patterns, since opener:default contains
// allow-default-urls.
constexpr ScopedPermission kScopedPermissions[] = {{"opener", "allow-default-urls", "url", kDefaultUrls}};

// What the window "main" is granted, in order: a permission or set ("plugin:name"),
// with a command scope of its own when `key` is set.
struct GrantTable {
    std::string_view permission;
    // Empty when the grant has no scope of its own; otherwise the field name, url or path, under
    // which each pattern in allow is stored.
    std::string_view key;
    Names allow;
};
// open_url opens web addresses only: the page handles a mail address itself
// (compose, with the address alone), and the opener's global scope alone would
// also let mail and phone addresses through, parameters and all.
constexpr std::string_view kOpenUrlScope[] = {"https://*", "http://*"};
// $DOWNLOAD is replaced by the download variable at check time; with a path glob, "**" then lets
// any file below that folder through, at any depth.
constexpr std::string_view kRevealScope[] = {"$DOWNLOAD/**"};
// Grants with a key are numbered in this order, so allow-open-url gets command scope 1 and
// allow-reveal-item-in-dir command scope 2.
constexpr GrantTable kMainGrants[] = {
    {"core:default", {}, {}},
    {"opener:default", {}, {}},
    {"opener:allow-open-url", "url", kOpenUrlScope},
    {"opener:allow-reveal-item-in-dir", "path", kRevealScope},
};
// The only window name the resolved entries carry; authorize matches it as a glob against the
// caller's window.
constexpr std::string_view kMainWindow = "main";

// ---- Building ----

json scope_value(std::string_view key, std::string_view text) {
    json value = json::object();
    value[std::string(key)] = std::string(text);
    return value;
}

std::vector<json> scope_values(std::string_view key, Names texts) {
    std::vector<json> values;
    for (auto t : texts) values.push_back(scope_value(key, t));
    return values;
}

// Builds one plugin's manifest: the default set from the table, any scoped permissions listed for
// the plugin, and an allow/deny pair per command.
Manifest build_manifest(const PluginTable& plugin) {
    Manifest m;
    m.default_set = PermissionSet{"default", "", {plugin.default_members.begin(), plugin.default_members.end()}};
    std::vector<Permission> made;
    for (const auto& s : kScopedPermissions) {
        if (s.plugin != plugin.name) continue;
        Permission p;
        p.identifier = std::string(s.identifier);
        p.scope = PermissionScope{scope_values(s.key, s.allow), std::nullopt};
        made.push_back(std::move(p));
    }
    // For example, set_title in core:window gives allow-set-title allowing it and deny-set-title
    // denying it.
    for (auto command : plugin.commands) {
        Permission allow;
        allow.identifier = permission_identifier("allow-", command);
        allow.commands_allowed = {std::string(command)};
        made.push_back(std::move(allow));
        Permission deny;
        deny.identifier = permission_identifier("deny-", command);
        deny.commands_denied = {std::string(command)};
        made.push_back(std::move(deny));
    }
    std::sort(made.begin(), made.end(), [](const Permission& a, const Permission& b) {
        return a.identifier < b.identifier;
    });
    for (auto& p : made) {
        std::string id = p.identifier;
        // A second permission with the same identifier, such as a scoped permission named like a
        // command's allow- permission, is a table error and throws.
        if (!m.permissions.emplace(std::move(id), std::move(p)).second)
            throw std::logic_error(fmt::format("permission {} twice in {}", p.identifier, plugin.name));
    }
    return m;
}

// "core:window" -> "window"; the key of a command in the tables.
std::string command_key(std::string_view plugin, std::string_view command) {
    // The core: prefix is dropped, so command_key("core:window", "title") gives
    // "plugin:window|title" and command_key("opener", "open_url") gives "plugin:opener|open_url";
    // authorize reads the plugin back from between the first 7 characters and the '|'.
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return fmt::format("plugin:{}|{}", plugin, command);
}

// Collects the command tables while grants are resolved and writes global scopes straight into
// rules; its maps replace rules.allowed and rules.denied when resolving ends.
struct Resolver {
    AccessRules& rules;
    std::map<std::string, std::vector<ResolvedEntry>> allowed;
    std::map<std::string, std::vector<ResolvedEntry>> denied;

    void add(std::map<std::string, std::vector<ResolvedEntry>>& table, std::string key,
             std::optional<std::uint64_t> scope) {
        // operator[] creates an empty list for a key seen the first time.
        auto& entries = table[std::move(key)];
        // Every entry is local and bound to the window main only, with no webview patterns; scope
        // is a command scope id or none.
        ResolvedEntry e{ExecutionContext::local, {std::string(kMainWindow)}, {}, scope};
        // A permission reached twice with the same scope, e.g. through two sets, keeps one entry;
        // the same command with a different scope gets a second entry, as open_url does with none
        // from opener:default and scope 1 from its own grant.
        bool present = std::any_of(entries.begin(), entries.end(), [&](const ResolvedEntry& x) {
            return x.scope == e.scope && x.windows == e.windows && x.webviews == e.webviews;
        });
        if (!present) entries.push_back(std::move(e));
    }

    // A grant of "plugin:name" (a permission or a set of that plugin).
    void grant(std::string_view plugin, std::string_view name, std::optional<std::uint64_t> scope, int depth = 0) {
        // Depth counts set levels followed; sets that name each other in a cycle end here with an
        // exception instead of endless recursion.
        if (depth > 8) throw std::logic_error("permission sets nest too deep");
        auto m = rules.manifests.find(std::string(plugin));
        if (m == rules.manifests.end()) throw std::logic_error(fmt::format("no plugin {}", plugin));
        const Manifest& manifest = m->second;
        // "default" always means the manifest's default set, so a set or permission named default
        // is never looked up.
        if (name == "default") {
            if (!manifest.default_set) throw std::logic_error(fmt::format("{} has no default set", plugin));
            for (const auto& member : manifest.default_set->members) grant_member(plugin, member, scope, depth + 1);
            return;
        }
        // Named sets are tried before single permissions, so a set wins over a permission of the
        // same name.
        if (auto s = manifest.permission_sets.find(std::string(name)); s != manifest.permission_sets.end()) {
            for (const auto& member : s->second.members) grant_member(plugin, member, scope, depth + 1);
            return;
        }
        auto p = manifest.permissions.find(std::string(name));
        if (p == manifest.permissions.end())
            throw std::logic_error(fmt::format("no permission {} in {}", name, plugin));
        const Permission& permission = p->second;
        // Each command of the permission is filed under its command_key, with the scope of the
        // grant that led here rather than one of the permission's own.
        for (const auto& c : permission.commands_allowed) add(allowed, command_key(plugin, c), scope);
        for (const auto& c : permission.commands_denied) add(denied, command_key(plugin, c), scope);
        if (permission.scope) {
            // A permission's own scope applies to every command of its plugin.
            Scope& global = rules.global_scopes[std::string(plugin)];
            // Patterns are appended each time the permission is granted, so granting it twice
            // repeats them; repeats do not change matching.
            if (permission.scope->allow)
                global.allow.insert(global.allow.end(), permission.scope->allow->begin(), permission.scope->allow->end());
            if (permission.scope->deny)
                global.deny.insert(global.deny.end(), permission.scope->deny->begin(), permission.scope->deny->end());
        }
    }

    // A member names a permission or set of the same plugin, or "plugin:set".
    void grant_member(std::string_view plugin, std::string_view member, std::optional<std::uint64_t> scope,
                      int depth) {
        // The last colon splits, so "core:path:default" goes to plugin core:path, set default; a
        // member with no colon stays in the current plugin.
        auto colon = member.rfind(':');
        if (colon == std::string_view::npos) return grant(plugin, member, scope, depth);
        grant(member.substr(0, colon), member.substr(colon + 1), scope, depth);
    }
};

}  // namespace

// Only underscores change: permission_identifier("allow-", "set_as_app_menu") gives
// "allow-set-as-app-menu".
std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}

AccessRules build_access_rules() {
    AccessRules rules;
    // 1. The manifests, in the order of their keys.
    for (const auto& plugin : kPlugins) rules.manifests.emplace(std::string(plugin.name), build_manifest(plugin));

    // 2-4. The grants of the window "main", resolved into the command tables; each
    // grant with a scope of its own becomes the next command scope.
    Resolver r{rules, {}, {}};
    // Scope ids start at 1 and rise by one for each grant that has a key.
    std::uint64_t next_scope = 1;
    for (const auto& g : kMainGrants) {
        std::optional<std::uint64_t> scope;
        if (!g.key.empty()) {
            // The new command scope gets only allow patterns; its deny list stays empty.
            scope = next_scope++;
            rules.command_scopes.emplace(*scope, Scope{scope_values(g.key, g.allow), {}});
        }
        // Each main grant names plugin:name; splitting at the last colon gives e.g. opener and
        // allow-open-url, or core and default.
        auto colon = g.permission.rfind(':');
        r.grant(g.permission.substr(0, colon), g.permission.substr(colon + 1), scope);
    }
    // Moved only after every grant, since entries are deduplicated within the resolver's own maps.
    rules.allowed = std::move(r.allowed);
    rules.denied = std::move(r.denied);
    return rules;
}

// ---- Matching ----

namespace {

// Backtracking glob over bytes. `paths`: '*' and '?' do not match '/'; '**' does.
bool glob_at(std::string_view p, std::string_view t, bool paths) {
    // Consumes pattern and text together; on a star it recursively tries every split point of the
    // remaining text.
    while (!p.empty()) {
        if (p[0] == '*') {
            // In path mode "**" is one token that may cross '/', and a lone '*' may not; outside
            // path mode every star crosses '/'.
            bool any = paths && p.size() > 1 && p[1] == '*';
            p.remove_prefix(any ? 2 : 1);
            if (!paths) any = true;
            for (size_t i = 0;; ++i) {
                if (glob_at(p, t.substr(i), paths)) return true;
                if (i == t.size() || (!any && t[i] == '/')) return false;
            }
        }
        // A literal or '?' needs one byte of text; there is no escape character, so a backslash is
        // matched as itself.
        if (t.empty()) return false;
        if (p[0] == '?') {
            if (paths && t[0] == '/') return false;
        } else if (p[0] != t[0]) {
            return false;
        }
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    return t.empty();
}

// A scope pattern with its variables replaced; none when a variable is unknown.
// A variable's value is matched literally, whatever characters it holds.
std::optional<std::string> expand(std::string_view pattern, const ScopeVariables& vars) {
    // Only a leading $DOWNLOAD is a variable; any other pattern, including one with a $ further
    // on, is used as written.
    constexpr std::string_view kDownload = "$DOWNLOAD";
    if (!pattern.starts_with(kDownload)) return std::string(pattern);
    // Without a download folder the pattern cannot match anything.
    if (!vars.download) return std::nullopt;
    std::string out;
    for (char c : *vars.download) {
        // glob_at has no escapes, so a folder name holding a glob character or backslash would
        // change the pattern's meaning; such a pattern is dropped instead.
        if (c == '*' || c == '?' || c == '\\') return std::nullopt;  // cannot be written literally
        out.push_back(c);
    }
    out.append(pattern.substr(kDownload.size()));
    return out;
}

bool value_matches(const json& value, std::string_view kind, std::string_view text, const ScopeVariables& vars) {
    // A value matches only when it is an object with a string under kind; other values never
    // match, whether in allow or deny.
    if (!value.is_object()) return false;
    auto it = value.find(std::string(kind));
    if (it == value.end() || !it->is_string()) return false;
    const bool paths = kind == "path";
    auto pattern = expand(it->get_ref<const std::string&>(), vars);
    return pattern && glob_match(*pattern, text, paths);
}

// True when some value is an object with a kind field of any type; scope_allows uses this to
// decide whether a scope constrains kind at all.
bool names_kind(const std::vector<json>& values, std::string_view kind) {
    return std::any_of(values.begin(), values.end(),
                       [&](const json& v) { return v.is_object() && v.contains(std::string(kind)); });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool paths) { return glob_at(pattern, text, paths); }

std::expected<Grant, std::string> authorize(const AccessRules& rules, std::string_view command,
                                            const CallOrigin& origin) {
    // The command string is the table key itself, in the form command_key builds, e.g.
    // plugin:opener|open_url.
    const std::string key(command);
    auto matches = [&](const ResolvedEntry& e) {
        // Local entries, which are all Resolver::add makes, apply only to calls from the app's own
        // page; beyond that a window or a webview pattern must match the caller.
        if (e.context == ExecutionContext::local && !origin.own_page) return false;
        bool window = std::any_of(e.windows.begin(), e.windows.end(),
                                  [&](const std::string& p) { return glob_match(p, origin.window); });
        bool webview = std::any_of(e.webviews.begin(), e.webviews.end(),
                                   [&](const std::string& p) { return glob_match(p, origin.webview); });
        return window || webview;
    };
    // Deny is checked first, so a matching deny entry wins over any allow entry for the same
    // command.
    if (auto d = rules.denied.find(key); d != rules.denied.end())
        if (std::any_of(d->second.begin(), d->second.end(), matches))
            return std::unexpected(fmt::format("plugin command denied: {}", command));
    auto a = rules.allowed.find(key);
    if (a == rules.allowed.end()) return std::unexpected(fmt::format("plugin command not allowed: {}", command));
    // A call from another document is refused only after the tables are read, so an unknown or
    // denied command is still reported as such from there.
    if (!origin.own_page)
        return std::unexpected(fmt::format("plugin command not allowed from this document: {}", command));
    Grant grant{key, {}, nullptr};
    bool any = false;
    // Every matching entry adds its command scope; an entry without one adds nothing but still
    // counts as a match.
    for (const auto& e : a->second) {
        if (!matches(e)) continue;
        any = true;
        if (e.scope) {
            auto s = rules.command_scopes.find(*e.scope);
            // A scope id with no stored scope fails the call rather than letting it through
            // unscoped.
            if (s == rules.command_scopes.end())
                return std::unexpected(fmt::format("plugin command not allowed: {} (its scope is missing)", command));
            grant.command_scopes.push_back(&s->second);
        }
    }
    // The window name is written with json dump, so it appears quoted and escaped in the message.
    if (!any)
        return std::unexpected(
            fmt::format("plugin command not allowed from the window {}: {}", json(origin.window).dump(), command));
    auto colon = key.find('|');
    // Keys built by command_key start with the 7 characters of "plugin:", so this yields e.g.
    // opener from plugin:opener|open_url or window from plugin:window|title.
    std::string plugin = key.substr(7, colon - 7);
    // Global scopes are keyed by the manifest name, so both the bare and the core: form are tried;
    // when both exist the core: one is kept.
    for (const std::string& name : {plugin, "core:" + plugin})
        if (auto g = rules.global_scopes.find(name); g != rules.global_scopes.end()) grant.global_scope = &g->second;
    return grant;
}

bool scope_allows(const Grant& grant, std::string_view kind, std::string_view value, const ScopeVariables& vars) {
    // The command scopes come first, then the plugin's global scope; each is checked the same way.
    std::vector<const Scope*> scopes = grant.command_scopes;
    if (grant.global_scope) scopes.push_back(grant.global_scope);
    bool constrained = false;
    for (const Scope* s : scopes) {
        // A deny match in any scope refuses the value at once.
        for (const auto& d : s->deny)
            if (value_matches(d, kind, value, vars)) return false;
        // A scope whose allow list never names this kind does not constrain it, e.g. the opener's
        // url-only global scope when a path is checked.
        if (!names_kind(s->allow, kind)) continue;
        constrained = true;
        if (std::none_of(s->allow.begin(), s->allow.end(),
                         [&](const json& a) { return value_matches(a, kind, value, vars); }))
            return false;
    }
    // When no scope names the kind, the value is refused rather than allowed.
    return constrained;
}

}  // namespace quillery::shell
