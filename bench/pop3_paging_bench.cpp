// Paging through a POP3 inbox of 2,000 messages 50 at a time, the way the page does
// it (the `messages` command through the dispatcher), against a baseline made in the
// same run: for each page the same POP3 exchange (a new TLS connection, USER, PASS,
// UIDL, LIST, one TOP per message of the page, QUIT) sent raw, its replies read up to
// their ends without any parsing. The difference is the backend's own share: reply
// and body reading, UIDL and LIST parsing, the state file, summaries, JSON.
//
// Run: bench/run-pop3-paging   (starts the test servers, then this program)
#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "accounts/store.hpp"
#include "imap/pool.hpp"
#include "imap/operations.hpp"
#include "commands/dispatch.hpp"
#include "call.hpp"
#include "mail_users.hpp"
#include "net/connect.hpp"
#include "fake_imap_server.hpp"

using namespace quillery;
using quillery::test::run;
using namespace quillery::testing_support;

namespace {

// 2,000 unless BENCH_MESSAGES says otherwise.
uint32_t kMessages = 2'000;
constexpr uint32_t kPage = 50;

// A connection that only moves bytes: commands out, bytes in up to a reply's end.
struct RawPop3 {
    net::Stream stream;
    std::string buffer;
    std::string failure;

    // Reads until `end` has arrived and drops everything up to and including it.
    asio::awaitable<bool> read_until(std::string_view end) {
        std::size_t scan = 0;
        char chunk[65536];
        for (;;) {
            if (auto at = buffer.find(end, scan); at != std::string::npos) {
                buffer.erase(0, at + end.size());
                co_return true;
            }
            scan = buffer.size() > end.size() ? buffer.size() - end.size() : 0;
            auto n = co_await stream.read_some(std::span<char>(chunk, sizeof chunk), std::chrono::seconds(60));
            if (!n) {
                failure = fmt::format("read: {}", n.error().message);
                co_return false;
            }
            buffer.append(chunk, *n);
        }
    }

    asio::awaitable<bool> send(const std::string& line) {
        auto w = co_await stream.write_all(line + "\r\n", std::chrono::seconds(60));
        if (!w) {
            failure = "write: " + w.error().message;
            co_return false;
        }
        co_return true;
    }
    asio::awaitable<bool> line(const std::string& command) { co_return co_await send(command) && co_await read_until("\r\n"); }
    // A status line and its body: the status line's CRLF and the "." line end it.
    asio::awaitable<bool> multi(const std::string& command) {
        co_return co_await send(command) && co_await read_until("\r\n.\r\n");
    }
};

Account g_pop3;
std::string g_password;

asio::awaitable<void> raw_page(uint32_t before) {
    RawPop3 c;
    auto tcp = co_await net::tcp_connect(g_pop3.incoming_host, g_pop3.incoming_port);
    if (!tcp) throw std::runtime_error(error_text(tcp.error()));
    auto settings = net::tls_connector(g_pop3);
    auto tls = co_await net::tls_handshake(std::move(*tcp), *settings, g_pop3.incoming_host);
    if (!tls) throw std::runtime_error(error_text(tls.error()));
    c.stream = std::move(*tls);
    bool ok = co_await c.read_until("\r\n") && co_await c.line("USER " + g_pop3.username) &&
              co_await c.line("PASS " + g_password) && co_await c.multi("UIDL") && co_await c.multi("LIST");
    const uint32_t end = before > kMessages ? 0 : kMessages - before;
    const uint32_t start = kPage > end ? 0 : end - kPage;
    for (uint32_t n = start + 1; ok && n <= end; ++n) ok = co_await c.multi(fmt::format("TOP {} 0", n));
    ok = ok && co_await c.line("QUIT");
    if (!ok) throw std::runtime_error("raw exchange failed: " + c.failure);
}

// One page through the dispatcher, as the page calls it; answers the payload's size.
size_t messages_command(uint32_t before) {
    return testing_support::call_for_value(
               "messages", fmt::format(R"({{"account":"{}","folder":"INBOX","before":{},"limit":{}}})", g_pop3.id,
                                       before, kPage))
        .size();
}

void BM_Pop3MessagesCommand(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state)
        for (uint32_t before = 0; before < kMessages; before += kPage) bytes += messages_command(before);
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kMessages / kPage));
}

void BM_Pop3RawExchanges(benchmark::State& state) {
    for (auto _ : state)
        for (uint32_t before = 0; before < kMessages; before += kPage) run(raw_page(before));
    state.SetItemsProcessed(int64_t(state.iterations()) * (kMessages / kPage));
}

BENCHMARK(BM_Pop3MessagesCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(BM_Pop3RawExchanges)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string message(uint32_t n, const std::string& to) {
    return fmt::format(
        "Return-Path: <sender{0}@example.test>\r\n"
        "Received: from mx{1}.example.test (mx{1}.example.test [192.0.2.{1}])\r\n\tby mail.example.test with "
        "ESMTPS id {0}; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= {0} <sender{0}@example.test>\r\n"
        "To: Test User <{2}>, =?ISO-8859-1?Q?Fran=E7ois?= <francois@example.test>\r\n"
        "Subject: =?UTF-8?Q?Quarterly_report_=E2=80=94_part_{0}?=\r\n"
        "Date: Mon, 1 Jan 2024 10:{3:02}:00 +0200\r\n"
        "Message-ID: <msg{0}@example.test>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Hello, this is message {0}.\r\n",
        n, n % 250 + 1, to, n % 60);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (const char* n = std::getenv("BENCH_MESSAGES")) kMessages = static_cast<uint32_t>(std::atoi(n));
    if (auto st = manage_pool(make_pool()); !st) return 2;
    TempConfig config;
    MailUser user = add_mail_user();
    Account imap_account = fixture_account(user);
    g_pop3 = imap_account;
    g_pop3.id = "pop3-" + imap_account.id;
    g_pop3.protocol = Protocol::pop3;
    const char* pop3s = std::getenv("DC_POP3S");
    if (!pop3s) {
        std::fprintf(stderr, "DC_POP3S is not set (run through bench/run-pop3-paging)\n");
        return 2;
    }
    g_pop3.incoming_port = static_cast<uint16_t>(std::atoi(pop3s));
    g_password = user.password;
    if (!save_accounts({imap_account, g_pop3}) || !save_password(imap_account.id, g_password) ||
        !save_password(g_pop3.id, g_password)) {
        std::fprintf(stderr, "cannot store the benchmark accounts (run through bench/run-pop3-paging)\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 1; n <= kMessages; ++n) {
        auto st = run(imap::append_message(*managed_pool(), imap_account.id, "INBOX", message(n, user.login),
                                           std::nullopt));
        if (!st) {
            std::fprintf(stderr, "append failed: %s\n", error_text(st.error()).c_str());
            return 2;
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    std::printf("stored %u messages in %.1f s\n", kMessages, std::chrono::duration<double>(t1 - t0).count());
    messages_command(0);  // numbers handed out and the state file made outside the measurement

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double command = reporter.medians["BM_Pop3MessagesCommand"], raw = reporter.medians["BM_Pop3RawExchanges"];
    if (command > 0 && raw > 0) {
        std::printf("\n%u pages of %u: messages command %.1f ms, raw exchanges %.1f ms (medians)\n",
                    kMessages / kPage, kPage, command, raw);
        std::printf("ratio against the raw exchanges (baseline): %.2f\n", command / raw);
        std::printf("backend's share of a page: %.0f%%\n", 100.0 * (command - raw) / command);
    }
    return 0;
}
