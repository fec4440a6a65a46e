// Connecting to incoming mail servers: TCP connect with one time limit over the
// lookup and every attempt, the TLS settings, the TLS handshake, and a byte stream
// (plain TCP or TLS) whose reads and writes give up after a time limit.
//
// The TLS library stays inside connect.cpp: this header is cheap to include.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "accounts/store.hpp"
#include "core/async.hpp"
#include "core/error.hpp"

namespace quillery::net {

// The largest message a server may send us whole: an IMAP literal, a POP3 body.
inline constexpr uint64_t kMaxMessageSize = uint64_t{256} << 20;

// Time limits. connect covers the host lookup and every connection attempt; the
// others bound one handshake, one read of the greeting, one read or write while a
// command waits for the server, and a whole LOGOUT exchange.
//
// exchange and exchange_rate bound one whole exchange of a Stream: from the start
// of the connection, the end of a TLS handshake or the writing of a command, to the
// next write. It may last `exchange` plus one second for every `exchange_rate` bytes
// that went either way meanwhile; so a transfer of any size is cut only when it has
// averaged under that rate, and a server that trickles its answer (each read well
// within the silence limit) cannot hold a command for ever.
struct TimeLimits {
    std::chrono::milliseconds connect{20'000};
    std::chrono::milliseconds handshake{30'000};
    std::chrono::milliseconds greeting{30'000};
    std::chrono::milliseconds response{120'000};
    std::chrono::milliseconds logout{5'000};
    std::chrono::milliseconds exchange{300'000};
    uint64_t exchange_rate = 256;  // bytes a second; 0 gives no allowance for bytes
};

// The process-wide limits. Tests shorten them; the program never changes them.
TimeLimits time_limits();
void set_time_limits(const TimeLimits& limits);

// The start of the message of an exchange that ran out of time; the allowed time in
// seconds follows: "the exchange with the server took too long (over 300 s)".
inline constexpr std::string_view kTooSlow = "the exchange with the server took too long";

// Why a read or write did not complete.
struct IoError {
    enum class Kind { end_of_stream, timed_out, failed };
    Kind kind = Kind::failed;
    std::string message;  // the system's (or TLS layer's) message when failed
};
template <class T>
using IoResult = std::expected<T, IoError>;

// A connected byte stream: plain TCP, or TLS over TCP after `tls_handshake`.
// One coroutine uses it at a time; it may move between threads between uses.
// Dropping it closes the connection (no TLS close_notify).
//
// Every write_all starts a new exchange (so do the connection and the handshake);
// reads and writes after the exchange's time (TimeLimits::exchange) has run out fail
// with the failed kind and the text kTooSlow names.
class Stream {
public:
    struct Impl;

    Stream();
    explicit Stream(std::unique_ptr<Impl> impl);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    explicit operator bool() const { return impl_ != nullptr; }
    bool is_tls() const;

    // Reads at least one byte into `into` (answers the count), or fails. The end of
    // the stream is the end_of_stream kind. Gives up after `limit` without data, and
    // when the exchange's time runs out.
    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> into, std::chrono::milliseconds limit);
    // Starts a new exchange and writes every byte, or fails; gives up when a chunk of
    // 64 KiB does not go out within `limit`, and when the exchange's time runs out.
    asio::awaitable<IoResult<void>> write_all(std::string_view bytes, std::chrono::milliseconds limit);

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

// TCP connection to host:port within time_limits().connect (20 s), lookup included.
// An IPv4 dotted address or an IPv6 address (without brackets) skips the lookup.
// Errors: "could not reach {host}:{port}" over the system's message (or over
// "could not resolve to any address"); "timed out reaching {host}:{port}" alone.
asio::awaitable<Result<Stream>> tcp_connect(std::string host, uint16_t port);
// The same with a limit of the caller's over the lookup and the attempts.
asio::awaitable<Result<Stream>> tcp_connect(std::string host, uint16_t port, std::chrono::milliseconds limit);

// TLS settings for one connection: TLS 1.2 or newer, the system's trusted roots
// (SSL_CERT_FILE / SSL_CERT_DIR honoured), chain and host-name checks unless the
// account's accept_invalid_certs is true.
struct TlsSettings {
    struct Impl;
    std::shared_ptr<Impl> impl;
};
Result<TlsSettings> tls_connector(const Account& account);

// TLS handshake over a plain stream that carries no unread data, with `host` as the
// server name (SNI for host names; the certificate is checked against the name or,
// for an IP literal, the address). Bounded by time_limits().handshake. Errors come
// with the context "secure connection failed" over the TLS layer's text.
asio::awaitable<Result<Stream>> tls_handshake(Stream tcp, const TlsSettings& settings, std::string host);

// True for an IPv4 address in dotted form or an IPv6 address without brackets.
bool is_ip_literal(std::string_view host);

}  // namespace quillery::net
