// Saving every attachment of one message, the way the page's Save all does it (the
// message opened, then `save_attachment` once per listed attachment, one after the
// other, through the dispatcher), against one save of one attachment of a message
// that was not the last one opened or saved. The message is 2.8 MB with 300 Base64
// attachments, on the Dovecot fixture. Then the answer of `open_message` for a
// message of 70,000 empty parts (69,999 of them attachments): its size and time.
//
// Run: bench/run-attachments   (starts the test servers, then this program)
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
#include "call.hpp"
#include "commands/dispatch.hpp"
#include "imap/operations.hpp"
#include "mail/codec.hpp"
#include "mail/message_view.hpp"
#include "mail_users.hpp"
#include "fake_imap_server.hpp"

using namespace quillery;
using quillery::test::run;
using namespace quillery::testing_support;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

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

std::string message_args(const Account& a, uint32_t uid) {
    return nlohmann::json{{"account", a.id}, {"folder", "INBOX"}, {"uid", uid}, {"markRead", false}}.dump();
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
    const std::string other = many_attachments(2, 1000);
    const std::string parts = empty_parts(70'000);
    for (const std::string* m : {&big, &other, &parts}) {
        if (auto st = run(imap::append_message(*managed_pool(), account.id, "INBOX", *m, std::nullopt)); !st) {
            std::fprintf(stderr, "append failed: %s\n", error_text(st.error()).c_str());
            return 2;
        }
    }
    const uint32_t kBig = 1, kOther = 2, kParts = 3;

    try {
        call_for_value("open_message", message_args(account, kOther));  // sign-in outside the measurement

        // What one save costs when the message has to be fetched: the last message
        // opened is another one. Several attachments, the median.
        std::vector<double> single;
        for (uint64_t index : {0, 75, 150, 225, 299}) {
            call_for_value("open_message", message_args(account, kOther));
            const auto t = Clock::now();
            call_for_value("save_attachment", save_args(account, kBig, index % count));
            single.push_back(ms_since(t));
        }

        // Save all as the page does it: open, then each listed attachment in turn.
        std::vector<double> opens, alls;
        size_t listed = 0;
        for (int round = 0; round < 3; ++round) {
            fs::remove_all(downloads);  // every round saves under the names first asked for
            fs::create_directories(downloads);
            call_for_value("open_message", message_args(account, kOther));
            auto t = Clock::now();
            const auto view = nlohmann::json::parse(call_for_value("open_message", message_args(account, kBig)));
            opens.push_back(ms_since(t));
            listed = view["attachments"].size();
            t = Clock::now();
            for (const auto& a : view["attachments"])
                call_for_value("save_attachment", save_args(account, kBig, a["index"].get<uint64_t>()));
            alls.push_back(ms_since(t));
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

        const double one = median(single), all = median(alls);
        std::printf("message of %zu bytes, %zu attachments (%zu listed)\n", big.size(), count, listed);
        std::printf("one save, message fetched:     %9.1f ms (median of %zu)\n", one, single.size());
        std::printf("open_message:                  %9.1f ms (median of %zu)\n", median(opens), opens.size());
        std::printf("save all %zu after the open:   %9.1f ms (median of %zu), %.2f ms a file\n", listed, all,
                    alls.size(), listed ? all / static_cast<double>(listed) : 0.0);
        std::printf("ratio save all / one save:     %9.2f\n", all / one);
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
