// Save all of one message's attachments, the whole action as the page does it: the
// message opened (`open_message`), then `save_attachment` once for each attachment
// the answer listed, one after the other, each through the dispatcher with the
// page's arguments. The message is 2.8 MB with 300 Base64 attachments, on the
// Dovecot fixture.
//
// The like-for-like baselines are Python with none of this program's code
// (bench/baseline.py): `UID FETCH` of the message on a connection it keeps signed
// in with the folder selected (as the program's pooled connection is), then each
// of the 300 parts decoded and written to a new file, the message parsed (B) by the
// email package or (C) only cut at its boundary with the Base64 decoded by binascii,
// the floor. Each side fetches the message once, finds its parts, decodes them and
// writes 300 files; the program's side also builds the reader's view and answers 301
// calls. Also against (D) the open and one save through the dispatcher, which shows
// what the other 299 calls add. The four are measured in interleaved rounds (the
// order turning each round): the medians, and the median with the range of the
// rounds' ratios. Only through the dispatcher: in the window each call also crosses
// the bridge.
//
// Then the answer of `open_message` for a message of 70,000 empty parts (69,999 of
// them attachments): its size and time.
//
// Run: bench/run-attachments   (starts the test servers, then this program;
// BENCH_ROUNDS rounds, 9; BENCH_ATTACHMENTS, 300)
#include <boost/asio/use_future.hpp>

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
#include "imap/operations.hpp"
#include "mail/codec.hpp"
#include "mail/message_view.hpp"
#include "mail_users.hpp"
#include "fake_imap_server.hpp"

using namespace quillery;
using quillery::test::run;
using namespace quillery::testing_support;
using Clock = std::chrono::steady_clock;
using quillery::bench::PythonBaseline;
using quillery::bench::ratio_text;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(const std::vector<double>& v) { return quillery::bench::spread(v).median; }

std::string base64_lines(std::string_view bytes) {
    const std::string flat = mail::base64_encode(bytes);
    std::string out;
    for (size_t at = 0; at < flat.size(); at += 76) {
        out.append(flat, at, 76);
        out += "\r\n";
    }
    return out;
}

// A text body and `count` attachments of random bytes, `each` bytes apiece.
std::string many_attachments(size_t count, size_t each) {
    std::mt19937_64 rng(7);
    std::string m =
        "From: Sender <s@example.test>\r\nTo: r@example.test\r\nSubject: photos\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n--b0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nAll of them.\r\n";
    std::string bytes(each, '\0');
    for (size_t n = 0; n < count; ++n) {
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        m += fmt::format(
            "--b0\r\nContent-Type: image/jpeg; name=\"photo-{0:03}.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"photo-{0:03}.jpg\"\r\n\r\n",
            n);
        m += base64_lines(bytes);
    }
    return m + "--b0--\r\n";
}

// One body and `parts` - 1 empty parts after it: all of those are attachments.
std::string empty_parts(size_t parts) {
    std::string m =
        "From: Sender <s@example.test>\r\nTo: r@example.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/related; boundary=\"b\"\r\n\r\n";
    for (size_t n = 0; n < parts; ++n) m += "--b\r\n\r\n\r\n";
    return m + "--b--\r\n";
}

// As the page sends them, the "mark as read when opened" setting at its default.
std::string message_args(const Account& a, uint32_t uid) {
    return nlohmann::json{{"account", a.id}, {"folder", "INBOX"}, {"uid", uid}, {"markRead", true}}.dump();
}

std::string save_args(const Account& a, uint32_t uid, uint64_t index) {
    return nlohmann::json{{"account", a.id}, {"folder", "INBOX"}, {"uid", uid}, {"index", index}}.dump();
}

}  // namespace

