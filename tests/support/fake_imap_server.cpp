/*
 * Plays a fixed script of IMAP server behaviour against a client under test. The constructor binds
 * a listener on a free loopback port and starts a thread that accepts the first connection and
 * runs each FakeStep in order. Steps send bytes, check what the client sent, switch the connection
 * to TLS, close it, or accept the next connection. Bytes from the client go both to a
 * per-connection record in received_ and to a buffer that the expecting steps consume. The first
 * failing step ends the script, and finish joins the thread and returns the failure text.
 */
#include "fake_imap_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <stdexcept>

namespace quillery::test {

namespace fake {
// Each helper fills one FakeStep; count holds the number of pieces for send_repeated, the number
// of commands for answer_ok, and milliseconds for pause.
FakeStep send(std::string bytes) { return {FakeStep::Kind::send, std::move(bytes), 0}; }
FakeStep send_repeated(std::string piece, int times) { return {FakeStep::Kind::send_repeated, std::move(piece), times}; }
FakeStep expect(std::string line) { return {FakeStep::Kind::expect, std::move(line), 0}; }
FakeStep expect_bytes(std::string bytes) { return {FakeStep::Kind::expect_bytes, std::move(bytes), 0}; }
FakeStep start_tls() { return {FakeStep::Kind::start_tls, {}, 0}; }
FakeStep close() { return {FakeStep::Kind::close, {}, 0}; }
FakeStep accept() { return {FakeStep::Kind::accept, {}, 0}; }
FakeStep wait_close() { return {FakeStep::Kind::wait_close, {}, 0}; }
FakeStep answer_ok(int n) { return {FakeStep::Kind::answer_ok, {}, n}; }
FakeStep pause(std::chrono::milliseconds d) { return {FakeStep::Kind::pause, {}, static_cast<int>(d.count())}; }
}  // namespace fake

namespace {

// The longest a step waits for the client to connect or send; past it the step fails instead of
// hanging the test.
constexpr auto kStepLimit = std::chrono::seconds(15);

// A self-signed certificate for DNS:localhost, made once per process.
SSL_CTX* server_context() {
    // Built once on first use by a thread-safe static initializer and shared by every server in
    // the process; it is never freed.
    static SSL_CTX* ctx = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until a day ahead, so small clock differences do not reject it.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // The issuer equals the subject, and below the certificate is signed with its own key: it
        // is self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(c, cert);
        SSL_CTX_use_PrivateKey(c, key);
        // The context holds its own references to the certificate and key, so the local ones are
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        return c;
    }();
    return ctx;
}

}  // namespace

struct FakeImapServer::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    // Points into received_ and gathers everything read on this connection, including bytes
    // already consumed.
    std::string pending;  // received, not yet consumed by a step
    std::string* record = nullptr;

    ~Conn() { shut(); }

    void shut() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

FakeImapServer::FakeImapServer(std::vector<FakeStep> script) : script_(std::move(script)) {
    // A script may go on writing after the client has given up and closed; over TLS
    // that write is SSL_write on the descriptor, whose SIGPIPE would end the test.
    static const bool sigpipe_ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;
    // Port 0 lets the system pick a free port; getsockname then reads the one it chose.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("bind or listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once port_ is set and the socket is listening, so a client may
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

FakeImapServer::~FakeImapServer() {
    finish(std::chrono::milliseconds(0));
    if (listener_ >= 0) ::close(listener_);
}

std::string FakeImapServer::finish(std::chrono::milliseconds limit) {
    if (thread_.joinable()) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Polls done_ every 5 ms instead of joining, so the wait is bounded by limit.
        while (!done_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done_) {
            stop_ = true;
            const int fd = current_fd_.load();
            // Shutting down the current socket wakes a step blocked in a read, write or handshake;
            // that step then fails and run returns, so join does not hang.
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            // The destructor passes zero, so stopping an unfinished script there adds no failure
            // text.
            if (limit.count() > 0) failures_ += "the script did not finish in time; ";
        }
        thread_.join();
    }
    return failures_;
}

