#include "shell/opener.hpp"

#include "accounts/downloads.hpp"

#include <gio/gio.h>
#include <limits.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <memory>

namespace quillery::shell {

namespace {

using nlohmann::json;

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kReveal = "plugin:opener|reveal_item_in_dir";

// A text for an error line: quoted, control characters escaped.
std::string shown(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::string gerror_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The program may only ever open what the page named itself: a program given by
// the page (`with`) is refused.
bool refuse_with(const json& args, std::string_view command, const Responder& responder) {
    auto with = args.find("with");
    if (with == args.end() || with->is_null()) return false;
    responder.reject(fmt::format("{} refused: opening with a chosen program is not supported", command));
    return true;
}

// Launches uri with the desktop's default program for its scheme or type. GIO
// starts the program itself from its desktop entry; no shell is involved.
std::expected<void, std::string> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::unexpected(gerror_text(error));
    return {};
}

struct RevealJob {
    std::vector<std::string> paths;
    Responder responder;
};

// Without a file manager on the bus: open the folder of the first item.
void open_folder_instead(RevealJob& job) {
    GFile* file = g_file_new_for_path(job.paths.front().c_str());
    GFile* parent = g_file_get_parent(file);
    g_object_unref(file);
    if (!parent) {
        job.responder.reject(fmt::format("{} failed: {} has no folder", kReveal, shown(job.paths.front())));
        return;
    }
    char* uri = g_file_get_uri(parent);
    g_object_unref(parent);
    std::string folder = uri ? uri : "";
    g_free(uri);
    if (auto launched = launch_default(folder); !launched)
        job.responder.reject(fmt::format("{} failed: {}", kReveal, launched.error()));
    else
        job.responder.resolve("null");
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        job->responder.resolve("null");
        return;
    }
    g_error_free(error);
    open_folder_instead(*job);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_error_free(error);
        open_folder_instead(*job);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : job->paths) {
        char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        if (uri) g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &on_show_items, job.release());
    g_object_unref(bus);
}

}  // namespace

std::expected<std::string, std::string> normalize_url(std::string_view raw) {
    if (raw.empty()) return std::unexpected("the address is empty");
    for (unsigned char c : raw) {
        // A scheme or host hidden behind white space or a line break is never
        // opened: such an address is refused whole, not trimmed.
        if (c <= 0x20 || c == 0x7f) return std::unexpected("the address holds white space or a control character");
    }
    // Unicode space and format characters (no-break space, line and paragraph
    // separators, direction marks) are refused the same way.
    const std::string text(raw);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::unexpected("the address is not valid UTF-8");
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        gunichar u = g_utf8_get_char(p);
        if (u < 0x80) continue;
        GUnicodeType type = g_unichar_type(u);
        if (g_unichar_isspace(u) || type == G_UNICODE_FORMAT || type == G_UNICODE_CONTROL ||
            type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR ||
            type == G_UNICODE_SPACE_SEPARATOR)
            return std::unexpected("the address holds white space or a control character");
    }
    // The host as written (the authority after its user information) holds no
    // escape: GLib decodes escapes in a host even where it keeps them elsewhere, and
    // "%40" or "%2F" decoded there would make a delimiter and name another host.
    if (const auto colon = text.find(':'); colon != std::string::npos && text.compare(colon + 1, 2, "//") == 0) {
        const std::size_t from = colon + 3;
        std::string_view authority = std::string_view(text).substr(from, text.find_first_of("/?#", from) - from);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (authority.find('%') != std::string_view::npos) return std::unexpected("the host holds a percent escape");
    }
    GError* error = nullptr;
    // Escapes stay as written: decoding them would turn an escaped "&" or "/" into a delimiter
    // and open another address than the page asked for.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
    if (!uri) return std::unexpected("not a valid address: " + gerror_text(error));
    const std::string scheme = g_uri_get_scheme(uri);  // GLib gives it in lower case
    const char* host_text = g_uri_get_host(uri);
    const bool has_host = host_text != nullptr;
    const std::string host = has_host ? host_text : "";
    const bool web = scheme == "http" || scheme == "https";
    char* out = g_uri_to_string(uri);
    g_uri_unref(uri);
    std::string normalized = out ? out : "";
    g_free(out);
    if (web && host.empty()) return std::unexpected("the address has no host");
    // A host byte that would need an escape is refused too: the escape would stand
    // in the host of the address launched.
    static constexpr std::string_view kHostChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:[]";
    if (host.find_first_not_of(kHostChars) != std::string::npos)
        return std::unexpected("the host holds a character an address may not hold there");
    // Bytes a URI may not hold as they are (non-ASCII, and ASCII such as < > " { } | \ ^ `)
    // are percent-encoded; escapes already there are kept.
    static constexpr std::string_view kUriChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
    std::string encoded;
    for (unsigned char c : normalized) {
        if (c >= 0x80 || kUriChars.find(static_cast<char>(c)) == std::string_view::npos)
            encoded += fmt::format("%{:02X}", c);
        else
            encoded.push_back(static_cast<char>(c));
    }
    // What is launched must name the host that was given.
    GUri* again = g_uri_parse(encoded.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    const char* again_host = again ? g_uri_get_host(again) : nullptr;
    const bool same_host = again && (has_host ? again_host && host == again_host : !again_host);
    if (again) g_uri_unref(again);
    if (!same_host) return std::unexpected("the address does not keep its host when written out");
    return encoded;
}

