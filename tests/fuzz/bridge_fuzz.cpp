// The page's messages through the command bridge's reader, and outside text
// through the answer's wire form. Besides not crashing:
//  - an accepted call's arguments are "{}" or the very text of the message's
//    "args" value (an exact substring of it), and read with the strict reader as
//    one JSON object;
//  - a refusal says it is an invalid bridge message;
//  - on UTF-8 text without deep nesting, a message is accepted exactly when
//    another JSON parser (nlohmann's) reads it as an object whose last "cmd" is a
//    text and whose last "args" is absent, null or an object, and the call holds
//    that name, those arguments and the last "page" text;
//  - an error answer made from any text, and an ok answer of accepted
//    arguments, are JSON of the form the page's script reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "shell/bridge.hpp"

namespace {

using quillery::valid_utf8;
using Nl = nlohmann::json;
namespace shell = quillery::shell;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "bridge: %s\n", what.c_str());
    std::abort();
}

int max_nesting(std::string_view text) {
    int depth = 0, most = 0;
    for (const char c : text) {
        if (c == '[' || c == '{') most = std::max(most, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return most;
}

void same_as_reference(std::string_view text, const std::expected<shell::BridgeCall, std::string>& call) {
    // nlohmann skips a byte-order mark and ends its input at a NUL byte.
    if (!valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        max_nesting(text) > 100)
        return;
    Nl j;
    try {
        j = Nl::parse(text);
    } catch (const Nl::out_of_range& e) {
        if (e.id == 406) return;  // a number beyond a double's range: JSON, but not to nlohmann
        j = Nl(Nl::value_t::discarded);
    } catch (const Nl::exception&) {
        j = Nl(Nl::value_t::discarded);
    }
    const bool theirs = j.is_object() && j.contains("cmd") && j["cmd"].is_string() &&
                        (!j.contains("args") || j["args"].is_null() || j["args"].is_object());
    if (call.has_value() != theirs)
        fault(theirs ? "refuses a call another parser reads: " + call.error() : "takes a message that is not a call");
    if (!call) return;
    if (call->cmd != j["cmd"].get_ref<const std::string&>()) fault("the command name differs from another parser's");
    const Nl want_args = j.contains("args") && j["args"].is_object() ? j["args"] : Nl::object();
    if (Nl::parse(call->args) != want_args) fault("the arguments differ from another parser's");
    if (j.contains("page") && j["page"].is_string() && call->page != j["page"].get_ref<const std::string&>())
        fault("the page mark differs from another parser's");
}

void answers(std::string_view text) {
    const std::string error = shell::reply_error(text);
    const Nl e = Nl::parse(error, nullptr, false);
    if (!e.is_object() || e.size() != 2 || e.value("ok", true) != false || !e["error"].is_string())
        fault("an error answer is not {\"ok\":false,\"error\":text}: " + error.substr(0, 200));
    if (valid_utf8(text) && e["error"].get_ref<const std::string&>() != text)
        fault("an error answer changes a UTF-8 text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto call = shell::parse_bridge_message(text);
    if (call) {
        if (call->args != "{}" && text.find(call->args) == std::string_view::npos)
            fault("the arguments handed on are not a part of the message");
        const quillery::Status strict = quillery::json::parse_whole(
            call->args,
            [](quillery::json::Reader& r) {
                if (r.peek() != quillery::json::Kind::Object) r.fail("not an object");
                r.skip_value();
            },
            false);
        if (!strict) fault("the arguments handed on are not one JSON object: " + quillery::error_text(strict.error()));
        if (Nl::accept(call->args)) {
            const Nl ok = Nl::parse(shell::reply_ok(call->args), nullptr, false);
            if (!ok.is_object() || ok.value("ok", false) != true || !ok["value"].is_object())
                fault("an ok answer of the arguments is not {\"ok\":true,\"value\":...}");
        }
    } else if (!call.error().starts_with("invalid bridge message: ")) {
        fault("a refusal does not say what was refused: " + call.error());
    }
    same_as_reference(text, call);
    answers(text);
    return 0;
}
