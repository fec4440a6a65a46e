/*
 * Opens connections to mail servers and gives them a time-bounded byte stream. tcp_connect makes
 * one strand per connection, resolves the host on a detached thread unless it is an IP literal,
 * and tries each address under one deadline. tls_handshake then moves the plain socket into a TLS
 * stream that checks the server name or address. Every read and write of a Stream runs on that
 * strand, bounded both by the caller's silence limit and by the exchange's allowance, which grows
 * with the bytes moved. The process-wide TimeLimits sit behind a mutex and are copied at the start
 * of each exchange, connect and handshake.
 */
#include "net/connect.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quillery::net {

namespace {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// Guards current_limits, because set_time_limits may run while connections on other threads read
// the limits.
std::mutex limits_mutex;
TimeLimits current_limits;

}  // namespace

// Answers a copy, so the caller keeps a consistent set of values after the lock is released.
TimeLimits time_limits() {
    std::lock_guard guard(limits_mutex);
    return current_limits;
}

void set_time_limits(const TimeLimits& limits) {
    std::lock_guard guard(limits_mutex);
    current_limits = limits;
}

// Any parse error from make_address means not a literal, so a bracketed IPv6 address such as
// "[::1]" counts as a host name.
bool is_ip_literal(std::string_view host) {
    error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    return !ec;
}

// Every operation on the connection runs on its strand: the socket, its timers and
// the cancellation a time-out sends are never touched from two threads at once.
struct Stream::Impl {
    // Starting the exchange here bounds the greeting's reads from the moment the connection
    // exists.
    Impl(Strand s, tcp::socket socket) : strand(std::move(s)), plain(std::move(socket)) { start_exchange(); }

    Strand strand;
    std::optional<tcp::socket> plain;
    // Declared before `tls`, so members are destroyed in reverse order and the context is freed
    // after the TLS stream that uses it.
    std::shared_ptr<TlsSettings::Impl> settings;  // outlives `tls`
    std::unique_ptr<TlsStream> tls;

    // The exchange in progress: when it started, the bytes that went either way
    // since, and the limits read at its start.
    Clock::time_point exchange_start;
    // Counts bytes in both directions since the exchange started; the allowance grows with it.
    uint64_t exchange_bytes = 0;
    std::chrono::milliseconds exchange_base{0};
    uint64_t exchange_rate = 0;

    // The limits are read once here, so a set_time_limits call reaches a connection only at its
    // next exchange.
    void start_exchange() {
        const TimeLimits limits = time_limits();
        exchange_start = Clock::now();
        exchange_bytes = 0;
        exchange_base = limits.exchange;
        exchange_rate = limits.exchange_rate;
    }

    // The time the exchange may take with the bytes moved so far.
    std::chrono::milliseconds exchange_allowance() const {
        // Whole seconds and the remainder are computed apart, so the full byte count is never
        // multiplied by 1000. With rate 256 and 1000 bytes: 3 s plus 232*1000/256 = 906 ms, giving
        // the base plus 3.906 s.
        if (exchange_rate == 0) return exchange_base;
        const uint64_t seconds = exchange_bytes / exchange_rate;
        const uint64_t rest_ms = exchange_bytes % exchange_rate * 1000 / exchange_rate;
        // Far beyond any transfer the size limits let through; keeps the sum in range.
        constexpr uint64_t kMaxSeconds = uint64_t{1} << 32;
        return exchange_base + std::chrono::seconds(std::min(seconds, kMaxSeconds)) +
               std::chrono::milliseconds(rest_ms);
    }
};

struct TlsSettings::Impl {
    Impl() : context(asio::ssl::context::tls_client) {}
    asio::ssl::context context;
    bool verify = true;
};

