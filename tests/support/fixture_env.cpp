#include "fixture_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillery::test {

namespace {

// An empty value counts as unset, so "DC_IMAP=" fails like a missing variable.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

Result<uint16_t> env_port(const char* name) {
    auto text = env_text(name);
    if (!text) return fail(fmt::format("{} is not set: start tests/fixtures/dovecot-start.sh and export its output", name));
    unsigned value = 0;
    // from_chars must consume the whole text and give a value from 1 to 65535: "143" passes, while
    // "143x", "0" and "70000" are rejected.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535)
        return fail(fmt::format("{} is not a port: {}", name, *text));
    return static_cast<uint16_t>(value);
}

}  // namespace

Result<DovecotEnv> dovecot_env() {
    DovecotEnv env;
    auto dir = env_text("DC_DIR");
    if (!dir) return fail("DC_DIR is not set: start tests/fixtures/dovecot-start.sh and export its output");
    env.dir = *dir;
    // The four ports are read in this order and the first failure is returned, so its message
    // names that variable.
    for (auto [name, port] : {std::pair{"DC_IMAP", &env.imap}, std::pair{"DC_IMAPS", &env.imaps},
                              std::pair{"DC_POP3", &env.pop3}, std::pair{"DC_POP3S", &env.pop3s}}) {
        auto p = env_port(name);
        if (!p) return std::unexpected(p.error());
        *port = *p;
    }
    auto ca = env_text("QUILLERY_TEST_CA");
    if (!ca) return fail("QUILLERY_TEST_CA is not set: start tests/fixtures/dovecot-start.sh and export its output");
    env.ca = *ca;
    ::setenv("SSL_CERT_FILE", env.ca.c_str(), 0);
    return env;
}

Result<std::string> doveadm(const DovecotEnv& env, const std::string& args) {
    // Standard error is merged into the captured output, so a failure message carries both
    // streams.
    const std::string command = fmt::format("doveadm -c '{}/dovecot.conf' {} 2>&1", env.dir, args);
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return fail("could not run doveadm");
    std::string out;
    std::array<char, 4096> buf;
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // pclose gives the raw wait status, and that is the value the error message reports.
    const int status = ::pclose(p);
    if (status != 0) return fail(fmt::format("{} failed with status {}: {}", command, status, out));
    return out;
}

std::string use_private_config_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillery-config.XXXXXX").string();
    // mkdtemp replaces the XXXXXX suffix in place, so pattern becomes the path of the created
    // directory.
    if (!::mkdtemp(pattern.data())) std::abort();
    ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    return pattern;
}

uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

BoundPort::BoundPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    port_ = ntohs(addr.sin_port);
}

BoundPort::~BoundPort() { ::close(fd_); }

}  // namespace quillery::test
