// Opening a large message the way the page does (the `open_message` command through
// the dispatcher, Dovecot fixture over TLS) against a raw `UID FETCH ... BODY.PEEK[]`
// of the same message on a connection of its own that only moves the bytes: the
// reply is read into one string reserved once, with no parsing beyond finding the
// tagged line. The message is about 50 MB: a short text and a 37 MB attachment in
// Base64 (BENCH_ATTACHMENT_MB changes the attachment's size).
//
// Figures: the medians of the two (pairs interleaved, the order alternating) and
// their ratio; and the peak memory of the first opening, measured as how far the
// process's resident high-water mark (VmHWM, set back to the present size through
// /proc/self/clear_refs after malloc_trim) rises above the resident set before
// it, also as a multiple of the message's size, with what stays resident after
// it. Then the time and peak memory of `save_attachment` of that attachment,
// right after the message was opened and after another message was opened; and
// whether a save right after opening fetches the message again (the message is
// expunged on the server before the save: a fetch would not find it).
//
// Run: bench/run-open   (starts the test servers, then this program; BENCH_ROUNDS pairs, 9)
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "accounts/downloads.hpp"
#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/dispatch.hpp"
#include "mail/codec.hpp"
#include "mail_users.hpp"
#include "net/connect.hpp"
#include "resident.hpp"
#include "fake_imap_server.hpp"

using namespace quillery;
using quillery::test::run;
using namespace quillery::testing_support;
using quillery::bench::status_bytes;

namespace {

// A connection that only moves bytes: a command out, its reply in up to the tagged
// line, kept in `reply` (reserved once when a literal announces its size).
struct RawConnection {
    net::Stream stream;
    std::string reply;
    int counter = 0;

    asio::awaitable<void> read_until(const std::string& start) {
        reply.clear();
        const std::string needle = "\r\n" + start;
        size_t scan = 0;
        bool reserved = false;
        char chunk[65536];
        for (;;) {
            if (!reserved) {
                // "{n}\r\n" on the first line: room for the whole reply at once.
                const size_t brace = reply.find('{');
                const size_t eol = reply.find("\r\n");
                if (brace != std::string::npos && eol != std::string::npos && brace < eol) {
                    reply.reserve(eol + 64 + std::strtoull(reply.c_str() + brace + 1, nullptr, 10));
                    reserved = true;
                } else if (eol != std::string::npos) {
                    reserved = true;
                }
            }
            size_t line = std::string::npos;
            if (reply.starts_with(start)) line = 0;
            else if (auto at = reply.find(needle, scan); at != std::string::npos) line = at + 2;
            else scan = reply.size() > needle.size() ? reply.size() - needle.size() : 0;
            if (line != std::string::npos && reply.find("\r\n", line) != std::string::npos) co_return;
            auto n = co_await stream.read_some(std::span<char>(chunk, sizeof chunk), std::chrono::seconds(120));
            if (!n) throw std::runtime_error(fmt::format("raw read (kind {}) after {} bytes: {}", int(n.error().kind),
                                                     reply.size(), reply.substr(0, 200)));
            reply.append(chunk, *n);
        }
    }

