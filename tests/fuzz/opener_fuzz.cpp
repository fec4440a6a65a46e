// The opener's readers of the page's arguments: addresses for open_url and paths
// for reveal_item_in_dir. The input is an address; read as JSON it is also a
// list of paths, and its lines are one too. Besides not crashing:
//  - an address with a byte of white space or a control character is refused;
//  - a normalised address is printable ASCII without white space, parses again
//    with the same scheme (the one GIO launches by) and, for http(s), a host, and
//    normalises to itself;
//  - a normalised address names the host read from the address given, and that
//    host, as written, held no escape;
//  - an address of printable ASCII keeps its user information, path, query and
//    fragment up to escapes of characters other than delimiters;
//  - an address the main window's grant lets through (as open_url tests it) has
//    the scheme http or https;
//  - accepted paths are as many as given, each given one absolute without NUL,
//    each answer absolute, without ".", ".." or empty components, and its own
//    canonical form;
//  - every refusal has a message.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "shell/access_rules.hpp"
#include "shell/opener.hpp"

namespace {

namespace shell = quillery::shell;
using Nl = nlohmann::json;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "opener: %s\n", what.c_str());
    std::abort();
}

std::string shown(std::string_view text) {
    return Nl(std::string(text.substr(0, 300))).dump(-1, ' ', false, Nl::error_handler_t::replace);
}

// QUILLERY_FUZZ_SKIP names checks to leave out, to look past a fault already known.
bool skipped(std::string_view check) {
    const char* skip = std::getenv("QUILLERY_FUZZ_SKIP");
    return skip && std::string_view(skip).find(check) != std::string_view::npos;
}

const shell::Grant& open_url_grant() {
    static const shell::AccessRules rules = shell::build_access_rules();
    static const shell::Grant grant = [] {
        auto g = shell::authorize(rules, "plugin:opener|open_url", shell::CallOrigin{"main", "main", true});
        if (!g) fault("the main window may not call open_url: " + g.error());
        return *g;
    }();
    return grant;
}

struct Parsed {
    std::string scheme;
    std::string host;
};

std::optional<Parsed> parse_again(const std::string& text) {
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    const char* host = g_uri_get_host(uri);
    Parsed p{g_uri_get_scheme(uri), host ? host : ""};
    g_uri_unref(uri);
    return p;
}

// Whether the host part of the address as written (GLib's split, escapes kept)
// holds a '%'.
bool written_host_escaped(std::string_view raw) {
    gchar* host = nullptr;
    const std::string text(raw);
    if (!g_uri_split(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr, nullptr,
                     &host, nullptr, nullptr, nullptr, nullptr, nullptr))
        return false;
    // GLib writes bytes outside ASCII as escapes here: only escapes of ASCII count.
    bool escaped = false;
    for (const char* p = host; p && *p; ++p)
        if (*p == '%' && !(g_ascii_isxdigit(p[1]) && g_ascii_xdigit_value(p[1]) >= 8)) escaped = true;
    g_free(host);
    return escaped;
}

// A component in a form where equal meaning is equal text: an escape of a
// printable character that is not a delimiter (RFC 3986 gen-delims and
// sub-delims) nor '%' is decoded, any other escape is written in upper case.
std::string same_meaning(const char* text) {
    if (!text) return "(none)";
    static constexpr std::string_view kDelimiters = ":/?#[]@!$&'()*+,;=%";
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '%' && g_ascii_isxdigit(p[1]) && g_ascii_isxdigit(p[2])) {
            const int c = g_ascii_xdigit_value(p[1]) * 16 + g_ascii_xdigit_value(p[2]);
            if (c > 0x20 && c < 0x7f && kDelimiters.find(static_cast<char>(c)) == std::string_view::npos) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += g_ascii_toupper(p[1]);
                out += g_ascii_toupper(p[2]);
            }
            p += 2;
        } else {
            out += *p;
        }
    }
    return out;
}

// The user information, path, query and fragment of an address, as written.
std::optional<std::string> written_parts(const std::string& text) {
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return std::nullopt;
    std::string parts = same_meaning(g_uri_get_userinfo(uri)) + " " + same_meaning(g_uri_get_path(uri)) + " " +
                        same_meaning(g_uri_get_query(uri)) + " " + same_meaning(g_uri_get_fragment(uri));
    g_uri_unref(uri);
    return parts;
}

