// The command bridge between the page and the backend, without the web view: the
// request's wire form, the answer's wire form, and the routing of one call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"

namespace quillery::shell {

struct BridgeCall {
    std::string cmd;
    std::string args;  // a JSON object, as text
    std::string page{};  // the mark of the program's own page (see kPageTokenMark), or empty
};

// Reads the page's message {"cmd": text, "args": object (absent or null: {}),
// "page": text (optional)}.
// The error is the text the page receives.
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view message);

// The answer's wire form read by the bridge script: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. `value` must be one JSON value.
std::string reply_ok(std::string_view value);
std::string reply_error(std::string_view text);

// The handler the shell installs for command names (invoke_dispatch at start-up).
using CommandHandler = bool (*)(Request);

// Hands one call of the program's own commands to the handler, answering through
// the responder exactly once: a name the handler does not take gets "Command {} not
// found". "plugin:" names are the shell's plugins' (the shell routes them to the
// access rules first); one that comes here is refused without reaching the handler.
void route_call(BridgeCall call, Responder responder, CommandHandler handler);

}  // namespace quillery::shell