std::optional<std::string> downloads_folder() {
    // The same folder that saved attachments go to.
    const auto dir = ::quillery::downloads_folder();
    if (!dir) return std::nullopt;
    char resolved[PATH_MAX];
    if (!realpath(dir->c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

std::expected<std::vector<std::string>, std::string> canonical_paths(const json& paths) {
    if (!paths.is_array()) return std::unexpected("expected a list of paths");
    if (paths.empty()) return std::unexpected("the list of paths is empty");
    std::vector<std::string> out;
    for (const auto& p : paths) {
        if (!p.is_string()) return std::unexpected("expected a list of paths");
        const std::string& path = p.get_ref<const std::string&>();
        if (path.find('\0') != std::string::npos) return std::unexpected("a path holds a NUL character");
        if (!path.starts_with('/')) return std::unexpected(fmt::format("{} is not a full path", shown(path)));
        char resolved[PATH_MAX];
        if (!realpath(path.c_str(), resolved))
            return std::unexpected(fmt::format("{} does not exist", shown(path)));
        out.emplace_back(resolved);
    }
    return out;
}

void opener_open_url(const Grant& grant, const json& args, Responder responder) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
        responder.reject(invalid_args("url", "open_url", "expected a string"));
        return;
    }
    if (refuse_with(args, kOpenUrl, responder)) return;
    auto normalized = normalize_url(url->get_ref<const std::string&>());
    if (!normalized) {
        responder.reject(fmt::format("{} refused: {}", kOpenUrl, normalized.error()));
        return;
    }
    if (!scope_allows(grant, "url", *normalized)) {
        responder.reject(fmt::format("{} refused: the address {} is outside the allowed addresses", kOpenUrl,
                                     shown(*normalized)));
        return;
    }
    if (auto launched = launch_default(*normalized); !launched)
        responder.reject(fmt::format("{} failed: {}", kOpenUrl, launched.error()));
    else
        responder.resolve("null");
}

void opener_reveal_item_in_dir(const Grant& grant, const json& args, Responder responder) {
    auto paths = args.find("paths");
    if (paths == args.end()) {
        responder.reject(invalid_args("paths", "reveal_item_in_dir", "expected a list of paths"));
        return;
    }
    auto canonical = canonical_paths(*paths);
    if (!canonical) {
        responder.reject(fmt::format("{} refused: {}", kReveal, canonical.error()));
        return;
    }
    const ScopeVariables vars{downloads_folder()};
    for (const auto& p : *canonical) {
        if (!scope_allows(grant, "path", p, vars)) {
            responder.reject(fmt::format("{} refused: {} is not inside the Downloads folder{}", kReveal, shown(p),
                                         vars.download ? "" : " (no Downloads folder is set up)"));
            return;
        }
    }
    auto* job = new RevealJob{std::move(*canonical), std::move(responder)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_session_bus, job);
}

}  // namespace quillery::shell
