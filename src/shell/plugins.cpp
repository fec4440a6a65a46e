#include "shell/plugins.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "shell/opener.hpp"

namespace quillery::shell {

namespace {

using nlohmann::json;

struct PluginCall {
    const PluginEnv& env;
    const CallOrigin& origin;
    const Grant& grant;
    const json& args;
    const Responder& responder;
};

// The window a window query asks about: `label` when given, else the caller's.
GtkWindow* target_window(const PluginCall& c) {
    std::string label = c.origin.window;
    if (auto l = c.args.find("label"); l != c.args.end() && l->is_string()) label = l->get<std::string>();
    for (const auto& [name, window] : c.env.windows)
        if (name == label) return window;
    c.responder.reject(fmt::format("window not found: {}", json(label).dump()));
    return nullptr;
}

GdkWindowState window_state(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

json size_of(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
json point(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A window query: the answer from the window, in physical pixels where it is a size
// or a position.
using WindowQuery = std::function<json(GtkWindow*, const PluginEnv&)>;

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
             if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
             return size_of(r.width, r.height, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         }},
        {"inner_position", [](GtkWindow* w, const PluginEnv&) {
             int x = 0, y = 0;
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
    c.responder.resolve(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

const std::map<std::string, Command, std::less<>>& commands() {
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
        for (const auto& [name, query] : window_queries()) {
            t.emplace("plugin:window|" + name, [query = query](const PluginCall& c) {
                if (GtkWindow* w = target_window(c)) answer(c, query(w, c.env));
            });
        }
        return t;
    }();
    return table;
}

}  // namespace

void call_plugin(const PluginEnv& env, const CallOrigin& origin, const BridgeCall& call, Responder responder) {
    auto grant = authorize(env.context->access, call.cmd, origin);
    if (!grant) {
        responder.reject(grant.error());
        return;
    }
    json args = json::parse(call.args, nullptr, false);
    if (args.is_discarded() || !args.is_object()) args = json::object();  // the bridge sends an object
    auto command = commands().find(call.cmd);
    if (command == commands().end()) {
        responder.reject(fmt::format("not supported on this system: {}", call.cmd));
        return;
    }
    command->second(PluginCall{env, origin, *grant, args, responder});
}

}  // namespace quillery::shell