int main() {
    if (!std::getenv("DC_DIR")) {
        std::fprintf(stderr, "run under tests/fixtures/with-fixtures.sh (bench/run-attachments)\n");
        return 2;
    }
    if (auto st = manage_pool(make_pool()); !st) return 2;
    TempConfig config;
    const fs::path downloads = config.path() / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    MailUser user = add_mail_user();
    Account account = fixture_account(user);
    if (!save_accounts({account}) || !save_password(account.id, user.password)) {
        std::fprintf(stderr, "cannot store the benchmark account\n");
        return 2;
    }
    const char* count_text = std::getenv("BENCH_ATTACHMENTS");
    const size_t count = count_text ? static_cast<size_t>(std::max(2, std::atoi(count_text))) : 300;
    const std::string big = many_attachments(count, 2800 * 1000 / count * 3 / 4);
    const std::string parts = empty_parts(70'000);
    for (const std::string* m : {&big, &parts}) {
        if (auto st = run(imap::append_message(*managed_pool(), account.id, "INBOX", *m, std::nullopt)); !st) {
            std::fprintf(stderr, "append failed: %s\n", error_text(st.error()).c_str());
            return 2;
        }
    }
    const uint32_t kBig = 1, kParts = 2;

    const char* rounds_text = std::getenv("BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 9;
    const fs::path python_out = config.path() / "python-out";

    try {
        PythonBaseline python;
        python.ask({"login", account.incoming_host, std::to_string(account.incoming_port), user.login, user.password});
        auto fresh_folder = [](const fs::path& folder) {
            fs::remove_all(folder);  // every round saves under the names first asked for
            fs::create_directories(folder);
        };
        auto saved = [&] {
            size_t files = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(downloads)) ++files;
            return files;
        };

        // The attachments the open lists, as the page keeps them for Save all; the
        // first opening also signs in and warms the server's cache for both sides.
        const std::string big_args = message_args(account, kBig);
        const std::string first = call_for_value("open_message", big_args);
        const nlohmann::json view = nlohmann::json::parse(first);
        std::vector<std::string> saves;
        for (const auto& a : view["attachments"])
            saves.push_back(save_args(account, kBig, a["index"].get<uint64_t>()));
        const size_t listed = saves.size();
        if (listed == 0) throw std::runtime_error("the open listed no attachment");
        fresh_folder(python_out);
        python.ask({"saveall", "INBOX", std::to_string(kBig), python_out.string(), "email"});

        std::vector<double> alls, all_opens, all_saves, ones, by_email, by_split, vs_email, vs_split, vs_one;
        // The Python side, timed by Python from the request to the last file written.
        auto python_save_all = [&](const char* how) {
            fresh_folder(python_out);
            const auto figures = python.ask({"saveall", "INBOX", std::to_string(kBig), python_out.string(), how});
            if (std::strtoull(figures.at(1).c_str(), nullptr, 10) != count)
                throw std::runtime_error(std::string("the Python baseline (") + how + ") wrote " + figures.at(1) +
                                         " files");
            return std::atof(figures.at(0).c_str()) * 1e3;
        };
        for (int r = 0; r < rounds; ++r) {
            double all = 0, one = 0, email = 0, split = 0;
            for (int step = 0; step < 4; ++step) {
                switch ((step + r) % 4) {
                    case 0: {  // Save all: the open, then one call per listed attachment
                        fresh_folder(downloads);
                        const auto t = Clock::now();
                        const size_t answer = call_for_value("open_message", big_args).size();
                        const double opened = ms_since(t);
                        for (const std::string& args : saves) call_for_value("save_attachment", args);
                        all = ms_since(t);
                        if (answer < first.size() / 2) throw std::runtime_error("the open answered otherwise");
                        if (saved() != listed) throw std::runtime_error("Save all left other than one file each");
                        all_opens.push_back(opened);
                        all_saves.push_back(all - opened);
                        break;
                    }
                    case 1: {  // the open and one save
                        fresh_folder(downloads);
                        const auto t = Clock::now();
                        call_for_value("open_message", big_args);
                        call_for_value("save_attachment", saves[listed / 2]);
                        one = ms_since(t);
                        if (saved() != 1) throw std::runtime_error("one save left other than one file");
                        break;
                    }
                    case 2: email = python_save_all("email"); break;
                    default: split = python_save_all("split"); break;
                }
            }
            alls.push_back(all);
            ones.push_back(one);
            by_email.push_back(email);
            by_split.push_back(split);
            vs_email.push_back(all / email);
            vs_split.push_back(all / split);
            vs_one.push_back(all / one);
        }

        // The parse alone: one attachment's bytes from the raw message in memory.
        std::vector<double> parses;
        for (int round = 0; round < 5; ++round) {
            const auto t = Clock::now();
            if (!attachment_bytes(big, 150 % count)) throw std::runtime_error("attachment_bytes found nothing");
            parses.push_back(ms_since(t));
        }

        std::vector<double> part_opens;
        size_t answer_size = 0, part_listed = 0;
        std::string more;
        for (int round = 0; round < 3; ++round) {
            const auto t = Clock::now();
            const std::string answer = call_for_value("open_message", message_args(account, kParts));
            part_opens.push_back(ms_since(t));
            answer_size = answer.size();
            const auto view = nlohmann::json::parse(answer);
            part_listed = view["attachments"].size();
            more = view.contains("more_attachments") ? view["more_attachments"].dump() : std::string("-");
        }

        std::printf("message of %zu bytes, %zu attachments (%zu listed), %d interleaved rounds of the four\n",
                    big.size(), count, listed, rounds);
        std::printf("A  Save all as the page does it: open_message + %zu save_attachment calls: %7.1f ms median "
                    "(open %.1f, saves %.1f, %.2f ms a save)\n",
                    listed, median(alls), median(all_opens), median(all_saves),
                    listed ? median(all_saves) / static_cast<double>(listed) : 0.0);
        std::printf("B  Python: UID FETCH on a kept connection, the email package's parse, %zu files written: "
                    "%7.1f ms median\n",
                    count, median(by_email));
        std::printf("C  Python: UID FETCH on a kept connection, cut at the boundary, binascii, %zu files written: "
                    "%7.1f ms median\n",
                    count, median(by_split));
        std::printf("D  open_message + one save_attachment: %7.1f ms median\n", median(ones));
        std::printf("A / B, median of the rounds' ratios: %s\n", ratio_text(vs_email, "rounds").c_str());
        std::printf("A / C, median of the rounds' ratios: %s\n", ratio_text(vs_split, "rounds").c_str());
        std::printf("A / D, median of the rounds' ratios: %s\n", ratio_text(vs_one, "rounds").c_str());
        std::printf("attachment_bytes on the bytes: %9.1f ms (median of %zu)\n", median(parses), parses.size());
        std::printf("\nmessage of %zu bytes, 70,000 parts: open_message %.1f ms (median of %zu), answer %zu bytes "
                    "(%.1fx the message), %zu attachments listed, more_attachments %s\n",
                    parts.size(), median(part_opens), part_opens.size(), answer_size,
                    static_cast<double>(answer_size) / static_cast<double>(parts.size()), part_listed, more.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        shutdown_workers();
        return 1;
    }
    shutdown_workers();
    return 0;
}
