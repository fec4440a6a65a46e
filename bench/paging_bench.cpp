// Paging through an IMAP folder of 10,000 messages 50 at a time, the way the page
// does it (the `messages` command through the dispatcher), against the exchanges a
// page cost when every page selected its folder again (NOOP, SELECT, FETCH of the
// same items), sent raw over a connection of its own with no parsing at all.
//
// Then, for folders of 1,000, 10,000 and 50,000 messages (BENCH_SIZES), a page of
// the `messages` command against a baseline that keeps the folder selected: the
// FETCH of the same rows on a raw connection that selected the folder once, on a
// mailbox of its own with the same messages (so neither warms the other's folder).
// Pages are sampled across the folder, each pair interleaved; medians are
// reported with the ratio program/baseline and the largest folder's page against
// the smallest's.
//
// Run: bench/run-paging   (starts the test servers, then this program)
#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "accounts/store.hpp"
#include "imap/pool.hpp"
#include "commands/dispatch.hpp"
#include "call.hpp"
#include "mail_users.hpp"
#include "net/connect.hpp"
#include "fake_imap_server.hpp"

using namespace quillery;
using quillery::test::run;
using namespace quillery::testing_support;

namespace {

// 10,000 unless BENCH_MESSAGES says otherwise (for a quick look under a profiler).
uint32_t kMessages = 10'000;
constexpr uint32_t kPage = 50;

// A connection that only moves bytes: commands out, bytes in up to the tagged line.
struct RawConnection {
    net::Stream stream;
    std::string buffer;
    int counter = 0;
    std::string failure;

    // Reads until a line that begins with `start` is complete, and drops what came
    // before and with it. The scan goes on from where the last one stopped.
    asio::awaitable<bool> read_until(const std::string& start) {
        const std::string needle = "\r\n" + start;
        size_t scan = 0;
        std::optional<size_t> line;  // where the wanted line begins
        char chunk[65536];
        for (;;) {
            if (!line) {
                if (buffer.starts_with(start)) line = 0;
                else if (auto at = buffer.find(needle, scan); at != std::string::npos) line = at + 2;
                else scan = buffer.size() > needle.size() ? buffer.size() - needle.size() : 0;
            }
            if (line) {
                auto end = buffer.find("\r\n", *line);
                if (end != std::string::npos) {
                    buffer.erase(0, end + 2);
                    co_return true;
                }
            }
            auto n = co_await stream.read_some(std::span<char>(chunk, sizeof chunk), std::chrono::seconds(60));
            if (!n) {
                failure = fmt::format("read (kind {}): {} after {} bytes", int(n.error().kind), n.error().message,
                                      buffer.size());
                co_return false;
            }
            buffer.append(chunk, *n);
        }
    }