void address(std::string_view raw) {
    const auto normalized = shell::normalize_url(raw);
    bool controls = false;
    for (const unsigned char c : raw)
        if (c <= 0x20 || c == 0x7f) controls = true;
    if (!normalized) {
        if (normalized.error().empty()) fault("an address was refused without a message");
        return;
    }
    const std::string& out = *normalized;
    if (controls) fault("an address with white space or a control character is taken: " + shown(raw));
    if (out.empty()) fault("an address normalises to nothing: " + shown(raw));
    for (const unsigned char c : out)
        if (c <= 0x20 || c >= 0x7f) fault("a normalised address holds a byte outside printable ASCII: " + shown(out));

    const auto again = parse_again(out);
    if (!again) fault("a normalised address does not parse again: " + shown(out) + " from " + shown(raw));
    char* launched_scheme = g_uri_parse_scheme(out.c_str());
    const std::string launched = launched_scheme ? launched_scheme : "";
    g_free(launched_scheme);
    if (launched != again->scheme)
        fault("GIO launches " + shown(out) + " by the scheme " + shown(launched) + ", not " + shown(again->scheme));
    if (out.compare(0, again->scheme.size() + 1, again->scheme + ":") != 0)
        fault("a normalised address does not begin with its scheme: " + shown(out));
    const bool web = again->scheme == "http" || again->scheme == "https";
    if (web && again->host.empty()) fault("an http(s) address normalises to one without a host: " + shown(out));

    // The host launched is the host given, never one made by decoding escapes.
    const auto given = parse_again(std::string(raw));
    if (!given) fault("an address that does not parse is taken: " + shown(raw));
    if (given->host != again->host)
        fault("normalising changes the host " + shown(given->host) + " to " + shown(again->host) + " in " +
              shown(out));
    if (given->host.find('%') != std::string::npos || written_host_escaped(raw))
        fault("an address whose host holds an escape is taken: " + shown(raw));

    const auto twice = shell::normalize_url(out);
    if (!twice) fault("a normalised address is refused: " + shown(out) + ": " + twice.error());
    if (*twice != out) fault("normalising twice changes " + shown(out) + " to " + shown(*twice));

    // An address of printable ASCII keeps the meaning of its parts: a delimiter
    // escaped in the page's address ("%26" in a query) stays escaped.
    if (!controls && std::all_of(raw.begin(), raw.end(), [](char c) { return c > 0x20 && c < 0x7f; }) &&
        !skipped("escaped_delimiters")) {
        const auto before = written_parts(std::string(raw));
        const auto after = written_parts(out);
        if (before && after && *before != *after)
            fault("normalising changes the meaning of " + shown(raw) + " to " + shown(out));
    }

    if (shell::scope_allows(open_url_grant(), "url", out)) {
        const std::string& s = again->scheme;
        if (s != "http" && s != "https")
            fault("open_url would launch the scheme " + shown(s) + ": " + shown(out) + " from " + shown(raw));
    }
}

bool canonical_form(const std::string& p) {
    if (!p.starts_with('/') || p.find('\0') != std::string::npos) return false;
    if (p == "/") return true;
    if (p.ends_with('/') || p.find("//") != std::string::npos) return false;
    std::string_view rest(p);
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const std::string_view part = rest.substr(0, rest.find('/'));
        if (part == "." || part == "..") return false;
        rest.remove_prefix(part.size());
    }
    return true;
}

void paths(const Nl& given) {
    const auto got = shell::canonical_paths(given);
    if (!got) {
        if (got.error().empty()) fault("paths were refused without a message");
        return;
    }
    if (!given.is_array() || got->size() != given.size()) fault("accepted paths are not one answer per path given");
    for (std::size_t k = 0; k < got->size(); ++k) {
        const auto& in = given[k];
        if (!in.is_string()) fault("a path that is not a text is accepted");
        const auto& text = in.get_ref<const std::string&>();
        if (!text.starts_with('/') || text.find('\0') != std::string::npos)
            fault("a relative path or one with NUL is accepted: " + shown(text));
        const std::string& out = (*got)[k];
        if (!canonical_form(out)) fault("a path's answer is not in canonical form: " + shown(out));
        char again[PATH_MAX];
        if (!realpath(out.c_str(), again) || out != again)
            fault("a path's answer is not its own canonical form: " + shown(out));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    address(text);

    const Nl j = Nl::parse(text, nullptr, false);
    if (!j.is_discarded()) paths(j);
    Nl lines = Nl::array();
    std::string_view rest = text;
    while (true) {
        const std::size_t lf = rest.find('\n');
        lines.push_back(std::string(rest.substr(0, lf)));
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    paths(lines);
    return 0;
}