void FakeImapServer::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<Conn> conn;
    std::string failure;

    // Waits until fd is readable; false on time-out or stop.
    auto wait_readable = [&](int fd) {
        const auto until = Clock::now() + kStepLimit;
        // Polls in 50 ms slices so that a stop_ set by finish is noticed within that time.
        while (!stop_ && Clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    };

    auto accept_next = [&]() -> bool {
        // The previous connection is closed before the wait, so an accept step also ends the
        // connection in use.
        if (conn) conn->shut();
        if (!wait_readable(listener_)) {
            failure = "no connection came";
            return false;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            failure = "accept failed";
            return false;
        }
        conn = std::make_unique<Conn>();
        conn->fd = fd;
        current_fd_ = fd;
        // A new record for each accepted connection, so received_ holds one entry per connection,
        // in order.
        received_.emplace_back();
        conn->record = &received_.back();
        return true;
    };

    // More bytes from the client into pending; 0 at the end of the stream, -1 on error.
    auto receive = [&]() -> int {
        char buf[16384];
        if (conn->fd < 0) return 0;  // closed by the script
        // SSL_pending counts bytes OpenSSL has already decrypted, which can be read while the
        // socket is not readable, so the wait is skipped then. -2 means nothing arrived within
        // kStepLimit, the server is stopping, or poll failed.
        if (conn->ssl && SSL_pending(conn->ssl) == 0 && !wait_readable(conn->fd)) return -2;
        if (!conn->ssl && !wait_readable(conn->fd)) return -2;
        int n;
        if (conn->ssl) {
            n = SSL_read(conn->ssl, buf, sizeof buf);
            // A clean TLS close reads as 0, like the end of a plain stream; every other TLS
            // failure gives -1.
            if (n <= 0) n = SSL_get_error(conn->ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        } else {
            n = static_cast<int>(::recv(conn->fd, buf, sizeof buf, 0));
        }
        if (n > 0) {
            conn->pending.append(buf, static_cast<std::size_t>(n));
            conn->record->append(buf, static_cast<std::size_t>(n));
        }
        return n;
    };

    auto send_all = [&](std::string_view bytes) -> bool {
        std::size_t done = 0;
        while (done < bytes.size()) {
            int n;
            if (conn->ssl)
                n = SSL_write(conn->ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            else
                n = static_cast<int>(::send(conn->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };

    auto read_line = [&](std::string& line) -> bool {
        while (true) {
            const auto crlf = conn->pending.find("\r\n");
            if (crlf != std::string::npos) {
                // The line keeps its CRLF. On end of stream or error, line is left holding the
                // partial bytes so that the failure message can show them.
                line = conn->pending.substr(0, crlf + 2);
                conn->pending.erase(0, crlf + 2);
                return true;
            }
            const int n = receive();
            if (n <= 0) {
                line = conn->pending;
                return false;
            }
        }
    };

    auto step = [&](const FakeStep& s) -> bool {
        switch (s.kind) {
            case FakeStep::Kind::send:
                if (!send_all(s.data)) failure = fmt::format("could not send {:?}", s.data);
                break;
            case FakeStep::Kind::send_repeated: {
                // Whole pieces gathered up to 64 KiB a write.
                const int per_block = std::max<int>(1, static_cast<int>((64 * 1024) / std::max<std::size_t>(1, s.data.size())));
                std::string block;
                for (int k = 0; k < per_block; ++k) block += s.data;
                for (int left = s.count; left > 0 && failure.empty(); left -= per_block) {
                    const std::string_view part =
                        left >= per_block ? std::string_view(block)
                                          : std::string_view(block).substr(0, static_cast<std::size_t>(left) * s.data.size());
                    if (!send_all(part)) failure = fmt::format("could not send {} pieces of {} bytes", s.count, s.data.size());
                }
                break;
            }
            case FakeStep::Kind::expect: {
                std::string line;
                const bool got = read_line(line);
                // s.data is given without CRLF; the received line must equal it plus CRLF exactly.
                if (!got || line != s.data + "\r\n")
                    failure = fmt::format("expected {:?}, got {:?}{}", s.data + "\r\n", line, got ? "" : " and no more");
                break;
            }
            case FakeStep::Kind::expect_bytes: {
                // Reads until enough bytes are buffered; any extra bytes stay in pending for the
                // next step.
                while (conn->pending.size() < s.data.size())
                    if (receive() <= 0) break;
                const std::string got = conn->pending.substr(0, s.data.size());
                conn->pending.erase(0, got.size());
                if (got != s.data) failure = fmt::format("expected {} bytes, got {:?}", s.data.size(), got.substr(0, 200));
                break;
            }
            case FakeStep::Kind::start_tls: {
                // Bytes buffered before the handshake belong to no TLS record, so any such byte
                // fails the step.
                if (!conn->pending.empty()) {
                    failure = fmt::format("client sent {:?} before the TLS handshake", conn->pending);
                    break;
                }
                conn->ssl = SSL_new(server_context());
                SSL_set_fd(conn->ssl, conn->fd);
                if (SSL_accept(conn->ssl) != 1) {
                    failure = "TLS handshake failed";
                    break;
                }
                const char* name = SSL_get_servername(conn->ssl, TLSEXT_NAMETYPE_host_name);
                // Records the SNI name the client sent, or an empty text when it sent none.
                server_names_.push_back(name ? name : "");
                break;
            }
            case FakeStep::Kind::close: conn->shut(); break;
            case FakeStep::Kind::accept: accept_next(); break;
            case FakeStep::Kind::wait_close:
                while (true) {
                    const int n = receive();
                    // End of stream and a read error both count as the client having closed; only
                    // a time-out fails the step.
                    if (n == 0 || n == -1) break;
                    if (n == -2) {
                        failure = "the client did not close the connection";
                        break;
                    }
                }
                break;
            case FakeStep::Kind::answer_ok: {
                std::string replies;
                for (int k = 0; k < s.count; ++k) {
                    std::string line;
                    if (!read_line(line)) {
                        failure = fmt::format("command {} of {} did not come", k + 1, s.count);
                        break;
                    }
                    // Answers with the command's tag, the text before the first space; e.g. "a1
                    // NOOP" gets "a1 OK done".
                    if (!send_all(line.substr(0, line.find(' ')) + " OK done\r\n")) {
                        failure = "could not answer";
                        break;
                    }
                }
                break;
            }
            case FakeStep::Kind::pause: std::this_thread::sleep_for(std::chrono::milliseconds(s.count)); break;
        }
        return failure.empty();
    };

    // When no first connection comes, no step runs and the accept failure becomes the script's
    // failure.
    if (accept_next()) {
        for (const auto& s : script_) {
            if (stop_ || !step(s)) break;
        }
    }
    if (conn) conn->shut();
    // Cleared so that finish does not shut down a descriptor that is already closed and may have
    // been reused.
    current_fd_ = -1;
    if (!failure.empty()) failures_ += failure;
    // Set last, so finish sees done_ only once failures_ is complete.
    done_ = true;
}

Account fake_account(uint16_t port, Security security, std::string username) {
    Account a;
    a.id = "fake";
    a.name = "Fake";
    a.email = "user@example.test";
    a.username = std::move(username);
    a.protocol = Protocol::imap;
    a.incoming_host = "127.0.0.1";
    a.incoming_port = port;
    a.incoming_security = security;
    // The fake server's certificate is self-signed (made in server_context), so the account must
    // accept it.
    a.accept_invalid_certs = true;
    return a;
}

}  // namespace quillery::test
