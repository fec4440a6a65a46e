#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/sends_in_progress.hpp"
#include "core/files.hpp"
#include "shell/keys.hpp"
#include "shell/plugins.hpp"
#include "shell/policy.hpp"
#include "shell/scripts.hpp"

namespace quillery::shell {

Plugin opener_plugin(bool intercept_links) {
    Plugin p{"opener", {}};
    if (intercept_links) p.init_scripts.push_back(kLinkClickScript);
    return p;
}

namespace {

// Everything the signal handlers need. Lives until the process ends.
struct Shell {
    ShellBuilder builder;
    AppContext context;
    const WindowConfig* window_config = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitSettings* settings = nullptr;
    GtkWidget* window = nullptr;               // the window "main"
    bool main_has_automation_view = false;
    int automation_windows = 0;
    std::string page_token;  // marks the requests of the program's own page
    PluginEnv plugins;       // the open windows, by label
    // Set while the window, closed during a send, waits hidden for the sends to end;
    // the monotonic time (g_get_monotonic_time) when it stops waiting regardless.
    bool closing = false;
    gint64 close_deadline = 0;
};

// One web view's end of the bridge: which window it is in.
struct ViewBridge {
    Shell* shell = nullptr;
    std::string label;
    WebKitWebView* view = nullptr;
};

// ---- The quillery:// scheme ----

void finish(WebKitURISchemeRequest* request, const Shell& shell, guint status, const char* reason,
            std::string body, std::string_view content_type) {
    const gsize size = body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Once custom headers are set, WebKit takes the MIME type from them: Content-Type
    // must be among them or scripts and styles are refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", shell.context.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri && path && is_own_url(uri)) {
        if (auto found = find_asset(shell.context.assets, path)) {
            if (*found) {
                finish(request, shell, 200, "OK", std::move((*found)->bytes), (*found)->content_type);
            } else {
                finish(request, shell, 500, "Internal Server Error", error_text(std::move(found->error())),
                       "text/plain; charset=utf-8");
            }
            return;
        }
    }
    finish(request, shell, 404, "Not Found", "not found", "text/plain; charset=utf-8");
}

// ---- The bridge ----

// One request's way back to the page. Owned by the responder's callback until it
// runs (exactly once, on any thread), then by the main-loop job that answers.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    std::string wire;
};