namespace {

// stream_truncated is the TLS peer closing without close_notify; it counts as a normal end, like
// eof.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The end of the stream carries no text; only real failures keep the system's message.
IoError io_failure(const error_code& ec) {
    if (is_end_of_stream(ec)) return IoError{IoError::Kind::end_of_stream, {}};
    return IoError{IoError::Kind::failed, ec.message()};
}

// Races the read against a timer; wait_for_one cancels whichever is still pending. order[0] == 1
// means the timer finished first. A zero-byte read without an error is also taken as the end of
// the stream.
template <class S>
asio::awaitable<IoResult<std::size_t>> timed_read(S& stream, Strand strand, std::span<char> into,
                                                  std::chrono::milliseconds limit) {
    asio::steady_timer timer(strand, limit);
    auto [order, ec, n, timer_ec] =
        co_await make_parallel_group(stream.async_read_some(asio::buffer(into.data(), into.size()), asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) co_return std::unexpected(IoError{IoError::Kind::timed_out, {}});
    if (ec) co_return std::unexpected(io_failure(ec));
    if (n == 0) co_return std::unexpected(IoError{IoError::Kind::end_of_stream, {}});
    co_return n;
}

// Same race for a whole-buffer async_write; on a time-out the count already sent is not reported,
// so the stream's state after a timed_out write is not known.
template <class S>
asio::awaitable<IoResult<void>> timed_write(S& stream, Strand strand, std::string_view bytes,
                                            std::chrono::milliseconds limit) {
    asio::steady_timer timer(strand, limit);
    auto [order, ec, n, timer_ec] =
        co_await make_parallel_group(asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)n;
    (void)timer_ec;
    if (order[0] == 1) co_return std::unexpected(IoError{IoError::Kind::timed_out, {}});
    if (ec) co_return std::unexpected(io_failure(ec));
    co_return IoResult<void>{};
}

// The allowance is shown in whole seconds from 10 s up (300000 ms gives "over 300 s"), below that
// with one decimal (2500 ms gives "over 2.5 s").
IoError too_slow(const Stream::Impl& s) {
    const auto allowed = s.exchange_allowance();
    const std::string seconds = allowed >= std::chrono::seconds(10)
                                    ? fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(allowed).count())
                                    : fmt::format("{:.1f}", std::chrono::duration<double>(allowed).count());
    return IoError{IoError::Kind::failed, fmt::format("{} (over {} s)", kTooSlow, seconds)};
}

// The limit for the next read or write: the caller's, or the time left of the
// exchange when that is shorter (then `by_exchange` is set). Nothing when the
// exchange's time is up.
std::optional<std::chrono::milliseconds> next_limit(const Stream::Impl& s, std::chrono::milliseconds limit,
                                                    bool& by_exchange) {
    // Rounding up keeps a fraction of a millisecond left (say 0.4 ms) as 1 ms instead of failing
    // at 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.exchange_start + s.exchange_allowance() -
                                                                   Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    // Tells the caller the exchange set the bound, so a time-out is reported as too_slow and not
    // as a silence time-out.
    by_exchange = left < limit;
    return by_exchange ? left : limit;
}

// Does not start a new exchange; each byte read extends the allowance for the reads that follow.
asio::awaitable<IoResult<std::size_t>> read_on_strand(Stream::Impl* s, std::span<char> into,
                                                      std::chrono::milliseconds limit) {
    bool by_exchange = false;
    const auto bound = next_limit(*s, limit, by_exchange);
    if (!bound) co_return std::unexpected(too_slow(*s));
    IoResult<std::size_t> got;
    if (s->tls)
        got = co_await timed_read(*s->tls, s->strand, into, *bound);
    else
        got = co_await timed_read(*s->plain, s->strand, into, *bound);
    if (got) s->exchange_bytes += *got;
    else if (by_exchange && got.error().kind == IoError::Kind::timed_out) co_return std::unexpected(too_slow(*s));
    co_return got;
}

// The silence limit bounds each chunk and the exchange's allowance grows with each
// one, so a large message on a slow link is not cut off while it is still moving.
asio::awaitable<IoResult<void>> write_on_strand(Stream::Impl* s, std::string_view bytes,
                                                std::chrono::milliseconds limit) {
    // Writing in chunks lets every chunk get its own silence limit and grows the allowance as data
    // goes out.
    constexpr std::size_t kChunk = 64 * 1024;
    // Writing a command begins a new exchange, so the reply's reads are timed from this write.
    s->start_exchange();
    while (!bytes.empty()) {
        const std::string_view chunk = bytes.substr(0, kChunk);
        bytes.remove_prefix(chunk.size());
        // Counted before the write, so the chunk's own allowance already covers it: 64 KiB at 256
        // B/s adds 256 s.
        s->exchange_bytes += chunk.size();
        bool by_exchange = false;
        const auto bound = next_limit(*s, limit, by_exchange);
        if (!bound) co_return std::unexpected(too_slow(*s));
        IoResult<void> st;
        if (s->tls)
            st = co_await timed_write(*s->tls, s->strand, chunk, *bound);
        else
            st = co_await timed_write(*s->plain, s->strand, chunk, *bound);
        if (!st && by_exchange && st.error().kind == IoError::Kind::timed_out) co_return std::unexpected(too_slow(*s));
        if (!st) co_return st;
    }
    co_return IoResult<void>{};
}

}  // namespace

// Defined here and not in the header, because unique_ptr<Impl> needs the complete Impl type where
// it is destroyed or moved.
Stream::Stream() = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::is_tls() const { return impl_ && impl_->tls; }

// A default-constructed Stream, or one whose handshake failed after taking the socket, holds no
// socket and fails as "not connected". An empty span answers 0 without touching the socket. The
// work is spawned onto the connection's strand.
asio::awaitable<IoResult<std::size_t>> Stream::read_some(std::span<char> into, std::chrono::milliseconds limit) {
    if (!impl_ || (!impl_->tls && !impl_->plain))
        co_return std::unexpected(IoError{IoError::Kind::failed, "not connected"});
    if (into.empty()) co_return std::size_t{0};
    co_return co_await asio::co_spawn(impl_->strand, read_on_strand(impl_.get(), into, limit), asio::use_awaitable);
}

