// The opening of a connection that IMAP, POP3 and SMTP share: TCP connect with its
// time limit, TLS from the first byte or after the protocol's upgrade command, the
// rule for bytes that came with the upgrade's answer, and the sign-in, whose refusal
// reads the same for every protocol that signs in here. Each protocol hands in its
// own steps (greeting, upgrade command and answer, sign-in); the order and the
// handling of their errors are written once, in open_line_session.
//
// Also the rules the three clients share once connected: the limit of one read or
// write, and the texts of a read or write that did not complete.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "accounts/account.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "net/connect.hpp"

namespace quillery::net {

// The limit for one read or write while a command waits for the server: the silence
// limit (time_limits().response), or the time left until `deadline` when that is
// shorter; never below zero, so a deadline that has passed gives up at once.
std::chrono::milliseconds read_limit(std::optional<std::chrono::steady_clock::time_point> deadline);

// The text of a read or write that did not complete: "timed out waiting for the
// server", "the server closed the connection", or the system's (or TLS layer's)
// message. Each client puts its own prefix or context over it.
std::string io_failure_text(const IoError& e);

// A refused or failed sign-in: the error "sign-in refused: {}" with the one-line
// text of `why`; the chain of `why` does not stay beneath it.
Error sign_in_refused(const Error& why);

// Where to connect, and how.
struct Endpoint {
    std::string host;  // also the server name of the TLS handshake
    uint16_t port = 0;
    Security security = Security::tls;
    std::chrono::milliseconds connect_limit{0};
    // The TLS settings; asked for once the TCP connection stands.
    std::function<Result<TlsSettings>()> tls_settings;
    // Put over a failed connect, and over a failed handshake; empty: nothing is put.
    std::string connect_context;
    std::string tls_context;
};

// An account's incoming server (IMAP or POP3 alike): its host, port and security,
// the connect limit and the account's TLS settings; no contexts.
Endpoint incoming_endpoint(const Account& account);

// The steps of one protocol. `Session` is its client over one stream.
template <class Session>
struct LineProtocol {
    // The client over a fresh stream (plain, or TLS after the handshake).
    std::function<Session(Stream)> start;
    // Reads the server's greeting; `secure` tells whether TLS is in place already.
    std::function<asio::awaitable<Status>(Session&, bool secure)> greet;
    // Sends the upgrade command on the plain stream and judges its answer.
    std::function<asio::awaitable<Status>(Session&)> upgrade;
    // Bytes the client has received on the plain stream and not used.
    std::function<std::size_t(const Session&)> unread;
    // The error for such bytes after the upgrade's answer (they were sent before the
    // handshake, so anyone on the path may have put them there); nothing: they are
    // dropped with the plain client.
    std::optional<Error> unread_after_upgrade;
    // Takes the stream out of the plain client for the handshake.
    std::function<Stream(Session&)> take_stream;
    // Runs on the new client once the upgrade is done; may be empty.
    std::function<asio::awaitable<Status>(Session&)> upgraded;
    // Signs in; its failure becomes sign_in_refused. Empty: the caller signs in.
    std::function<asio::awaitable<Status>(Session&)> sign_in;
};

// Connects to the endpoint and runs the protocol's steps in their order:
//   TCP connect (its errors under connect_context), the TLS settings (errors as
//   they are); then with security tls: the handshake (errors under tls_context),
//   the client over TLS, the greeting; with starttls: the client over the plain
//   stream, the greeting, the upgrade, the rule for unread bytes, the handshake
//   (under tls_context), a new client over TLS (no second greeting), `upgraded`;
//   last `sign_in`. The errors of the protocol's own steps pass unchanged.
template <class Session>
asio::awaitable<Result<Session>> open_line_session(Endpoint where, LineProtocol<Session> protocol) {
    const auto in_context = [](Error e, const std::string& context) {
        return context.empty() ? std::move(e) : std::move(e).context(context);
    };
    auto tcp = co_await tcp_connect(where.host, where.port, where.connect_limit);
    if (!tcp) co_return fail(in_context(std::move(tcp.error()), where.connect_context));
    auto settings = where.tls_settings();
    if (!settings) co_return fail(std::move(settings.error()));

    std::optional<Session> session;
    if (where.security == Security::tls) {
        auto tls = co_await tls_handshake(std::move(*tcp), *settings, where.host);
        if (!tls) co_return fail(in_context(std::move(tls.error()), where.tls_context));
        session.emplace(protocol.start(std::move(*tls)));
        if (Status st = co_await protocol.greet(*session, true); !st) co_return fail(std::move(st.error()));
    } else {
        Session plain = protocol.start(std::move(*tcp));
        if (Status st = co_await protocol.greet(plain, false); !st) co_return fail(std::move(st.error()));
        if (Status st = co_await protocol.upgrade(plain); !st) co_return fail(std::move(st.error()));
        if (protocol.unread_after_upgrade && protocol.unread(plain) > 0)
            co_return fail(std::move(*protocol.unread_after_upgrade));
        auto tls = co_await tls_handshake(protocol.take_stream(plain), *settings, where.host);
        if (!tls) co_return fail(in_context(std::move(tls.error()), where.tls_context));
        session.emplace(protocol.start(std::move(*tls)));
        if (protocol.upgraded) {
            if (Status st = co_await protocol.upgraded(*session); !st) co_return fail(std::move(st.error()));
        }
    }
    if (protocol.sign_in) {
        if (Status st = co_await protocol.sign_in(*session); !st) co_return fail(sign_in_refused(st.error()));
    }
    co_return std::move(*session);
}

}  // namespace quillery::net
