// The whole send of a message with a 10 MB attachment (building it from the draft,
// then the SMTP exchange with the loopback SMTP server) against Python's smtplib
// sending the same message bytes to the same server (bench/smtplib_send.py, timed
// from its connect to its QUIT). Also against writing the same bytes raw over a TLS
// connection (to a TLS sink in this process that reads them all and answers one
// byte), the floor of the transfer. Run with bench/run-send (starts the fixtures).
// The three are measured in turn in each round; each figure is the best round.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "mail/codec.hpp"
#include "mail_users.hpp"
#include "net/connect.hpp"
#include "smtp/client.hpp"
#include "fake_imap_server.hpp"

using namespace quillery;
using quillery::test::run;
using Clock = std::chrono::steady_clock;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Accepts one TLS connection, reads a size line and that many bytes, answers "!".
void tls_sink(tcp::acceptor& acceptor, const std::string& cert_dir) {
    boost::asio::io_context io;
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(cert_dir + "/server.pem");
    ctx.use_private_key_file(cert_dir + "/server.key", ssl::context::pem);
    ssl::stream<tcp::socket> s(io, ctx);
    acceptor.accept(s.lowest_layer());
    s.handshake(ssl::stream_base::server);
    std::string line;
    char c;
    while (boost::asio::read(s, boost::asio::buffer(&c, 1)) && c != '\n') line += c;
    size_t left = std::stoull(line);
    std::vector<char> buf(1 << 16);
    while (left > 0) left -= s.read_some(boost::asio::buffer(buf.data(), std::min(left, buf.size())));
    boost::asio::write(s, boost::asio::buffer("!", 1));
}

asio::awaitable<Status> raw_tls_write(uint16_t port, std::string bytes) {
    Account a;
    a.accept_invalid_certs = false;
    auto tls = net::tls_connector(a);
    if (!tls) co_return fail(std::move(tls.error()));
    auto tcp = co_await net::tcp_connect("localhost", port);
    if (!tcp) co_return fail(std::move(tcp.error()));
    auto stream = co_await net::tls_handshake(std::move(*tcp), *tls, "localhost");
    if (!stream) co_return fail(std::move(stream.error()));
    auto w = co_await stream->write_all(std::to_string(bytes.size()) + "\n", std::chrono::seconds(60));
    if (w) w = co_await stream->write_all(bytes, std::chrono::seconds(60));
    if (!w) co_return fail(w.error().message);
    char ack;
    auto r = co_await stream->read_some(std::span<char>(&ack, 1), std::chrono::seconds(60));
    if (!r) co_return fail(r.error().message);
    co_return Status{};
}

// One run of bench/smtplib_send.py; its time in seconds, or a negative number.
double smtplib_send(const Account& account, const std::string& password, const mail::Envelope& envelope,
                    const std::string& file) {
    const std::string command = std::string("/usr/bin/python3 ") + QUILLERY_BENCH_DIR + "/smtplib_send.py " +
                                account.smtp_host + " " + std::to_string(account.smtp_port) + " '" +
                                account.username + "' '" + password + "' '" + envelope.from + "' '" +
                                envelope.to.front() + "' '" + file + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    if (pclose(p) != 0 || !read) return -1;
    return std::atof(line);
}

}  // namespace

int main() {
    const char* cert_dir = std::getenv("QUILLERY_CERT_DIR");
    if (!cert_dir || !std::getenv("SMTP_SMTPS")) {
        std::fprintf(stderr, "run under tests/fixtures/with-fixtures.sh (bench/run-send)\n");
        return 2;
    }
    std::string file(10 * 1000 * 1000, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= file.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(file.data() + i, &v, 8);
    }
    testing_support::MailUser user = testing_support::add_mail_user();
    Account account = testing_support::fixture_account(user);
    account.smtp_port = static_cast<uint16_t>(std::atoi(std::getenv("SMTP_SMTPS")));
    account.smtp_security = Security::tls;
    Draft draft;
    draft.to = {"ann@example.test"};
    draft.subject = "bench";
    draft.text = "see attachment";
    draft.html = "<p>see attachment</p>";
    draft.attachments = {{"data.bin", "application/octet-stream", mail::base64_encode(file)}};

    char dir_template[] = "/tmp/bench-send-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const std::string message_file = std::string(dir) + "/message.eml";

    constexpr int kRounds = 5;
    double best_send = 1e9, best_raw = 1e9, best_build = 1e9, best_python = 1e9;
    size_t message_size = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = Clock::now();
        auto message = smtp::build_message(account, draft);
        best_build = std::min(best_build, seconds_since(t0));
        auto transport = smtp::smtp_transport(account, user.password);
        if (!message || !transport) return 1;
        auto sent = run(smtp::send_mail(*transport, message->envelope, message->bytes));
        if (!sent) {
            std::fprintf(stderr, "send failed: %s\n", error_text(sent.error()).c_str());
            return 1;
        }
        best_send = std::min(best_send, seconds_since(t0));
        message_size = message->bytes.size();

        std::ofstream(message_file, std::ios::binary | std::ios::trunc) << message->bytes;
        const double python = smtplib_send(account, user.password, message->envelope, message_file);
        if (python < 0) {
            std::fprintf(stderr, "smtplib send failed\n");
            return 1;
        }
        best_python = std::min(best_python, python);

        boost::asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        std::thread sink([&] { tls_sink(acceptor, cert_dir); });
        auto t1 = Clock::now();
        Status raw = run(raw_tls_write(acceptor.local_endpoint().port(), message->bytes));
        best_raw = std::min(best_raw, seconds_since(t1));
        sink.join();
        if (!raw) {
            std::fprintf(stderr, "raw write failed: %s\n", error_text(raw.error()).c_str());
            return 1;
        }
    }
    std::remove(message_file.c_str());
    std::remove(dir);
    std::printf("message of %zu bytes (10 MB attachment), best of %d rounds\n", message_size, kRounds);
    std::printf("build + SMTP send:     %.3f s\n", best_send);
    std::printf("  of which building:   %.3f s\n", best_build);
    std::printf("Python smtplib send:   %.3f s\n", best_python);
    std::printf("raw TLS write:         %.3f s\n", best_raw);
    std::printf("ratio send / smtplib:  %.2f\n", best_send / best_python);
    std::printf("ratio send / raw:      %.2f\n", best_send / best_raw);
    return 0;
}
