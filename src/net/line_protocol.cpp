/*
 * Helpers for the IMAP and POP3 clients: the account's incoming endpoint, the limit for one read
 * or write, the texts of failed I/O, and the sign-in refusal error. They keep no state and may be
 * called in any order.
 */
#include "net/line_protocol.hpp"

#include <algorithm>

namespace quillery::net {

Endpoint incoming_endpoint(const Account& account) {
    // The lambda captures a copy of the account, so the endpoint does not depend on the caller's
    // account staying alive. Both contexts stay empty, so connect and handshake errors pass
    // through with no prefix.
    return Endpoint{.host = account.incoming_host,
                    .port = account.incoming_port,
                    .security = account.incoming_security,
                    .connect_limit = time_limits().connect,
                    .tls_settings = [account] { return tls_connector(account); },
                    .connect_context = {},
                    .tls_context = {}};
}

std::chrono::milliseconds read_limit(std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto response = time_limits().response;
    if (!deadline) return response;
    // Suppose the response limit is 30 s. With 12.4 s left this gives 12400 ms. With the deadline
    // 2 s past, left is -2000 ms and is clamped to 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), response);
}

std::string io_failure_text(const IoError& e) {
    switch (e.kind) {
        case IoError::Kind::timed_out: return "timed out waiting for the server";
        case IoError::Kind::end_of_stream: return "the server closed the connection";
        // Any other failure falls through to the message the IoError carries.
        case IoError::Kind::failed: break;
    }
    return e.message;
}

Error sign_in_refused(const Error& why) { return Error::msg("sign-in refused: " + error_text(why)); }

}  // namespace quillery::net