// An empty write answers success and, returning before write_on_strand, does not start a new
// exchange.
asio::awaitable<IoResult<void>> Stream::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
    if (!impl_ || (!impl_->tls && !impl_->plain))
        co_return std::unexpected(IoError{IoError::Kind::failed, "not connected"});
    if (bytes.empty()) co_return IoResult<void>{};
    co_return co_await asio::co_spawn(impl_->strand, write_on_strand(impl_.get(), bytes, limit), asio::use_awaitable);
}

// ---- tcp_connect ----

namespace {

// Either `error` is set, or the endpoints hold the results; an empty list with no error is handled
// by the caller.
struct LookupOutcome {
    std::optional<std::string> error;  // the resolver's message
    std::vector<tcp::endpoint> endpoints;
};

// The system resolver; blocks for as long as it takes.
LookupOutcome resolve(const std::string& host, uint16_t port) {
    LookupOutcome out;
    // c_str() would cut the name at an embedded NUL and look up a different host, so such names
    // are refused as unknown.
    if (host.find('\0') != std::string::npos) {
        out.error = gai_strerror(EAI_NONAME);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICSERV, because the service is always the port as a decimal number, so no service
    // lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the cause is in errno, not in a resolver code.
        out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
        return out;
    }
    for (addrinfo* p = list; p; p = p->ai_next) {
        // Only IPv4 and IPv6 results are kept; an address too large for the endpoint's storage is
        // skipped rather than truncated.
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (p->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), p->ai_addr, p->ai_addrlen);
        endpoint.resize(p->ai_addrlen);
        out.endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    return out;
}

// A lookup in flight. Its own thread runs getaddrinfo (so a hung lookup holds up no
// other connection) and hands the outcome to the strand, which wakes the waiting
// coroutine; once that coroutine has given up, the outcome is dropped.
struct Lookup {
    // Shared by the lookup thread and the waiting coroutine through a shared_ptr, so it lives
    // until the later of the two is done with it.
    explicit Lookup(Strand s) : wake(std::move(s)) {}
    asio::steady_timer wake;
    std::optional<LookupOutcome> outcome;
    bool abandoned = false;
};

asio::awaitable<Result<Stream>> connect_on_strand(Strand strand, std::string host, uint16_t port,
                                                  std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string reach = fmt::format("could not reach {}:{}", host, port);
    const auto timed_out = [&] { return fail(fmt::format("timed out reaching {}:{}", host, port)); };

    std::vector<tcp::endpoint> endpoints;
    error_code parse_ec;
    const auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto lookup = std::make_shared<Lookup>(strand);
        // The wait ends either when the posted handler cancels the timer or when the connect
        // deadline passes; the deadline serves as the lookup's time-out.
        lookup->wake.expires_at(deadline);
        try {
            // The thread captures copies of host and port, since the coroutine may have returned
            // before the lookup ends.
            std::thread([lookup, strand, host, port] {
                LookupOutcome outcome = resolve(host, port);
                asio::post(strand, [lookup, outcome = std::move(outcome)]() mutable {
                    if (lookup->abandoned) return;
                    lookup->outcome = std::move(outcome);
                    lookup->wake.cancel();
                });
            }).detach();
        } catch (const std::system_error& e) {
            // Starting a thread can throw system_error, for example when the process cannot create
            // more threads.
            co_return fail(Error::msg(e.what()).context(reach));
        }
        if (!lookup->outcome) co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // After the wait, no outcome means the deadline passed.
        if (!lookup->outcome) {
            // Set on the strand, so the handler posted later to the same strand sees it and drops
            // the outcome; the detached thread itself still runs to its end.
            lookup->abandoned = true;
            co_return timed_out();
        }
        if (lookup->outcome->error) co_return fail(Error::msg(*lookup->outcome->error).context(reach));
        endpoints = std::move(lookup->outcome->endpoints);
    }
    if (endpoints.empty()) co_return fail(Error::msg("could not resolve to any address").context(reach));

