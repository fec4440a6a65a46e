#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/json_read.hpp"

namespace quillery::shell {

namespace {
using Nl = nlohmann::json;

std::string dump(const Nl& j) { return j.dump(-1, ' ', false, Nl::error_handler_t::replace); }
}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view message) {
    // Read with the strict reader, and the arguments handed on as the very text the
    // page sent: re-writing them would merge repeated keys and reshape numbers
    // before the command's own reader could judge them.
    json::Reader r(message);
    std::optional<std::string> cmd;
    bool cmd_invalid = false;
    std::optional<std::string_view> args;
    json::Kind args_kind = json::Kind::Null;
    std::string page;
    try {
        if (r.peek() != json::Kind::Object) {
            r.skip_value();
            if (!r.at_end()) r.fail("trailing characters");
            return std::unexpected("invalid bridge message: not a JSON object");
        }
        r.begin_object();
        std::string key;
        while (r.next_key(key)) {
            if (key == "cmd") {
                if (r.peek() == json::Kind::String) {
                    cmd = r.read_string();
                    cmd_invalid = false;
                } else {
                    r.skip_value();
                    cmd.reset();
                    cmd_invalid = true;
                }
            } else if (key == "page") {
                if (r.peek() == json::Kind::String)
                    page = r.read_string();
                else
                    r.skip_value();
            } else if (key == "args") {
                args_kind = r.peek();
                r.skip_ws();
                const std::size_t from = r.offset();
                r.skip_value();
                args = message.substr(from, r.offset() - from);
            } else {
                r.skip_value();
            }
        }
        if (!r.at_end()) r.fail("trailing characters");
    } catch (const json::ReadError& e) {
        if (e.message == json::kDepthExceeded) return std::unexpected("invalid bridge message: " + e.message);
        return std::unexpected("invalid bridge message: not a JSON text");
    }
    if (!cmd || cmd_invalid)
        return std::unexpected("invalid bridge message: the command name is missing or not a string");
    BridgeCall call{std::move(*cmd), "{}"};
    call.page = std::move(page);
    if (args && args_kind != json::Kind::Null) {
        if (args_kind != json::Kind::Object)
            return std::unexpected(fmt::format("invalid bridge message: the arguments of {} are not a JSON object",
                                               call.cmd));
        call.args = std::string(*args);
    }
    return call;
}

std::string reply_ok(std::string_view value) { return fmt::format("{{\"ok\":true,\"value\":{}}}", value); }

std::string reply_error(std::string_view text) {
    return fmt::format("{{\"ok\":false,\"error\":{}}}", dump(Nl(std::string(text))));
}

void route_call(BridgeCall call, Responder responder, CommandHandler handler) {
    if (call.cmd.starts_with("plugin:")) {
        // A plugin command is the shell's, run under the access rules: the shell
        // sends it there before it calls this. Whatever the caller, such a name is
        // never offered to the program's command handler.
        responder.reject(fmt::format("plugin commands are not available: {}", call.cmd));
        return;
    }
    std::string name = call.cmd;
    if (!handler(Request{std::move(call.cmd), std::move(call.args), responder}))
        responder.reject(command_not_found(name));
}

}  // namespace quillery::shell
