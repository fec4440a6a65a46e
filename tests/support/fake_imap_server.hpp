// A scripted IMAP server for tests: plain TCP on 127.0.0.1 (port chosen by the
// system), optionally upgraded to TLS with a self-signed certificate for
// "localhost" made in memory. It plays a script of expected client lines and
// canned replies in its own thread and records every byte the client sent.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/store.hpp"
#include "core/async.hpp"

namespace quillery::test {

struct FakeStep {
    enum class Kind { send, send_repeated, expect, expect_bytes, start_tls, close, accept, wait_close, answer_ok, pause };
    Kind kind = Kind::send;
    std::string data;
    int count = 0;
};

namespace fake {
// Writes the bytes as they are.
FakeStep send(std::string bytes);
// Writes `piece` `times` times over, made up while sending: a long answer costs
// the server no more memory than a few dozen KiB.
FakeStep send_repeated(std::string piece, int times);
// Reads one line and compares it with `line` + CRLF.
FakeStep expect(std::string line);
// Reads exactly these bytes.
FakeStep expect_bytes(std::string bytes);
// TLS handshake as the server over the current connection.
FakeStep start_tls();
// Closes the current connection.
FakeStep close();
// Waits for the next connection (the first one is awaited before the script starts).
FakeStep accept();
// Reads until the client closes the connection.
FakeStep wait_close();
// Reads `n` command lines and answers each "{tag} OK done".
FakeStep answer_ok(int n);
// Sleeps.
FakeStep pause(std::chrono::milliseconds d);
}  // namespace fake

class FakeImapServer {
public:
    explicit FakeImapServer(std::vector<FakeStep> script);
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    uint16_t port() const { return port_; }
    // Waits for the script to end (closing everything after `limit`); answers what
    // went wrong, or an empty text.
    std::string finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // What the client sent on each connection, in order (TLS payload decrypted).
    // Read it after finish().
    const std::vector<std::string>& received() const { return received_; }
    // The server name the client sent (SNI) in each TLS handshake, "" for none.
    const std::vector<std::string>& server_names() const { return server_names_; }

private:
    struct Conn;
    void run();

    std::vector<FakeStep> script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> current_fd_{-1};
    std::vector<std::string> received_;
    std::vector<std::string> server_names_;
    std::string failures_;
    std::thread thread_;
};

// An account for the fake server: 127.0.0.1, any certificate accepted.
Account fake_account(uint16_t port, Security security, std::string username = "user");

// Runs a coroutine on the worker threads and waits for its result.
template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(workers(), std::move(task), asio::use_future).get();
}

}  // namespace quillery::test
