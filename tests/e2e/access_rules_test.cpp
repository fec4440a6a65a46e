// The access rules of the plugin commands as data (their shape and order), the
// decision for a call, and the opener's checks of addresses and paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/access_rules.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/opener.hpp"

namespace quillery::shell {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Builds the rules on the first call and hands every later caller the same object, since a
// function-local static is initialised once. The grant test compares scope addresses, so it
// depends on this single instance.
const AccessRules& rules() {
    static const AccessRules r = build_access_rules();
    return r;
}

// Copies the keys in the map's own iteration order, so a comparison with a written list checks
// both the content and the order, byte order for the ordered tables here.
template <class Map>
Strings keys_of(const Map& m) {
    Strings out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// Keeps the allowed-table keys that begin with "plugin:<name>|" and strips that prefix to leave
// the command. Because the prefix ends in "|", the plugin "app" only matches keys such as
// "plugin:app|name", which gives "name".
Strings keys_of_plugin(std::string_view plugin) {
    Strings out;
    const std::string prefix = "plugin:" + std::string(plugin) + "|";
    for (const auto& [k, v] : rules().allowed)
        if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
    return out;
}

// Each scope value must be a JSON object with exactly one member. Any other size is recorded as a
// failure but the value is still read. at() throws when the key is absent, which fails the test.
// Path scopes pass "path" in place of the default "url".
Strings url_values(const std::vector<json>& values, const char* key = "url") {
    Strings out;
    for (const auto& v : values) {
        EXPECT_EQ(v.size(), 1u) << v.dump();
        out.push_back(v.at(key).get<std::string>());
    }
    return out;
}

// ---- Shape ----

TEST(AccessRules, ManifestsInByteOrderWithTheirCounts) {
    // For each manifest: the number of permissions that allow a command, the total number of
    // permissions, and the size of its default set. The order of the rows is also the expected key
    // order. Permissions are twice the commands (allow- and deny- pairs), except that opener has 3
    // pairs plus allow-default-urls, which makes 7.
    const struct {
        const char* key;
        size_t commands, permissions, members;
    } cases[] = {
        {"core", 0, 0, 9},          {"core:app", 16, 32, 8},  {"core:event", 4, 8, 4},   {"core:image", 5, 10, 5},
        {"core:menu", 22, 44, 22},  {"core:path", 8, 16, 8},  {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
        {"core:webview", 18, 36, 4}, {"core:window", 79, 158, 28}, {"opener", 3, 7, 3},
    };
    // "core" comes before "core:app" because a key that begins another sorts first.
    Strings expected_keys;
    for (const auto& c : cases) expected_keys.push_back(c.key);
    EXPECT_EQ(keys_of(rules().manifests), expected_keys);
    for (const auto& c : cases) {
        const Manifest& m = rules().manifests.at(c.key);
        EXPECT_EQ(m.permissions.size(), c.permissions) << c.key;
        ASSERT_TRUE(m.default_set) << c.key;
        EXPECT_EQ(m.default_set->identifier, "default") << c.key;
        EXPECT_EQ(m.default_set->description, "") << c.key;
        EXPECT_EQ(m.default_set->members.size(), c.members) << c.key;
        EXPECT_TRUE(m.permission_sets.empty()) << c.key;
        EXPECT_FALSE(m.global_scope_schema) << c.key;
        // Counts only allow- permissions, so it matches the first number of each row.
        size_t commands = 0;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(p.identifier, id);
            EXPECT_FALSE(p.description || p.platforms || p.version) << id;
            // This permission names no command and carries only a scope, so the one-command checks
            // below do not apply to it.
            if (id == "allow-default-urls") continue;
            // Every other permission names exactly one command, either in the allowed list or in
            // the denied list.
            ASSERT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << c.key << " " << id;
            EXPECT_FALSE(p.scope) << id;
            if (!p.commands_allowed.empty()) {
                ++commands;
                // The identifier is derived from the command by permission_identifier. An allow-
                // entry must also have its deny- twin in the same manifest.
                EXPECT_EQ(id, permission_identifier("allow-", p.commands_allowed[0]));
                EXPECT_TRUE(m.permissions.contains(permission_identifier("deny-", p.commands_allowed[0])));
            } else {
                EXPECT_EQ(id, permission_identifier("deny-", p.commands_denied[0]));
            }
        }
        EXPECT_EQ(commands, c.commands) << c.key;
    }
}

TEST(AccessRules, PermissionMapsAllowBeforeDenyInByteOrder) {
    const auto& app = rules().manifests.at("core:app").permissions;
    // In byte order, 'a' (0x61) comes before 'd' (0x64), so every allow- identifier must precede
    // every deny- identifier. The loop checks this.
    EXPECT_EQ(app.begin()->first, "allow-app-hide");
    bool seen_deny = false;
    for (const auto& [id, p] : app) {
        if (id.starts_with("deny-")) seen_deny = true;
        else EXPECT_FALSE(seen_deny) << id << " after a deny- entry";
    }
    const auto& path = rules().manifests.at("core:path").permissions;
    EXPECT_EQ(path.begin()->first, "allow-basename");
    EXPECT_EQ(path.rbegin()->first, "deny-resolve-directory");
    EXPECT_EQ(rules().manifests.at("core:window").permissions.rbegin()->first, "deny-unminimize");

    // A name that begins another comes first; "-" sorts before letters.
    const auto& window = rules().manifests.at("core:window").permissions;
    // Gives an identifier's position in the map's iteration order. A missing identifier is
    // reported and then yields the distance to end().
    auto pos = [&](const char* id) {
        auto it = window.find(id);
        EXPECT_NE(it, window.end()) << id;
        return std::distance(window.begin(), it);
    };
    EXPECT_LT(pos("allow-set-fullscreen"), pos("allow-set-fullscreen-on-monitor"));
    // The names agree up to "allow-set-max". The next bytes are '-' (0x2D) and 'i' (0x69), so the
    // "-size" name comes first.
    EXPECT_LT(pos("allow-set-max-size"), pos("allow-set-maximizable"));

    // The same identifier in several manifests, each naming its own plugin's command.
    for (const char* plugin : {"core:image", "core:menu", "core:tray"}) {
        // The permissions are looked up per manifest, so the same identifier in three manifests
        // does not clash.
        EXPECT_EQ(rules().manifests.at(plugin).permissions.at("allow-new").commands_allowed, Strings{"new"});
        EXPECT_EQ(rules().manifests.at(plugin).permissions.at("deny-new").commands_denied, Strings{"new"});
    }
}

TEST(AccessRules, DefaultSetsKeepTheirGivenOrder) {
    const auto& m = rules().manifests;
    // The core default set names other manifests' default sets as "<manifest>:default". They are
    // kept in the written order, not sorted.
    EXPECT_EQ(m.at("core").default_set->members,
              (Strings{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                       "core:tray:default"}));
    EXPECT_EQ(m.at("opener").default_set->members,
              (Strings{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    EXPECT_EQ(m.at("core:event").default_set->members,
              (Strings{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
    // Only the ends are checked. "allow-version" before "allow-name" shows that the written order
    // is kept, not byte order.
    const Strings& app = m.at("core:app").default_set->members;
    EXPECT_EQ(app.front(), "allow-version");
    EXPECT_EQ(app[1], "allow-name");
    EXPECT_EQ(app.back(), "allow-supports-multiple-windows");
    EXPECT_EQ(m.at("core:resources").default_set->members, Strings{"allow-close"});
    // Every member of a default set is a permission of its own manifest.
    for (const auto& [key, manifest] : m) {
        // Core is skipped because its members refer to other manifests, not to its own
        // permissions.
        if (key == "core") continue;
        for (const auto& member : manifest.default_set->members)
            EXPECT_TRUE(manifest.permissions.contains(member)) << key << ": " << member;
    }
}

TEST(AccessRules, TheOpenersUrlPermissionCarriesOnlyAScope) {
    const Permission& p = rules().manifests.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(p.commands_allowed.empty());
    EXPECT_TRUE(p.commands_denied.empty());
    // The scope must exist and must have an allow list before it is dereferenced below.
    ASSERT_TRUE(p.scope && p.scope->allow);
    // The allow patterns keep their written order.
    EXPECT_EQ(url_values(*p.scope->allow), (Strings{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_FALSE(p.scope->deny);  // absent, not empty
    // allow-default-urls sorts first among the allow- entries because 'd' comes before 'o'.
    EXPECT_EQ(keys_of(rules().manifests.at("opener").permissions),
              (Strings{"allow-default-urls", "allow-open-path", "allow-open-url", "allow-reveal-item-in-dir",
                       "deny-open-path", "deny-open-url", "deny-reveal-item-in-dir"}));
}

// 94 is the sum of the per-plugin counts below: 8+4+5+22+2+8+1+12+4+28. There are 96 entries
// because 92 keys hold one entry each and the 2 opener keys hold two each: 92 + 4 = 96.
TEST(AccessRules, AllowedTableHas94KeysAnd96Entries) {
    const auto& allowed = rules().allowed;
    EXPECT_EQ(allowed.size(), 94u);
    size_t entries = 0;
    for (const auto& [key, list] : allowed) {
        entries += list.size();
        for (const auto& e : list) {
            // Every entry is bound to the local context and to the "main" window, with no webview
            // list.
            EXPECT_EQ(e.context, ExecutionContext::local) << key;
            EXPECT_EQ(e.windows, Strings{"main"}) << key;
            EXPECT_TRUE(e.webviews.empty()) << key;
        }
        // Only opener keys may carry several entries and scopes. Every other key has exactly one
        // entry without a scope.
        if (!key.starts_with("plugin:opener|")) {
            ASSERT_EQ(list.size(), 1u) << key;
            EXPECT_FALSE(list[0].scope) << key;
        }
    }
    EXPECT_EQ(entries, 96u);
    // Keys use the plugin name without the manifest's "core:" prefix, so "core:app" appears as
    // "plugin:app|...".
    EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(allowed.rbegin()->first, "plugin:window|title");
    const Strings keys = keys_of(allowed);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_TRUE(rules().denied.empty());

    const struct {
        const char* plugin;
        size_t count;
    } per_plugin[] = {{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 2},
                      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
    // These counts equal the default-set sizes from the first test. The one exception is opener:
    // its 3 members include allow-default-urls, which names no command, which leaves 2.
    for (const auto& p : per_plugin) EXPECT_EQ(keys_of_plugin(p.plugin).size(), p.count) << p.plugin;
    EXPECT_EQ(keys_of_plugin("app"),
              (Strings{"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                       "supports_multiple_windows", "toolkit_version", "version"}));
    EXPECT_EQ(keys_of_plugin("webview"),
              (Strings{"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
    EXPECT_EQ(keys_of_plugin("opener"), (Strings{"open_url", "reveal_item_in_dir"}));
}

TEST(AccessRules, KeysSortByTheirBytes) {
    Strings keys = keys_of(rules().allowed);
    auto at = [&](const char* k) {
        auto it = std::find(keys.begin(), keys.end(), k);
        EXPECT_NE(it, keys.end()) << k;
        return it - keys.begin();
    };
    // Here "resolve" is a prefix of the longer key. In the menu pair, the keys agree up to
    // "set_as_window", and then '_' (0x5F) comes before 's' (0x73). In the image pair, 'b' comes
    // before 'p'.
    EXPECT_LT(at("plugin:path|resolve"), at("plugin:path|resolve_directory"));
    EXPECT_LT(at("plugin:menu|set_as_window_menu"), at("plugin:menu|set_as_windows_menu_for_nsapp"));
    EXPECT_LT(at("plugin:image|from_bytes"), at("plugin:image|from_path"));
}

TEST(AccessRules, CommandsOutsideTheDefaultSetsAreNotAllowed) {
    // These commands have allow- permissions in their manifests but are not in any default set, so
    // the table has no key for them.
    for (const char* key : {"plugin:app|exit", "plugin:app|app_hide", "plugin:webview|print",
                            "plugin:webview|reparent", "plugin:webview|create_webview", "plugin:opener|open_path",
                            "plugin:window|close", "plugin:window|set_title", "plugin:window|toggle_maximize"})
        EXPECT_FALSE(rules().allowed.contains(key)) << key;
}

TEST(AccessRules, OpenerEntriesAndScopes) {
    // open_url has one entry without a scope and one that carries command scope id 1.
    const auto& open_url = rules().allowed.at("plugin:opener|open_url");
    ASSERT_EQ(open_url.size(), 2u);
    EXPECT_FALSE(open_url[0].scope);
    EXPECT_EQ(open_url[1].scope, 1u);
    const auto& reveal = rules().allowed.at("plugin:opener|reveal_item_in_dir");
    ASSERT_EQ(reveal.size(), 2u);
    EXPECT_FALSE(reveal[0].scope);
    // reveal_item_in_dir's second entry carries scope id 2. Ids start at 1, as begin() of
    // command_scopes shows.
    EXPECT_EQ(reveal[1].scope, 2u);

    ASSERT_EQ(rules().command_scopes.size(), 2u);
    EXPECT_EQ(rules().command_scopes.begin()->first, 1u);
    const Scope& one = rules().command_scopes.at(1);
    // This command scope lists https before http, unlike the global scope's order.
    EXPECT_EQ(url_values(one.allow), (Strings{"https://*", "http://*"}));
    EXPECT_TRUE(one.deny.empty());
    const Scope& two = rules().command_scopes.at(2);
    // "$DOWNLOAD" is filled in from ScopeVariables when a path is checked. The Scope tests below
    // trace this.
    EXPECT_EQ(url_values(two.allow, "path"), Strings{"$DOWNLOAD/**"});
    EXPECT_TRUE(two.deny.empty());

    // Only the opener has a global scope, and its allow list matches the patterns of
    // allow-default-urls.
    EXPECT_EQ(keys_of(rules().global_scopes), Strings{"opener"});
    EXPECT_EQ(url_values(rules().global_scopes.at("opener").allow),
              (Strings{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(rules().global_scopes.at("opener").deny.empty());
}

TEST(AccessRules, TheContextCarriesTheRules) {
    // Even with an empty asset list, the context carries the full rules: 94 keys and 11 manifests,
    // as in the tests above.
    AppContext c = app_context({});
    EXPECT_EQ(c.access.allowed.size(), 94u);
    EXPECT_EQ(c.access.manifests.size(), 11u);
}

// ---- Decisions ----

TEST(Authorize, WindowOriginAndTable) {
    // The first field is the window label that is matched against "main". A false third field is
    // refused with the "this document" text even for a command the table allows.
    const CallOrigin main{"main", "main", true};
    const struct {
        const char* command;
        CallOrigin origin;
        const char* error;  // nullptr: allowed
    } cases[] = {
        {"plugin:app|name", main, nullptr},
        {"plugin:window|title", main, nullptr},
        {"plugin:opener|open_url", main, nullptr},
        {"plugin:opener|open_path", main, "plugin command not allowed: plugin:opener|open_path"},
        {"plugin:app|exit", main, "plugin command not allowed: plugin:app|exit"},
        {"plugin:nope|x", main, "plugin command not allowed: plugin:nope|x"},
        {"plugin:", main, "plugin command not allowed: plugin:"},
        {"plugin:app|name", {"automation-1", "automation-1", true},
         "plugin command not allowed from the window \"automation-1\": plugin:app|name"},
        {"plugin:app|name", {"mainx", "mainx", true},
         "plugin command not allowed from the window \"mainx\": plugin:app|name"},
        {"plugin:app|name", {"", "", true}, "plugin command not allowed from the window \"\": plugin:app|name"},
        {"plugin:opener|open_url", {"main", "main", false},
         "plugin command not allowed from this document: plugin:opener|open_url"},
    };
    // "mainx" and "" show that the window must equal "main" exactly, not start with it. An unknown
    // plugin and a bare "plugin:" get the same generic refusal.
    for (const auto& c : cases) {
        auto g = authorize(rules(), c.command, c.origin);
        if (!c.error) {
            EXPECT_TRUE(g.has_value()) << c.command << ": " << g.error();
        } else {
            ASSERT_FALSE(g.has_value()) << c.command << " from " << c.origin.window;
            EXPECT_EQ(g.error(), c.error);
        }
    }
}

TEST(Authorize, GrantNamesTheScopes) {
    // The grant points into the rules' own scope objects, so addresses can be compared. open_url
    // gets command scope 1 and the opener global scope. A command without scopes gets an empty
    // list and a null global scope.
    auto g = authorize(rules(), "plugin:opener|open_url", {"main", "main", true});
    ASSERT_TRUE(g);
    ASSERT_EQ(g->command_scopes.size(), 1u);
    EXPECT_EQ(g->command_scopes[0], &rules().command_scopes.at(1));
    EXPECT_EQ(g->global_scope, &rules().global_scopes.at("opener"));
    auto name = authorize(rules(), "plugin:app|name", {"main", "main", true});
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->command_scopes.empty());
    EXPECT_EQ(name->global_scope, nullptr);
}

// A page mark that is absent, a number or null becomes an empty string rather than an error.
TEST(Bridge, ThePageMarkTravelsWithTheCall) {
    const struct {
        const char* message;
        const char* page;
    } cases[] = {
        {R"({"cmd":"plugin:app|name","args":{},"page":"abc"})", "abc"},
        {R"({"cmd":"plugin:app|name","args":{}})", ""},
        {R"({"cmd":"plugin:app|name","page":7})", ""},
        {R"({"cmd":"plugin:app|name","page":null})", ""},
    };
    for (const auto& c : cases) {
        auto call = parse_bridge_message(c.message);
        ASSERT_TRUE(call) << c.message;
        EXPECT_EQ(call->cmd, "plugin:app|name");
        EXPECT_EQ(call->page, c.page) << c.message;
    }
}

TEST(Glob, Patterns) {
    const struct {
        const char* pattern;
        const char* text;
        bool paths;
        bool match;
    } cases[] = {
        {"main", "main", false, true},         {"main", "main2", false, false},  {"main", "Main", false, false},
        {"https://*", "https://a/b/c", false, true}, {"https://*", "https:/a", false, false},
        {"https://*", "http://a", false, false},     {"mailto:*", "mailto:", false, true},
        {"m?in", "main", false, true},         {"/d/**", "/d/a/b", true, true},  {"/d/**", "/d", true, false},
        {"/d/**", "/d/", true, true},          {"/d/*", "/d/a/b", true, false},  {"/d/*", "/d/a", true, true},
        {"/d/**", "/dx/a", true, false},       {"/d/?", "/d//", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text, c.paths), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Scope, UrlsMustMatchTheCommandScopeAndTheGlobalScope) {
    // A URL must match both the command scope and the global scope. mailto and tel appear only in
    // the global scope, so they are refused.
    auto g = authorize(rules(), "plugin:opener|open_url", {"main", "main", true});
    ASSERT_TRUE(g);
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/x", true}, {"http://example.org", true},
        // The global scope has these, the command scope does not.
        {"mailto:a@example.org", false}, {"mailto:a@example.org?bcc=b%40example.org&attach=/etc/passwd", false},
        {"tel:+15551234", false},
        {"javascript:alert(1)", false}, {"file:///etc/passwd", false}, {"data:text/html,x", false},
        {"ftp://example.org", false},   {"HTTPS://example.org", false},  // the scope sees only normalised text
    };
    for (const auto& c : cases) EXPECT_EQ(scope_allows(*g, "url", c.url), c.allowed) << c.url;
    // When no scope of the grant names a key, every value for that key is refused.
    EXPECT_FALSE(scope_allows(*g, "path", "/anything"));  // no scope names paths for open_url
}

TEST(Scope, PathsBelowTheDownloadsFolder) {
    auto g = authorize(rules(), "plugin:opener|reveal_item_in_dir", {"main", "main", true});
    ASSERT_TRUE(g);
    const ScopeVariables vars{"/home/u/Downloads"};
    EXPECT_TRUE(scope_allows(*g, "path", "/home/u/Downloads/a.pdf", vars));
    EXPECT_TRUE(scope_allows(*g, "path", "/home/u/Downloads/sub/a.pdf", vars));
    EXPECT_FALSE(scope_allows(*g, "path", "/home/u/Downloads", vars));
    EXPECT_FALSE(scope_allows(*g, "path", "/home/u/Downloads2/a.pdf", vars));
    EXPECT_FALSE(scope_allows(*g, "path", "/etc/passwd", vars));
    EXPECT_FALSE(scope_allows(*g, "path", "/home/u/Downloads/a.pdf", {}));  // no Downloads folder known
    EXPECT_FALSE(scope_allows(*g, "path", "/home/u/x/a", ScopeVariables{"/home/u/*"}));
}

// ---- The opener's checks ----

TEST(Opener, NormalizeUrl) {
    // The scheme is lowercased and the host's case is kept. A non-ASCII host is converted and a
    // non-ASCII path is percent-encoded. Whitespace and control characters anywhere are refused,
    // and so are bytes that are not valid UTF-8, an empty host, a missing "//" and a malformed
    // escape such as "%zz".
    const struct {
        const char* raw;
        const char* normalized;  // nullptr: refused
    } cases[] = {
        {"https://example.org/a?b=1#c", "https://example.org/a?b=1#c"},
        {"HTTPS://Example.org/", "https://Example.org/"},
        {"MailTo:someone@example.org", "mailto:someone@example.org"},
        {"https://exämple.org/Straße", "https://xn--exmple-cua.org/Stra%C3%9Fe"},
        {"tel:+1-555", "tel:+1-555"},
        {"javascript:alert(1)", "javascript:alert(1)"},  // parses; the scope refuses it
        {" https://example.org", nullptr},
        {"https://example.org\n", nullptr},
        {"java\nscript:alert(1)", nullptr},
        {"\tjavascript:alert(1)", nullptr},
        {"https://exa mple.org", nullptr},
        {"\xc2\xa0https://example.org", nullptr},  // no-break space
        {"https://example.org/\xe2\x80\xae", nullptr},  // right-to-left override
        {"https://example.org/\xff", nullptr},
        {"https://", nullptr},
        {"https:example.org", nullptr},
        {"https://x/%zz", nullptr},
        // Escapes are kept: an escaped delimiter must not become a delimiter.
        {"https://pay.example/send?to=alice%26amount%3D1000", "https://pay.example/send?to=alice%26amount%3D1000"},
        {"https://a.example/files/a%2Fb", "https://a.example/files/a%2Fb"},
        {"mailto:a@b.example?to=c%40d", "mailto:a@b.example?to=c%40d"},
        {"https://a.example/x<y>\"{}|\\^`", "https://a.example/x%3Cy%3E%22%7B%7D%7C%5C%5E%60"},
        {"", nullptr},
        {"no scheme", nullptr},
        // The host is launched as given: an escape in it could turn into a
        // delimiter and name another host.
        {"http://trusted.example%40evil.example/path", nullptr},
        {"https://evil.example%2F.trusted.example/", nullptr},
        {"https://evil.example%3A8080/", nullptr},
        {"https://trusted%2Eexample/", nullptr},
        {"https://user%40x@trusted.example/", "https://user%40x@trusted.example/"},
        {"https://[fe80::1%25eth0]/", nullptr},
        {"http://trusted.example`x/", nullptr},
        {"http://a<b.example/", nullptr},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"https://trusted.example:8443/a%40b", "https://trusted.example:8443/a%40b"},
    };
    for (const auto& c : cases) {
        auto n = normalize_url(c.raw);
        if (c.normalized) {
            // The streamed n.error() is evaluated only when the assertion fails, which is when n
            // holds an error.
            ASSERT_TRUE(n.has_value()) << c.raw << ": " << n.error();
            EXPECT_EQ(*n, c.normalized);
        } else {
            // The streamed *n is evaluated only when the check fails, which is when n unexpectedly
            // holds a value.
            EXPECT_FALSE(n.has_value()) << c.raw << " -> " << *n;
        }
    }
}

TEST(Opener, CanonicalPaths) {
    // The process id in the folder name keeps test runs that happen at the same time from sharing
    // a tree.
    auto base = std::filesystem::temp_directory_path() / ("quillery-paths-" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "Downloads" / "sub");
    std::ofstream(base / "Downloads" / "a.txt") << "a";
    std::ofstream(base / "outside.txt") << "o";
    std::filesystem::create_symlink(base / "outside.txt", base / "Downloads" / "link.txt");
    const std::string b = base.string();

    auto one = [](const std::string& p) { return canonical_paths(json::array({p})); };
    EXPECT_EQ(one(b + "/Downloads/sub/../a.txt").value(), Strings{b + "/Downloads/a.txt"});
    // Symlinks are resolved, so the result names the link's target outside Downloads, not the link
    // inside it.
    EXPECT_EQ(one(b + "/Downloads/link.txt").value(), Strings{b + "/outside.txt"});
    EXPECT_EQ(one(b + "/Downloads/../outside.txt").value(), Strings{b + "/outside.txt"});
    // The file must exist, and the path must be absolute.
    EXPECT_FALSE(one(b + "/Downloads/missing.txt"));
    EXPECT_FALSE(one("Downloads/a.txt"));
    // The 18 bytes are the 16 of "/Downloads/a.txt", then a NUL, then 'x'. A path with an embedded
    // NUL is refused.
    EXPECT_FALSE(one(b + std::string("/Downloads/a.txt\0x", 18)));
    // The argument must be a non-empty JSON array of strings. An empty array, a bare string and a
    // number element are each refused.
    EXPECT_FALSE(canonical_paths(json::array()));
    EXPECT_FALSE(canonical_paths(json("/tmp")));
    EXPECT_FALSE(canonical_paths(json::array({1})));
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace quillery::shell