    asio::awaitable<bool> exchange(const std::string& text) {
        std::string tag = fmt::format("B{:04}", ++counter);
        auto w = co_await stream.write_all(tag + " " + text + "\r\n", std::chrono::seconds(60));
        if (!w) {
            failure = "write: " + w.error().message;
            co_return false;
        }
        co_return co_await read_until(tag + " ");
    }
};

asio::awaitable<RawConnection> raw_connect(const Account& account, const std::string& password) {
    RawConnection c;
    auto tcp = co_await net::tcp_connect(account.incoming_host, account.incoming_port);
    if (!tcp) throw std::runtime_error(error_text(tcp.error()));
    auto settings = net::tls_connector(account);
    auto tls = co_await net::tls_handshake(std::move(*tcp), *settings, account.incoming_host);
    if (!tls) throw std::runtime_error(error_text(tls.error()));
    c.stream = std::move(*tls);
    if (!co_await c.read_until("* ")) throw std::runtime_error("no greeting");
    if (!co_await c.exchange(fmt::format("LOGIN \"{}\" \"{}\"", account.username, password)))
        throw std::runtime_error("login failed");
    co_return c;
}

std::string message(uint32_t n, const std::string& to) {
    return fmt::format(
        "Return-Path: <sender{0}@example.test>\r\n"
        "Received: from mx{1}.example.test (mx{1}.example.test [192.0.2.{1}])\r\n\tby mail.example.test with "
        "ESMTPS id {0}; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "Received: from client.example.test by mx{1}.example.test; Mon, 1 Jan 2024 09:59:58 +0000\r\n"
        "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= {0} <sender{0}@example.test>\r\n"
        "To: Test User <{2}>, =?ISO-8859-1?Q?Fran=E7ois?= <francois@example.test>\r\n"
        "Subject: =?UTF-8?Q?Quarterly_report_=E2=80=94_part_{0}?=\r\n"
        "Date: Mon, 1 Jan 2024 10:{3:02}:00 +0200\r\n"
        "Message-ID: <msg{0}@example.test>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Hello, this is message {0}.\r\n",
        n, n % 250 + 1, to, n % 60);
}

// Stores the messages with a few big APPENDs of many literals (MULTIAPPEND, LITERAL+).
void populate(const Account& account, const std::string& password, uint32_t count) {
    run([&]() -> asio::awaitable<void> {
        RawConnection c = co_await raw_connect(account, password);
        constexpr uint32_t kBatch = 500;
        for (uint32_t first = 1; first <= count; first += kBatch) {
            std::string command = "APPEND \"INBOX\"";
            for (uint32_t n = first; n < first + kBatch && n <= count; ++n) {
                std::string m = message(n, account.email);
                command += fmt::format(" {{{}+}}\r\n", m.size());
                command += m;
            }
            if (!co_await c.exchange(command)) throw std::runtime_error("APPEND failed");
        }
        (void)co_await c.exchange("LOGOUT");
    }());
}

Account g_account;
std::string g_password;

// One page through the dispatcher, as the page calls it; answers the payload's size.
size_t messages_command(const Account& account, uint32_t before) {
    return testing_support::call_for_value(
               "messages", fmt::format(R"({{"account":"{}","folder":"INBOX","before":{},"limit":{}}})", account.id,
                                       before, kPage))
        .size();
}

size_t messages_command(uint32_t before) { return messages_command(g_account, before); }

// The sequence range of the page that ends `before` messages from the newest.
std::pair<uint32_t, uint32_t> page_range(uint32_t count, uint32_t before) {
    uint32_t hi = count - before, lo = hi > kPage - 1 ? hi - (kPage - 1) : 1;
    return {lo, hi};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct SizeFigures {
    uint32_t messages = 0;
    double program = 0, baseline = 0, pair_ratio = 0;  // medians, ms and program/baseline
};

// One folder size: a program account and a baseline mailbox, each filled with
// `count` messages, then `rounds` passes over `samples` pages spread across the
// folder, the program's page and the baseline's page of each pair in turn.
SizeFigures compare_at(uint32_t count, uint32_t samples, uint32_t rounds, std::vector<Account>& saved) {
    MailUser program_user = add_mail_user(), baseline_user = add_mail_user();
    Account program = fixture_account(program_user), baseline = fixture_account(baseline_user);
    saved.push_back(program);
    if (!save_accounts(saved) || !save_password(program.id, program_user.password))
        throw std::runtime_error("cannot store the benchmark account");
    auto t0 = std::chrono::steady_clock::now();
    populate(program, program_user.password, count);
    populate(baseline, baseline_user.password, count);
    std::printf("%u messages: stored twice in %.1f s\n", count, ms_since(t0) / 1000);
    std::fflush(stdout);

    RawConnection c = run(raw_connect(baseline, baseline_user.password));
    if (!run(c.exchange("SELECT \"INBOX\""))) throw std::runtime_error("SELECT failed: " + c.failure);
    auto baseline_page = [&](uint32_t before) {
        auto [lo, hi] = page_range(count, before);
        auto t = std::chrono::steady_clock::now();
        if (!run(c.exchange(fmt::format("FETCH {}:{} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", lo, hi))))
            throw std::runtime_error("baseline FETCH failed: " + c.failure);
        return ms_since(t);
    };
    auto program_page = [&](uint32_t before) {
        auto t = std::chrono::steady_clock::now();
        if (messages_command(program, before) == 0) throw std::runtime_error("empty page");
        return ms_since(t);
    };
    // Sign-in, folder index and first FETCH outside the measurement.
    program_page(0);
    baseline_page(0);

    std::vector<uint32_t> befores;
    for (uint32_t k = 0; k < samples; ++k) {
        uint32_t before = uint32_t(uint64_t(count - kPage) * k / std::max<uint32_t>(1, samples - 1)) / kPage * kPage;
        befores.push_back(before);
    }
    std::vector<double> prog, base, ratios;
    for (uint32_t r = 0; r < rounds; ++r)
        for (size_t i = 0; i < befores.size(); ++i) {
            double p, b;
            if ((r + i) % 2 == 0) p = program_page(befores[i]), b = baseline_page(befores[i]);
            else b = baseline_page(befores[i]), p = program_page(befores[i]);
            prog.push_back(p);
            base.push_back(b);
            ratios.push_back(p / b);
        }
    (void)run(c.exchange("LOGOUT"));
    SizeFigures f{count, median(prog), median(base), median(ratios)};
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
    std::printf("%u messages: page of %u: program %.1f ms, folder kept selected %.1f ms (medians of %zu pairs); "
                "ratio %.2f (median of the pairs' ratios %.2f); load average %.1f %.1f %.1f\n",
                count, kPage, f.program, f.baseline, prog.size(), f.program / f.baseline, f.pair_ratio, load[0],
                load[1], load[2]);
    std::fflush(stdout);
    return f;
}

std::vector<uint32_t> sizes_from(const char* text) {
    std::vector<uint32_t> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (int n = std::atoi(item.c_str()); n >= int(kPage)) out.push_back(uint32_t(n));
    return out;
}

void BM_MessagesCommand(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state)
        for (uint32_t before = 0; before < kMessages; before += kPage) bytes += messages_command(before);
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * (kMessages / kPage));
}

