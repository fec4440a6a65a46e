// The whole `send` of a message with a 10 MB attachment, as the page's Send calls it:
// the command through the dispatcher with the page's JSON (the draft with the file in
// Base64, replyToUid and replyFolder null), so the draft's reading, the password from
// the keyring (the fixtures' gnome-keyring), the building of the message, the SMTP
// exchange with the loopback SMTP server, the folder listing and the APPEND of the
// copy to the Sent folder on Dovecot are all in it. The account's IMAP connection is
// signed in by a first send that is not timed, as it is in a window that has shown
// the folder list.
//
// The baseline is Python with none of this program's code (bench/baseline.py):
// smtplib sending the same bytes to the same server over implicit TLS (connect,
// handshake, EHLO, AUTH, MAIL, RCPT, DATA, QUIT), then an APPEND of them to Sent on
// an IMAP connection it keeps signed in. The bytes are the message the first send
// delivered, as the SMTP server stored it.
//
// Figures: the medians of the two sides, and the median with the range of the pairs'
// ratios (pairs interleaved, the order alternating), against smtplib + APPEND and
// against smtplib alone. Only through the dispatcher: the window adds the page's
// reading of the file and the bridge.
//
// Run: bench/run-send   (starts the test servers, then this program; BENCH_ROUNDS pairs, 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/store.hpp"
#include "baseline.hpp"
#include "call.hpp"
#include "commands/dispatch.hpp"
#include "core/async.hpp"
#include "mail/codec.hpp"
#include "mail_users.hpp"

using namespace quillery;
using namespace quillery::testing_support;
using quillery::bench::PythonBaseline;
using quillery::bench::ratio_text;
using quillery::bench::spread;
namespace fs = std::filesystem;

namespace {

double ms_of(const auto& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The messages the SMTP server stored (NNNN.eml and NNNN.json), largest first.
std::vector<fs::path> received(const fs::path& out) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
    return files;
}

void forget_received(const fs::path& out) {
    for (const fs::path& p : received(out)) {
        std::error_code ec;
        fs::remove(p, ec);
        fs::remove(fs::path(p).replace_extension(".json"), ec);
    }
}

}  // namespace

int main() {
    const char* smtps = std::getenv("SMTP_SMTPS");
    const char* smtp_out = std::getenv("SMTP_OUT");
    if (!smtps || !smtp_out || !std::getenv("DC_DIR")) {
        std::fprintf(stderr, "run under tests/fixtures/with-fixtures.sh (bench/run-send)\n");
        return 2;
    }
    const char* rounds_text = std::getenv("BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 9;
    if (auto st = manage_pool(make_pool()); !st) return 2;
    TempConfig config;
    MailUser user = add_mail_user();
    Account account = fixture_account(user);
    account.smtp_port = static_cast<uint16_t>(std::atoi(smtps));
    account.smtp_security = Security::tls;
    if (!save_accounts({account}) || !save_password(account.id, user.password)) {
        std::fprintf(stderr, "cannot store the benchmark account (run through bench/run-send)\n");
        return 2;
    }
    const std::string rcpt = "ann@example.test";

    std::string file(10 * 1000 * 1000, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= file.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(file.data() + i, &v, 8);
    }
    // The arguments as the page's send() builds them (buildDraft, a new message).
    const nlohmann::json draft = {
        {"to", {rcpt}},
        {"cc", nlohmann::json::array()},
        {"bcc", nlohmann::json::array()},
        {"subject", "bench"},
        {"html", "<div style=\"font-family:system-ui,-apple-system,'Segoe UI',sans-serif;font-size:14px\">"
                 "<p>see attachment</p></div>"},
        {"text", "see attachment"},
        {"in_reply_to", ""},
        {"references", ""},
        {"attachments", {{{"name", "data.bin"}, {"mime", "application/octet-stream"},
                          {"data", mail::base64_encode(file)}}}}};
    const std::string args =
        nlohmann::json{{"account", account.id}, {"draft", draft}, {"replyToUid", nullptr}, {"replyFolder", nullptr}}
            .dump();

    const fs::path out = smtp_out;
    const fs::path message_file = config.path() / "message.eml";
    try {
        PythonBaseline python;
        python.ask({"login", account.incoming_host, std::to_string(account.incoming_port), user.login, user.password});
        python.ask({"command", "CREATE \"Sent\""});

        std::string answer;
        auto send = [&] { answer = call_for_value("send", args); };
        send();  // signs the account's IMAP connection in, outside the timing
        if (answer != "null") throw std::runtime_error("send answered " + answer + " (the Sent copy is missing)");
        const auto first = received(out);
        if (first.empty()) throw std::runtime_error("the SMTP server stored no message");
        fs::copy_file(first.front(), message_file, fs::copy_options::overwrite_existing);
        const size_t message_size = fs::file_size(message_file);
        forget_received(out);
        const std::vector<std::string> python_send = {"send",          account.smtp_host,
                                                      std::string(smtps), user.login,
                                                      rcpt,          message_file.string()};
        python.ask(python_send);  // the same for its side
        forget_received(out);

        std::vector<double> program, smtplib, append, vs_both, vs_smtplib;
        for (int r = 0; r < rounds; ++r) {
            double p = 0, s = 0, a = 0;
            auto baseline = [&] {
                const auto figures = python.ask(python_send);
                s = std::atof(figures.at(0).c_str()) * 1e3;
                a = std::atof(figures.at(1).c_str()) * 1e3;
            };
            if (r % 2 == 0) p = ms_of(send), baseline();
            else baseline(), p = ms_of(send);
            if (answer != "null") throw std::runtime_error("send answered " + answer);
            if (received(out).size() != 2) throw std::runtime_error("the SMTP server did not store both messages");
            forget_received(out);
            program.push_back(p);
            smtplib.push_back(s);
            append.push_back(a);
            vs_both.push_back(p / (s + a));
            vs_smtplib.push_back(p / s);
        }
        std::vector<double> both(program.size());
        for (size_t i = 0; i < both.size(); ++i) both[i] = smtplib[i] + append[i];
        std::printf("message of %zu bytes (10 MB attachment, %zu bytes of arguments), %d interleaved pairs\n",
                    message_size, args.size(), rounds);
        std::printf("A  send through the dispatcher (draft read, keyring, build, SMTP, folder list, "
                    "APPEND to Sent): %.1f ms median\n",
                    spread(program).median);
        std::printf("B  Python smtplib send + APPEND to Sent on a kept IMAP connection:            "
                    "%.1f ms median (smtplib %.1f, APPEND %.1f)\n",
                    spread(both).median, spread(smtplib).median, spread(append).median);
        std::printf("A / B, median of the pairs' ratios:           %s\n", ratio_text(vs_both).c_str());
        std::printf("A / smtplib alone, median of the pairs' ratios: %s\n", ratio_text(vs_smtplib).c_str());
        std::printf("%s\n", quillery::bench::load_text().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the benchmark stopped: %s\n", e.what());
        shutdown_workers();
        return 1;
    }
    shutdown_workers();
    return 0;
}
