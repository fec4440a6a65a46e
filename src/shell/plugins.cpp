/*
 * Answers each "plugin:" call from the page: call_plugin checks the access rules first, reads the
 * arguments as a JSON object and looks the command up in a table that is built once. Each table
 * entry gets a PluginCall that bundles references to the environment, origin, grant, arguments and
 * responder. An entry either hands the call to the opener's functions, or answers at once with
 * package data, a path operation or a window query. Every entry ends through the responder exactly
 * once, with answer (the value as JSON text) or reject; a helper that returns empty has already
 * rejected.
 */
#include "shell/plugins.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "shell/opener.hpp"

namespace quillery::shell {

namespace {

using nlohmann::json;

// Holds only references, to call_plugin's own locals among others, so it is valid only while
// call_plugin runs the command.
struct PluginCall {
    const PluginEnv& env;
    const CallOrigin& origin;
    const Grant& grant;
    const json& args;
    const Responder& responder;
};

// The window a window query asks about: `label` when given, else the caller's.
GtkWindow* target_window(const PluginCall& c) {
    // The caller's own window is the default; a "label" that is not a string is ignored rather
    // than refused.
    std::string label = c.origin.window;
    if (auto l = c.args.find("label"); l != c.args.end() && l->is_string()) label = l->get<std::string>();
    for (const auto& [name, window] : c.env.windows)
        if (name == label) return window;
    // The responder is already used when this returns null, so the caller must not answer again.
    c.responder.reject(fmt::format("window not found: {}", json(label).dump()));
    return nullptr;
}

GdkWindowState window_state(GtkWindow* w) {
    // A window not yet realized has no GdkWindow; its empty state makes every is_* flag below read
    // false.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// Logical to physical pixels, e.g. an 800x600 window at scale 2 answers 1600x1200.
json size_of(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
json point(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A window query: the answer from the window, in physical pixels where it is a size
// or a position.
using WindowQuery = std::function<json(GtkWindow*, const PluginEnv&)>;

// Built on first use; std::less<> lets the map be searched with a string_view. commands() turns
// each name into "plugin:window|" + name.
const std::map<std::string, WindowQuery, std::less<>>& window_queries() {
    static const std::map<std::string, WindowQuery, std::less<>> queries = {
        {"title", [](GtkWindow* w, const PluginEnv&) { const char* t = gtk_window_get_title(w); return json(t ? t : ""); }},
        {"scale_factor", [](GtkWindow* w, const PluginEnv&) { return json(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)))); }},
        {"inner_size", [](GtkWindow* w, const PluginEnv&) {
             int width = 0, height = 0;
             gtk_window_get_size(w, &width, &height);
             return size_of(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         }},
        {"outer_size", [](GtkWindow* w, const PluginEnv&) {
             GdkRectangle r{};
             // Without a GdkWindow the rectangle stays zero, so the answer is 0x0 rather than an
             // error.
             if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
             return size_of(r.width, r.height, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         }},
        {"inner_position", [](GtkWindow* w, const PluginEnv&) {
             int x = 0, y = 0;
             // Screen coordinates of the client area; 0,0 when the window is not realized.
             if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(g, &x, &y);
             return point(x, y, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         }},
        {"outer_position", [](GtkWindow* w, const PluginEnv&) {
             GdkRectangle r{};
             if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
             return point(r.x, r.y, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         }},
        {"is_fullscreen", [](GtkWindow* w, const PluginEnv&) { return json((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
        {"is_minimized", [](GtkWindow* w, const PluginEnv&) { return json((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
        {"is_maximized", [](GtkWindow* w, const PluginEnv&) { return json(gtk_window_is_maximized(w) != FALSE); }},
        {"is_always_on_top", [](GtkWindow* w, const PluginEnv&) { return json((window_state(w) & GDK_WINDOW_STATE_ABOVE) != 0); }},
        {"is_focused", [](GtkWindow* w, const PluginEnv&) { return json(gtk_window_is_active(w) != FALSE); }},
        {"is_decorated", [](GtkWindow* w, const PluginEnv&) { return json(gtk_window_get_decorated(w) != FALSE); }},
        {"is_resizable", [](GtkWindow* w, const PluginEnv&) { return json(gtk_window_get_resizable(w) != FALSE); }},
        {"is_maximizable", [](GtkWindow* w, const PluginEnv&) { return json(gtk_window_get_resizable(w) != FALSE); }},
        {"is_minimizable", [](GtkWindow*, const PluginEnv&) { return json(true); }},
        {"is_closable", [](GtkWindow* w, const PluginEnv&) { return json(gtk_window_get_deletable(w) != FALSE); }},
        {"is_visible", [](GtkWindow* w, const PluginEnv&) { return json(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE); }},
        {"is_enabled", [](GtkWindow* w, const PluginEnv&) { return json(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE); }},
    };
    return queries;
}

using Command = std::function<void(const PluginCall&)>;

void answer(const PluginCall& c, const json& value) {
    // Compact JSON, non-ASCII kept as is; invalid UTF-8 in a string is replaced instead of
    // throwing out of the command.
    c.responder.resolve(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- Paths: operations on path texts, and the desktop's folders ----

namespace fs = std::filesystem;

// An empty result means the call has already been rejected; the message names the bare command,
// not its "plugin:path|" form.
std::optional<std::string> text_arg(const PluginCall& c, const char* key, std::string_view command) {
    auto v = c.args.find(key);
    if (v == c.args.end() || !v->is_string()) {
        c.responder.reject(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> texts_arg(const PluginCall& c, const char* key, std::string_view command) {
    auto v = c.args.find(key);
    std::vector<std::string> out;
    if (v != c.args.end() && v->is_array())
        for (const auto& e : *v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    // Counting the strings catches any other element: ["a", 1] yields one string for two entries
    // and is refused. An empty array passes.
    if (v == c.args.end() || !v->is_array() || out.size() != v->size()) {
        c.responder.reject(fmt::format("invalid args `{}` for command `{}`: expected a list of strings", key, command));
        return std::nullopt;
    }
    return out;
}

// "a/./b/../c" -> "a/c"; a trailing separator is dropped; the empty path is ".".
std::string normal(const fs::path& p) {
    // lexically_normal keeps a trailing separator, so it is removed here; the size test keeps the
    // root "/" whole.
    std::string out = p.lexically_normal().string();
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out.empty() ? "." : out;
}

void path_command(const PluginCall& c, std::string_view name) {
    // Used only in the messages of the rejections below.
    const std::string command = fmt::format("plugin:path|{}", name);
    if (name == "join" || name == "resolve") {
        auto parts = texts_arg(c, "paths", name);
        if (!parts) return;
        // Operator /= lets an absolute part replace everything before it: join ["a", "/b", "c"]
        // gives "/b/c".
        fs::path p = name == "resolve" ? fs::current_path() : fs::path();
        for (const auto& part : *parts) p /= part;
        return answer(c, normal(p));
    }
    auto text = text_arg(c, "path", name);
    if (!text) return;
    const fs::path p(*text);
    if (name == "normalize") return answer(c, normal(p));
    // Tested on the text as given, before normalization.
    if (name == "is_absolute") return answer(c, p.is_absolute());
    // Normalizing first drops a trailing separator, so dirname of "a/b/" is "a", not "a/b".
    const fs::path clean = fs::path(normal(p));
    if (name == "dirname") {
        // "file" has no parent path, and "/" equals its root; "/a" still answers "/".
        if (!clean.has_parent_path() || clean == clean.root_path())
            return c.responder.reject(fmt::format("{}: {} has no parent folder", command, json(*text).dump()));
        return answer(c, clean.parent_path().string());
    }
    if (name == "extname") {
        std::string ext = clean.extension().string();
        if (ext.empty()) return c.responder.reject(fmt::format("{}: {} has no extension", command, json(*text).dump()));
        // The extension includes its dot, which is cut off: "a.tar.gz" answers "gz".
        // std::filesystem gives ".bashrc" no extension, so it is refused.
        return answer(c, ext.substr(1));
    }
    // basename, without `ext` when the name ends with it
    std::string base = clean.filename().string();
    // The filename of "/" is empty.
    if (base.empty() || base == "..")
        return c.responder.reject(fmt::format("{}: {} has no file name", command, json(*text).dump()));
    if (auto ext = c.args.find("ext"); ext != c.args.end() && ext->is_string()) {
        std::string e = ext->get<std::string>();
        if (!e.starts_with('.')) e = std::string(".").append(e);
        // A leading dot is added when missing, and the name must be strictly longer: "a.txt" with
        // "txt" gives "a", while ".txt" with ".txt" stays ".txt".
        if (base.size() > e.size() && base.ends_with(e)) base.resize(base.size() - e.size());
    }
    answer(c, base);
}

// The folders resolve_directory knows, by number; none: this system has no such folder.
std::optional<std::string> base_directory(std::int64_t number, const AppContext& context) {
    auto special = [](GUserDirectory d) -> std::optional<std::string> {
        // GLib returns null when the folder is not configured; that becomes none and is refused
        // upstream.
        const char* dir = g_get_user_special_dir(d);
        return dir ? std::optional<std::string>(dir) : std::nullopt;
    };
    const std::string app = context.package.identifier;
    // Numbers not listed here (11, 19, 20, over 23, negative) give none. 4 and 5 name the same
    // folder, as do 14 and 15; 13 to 17 put the package identifier under the base folder.
    switch (number) {
    case 1: return special(G_USER_DIRECTORY_MUSIC);
    case 2: return std::string(g_get_user_cache_dir());
    case 3: return std::string(g_get_user_config_dir());
    case 4:
    case 5: return std::string(g_get_user_data_dir());
    case 6: return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8: return special(G_USER_DIRECTORY_PICTURES);
    case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10: return special(G_USER_DIRECTORY_VIDEOS);
    case 12: return std::string(g_get_tmp_dir());
    case 13: return (fs::path(g_get_user_config_dir()) / app).string();
    case 14:
    case 15: return (fs::path(g_get_user_data_dir()) / app).string();
    case 16: return (fs::path(g_get_user_cache_dir()) / app).string();
    case 17: return (fs::path(g_get_user_data_dir()) / app / "logs").string();
    case 18: return special(G_USER_DIRECTORY_DESKTOP);
    case 21: return std::string(g_get_home_dir());
    case 22: return std::string(g_get_user_runtime_dir());
    case 23: return special(G_USER_DIRECTORY_TEMPLATES);
    default: return std::nullopt;
    }
}

void resolve_directory(const PluginCall& c) {
    auto d = c.args.find("directory");
    // Only a JSON integer passes; 1.0 or "1" is refused.
    if (d == c.args.end() || !d->is_number_integer()) {
        c.responder.reject("invalid args `directory` for command `resolve_directory`: expected a number");
        return;
    }
    auto dir = base_directory(d->get<std::int64_t>(), *c.env.context);
    if (!dir) {
        c.responder.reject(fmt::format("plugin:path|resolve_directory: this system has no folder {}", d->dump()));
        return;
    }
    fs::path p(*dir);
    // An optional sub-path joins the base; an absolute one replaces it, as with join.
    if (auto sub = c.args.find("path"); sub != c.args.end() && sub->is_string()) p /= sub->get<std::string>();
    answer(c, normal(p));
}

const std::map<std::string, Command, std::less<>>& commands() {
    // The static is initialized once by this immediately invoked lambda, and afterwards it is only
    // read.
    static const std::map<std::string, Command, std::less<>> table = [] {
        std::map<std::string, Command, std::less<>> t = {
            {"plugin:opener|open_url", [](const PluginCall& c) { opener_open_url(c.grant, c.args, c.responder); }},
            {"plugin:opener|reveal_item_in_dir",
             [](const PluginCall& c) { opener_reveal_item_in_dir(c.grant, c.args, c.responder); }},
            {"plugin:app|name", [](const PluginCall& c) { answer(c, c.env.context->package.product_name); }},
            {"plugin:app|version", [](const PluginCall& c) { answer(c, c.env.context->package.version); }},
            {"plugin:app|identifier", [](const PluginCall& c) { answer(c, c.env.context->package.identifier); }},
            {"plugin:app|toolkit_version", [](const PluginCall& c) {
                 answer(c, fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                       webkit_get_micro_version()));
             }},
            // Built from source, not installed from a bundle.
            {"plugin:app|bundle_type", [](const PluginCall& c) { answer(c, nullptr); }},
            // The shell opens one window, "main".
            {"plugin:app|supports_multiple_windows", [](const PluginCall& c) { answer(c, false); }},
            {"plugin:window|get_all_windows", [](const PluginCall& c) {
                 json labels = json::array();
                 for (const auto& w : c.env.windows) labels.push_back(w.first);
                 answer(c, labels);
             }},
        };
        for (std::string_view name : {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve"})
            t.emplace(fmt::format("plugin:path|{}", name), [name](const PluginCall& c) { path_command(c, name); });
        t.emplace("plugin:path|resolve_directory", &resolve_directory);
        for (const auto& [name, query] : window_queries()) {
            t.emplace("plugin:window|" + name, [query = query](const PluginCall& c) {
                // target_window has already rejected when it returns null, so only a found window
                // is queried and answered.
                if (GtkWindow* w = target_window(c)) answer(c, query(w, c.env));
            });
        }
        return t;
    }();
    return table;
}

}  // namespace

void call_plugin(const PluginEnv& env, const CallOrigin& origin, const BridgeCall& call, Responder responder) {
    // The access rules run before the arguments are read: a refused command never has them parsed.
    auto grant = authorize(env.context->access, call.cmd, origin);
    if (!grant) {
        responder.reject(grant.error());
        return;
    }
    json args = json::parse(call.args, nullptr, false);
    // Parsing without exceptions; malformed JSON or a non-object becomes {}, so a command sees its
    // keys as missing and rejects with its own message.
    if (args.is_discarded() || !args.is_object()) args = json::object();  // the bridge sends an object
    auto command = commands().find(call.cmd);
    // A command the rules allowed but the table lacks, such as plugin:opener|open_path, is
    // answered as unsupported.
    if (command == commands().end()) {
        responder.reject(fmt::format("not supported on this system: {}", call.cmd));
        return;
    }
    // Runs synchronously; the opener's functions take their own copy of the responder, since the
    // local one dies with this frame.
    command->second(PluginCall{env, origin, *grant, args, responder});
}

}  // namespace quillery::shell
