/*
 * Gives tests mail users from a pool the fixture created beforehand, builds IMAP accounts that
 * reach them on localhost, and gives each test its own configuration folder. Users are handed out
 * through a counter file shared by all test processes, which is read and rewritten under an
 * exclusive lock, so two processes never receive the same number. Fixture values come from
 * environment variables, and a missing one throws.
 */
#include "mail_users.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace quillery::testing_support {

namespace {

std::string env(const char* name) {
    const char* v = ::getenv(name);
    if (!v || !*v) throw std::runtime_error(fmt::format("{} is not set: run the tests through scripts/test", name));
    return v;
}

std::string unique_suffix() {
    static std::atomic<int> counter{0};
    // The process id, the seed and the counter together keep folder names apart between processes
    // and between objects of one process.
    static const unsigned seed = std::random_device{}();
    return fmt::format("{}-{}-{}", ::getpid(), seed % 100000, counter++);
}

}  // namespace

uint16_t imaps_port() { return static_cast<uint16_t>(std::stoi(env("DC_IMAPS"))); }
uint16_t imap_port() { return static_cast<uint16_t>(std::stoi(env("DC_IMAP"))); }

MailUser add_mail_user() {
    // The fixture made a pool of users; a counter file under a lock hands each out once.
    std::string path = env("DC_DIR") + "/pool-next";
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open the fixture's user counter " + path);
    ::flock(fd, LOCK_EX);
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    // A missing or empty counter means no user has been handed out yet, so the first is 1; a
    // stored "7" gives 8.
    int next = n > 0 ? std::atoi(buf) + 1 : 1;
    std::string text = std::to_string(next) + "\n";
    bool written = ::ftruncate(fd, 0) == 0 &&
                   ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot update the fixture's user counter");
    // Numbers above 600 fail; within range, 7 becomes "007" in both the login and the password.
    if (next > 600) throw std::runtime_error("the fixture's pool of users is used up");
    std::string number = fmt::format("{:03}", next);
    return MailUser{fmt::format("pool-{}@example.test", number), fmt::format("pool-{}-pw", number)};
}

Account fixture_account(const MailUser& user, Security security) {
    Account a;
    a.id = new_account_id(user.login);
    a.name = "Test User";
    a.email = user.login;
    a.username = user.login;
    a.protocol = Protocol::imap;
    a.incoming_host = "localhost";
    a.incoming_port = security == Security::tls ? imaps_port() : imap_port();
    a.incoming_security = security;
    a.smtp_host = "localhost";
    a.smtp_port = 587;
    a.smtp_security = Security::starttls;
    return a;
}

TempConfig::TempConfig() {
    path_ = std::filesystem::temp_directory_path() / fmt::format("qcfg-{}", unique_suffix());
    // Any leftover folder with the same name is removed first, so each test starts with an empty
    // folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
}

TempConfig::~TempConfig() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quillery::testing_support