gboolean deliver_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    JSCValue* value = jsc_value_new_string(pending->js, pending->wire.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
    return G_SOURCE_REMOVE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    const auto& bridge = *static_cast<const ViewBridge*>(data);
    const auto& shell = *bridge.shell;
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
    // The answer may come from a worker thread: WebKit is touched only on the main
    // loop. A JSON text travels as a JS string; a NUL cannot occur in it (JSON
    // escapes control characters).
    Responder responder([pending](bool ok, std::string payload) {
        pending->wire = ok ? reply_ok(payload) : reply_error(payload);
        g_idle_add_full(G_PRIORITY_DEFAULT, &deliver_reply, pending, nullptr);
    });

    if (!jsc_value_is_string(value)) {
        responder.reject("invalid bridge message: not a JSON text");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    auto call = parse_bridge_message(message);
    if (!call) {
        responder.reject(call.error());
        return TRUE;
    }
    // Every frame of the view can post to the handler. The secret is written only
    // into the top document of the own origin, and the view must still show that
    // page when the request arrives: anything else is refused, whatever the command.
    const char* uri = webkit_web_view_get_uri(bridge.view);
    const bool own_page = !shell.page_token.empty() && call->page == shell.page_token && uri && is_own_url(uri);
    if (call->cmd.starts_with("plugin:")) {
        call_plugin(shell.plugins, CallOrigin{bridge.label, bridge.label, own_page}, *call, std::move(responder));
        return TRUE;
    }
    if (!own_page) {
        responder.reject(fmt::format("command not allowed from this document: {}", call->cmd));
        return TRUE;
    }
    CommandHandler handler = shell.builder.handler ? shell.builder.handler : [](Request) { return false; };
    route_call(std::move(*call), std::move(responder), handler);
    return TRUE;
}

// ---- Policy ----

// Tells the program's page (its main world, top document) that the user clicked a
// link to `uri` in a frame: the event "quillery-link" with the address as detail.
void hand_link_to_page(WebKitWebView* view, const char* uri) {
    const char* shown = webkit_web_view_get_uri(view);
    if (!shown || !is_own_url(shown)) return;
    const std::string detail =
        nlohmann::json(std::string(uri)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    const std::string script =
        fmt::format("window.dispatchEvent(new CustomEvent('quillery-link', {{detail: {}}}));", detail);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// A key typed while the focus is inside the message's frame never reaches the
// page: that frame runs no scripts, and its key events stay in its own document.
// So each of the page's shortcut keys is also told to the page as the event
// "quillery-key"; the page acts on it only while the focus is in that frame (else
// it has seen the key itself). The key then goes on to the view as usual.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const std::string_view name = page_key_name(event->keyval);
    if (name.empty()) return FALSE;
    auto* view = WEBKIT_WEB_VIEW(widget);
    const char* shown = webkit_web_view_get_uri(view);
    if (!shown || !is_own_url(shown)) return FALSE;
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    const std::string script = page_key_script(name, (mods & GDK_CONTROL_MASK) != 0, (mods & GDK_MOD1_MASK) != 0,
                                               (mods & GDK_SHIFT_MASK) != 0);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return FALSE;
}

// The engine's own menu (Back, Forward, Stop, Reload and the like) is never shown:
// Reload would start the page anew and lose the user's place. The page's own menus
// come from its contextmenu events, which still reach it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && navigation_allowed(uri)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // No window is ever opened. A link the user clicked in the message's frame
        // (sandboxed apart from the page, its base target "_blank") arrives here:
        // its address goes to the page, which decides what to do with it.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const guint button = webkit_navigation_action_get_mouse_button(action);
        if (uri && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_is_user_gesture(action) && button <= 1)
            hand_link_to_page(view, uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Whatever the view cannot show would become a download: refuse it.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The main frame shows only the program's page. The policy decision lets
// about:blank and about:srcdoc through for frames (it cannot tell the main frame
// from a subframe); should the main frame itself commit one, the page is loaded anew.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const auto& shell = *static_cast<const Shell*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_own_url(uri)) webkit_web_view_load_uri(view, own_url(shell.window_config->url).c_str());
}

// ---- Closing the window ----

// Every 100 ms while the closed window waits for the sends under way. When they
// have ended, the window goes and the process with it; but when a direct send
// failed meanwhile, its message is only in the page (which says why it was not
// sent): the window comes back instead. After the longest wait the process ends
// even with a send still running.
gboolean watch_sends(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const bool sending = sends_in_progress() > 0;
    if (sending && g_get_monotonic_time() < shell.close_deadline) return G_SOURCE_CONTINUE;
    shell.closing = false;
    if (!sending && direct_send_failed_while_closing()) {
        cancel_closing_sends();
        gtk_widget_show(shell.window);
        gtk_window_present(GTK_WINDOW(shell.window));
        return G_SOURCE_REMOVE;
    }
    gtk_widget_destroy(shell.window);  // ends the main loop
    return G_SOURCE_REMOVE;
}

// The window "main" is to close (the window manager's close button, or the page's
// window.close()). No send starts from now on. With none under way the window goes
// at once, and the process ends; otherwise it is hidden, and goes once the sends
// have ended, so that a message being handed to its server is not cut off and a
// scheduled message's claim is not left behind by a send. (A Cancel sending, delete,
// move or Unsnooze under way is not waited for: a claim it holds when the process
// ends stays on the message, which other copies then take for being sent.)
void close_main_window(Shell& shell) {
    if (shell.closing) return;
    if (begin_closing_sends() == 0) {
        gtk_widget_destroy(shell.window);
        return;
    }
    shell.closing = true;
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(longest_wait_for_sends());
    shell.close_deadline = g_get_monotonic_time() + static_cast<gint64>(wait.count());
    gtk_widget_hide(shell.window);
    g_timeout_add(100, &watch_sends, &shell);
}

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
    close_main_window(*static_cast<Shell*>(data));
    return TRUE;  // the window is destroyed above, or later by watch_sends
}

// window.close() from the page, or WebDriver closing its browsing context.
void on_view_close(WebKitWebView* view, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (top == shell.window) close_main_window(shell);
    else if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

// Each view has its own scripts and bridge, so that a request tells which window
// it came from. Scripts run in the top frame of the own origin only, at document
// start, in this order, before the page's own script.
WebKitUserContentManager* make_content(Shell& shell, ViewBridge* bridge) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = own_url("*");
    const char* allow_list[] = {allow.c_str(), nullptr};
    auto add_script = [&](std::string_view source) {
        std::string text(source);
        for (size_t at; (at = text.find(kPageTokenMark)) != std::string::npos;)
            text.replace(at, kPageTokenMark.size(), shell.page_token);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    for (auto source : shell.context.global_scripts) add_script(source);
    for (const auto& plugin : shell.builder.plugins)
        for (auto source : plugin.init_scripts) add_script(source);
    const std::string handler(kBridgeHandler);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr)) {
        g_object_unref(content);
        return nullptr;
    }
    g_signal_connect_data(content, ("script-message-with-reply-received::" + handler).c_str(),
                          G_CALLBACK(on_bridge_message), bridge,
                          [](gpointer data, GClosure*) { delete static_cast<ViewBridge*>(data); },
                          GConnectFlags{});
    return content;
}