    error_code last;
    // Addresses are tried in the resolver's order, all under one deadline. An address that fails
    // to open or connect moves on to the next, and the last error becomes the final message.
    for (const auto& endpoint : endpoints) {
        if (Clock::now() >= deadline) co_return timed_out();
        tcp::socket socket(strand);
        socket.open(endpoint.protocol(), last);
        if (last) continue;
        asio::steady_timer timer(strand);
        timer.expires_at(deadline);
        auto [order, ec, timer_ec] =
            co_await make_parallel_group(socket.async_connect(endpoint, asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        (void)timer_ec;
        // The timer ended first, so the whole limit is spent; no further address is tried.
        if (order[0] == 1) co_return timed_out();
        if (!ec) {
            error_code ignored;
            // Turns off Nagle's delay so short commands go out at once; a failure to set it is
            // ignored.
            socket.set_option(tcp::no_delay(true), ignored);
            co_return Stream(std::make_unique<Stream::Impl>(strand, std::move(socket)));
        }
        last = ec;
    }
    co_return fail(Error::msg(last.message()).context(reach));
}

}  // namespace

asio::awaitable<Result<Stream>> tcp_connect(std::string host, uint16_t port) {
    co_return co_await tcp_connect(std::move(host), port, time_limits().connect);
}

// A new strand per connection; the Stream keeps it, so all later I/O runs serialised on it.
asio::awaitable<Result<Stream>> tcp_connect(std::string host, uint16_t port, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    Strand strand = asio::make_strand(executor);
    co_return co_await asio::co_spawn(strand, connect_on_strand(strand, std::move(host), port, limit),
                                      asio::use_awaitable);
}

// ---- TLS ----

Result<TlsSettings> tls_connector(const Account& account) {
    std::shared_ptr<TlsSettings::Impl> impl;
    try {
        // Creating the SSL context can throw; the exception becomes an error result.
        impl = std::make_shared<TlsSettings::Impl>();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    SSL_CTX* ctx = impl->context.native_handle();
    // The minimum version and the no_* options both keep protocols older than TLS 1.2 out.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("could not require TLS 1.2 or newer");
    impl->context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1);
    // accept_invalid_certs turns checks off entirely: verify_none and no trusted roots loaded.
    impl->verify = !account.accept_invalid_certs;
    error_code ec;
    if (impl->verify) {
        impl->context.set_default_verify_paths(ec);
        if (ec) return fail(ec.message());
        impl->context.set_verify_mode(asio::ssl::verify_peer, ec);
    } else {
        impl->context.set_verify_mode(asio::ssl::verify_none, ec);
    }
    if (ec) return fail(ec.message());
    return TlsSettings{std::move(impl)};
}

namespace {

// The verify result is read first, so a rejected certificate is reported by its reason rather than
// as a generic handshake error.
std::string handshake_failure_text(SSL* ssl, bool verify, const error_code& ec) {
    if (verify) {
        const long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK)
            return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(result));
    }
    if (is_end_of_stream(ec)) return "the server closed the connection";
    return ec.message();
}

asio::awaitable<Result<Stream>> handshake_on_strand(Stream stream, std::shared_ptr<TlsSettings::Impl> settings,
                                                    std::string host) {
    const auto refused = [](std::string text) { return fail(Error::msg(std::move(text)).context("secure connection failed")); };
    Stream::Impl& s = *stream.impl();
    // The plain socket moves into the TLS stream. If a step below fails, the Stream holds neither
    // socket and is dropped when the error is returned.
    auto tls = std::make_unique<TlsStream>(std::move(*s.plain), settings->context);
    s.plain.reset();
    SSL* ssl = tls->native_handle();

    // SNI carries only host names, so an IP literal sends none and is checked against the
    // certificate's addresses.
    const bool literal = is_ip_literal(host);
    if (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        co_return refused(fmt::format("cannot send the server name {}", host));
    if (settings->verify) {
        bool ok;
        if (literal) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set1_host(ssl, host.c_str()) == 1;
        }
        if (!ok) co_return refused(fmt::format("cannot check the certificate against {}", host));
    }

    asio::steady_timer timer(s.strand, time_limits().handshake);
    auto [order, ec, timer_ec] =
        co_await make_parallel_group(tls->async_handshake(asio::ssl::stream_base::client, asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // Timer finished first: the handshake took longer than time_limits().handshake.
    if (order[0] == 1) co_return refused("timed out");
    if (ec) co_return refused(handshake_failure_text(ssl, settings->verify, ec));
    s.settings = std::move(settings);
    s.tls = std::move(tls);
    s.start_exchange();  // the greeting that follows is an exchange of its own
    co_return std::move(stream);
}

}  // namespace

// Needs a connected plain stream and settings from tls_connector; the handshake runs on the
// stream's own strand.
asio::awaitable<Result<Stream>> tls_handshake(Stream tcp, const TlsSettings& settings, std::string host) {
    Stream::Impl* s = tcp.impl();
    if (!s || s->tls || !s->plain || !settings.impl)
        co_return fail(Error::msg("not a plain connection").context("secure connection failed"));
    Strand strand = s->strand;
    co_return co_await asio::co_spawn(strand, handshake_on_strand(std::move(tcp), settings.impl, std::move(host)),
                                      asio::use_awaitable);
}

}  // namespace quillery::net
