// Opening a large message the way the page does (the `open_message` command through
// the dispatcher with the page's arguments, markRead true as the default setting
// has it, Dovecot fixture over TLS): the fetch on the account's pooled connection,
// the parse, the reader view and the JSON answer. The message is about 50 MB: a short
// text and a 37 MB attachment in Base64 (BENCH_ATTACHMENT_MB changes its size).
//
// The baselines are Python with none of this program's code (bench/baseline.py), a
// plain ssl socket that only moves the bytes: `UID FETCH n (UID BODY[])`, the literal
// read into one buffer of its announced size, (1) on a connection it keeps signed in
// with the folder selected, as the program's pooled connection is, and (2) on a new
// connection each time: connect, TLS handshake, LOGIN, SELECT, then the fetch.
//
// Figures: the medians of the three, measured in interleaved triples (the order
// turning each round), and the median with the range of the triples' ratios; the
// peak memory of the first opening, measured as how far the process's resident
// high-water mark (VmHWM, set back to the present size through /proc/self/clear_refs
// after malloc_trim) rises above the resident set before it, also as a multiple of
// the message's size, with what stays resident after it. Then the time and peak
// memory of `save_attachment` of that attachment, right after the message was opened
// and after another message was opened; and whether a save right after opening
// fetches the message again (the message is expunged on the server before the save:
// a fetch would not find it). Only through the dispatcher, not in the window.
//
// Run: bench/run-open   (starts the test servers, then this program; BENCH_ROUNDS triples, 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "accounts/downloads.hpp"
#include "accounts/store.hpp"
#include "baseline.hpp"
#include "call.hpp"
#include "commands/dispatch.hpp"
#include "core/async.hpp"
#include "mail/codec.hpp"
#include "mail_users.hpp"
#include "resident.hpp"

using namespace quillery;
using namespace quillery::testing_support;
using quillery::bench::PythonBaseline;
using quillery::bench::ratio_text;
using quillery::bench::status_bytes;

namespace {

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

double median(const std::vector<double>& v) { return quillery::bench::spread(v).median; }

double ms_of(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    if (!std::getenv("DC_DIR")) {
        std::fprintf(stderr, "run under tests/fixtures/with-fixtures.sh (bench/run-open)\n");
        return 2;
    }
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
        PythonBaseline python;
        python.ask({"login", account.incoming_host, std::to_string(account.incoming_port), user.login, user.password});
        {
            // The messages go in through the baseline's connection, so that the
            // program's first opening below signs in as a user's first one does.
            const std::string file = (config.path() / "message.eml").string();
            std::string message = large_message(attachment);
            message_size = message.size();
            std::ofstream(file, std::ios::binary) << message;
            python.ask({"append", "INBOX", file, "()"});
            // A small second message, opened between the saves below so that the
            // large one is not the last opened.
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                << "From: a@example.test\r\nSubject: small\r\n\r\nhi\r\n";
            python.ask({"append", "INBOX", file, "()"});
            std::filesystem::remove(file);
        }
        // As the page sends them, the "mark as read when opened" setting at its default.
        const std::string open_args =
            fmt::format(R"({{"account":"{}","folder":"INBOX","uid":1,"markRead":true}})", account.id);
        const std::string open_small_args =
            fmt::format(R"({{"account":"{}","folder":"INBOX","uid":2,"markRead":true}})", account.id);
        const std::string save_args =
            fmt::format(R"({{"account":"{}","folder":"INBOX","uid":1,"index":0}})", account.id);
        size_t answer = 0;
        auto open = [&] { answer = call_for_value("open_message", open_args).size(); };
        // The Python fetches, timed by Python from the request to the last byte.
        auto python_fetch = [&](const char* how) {
            const auto figures = python.ask({how, "INBOX", "1"});
            if (std::strtoull(figures.at(1).c_str(), nullptr, 10) != message_size)
                throw std::runtime_error(std::string(how) + ": the fetch answered " + figures.at(1) + " bytes");
            return std::atof(figures.at(0).c_str()) * 1e3;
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
        python_fetch("fetch");
        python_fetch("fresh");
        std::printf("message: %zu bytes (attachment %zu bytes in Base64); answer %zu bytes\n", message_size,
                    attachment, answer);
        std::vector<double> program, on_kept, on_fresh, vs_kept, vs_fresh;
        for (int r = 0; r < rounds; ++r) {
            double p = 0, k = 0, f = 0;
            for (int step = 0; step < 3; ++step) {
                switch ((step + r) % 3) {
                    case 0: p = ms_of(open); break;
                    case 1: k = python_fetch("fetch"); break;
                    default: f = python_fetch("fresh"); break;
                }
            }
            program.push_back(p);
            on_kept.push_back(k);
            on_fresh.push_back(f);
            vs_kept.push_back(p / k);
            vs_fresh.push_back(p / f);
        }
        const double mp = median(program), mk = median(on_kept), mf = median(on_fresh);
        std::printf("A  open_message through the dispatcher (fetch on the pooled connection, parse, view, "
                    "answer): %.1f ms median\n", mp);
        std::printf("B  Python UID FETCH on a kept connection, folder selected: %.1f ms median\n", mk);
        std::printf("C  Python UID FETCH on a new connection (connect, TLS, LOGIN, SELECT, fetch): %.1f ms median\n",
                    mf);
        std::printf("A / B, median of the triples' ratios: %s\n", ratio_text(vs_kept, "triples").c_str());
        std::printf("A / C, median of the triples' ratios: %s\n", ratio_text(vs_fresh, "triples").c_str());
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
                    "(medians of %d); against B: %.2f and %.2f\n",
                    median(after_open), median(after_other), rounds, median(after_open) / mk,
                    median(after_other) / mk);
        std::printf("save_attachment peak memory right after opening: %.1f MB, %.2f x the message\n",
                    save_peak / 1e6, save_peak / double(message_size));
        // Whether the save fetched the message again: open it, expunge it on the
        // server, then save its attachment (a fetch would find no message).
        open();
        python.ask({"command", "UID STORE 1 +FLAGS.SILENT (\\Deleted)"});
        python.ask({"command", "EXPUNGE"});
        const testing_support::Answer after_expunge = call("save_attachment", save_args);
        std::printf("save_attachment right after opening, the message expunged on the server in between: %s\n",
                    after_expunge.ok ? "saved (the message was not fetched again)"
                                     : ("failed: " + after_expunge.payload).c_str());
        if (after_expunge.ok) {
            std::error_code ec;
            std::filesystem::remove(after_expunge.payload.substr(1, after_expunge.payload.size() - 2), ec);
        }
        std::printf("%s\n", quillery::bench::load_text().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the benchmark stopped: %s\n", e.what());
        shutdown_workers();
        return 2;
    }
    shutdown_workers();
    return 0;
}