GtkWidget* make_view(Shell& shell, bool automation, const std::string& label) {
    auto* bridge = new ViewBridge{&shell, label, nullptr};
    WebKitUserContentManager* content = make_content(shell, bridge);
    if (!content) {
        delete bridge;
        return nullptr;
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", shell.web_context,
                                              "user-content-manager", content,
                                              "settings", shell.settings,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(content);  // the view holds it
    if (!view) return nullptr;
    bridge->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    return view;
}

void on_window_destroy(GtkWidget* window, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    std::erase_if(shell.plugins.windows, [&](const auto& w) { return GTK_WIDGET(w.second) == window; });
    if (window == shell.window) gtk_main_quit();
}

GtkWidget* make_window(Shell& shell, const WindowConfig& config, const std::string& label) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return nullptr;
    shell.plugins.windows.emplace_back(label, GTK_WINDOW(window));
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);
    return window;
}

void show_view(GtkWidget* window, GtkWidget* view) {
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(window))) gtk_container_remove(GTK_CONTAINER(window), old);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
}

// ---- Automation (WebDriver) ----

GtkWidget* on_create_automation_view(WebKitAutomationSession*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // The session's first browsing context is the window "main"; the others are
    // windows of their own, which the access rules do not name.
    const bool main = !shell.main_has_automation_view;
    const std::string label =
        main ? shell.window_config->label : fmt::format("automation-{}", ++shell.automation_windows);
    GtkWidget* view = make_view(shell, true, label);
    if (!view) return nullptr;
    if (main) {
        shell.main_has_automation_view = true;
        show_view(shell.window, view);
    } else {
        GtkWidget* window = make_window(shell, *shell.window_config, label);
        show_view(window, view);
        gtk_widget_show(window);
    }
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell.context.package.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(shell.context.version.major),
                                        static_cast<guint64>(shell.context.version.minor),
                                        static_cast<guint64>(shell.context.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), &shell);
}