    asio::awaitable<void> exchange(const std::string& text) {
        const std::string tag = fmt::format("B{:04}", ++counter);
        auto w = co_await stream.write_all(tag + " " + text + "\r\n", std::chrono::seconds(120));
        if (!w) throw std::runtime_error("raw write: " + w.error().message);
        co_await read_until(tag + " ");
        const size_t at = reply.rfind("\r\n" + tag + " ");
        const std::string_view status = std::string_view(reply).substr(at == std::string::npos ? 0 : at + 2);
        if (!status.starts_with(tag + " OK")) throw std::runtime_error("raw exchange refused: " + text.substr(0, 40));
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
    co_await c.read_until("* ");
    co_await c.exchange(fmt::format("LOGIN \"{}\" \"{}\"", account.username, password));
    co_return c;
}

std::string large_message(size_t attachment_bytes) {
    std::mt19937_64 rng(3);
    std::string file(attachment_bytes, '\0');
    for (size_t k = 0; k + 8 <= file.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(file.data() + k, &v, 8);
    }
    std::string raw =
        "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: The recording\r\n"
        "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <big@example.test>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nHere is the recording, see https://example.test/.\r\n"
        "--m\r\nContent-Type: application/octet-stream; name=\"recording.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"recording.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string b64 = mail::base64_encode(file);
    raw.reserve(raw.size() + b64.size() * 78 / 76 + 32);
    for (size_t k = 0; k < b64.size(); k += 76) raw.append(b64, k, 76).append("\r\n");
    raw += "--m--\r\n";
    return raw;
}


// How far the resident set rises above where it stood before `work`, at its peak.
double rss_before_first = 0;

double peak_growth(const std::function<void()>& work) {
    malloc_trim(0);
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return -1;
    std::fputs("5", f);
    std::fclose(f);
    const double before = status_bytes("VmRSS:");
    if (rss_before_first == 0) rss_before_first = before;
    work();
    return status_bytes("VmHWM:") - before;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_of(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    if (auto st = manage_pool(make_pool()); !st) return 2;
    TempConfig config;
    MailUser user = add_mail_user();
    const Account account = fixture_account(user);
    if (!save_accounts({account}) || !save_password(account.id, user.password)) {
        std::fprintf(stderr, "cannot store the benchmark account (run through bench/run-open)\n");
        return 2;
    }
    const char* mb = std::getenv("BENCH_ATTACHMENT_MB");
    const size_t attachment = size_t((mb ? std::atof(mb) : 37.0) * 1e6);
    const char* rounds_text = std::getenv("BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 9;
    size_t message_size = 0;
    try {
        RawConnection raw = run(raw_connect(account, user.password));
        {
            std::string message = large_message(attachment);
            message_size = message.size();
            run(raw.exchange(fmt::format("APPEND \"INBOX\" {{{}+}}\r\n{}", message.size(), message)));
            // A small second message, opened between the saves below so that the
            // large one is not the last opened.
            const std::string small = "From: a@example.test\r\nSubject: small\r\n\r\nhi\r\n";
            run(raw.exchange(fmt::format("APPEND \"INBOX\" {{{}+}}\r\n{}", small.size(), small)));
        }
        run(raw.exchange("SELECT \"INBOX\""));
        const std::string open_args =
            fmt::format(R"({{"account":"{}","folder":"INBOX","uid":1,"markRead":false}})", account.id);
        const std::string open_small_args =
            fmt::format(R"({{"account":"{}","folder":"INBOX","uid":2,"markRead":false}})", account.id);
        const std::string save_args =
            fmt::format(R"({{"account":"{}","folder":"INBOX","uid":1,"index":0}})", account.id);
        size_t answer = 0;
        auto open = [&] { answer = call_for_value("open_message", open_args).size(); };
        auto fetch = [&] {
            run(raw.exchange("UID FETCH 1 (UID BODY.PEEK[])"));
            if (raw.reply.size() < message_size) throw std::runtime_error("raw fetch: short reply");
        };
        auto save = [&] {
            const std::string path = call_for_value("save_attachment", save_args);
            std::error_code ec;
            std::filesystem::remove(path.substr(1, path.size() - 2), ec);
        };
        // The first opening is measured for memory (what a connection keeps after
        // it counts too); sign-in, selection and the server's cache then stay out
        // of the timing.
        const double open_peak = peak_growth(open);
        malloc_trim(0);
        const double kept = status_bytes("VmRSS:") - rss_before_first;
        fetch();
        raw.reply.clear();
        raw.reply.shrink_to_fit();
        std::printf("message: %zu bytes (attachment %zu bytes in Base64); answer %zu bytes\n", message_size,
                    attachment, answer);
        std::vector<double> program, baseline, ratios;
        for (int r = 0; r < rounds; ++r) {
            double p, b;
            if (r % 2 == 0) p = ms_of(open), b = ms_of(fetch);
            else b = ms_of(fetch), p = ms_of(open);
            raw.reply.clear();
            raw.reply.shrink_to_fit();
            program.push_back(p);
            baseline.push_back(b);
            ratios.push_back(p / b);
        }
        const double mp = median(program), mf = median(baseline);
        std::printf("open_message %.1f ms, raw UID FETCH %.1f ms (medians of %d pairs): ratio %.2f "
                    "(median of the pairs' ratios %.2f)\n",
                    mp, mf, rounds, mp / mf, median(ratios));
        std::printf("open_message peak memory: %.1f MB above the resident set before it, %.2f x the message; "
                    "resident after it: %.1f MB more than before\n",
                    open_peak / 1e6, open_peak / double(message_size), kept / 1e6);
        std::fflush(stdout);

        // Saving the attachment right after the message was opened, and after
        // another message was opened in between.
        if (!save_target()) throw std::runtime_error("no Downloads folder");
        open();
        const double save_peak = peak_growth(save);
        std::vector<double> after_open, after_other;
        for (int r = 0; r < rounds; ++r) {
            open();
            after_open.push_back(ms_of(save));
            call_for_value("open_message", open_small_args);
            after_other.push_back(ms_of(save));
        }
        std::printf("save_attachment right after opening the message %.1f ms, after opening another %.1f ms "
                    "(medians of %d); against the raw fetch: %.2f and %.2f\n",
                    median(after_open), median(after_other), rounds, median(after_open) / mf,
                    median(after_other) / mf);
        std::printf("save_attachment peak memory right after opening: %.1f MB, %.2f x the message\n",
                    save_peak / 1e6, save_peak / double(message_size));
        // Whether the save fetched the message again: open it, expunge it on the
        // server, then save its attachment (a fetch would find no message).
        open();
        run(raw.exchange("UID STORE 1 +FLAGS.SILENT (\\Deleted)"));
        run(raw.exchange("EXPUNGE"));
        const testing_support::Answer after_expunge = call("save_attachment", save_args);
        std::printf("save_attachment right after opening, the message expunged on the server in between: %s\n",
                    after_expunge.ok ? "saved (the message was not fetched again)"
                                     : ("failed: " + after_expunge.payload).c_str());
        if (after_expunge.ok) {
            std::error_code ec;
            std::filesystem::remove(after_expunge.payload.substr(1, after_expunge.payload.size() - 2), ec);
        }
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
        std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
        run(raw.exchange("LOGOUT"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the benchmark stopped: %s\n", e.what());
        return 2;
    }
    return 0;
}
