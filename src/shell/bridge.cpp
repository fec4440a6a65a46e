#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quillery::shell {

namespace {
using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view message) {
    json parsed = json::parse(message, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("invalid bridge message: not a JSON text");
    if (!parsed.is_object()) return std::unexpected("invalid bridge message: not a JSON object");
    auto cmd = parsed.find("cmd");
    if (cmd == parsed.end() || !cmd->is_string())
        return std::unexpected("invalid bridge message: the command name is missing or not a string");
    BridgeCall call{cmd->get<std::string>(), "{}"};
    auto args = parsed.find("args");
    if (args != parsed.end() && !args->is_null()) {
        if (!args->is_object())
            return std::unexpected(fmt::format("invalid bridge message: the arguments of {} are not a JSON object",
                                               call.cmd));
        call.args = dump(*args);
    }
    if (auto page = parsed.find("page"); page != parsed.end() && page->is_string()) call.page = page->get<std::string>();
    return call;
}

std::string reply_ok(std::string_view value) { return fmt::format("{{\"ok\":true,\"value\":{}}}", value); }

std::string reply_error(std::string_view text) {
    return fmt::format("{{\"ok\":false,\"error\":{}}}", dump(json(std::string(text))));
}

void route_call(BridgeCall call, Responder responder, CommandHandler handler) {
    if (call.cmd.starts_with("plugin:")) {
        // The plugins' access rules are not in place yet: no plugin command runs.
        responder.reject(fmt::format("plugin commands are not available: {}", call.cmd));
        return;
    }
    std::string name = call.cmd;
    if (!handler(Request{std::move(call.cmd), std::move(call.args), responder}))
        responder.reject(command_not_found(name));
}

}  // namespace quillery::shell