// Turns off one of WebKit's features by its identifier; a feature this WebKit does
// not have is left as it is.
void turn_off_feature(WebKitSettings* settings, std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(feature);
        if (id && identifier == id) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

bool automation_requested() {
    const char* value = std::getenv("QUILLERY_AUTOMATION");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

std::string run_shell(ShellBuilder builder, AppContext context) {
    if (context.windows.empty()) return "the configuration has no window";
    // The program's name for the window class and WebKit's data folders
    // ($XDG_DATA_HOME/quillery holds the page's local storage).
    g_set_prgname("quillery");
    g_set_application_name(context.package.product_name.c_str());
    // No GPU compositing: a list page draws sooner and the process tree holds about
    // 110 MiB less. QUILLERY_DEV_WEBKIT_ACCELERATION=1 keeps WebKit's own default
    // instead; a development switch for the UI benchmark's comparison, not a setting.
    const char* accel = std::getenv("QUILLERY_DEV_WEBKIT_ACCELERATION");
    const bool accelerated = accel && std::strcmp(accel, "1") == 0;
    // Drawn without GPU compositing, the window needs no GL of GDK's: GDK then skips
    // its GLX probe at start (about 2.5 MiB). A GDK_GL of the user's own stays.
    if (!accelerated) g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return fmt::format("failed to initialize gtk: cannot open display {}",
                           display && *display ? display : "(none)");
    }

    // Released only by the end of the process.
    auto* shell = new Shell{};
    shell->builder = std::move(builder);
    shell->context = std::move(context);
    shell->window_config = &shell->context.windows.front();

    shell->web_context = webkit_web_context_new();
    if (!shell->web_context) return "failed to create the web context";
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(shell->web_context, scheme.c_str(), &serve_asset, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->web_context);
    // Secure: the page is a secure context and quillery://localhost an origin of its
    // own, which the policy's 'self' matches. Not "local": WebKit would then refuse
    // the page's fetch() of its own files, and no page of another origin is ever shown.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    g_signal_connect(shell->web_context, "download-started", G_CALLBACK(on_download_started), shell);
    if (automation_requested()) {
        webkit_web_context_set_automation_allowed(shell->web_context, TRUE);
        g_signal_connect(shell->web_context, "automation-started", G_CALLBACK(on_automation_started), shell);
    }

    // A fresh secret for each run, from the system's random source.
    unsigned char secret[16];
    if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret))
        return "failed to make the page's secret";
    for (unsigned char b : secret) shell->page_token += fmt::format("{:02x}", b);
    shell->plugins.context = &shell->context;

    shell->settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(shell->settings, shell->window_config->developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(shell->settings, FALSE);
    // The view never follows a link itself: a clicked link goes to the desktop's
    // browser through the opener. WebKit would still open a connection to the
    // link's host the moment the link is clicked (one that opens a new window, as
    // every link in a message does), ahead of a load that never comes: the
    // program's own connection, past the user's browser and its proxy. This also
    // turns off <link rel=preconnect>, which the page does not use.
    turn_off_feature(shell->settings, "LinkPreconnect");
    if (!accelerated)
        webkit_settings_set_hardware_acceleration_policy(shell->settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    shell->window = make_window(*shell, *shell->window_config, shell->window_config->label);
    if (!shell->window) return "failed to create the window " + shell->window_config->label;
    g_signal_connect(shell->window, "delete-event", G_CALLBACK(on_main_delete), shell);
    GtkWidget* view = make_view(*shell, false, shell->window_config->label);
    if (!view) return "failed to create the web view of the window " + shell->window_config->label;
    show_view(shell->window, view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), own_url(shell->window_config->url).c_str());
    if (shell->window_config->visible) gtk_widget_show(shell->window);

    gtk_main();
    // The window was closed (and is gone from the screen once this is sent), and the
    // sends under way have ended (close_main_window). The process ends here without
    // running its clean-up: the other commands under way stop wherever they are,
    // unanswered, and pooled connections are left to the system to close. A file
    // write under way (the accounts file, a POP3 state file, a saved attachment) is
    // let finish first, and none starts from now on, so that no file is left half
    // written; the bound only keeps a hung disk from keeping the process alive.
    gdk_display_flush(gdk_display_get_default());
    end_file_writes(std::chrono::seconds(10));
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace quillery::shell