void BM_RawExchanges(benchmark::State& state) {
    RawConnection c = run(raw_connect(g_account, g_password));
    for (auto _ : state) {
        run([&]() -> asio::awaitable<void> {
            for (uint32_t before = 0; before < kMessages; before += kPage) {
                uint32_t hi = kMessages - before, lo = hi > kPage - 1 ? hi - (kPage - 1) : 1;
                bool ok = co_await c.exchange("NOOP") && co_await c.exchange("SELECT \"INBOX\"") &&
                          co_await c.exchange(
                              fmt::format("FETCH {}:{} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", lo, hi));
                if (!ok) throw std::runtime_error("raw exchange failed: " + c.failure);
            }
        }());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (kMessages / kPage));
}

BENCHMARK(BM_MessagesCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(BM_RawExchanges)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (const char* n = std::getenv("BENCH_MESSAGES")) kMessages = static_cast<uint32_t>(std::atoi(n));
    if (auto st = manage_pool(make_pool()); !st) return 2;
    TempConfig config;
    MailUser user = add_mail_user();
    g_account = fixture_account(user);
    g_password = user.password;
    if (!save_accounts({g_account}) || !save_password(g_account.id, g_password)) {
        std::fprintf(stderr, "cannot store the benchmark account (run through bench/run-paging)\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    populate(g_account, g_password, kMessages);
    auto t1 = std::chrono::steady_clock::now();
    std::printf("stored %u messages in %.1f s\n", kMessages, std::chrono::duration<double>(t1 - t0).count());
    messages_command(0);  // first sign-in and folder index outside the measurement

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double command = reporter.medians["BM_MessagesCommand"], raw = reporter.medians["BM_RawExchanges"];
    if (command > 0 && raw > 0) {
        std::printf("\n%u pages of %u: messages command %.1f ms, raw NOOP, SELECT and FETCH %.1f ms (medians)\n",
                    kMessages / kPage, kPage, command, raw);
        std::printf("ratio against selecting the folder for every page: %.2f\n", command / raw);
    }

    // Against a connection that keeps the folder selected, at each size.
    const char* sizes_text = std::getenv("BENCH_SIZES");
    std::vector<uint32_t> sizes = sizes_from(sizes_text ? sizes_text : "1000,10000,50000");
    const char* samples_text = std::getenv("BENCH_SAMPLES");
    uint32_t samples = samples_text ? uint32_t(std::max(2, std::atoi(samples_text))) : 40;
    std::vector<Account> saved{g_account};
    std::vector<SizeFigures> figures;
    std::printf("\n");
    try {
        for (uint32_t count : sizes) figures.push_back(compare_at(count, samples, 3, saved));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the comparison stopped: %s\n", e.what());
        return 2;
    }
    if (!figures.empty()) {
        std::printf("\nsize      program   kept selected   ratio\n");
        for (const auto& f : figures)
            std::printf("%6u  %8.1f ms  %10.1f ms   %5.2f\n", f.messages, f.program, f.baseline,
                        f.program / f.baseline);
        const auto& small = figures.front();
        const auto& large = figures.back();
        if (figures.size() > 1)
            std::printf("page at %u against the page at %u: program %.2fx, kept selected %.2fx\n", large.messages,
                        small.messages, large.program / small.program, large.baseline / small.baseline);
    }
    return 0;
}
