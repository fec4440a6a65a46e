// The shell's parts that need no window: the embedded assets, the bridge's wire
// forms and routing, the navigation rule, the context and the thread that builds it.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/keys.hpp"
#include "shell/policy.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"

namespace quillery::shell {
namespace {

// Reads a page source from the folder named by QUILLERY_UI_DIR, in binary mode so that its bytes
// compare exactly with the decompressed asset. A file that cannot be opened records a failure and
// yields an empty string.
std::string read_ui(const std::string& name) {
    std::ifstream in(std::string(QUILLERY_UI_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Embedded assets ----

TEST(Assets, TableHoldsExactlyTheFourPageFiles) {
    std::vector<std::string> keys;
    for (const auto& a : embedded_assets()) keys.emplace_back(a.key);
    // The table order is fixed, and the first test below relies on front() being "/index.html".
    EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/style.css", "/app.js", "/logo.svg"}));
}

TEST(Assets, EachKeyServesThePlainFileWithItsType) {
    const struct {
        const char* key;
        const char* file;
        const char* type;
    } cases[] = {
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/style.css", "style.css", "text/css"},
        {"/app.js", "app.js", "text/javascript"},
        {"/logo.svg", "logo.svg", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        // The outer optional is empty for an unknown key. The inner expected holds the
        // decompressed asset or the error from decompressing it.
        auto found = find_asset(embedded_assets(), c.key);
        ASSERT_TRUE(found.has_value()) << c.key;
        ASSERT_TRUE(found->has_value()) << c.key << ": " << error_text((*found).error());
        // The served bytes must equal the file on disk byte for byte.
        EXPECT_EQ((*found)->bytes, read_ui(c.file)) << c.key;
        EXPECT_EQ((*found)->content_type, c.type) << c.key;
    }
}

TEST(Assets, CompressedSmallerThanPlain) {
    for (const auto& a : embedded_assets()) {
        EXPECT_GT(a.plain_size, 0u) << a.key;
        EXPECT_LT(a.compressed.size(), a.plain_size) << a.key;
    }
}

TEST(Assets, OnlyExactKeysAreFound) {
    // The lookup is exact. There is no case folding, no stripping of a query or trailing slash,
    // and no path normalisation.
    for (const char* key : {"/missing.js", "/INDEX.html", "index.html", "/index.html/", "/index.html?x=1", "",
                            "/", "//index.html", "/./index.html", "/index.htm"})
        EXPECT_FALSE(find_asset(embedded_assets(), key).has_value()) << key;
}

TEST(Assets, BadStreamsAreErrors) {
    const EmbeddedAsset& good = embedded_assets().front();
    std::vector<unsigned char> corrupt(good.compressed.begin(), good.compressed.end());
    // One byte in the middle is flipped with XOR and the last 3 bytes are dropped, which damages
    // the stream and also cuts it short.
    corrupt[corrupt.size() / 2] ^= 0x5a;
    corrupt.resize(corrupt.size() - 3);
    const EmbeddedAsset bad_cases[] = {
        {good.key, corrupt, good.plain_size},                           // damaged and cut short
        {good.key, good.compressed, good.plain_size - 1},               // more bytes than announced
        {good.key, good.compressed, good.plain_size + 1},               // fewer bytes than announced
        {good.key, std::span<const unsigned char>(), good.plain_size},  // empty stream
    };
    for (const auto& bad : bad_cases) {
        auto out = decompress(bad);
        EXPECT_FALSE(out.has_value()) << bad.plain_size;
        if (!out) {
            // Every decompression error names the asset's key.
            EXPECT_NE(error_text(out.error()).find("/index.html"), std::string::npos);
        }
    }
    auto ok = decompress(good);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), good.plain_size);
}

// ---- Bridge wire forms ----

TEST(Bridge, ReadsWellFormedMessages) {
    const struct {
        const char* message;
        const char* cmd;
        nlohmann::json args;
    } cases[] = {
        {R"({"cmd":"list_accounts","args":{}})", "list_accounts", nlohmann::json::object()},
        {R"({"cmd":"list_accounts"})", "list_accounts", nlohmann::json::object()},
        {R"({"cmd":"list_accounts","args":null})", "list_accounts", nlohmann::json::object()},
        {R"({"args":{"email":"a@b.c","n":[1,2.5,null,true]},"cmd":"guess_settings"})", "guess_settings",
         nlohmann::json{{"email", "a@b.c"}, {"n", {1, 2.5, nullptr, true}}}},
        {R"( {"cmd":"x y","args":{"k":"\u00e9\n"}} )", "x y", nlohmann::json{{"k", "\xc3\xa9\n"}}},
        {R"({"cmd":"","args":{}})", "", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        auto call = parse_bridge_message(c.message);
        ASSERT_TRUE(call.has_value()) << c.message << ": " << call.error();
        EXPECT_EQ(call->cmd, c.cmd);
        // call->args is text, so it is parsed here only to compare values.
        EXPECT_EQ(nlohmann::json::parse(call->args), c.args) << c.message;
    }
}

// The command's own reader judges the arguments exactly as the page wrote them.
TEST(Bridge, ArgumentTextIsHandedOnUnchanged) {
    // Duplicate keys, number spellings and spacing survive, which shows that the exact substring
    // is handed on rather than the value written back out.
    for (const std::string args : {R"({"input":{"imap_port":1,"imap_port":2}})", R"({"n":1.0,"m":1e2,"k":-0})",
                                   R"({ "a" : [ 1 , {"b":"é"} ] })"}) {
        auto call = parse_bridge_message(R"({"cmd":"c","args":)" + args + "}");
        ASSERT_TRUE(call.has_value()) << args;
        EXPECT_EQ(call->args, args);
    }
}

// Nesting is bounded: a message nested 200,000 deep gets an error, not a crash.
TEST(Bridge, DeepNestingIsRefused) {
    // 200,000 unclosed '[' are refused with the recursion-limit text, whether they stand alone,
    // sit inside args or sit under another key.
    const std::string deep(200000, '[');
    const std::vector<std::string> messages{deep, R"({"cmd":"c","args":{"k":)" + deep + "}", R"({"x":)" + deep + "}"};
    for (const std::string& message : messages) {
        auto call = parse_bridge_message(message);
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error(), "invalid bridge message: recursion limit exceeded");
    }
    // 128 levels with the message itself pass.
    const std::string ok = R"({"cmd":"c","args":{"k":)" + std::string(126, '[') + std::string(126, ']') + "}}";
    EXPECT_TRUE(parse_bridge_message(ok).has_value());
}

TEST(Bridge, BigIntegersKeepTheirValue) {
    // The largest unsigned and the smallest signed 64-bit values are found in the args text
    // unchanged, because the text is passed on rather than converted.
    auto call = parse_bridge_message(R"({"cmd":"c","args":{"u":18446744073709551615,"i":-9223372036854775808}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_NE(call->args.find("18446744073709551615"), std::string::npos) << call->args;
    EXPECT_NE(call->args.find("-9223372036854775808"), std::string::npos) << call->args;
}

TEST(Bridge, MalformedMessagesGetAClearError) {
    const struct {
        const char* message;
        const char* error;
    } cases[] = {
        {"", "invalid bridge message: not a JSON text"},
        {"not json", "invalid bridge message: not a JSON text"},
        {R"({"cmd":"a"} x)", "invalid bridge message: not a JSON text"},
        {R"({"cmd":"\ud800"})", "invalid bridge message: not a JSON text"},
        {"[1,2]", "invalid bridge message: not a JSON object"},
        {"\"list_accounts\"", "invalid bridge message: not a JSON object"},
        {R"({"args":{}})", "invalid bridge message: the command name is missing or not a string"},
        {R"({"cmd":5})", "invalid bridge message: the command name is missing or not a string"},
        {R"({"cmd":null})", "invalid bridge message: the command name is missing or not a string"},
        {R"({"cmd":"providers","args":[]})",
         "invalid bridge message: the arguments of providers are not a JSON object"},
        {R"({"cmd":"providers","args":"x"})",
         "invalid bridge message: the arguments of providers are not a JSON object"},
        {R"({"cmd":"a","args":{"k":1,}})", "invalid bridge message: not a JSON text"},
    };
    for (const auto& c : cases) {
        auto call = parse_bridge_message(c.message);
        ASSERT_FALSE(call.has_value()) << c.message;
        EXPECT_EQ(call.error(), c.error) << c.message;
    }
}

TEST(Bridge, RepliesAreJsonTheScriptCanRead) {
    // reply_ok embeds the value text under "value" next to "ok": true.
    auto ok = nlohmann::json::parse(reply_ok(R"([{"id":"a"},null])"));
    EXPECT_EQ(ok, (nlohmann::json{{"ok", true}, {"value", {{{"id", "a"}}, nullptr}}}));
    EXPECT_EQ(nlohmann::json::parse(reply_ok("null")), (nlohmann::json{{"ok", true}, {"value", nullptr}}));

    // reply_error escapes quotes, backslashes and control characters and keeps valid UTF-8, so
    // parsing gives back the exact text. An empty text also works.
    for (std::string text : {std::string("Command x not found"), std::string("quote \" back \\ slash"),
                             std::string("line\nbreak\ttab"), std::string("caf\xc3\xa9 \xe2\x9c\x89"),
                             std::string()}) {
        auto err = nlohmann::json::parse(reply_error(text));
        EXPECT_EQ(err["ok"], false);
        EXPECT_EQ(err["error"], text);
    }
    // Bytes that are not UTF-8 never break the reply.
    auto bad = nlohmann::json::parse(reply_error("bad \xff byte"));
    // The invalid byte 0xff is replaced by U+FFFD, which is encoded as EF BF BD, so the reply
    // stays valid JSON.
    EXPECT_EQ(bad["error"], "bad \xef\xbf\xbd byte");
}

// ---- Routing ----

struct Answer {
    // Holds the last answer and how many times the responder fired, so that the tests can require
    // exactly one answer per call.
    std::optional<bool> ok;
    std::string payload;
    int count = 0;
};

Responder recording(Answer& answer) {
    // Captures answer by reference, so the Answer must outlive the responder and any copy a
    // handler keeps.
    return Responder([&answer](bool ok, std::string payload) {
        answer.ok = ok;
        answer.payload = std::move(payload);
        ++answer.count;
    });
}

// Shared by the handlers below. Each routing test clears it first, because gtest runs the tests in
// one process.
std::vector<Request> seen_requests;

// Answers with "42" and keeps the request. Returning true tells route_call the name was taken.
bool taking_handler(Request r) {
    r.responder.resolve("42");
    seen_requests.push_back(std::move(r));
    return true;
}

// Keeps the request without answering. Returning false makes route_call answer "not found" itself.
bool refusing_handler(Request r) {
    seen_requests.push_back(std::move(r));
    return false;
}

TEST(Route, PluginNamesAreRefusedWithoutReachingTheHandler) {
    // Names that start with "plugin:" are answered with an error once and never reach the handler.
    for (const char* name : {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:", "plugin:x"}) {
        seen_requests.clear();
        Answer a;
        route_call({name, "{}"}, recording(a), &taking_handler);
        EXPECT_TRUE(seen_requests.empty()) << name;
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(a.ok, false);
        EXPECT_EQ(a.payload, std::string("plugin commands are not available: ") + name);
    }
}

TEST(Route, NamesGoToTheHandlerWithTheirArguments) {
    seen_requests.clear();
    Answer a;
    // The "plugin:" check is case-sensitive, so "Plugin:opener" goes to the handler with its
    // arguments as written.
    route_call({"Plugin:opener", R"({"k":1})"}, recording(a), &taking_handler);
    ASSERT_EQ(seen_requests.size(), 1u);
    EXPECT_EQ(seen_requests[0].name, "Plugin:opener");
    EXPECT_EQ(seen_requests[0].args, R"({"k":1})");
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, true);
    EXPECT_EQ(a.payload, "42");
    seen_requests.clear();
}

TEST(Route, NameTheHandlerDoesNotTakeIsNotFound) {
    seen_requests.clear();
    Answer a;
    route_call({"list_accounts2", "{}"}, recording(a), &refusing_handler);
    EXPECT_EQ(seen_requests.size(), 1u);
    seen_requests.clear();  // drops the handler's copy of the responder
    // Checking the count after the clear shows that destroying the kept responder sends no second
    // answer.
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, false);
    EXPECT_EQ(a.payload, "Command list_accounts2 not found");
}

TEST(Route, TheRealDispatchAnswersUnknownNames) {
    // The real dispatch matches names exactly: case, a trailing space, an unknown name and an
    // empty name all give "not found".
    for (const char* name : {"list_accounts2", "List_accounts", "list_accounts ", "x", ""}) {
        Answer a;
        route_call({name, "{}"}, recording(a), &invoke_dispatch);
        EXPECT_EQ(a.count, 1) << name;
        EXPECT_EQ(a.ok, false) << name;
        EXPECT_EQ(a.payload, std::string("Command ") + name + " not found");
    }
}

TEST(Route, ArgumentErrorsOfTheDispatchReachThePage) {
    Answer a;
    // "{}" lacks the email argument, and the dispatch's own message reaches the page as the error.
    route_call({"guess_settings", "{}"}, recording(a), &invoke_dispatch);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ok, false);
    EXPECT_TRUE(a.payload.starts_with("invalid args `email` for command `guess_settings`")) << a.payload;
}

// ---- Navigation ----

TEST(Policy, OnlyTheOwnOriginAndTextFrames) {
    const struct {
        const char* uri;
        bool allowed;
    } cases[] = {
        {"quillery://localhost/index.html", true},
        {"quillery://localhost/", true},
        {"quillery://localhost/app.js?x#y", true},
        {"about:blank", true},
        {"about:blank#x", false},
        {"about:srcdoc", true},
        {"quillery://localhost", false},
        {"quillery://localhost:80/index.html", false},
        {"quillery://localhost.evil.example/index.html", false},
        {"quillery://localhost@evil.example/index.html", false},
        {"quillery://other/index.html", false},
        {"http://localhost/index.html", false},
        {"https://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<p>x</p>", false},
        {"about:config", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
    EXPECT_EQ(own_url("index.html"), "quillery://localhost/index.html");
    // own_url adds the origin and drops one leading slash, so both spellings give the same URL.
    EXPECT_EQ(own_url("/index.html"), "quillery://localhost/index.html");
}

// ---- Context ----

TEST(Context, HoldsTheConfiguration) {
    AppContext c = app_context(embedded_assets());
    EXPECT_EQ(c.package.product_name, "Quillery");
    EXPECT_EQ(c.package.version, "0.1.2");
    EXPECT_EQ(c.package.identifier, "com.fernwick.quillery");
    EXPECT_EQ(c.version.major, 0u);
    EXPECT_EQ(c.version.minor, 1u);
    EXPECT_EQ(c.version.patch, 2u);
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Quillery");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 560);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
    EXPECT_FALSE(w.maximized || w.fullscreen || w.centered || w.developer_tools);
    EXPECT_EQ(c.csp,
              "default-src 'self'; img-src 'self' data: https: http:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; frame-src 'self' about:");
    // The context's asset span points at the same table rather than a copy, as the equal data
    // pointers show.
    EXPECT_EQ(c.assets.data(), embedded_assets().data());
    EXPECT_EQ(c.assets.size(), embedded_assets().size());
    ASSERT_EQ(c.global_scripts.size(), 2u);
    // The bridge script comes before the opener script.
    EXPECT_EQ(c.global_scripts[0], kBridgeScript);
    EXPECT_EQ(c.global_scripts[1], kOpenerScript);
}

// A version has exactly three dot-separated decimal parts. Each part must fit in an unsigned
// 32-bit value: 4294967295 is accepted and 4294967296 is refused. A leading zero, a suffix or
// surrounding whitespace is refused.
TEST(Context, SemanticVersions) {
    const struct {
        const char* text;
        std::optional<std::array<unsigned, 3>> parts;
    } cases[] = {
        {"0.1.2", std::array<unsigned, 3>{0, 1, 2}},
        {"10.20.30", std::array<unsigned, 3>{10, 20, 30}},
        {"4294967295.0.0", std::array<unsigned, 3>{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"0.1", std::nullopt},
        {"0.1.2.3", std::nullopt},
        {"0.1.", std::nullopt},
        {".1.2", std::nullopt},
        {"01.1.2", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_EQ(v.has_value(), c.parts.has_value()) << c.text;
        if (v) {
            EXPECT_EQ(v->major, (*c.parts)[0]) << c.text;
            EXPECT_EQ(v->minor, (*c.parts)[1]) << c.text;
            EXPECT_EQ(v->patch, (*c.parts)[2]) << c.text;
        }
    }
}

TEST(Context, OpenerPluginCarriesTheLinkScriptOnlyWhenAsked) {
    // The link-click script is added only when the flag is true.
    auto on = opener_plugin(true);
    EXPECT_EQ(on.name, "opener");
    ASSERT_EQ(on.init_scripts.size(), 1u);
    EXPECT_EQ(on.init_scripts[0], kLinkClickScript);
    EXPECT_TRUE(opener_plugin(false).init_scripts.empty());
}

TEST(ContextThread, RunsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
    size_t stack = 0;
    char name[16] = {};
    std::thread::id id;
    // An ASSERT inside the lambda only returns from the lambda, so the outcome is still checked
    // afterwards.
    auto outcome = run_on_context_thread([&] {
        id = std::this_thread::get_id();
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, ThreadOutcome::finished);
    EXPECT_NE(id, std::this_thread::get_id());
    // 8 × 1024 × 1024 = 8,388,608 bytes. The name "gen-ctx-create" has 14 characters and fits the
    // 16-byte buffer with its NUL.
    EXPECT_EQ(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "gen-ctx-create");
}

TEST(ContextThread, AnExceptionIsReportedAsPanicked) {
    // An exception of any type, a std::runtime_error or a thrown int, becomes the panicked outcome
    // rather than an error of the outer result.
    auto outcome = run_on_context_thread([] { throw std::runtime_error("out of memory"); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, ThreadOutcome::panicked);
    auto other = run_on_context_thread([] { throw 7; });
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, ThreadOutcome::panicked);
}

// ---- Keys handed to the page ----

TEST(PageKeys, OnlyThePagesShortcutsAreNamed) {
    // Keypad keys share the names of their main keys. Only lowercase r and n are named, so their
    // shifted forms R and N, and any other key, give an empty name.
    const std::vector<std::pair<unsigned, std::string_view>> cases = {
        {GDK_KEY_Escape, "Escape"}, {GDK_KEY_Delete, "Delete"},   {GDK_KEY_KP_Delete, "Delete"},
        {GDK_KEY_Up, "ArrowUp"},    {GDK_KEY_KP_Up, "ArrowUp"},   {GDK_KEY_Down, "ArrowDown"},
        {GDK_KEY_KP_Down, "ArrowDown"}, {GDK_KEY_F5, "F5"},      {GDK_KEY_r, "r"},
        {GDK_KEY_n, "n"},           {GDK_KEY_R, ""},              {GDK_KEY_N, ""},
        {GDK_KEY_a, ""},            {GDK_KEY_Return, ""},         {GDK_KEY_Tab, ""},
        {GDK_KEY_Left, ""},         {GDK_KEY_BackSpace, ""},      {0, ""},
    };
    for (const auto& [keyval, name] : cases) EXPECT_EQ(page_key_name(keyval), name) << keyval;
}

TEST(PageKeys, ScriptDispatchesTheEventWithTheModifiers) {
    // The key goes in single quotes and the three modifiers are written as JavaScript booleans, in
    // the order ctrl, alt, shift.
    EXPECT_EQ(page_key_script("ArrowDown", false, false, false),
              "window.dispatchEvent(new CustomEvent('quillery-key', "
              "{detail: {key: 'ArrowDown', ctrl: false, alt: false, shift: false}}));");
    EXPECT_EQ(page_key_script("n", true, false, true),
              "window.dispatchEvent(new CustomEvent('quillery-key', "
              "{detail: {key: 'n', ctrl: true, alt: false, shift: true}}));");
}

}  // namespace
}  // namespace quillery::shell
