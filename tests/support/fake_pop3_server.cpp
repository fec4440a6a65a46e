/*
 * Builds POP3 scripts for the shared scripted server out of small step lists. Each helper returns
 * the steps of one exchange, and script() joins them in the given order into the single list the
 * server plays. The account helper reuses the IMAP test account and only switches its protocol.
 */
#include "fake_pop3_server.hpp"

namespace quillery::test {

namespace fake_pop3 {

// A line starting with '.' gets one more, so ".x" goes out as "..x" and is never read as the
// terminator; the body then ends with "." plus eol.
std::string multiline(const std::vector<std::string>& lines, const std::string& eol) {
    std::string out;
    for (const auto& line : lines) {
        if (line.starts_with('.')) out += '.';
        out += line + eol;
    }
    return out + "." + eol;
}

std::vector<FakeStep> greet_tls() { return {fake::start_tls(), fake::send("+OK POP3 ready\r\n")}; }

std::vector<FakeStep> greet_stls() {
    return {fake::send("+OK POP3 ready\r\n"), fake::expect("STLS"), fake::send("+OK Begin TLS\r\n"), fake::start_tls()};
}

std::vector<FakeStep> sign_in(const std::string& user, const std::string& password) {
    return {fake::expect("USER " + user), fake::send("+OK\r\n"), fake::expect("PASS " + password),
            fake::send("+OK Logged in.\r\n")};
}

std::vector<FakeStep> exchange(const std::string& line, const std::string& reply) {
    return {fake::expect(line), fake::send(reply)};
}

std::vector<FakeStep> quit() { return {fake::expect("QUIT"), fake::send("+OK Bye\r\n"), fake::wait_close()}; }

}  // namespace fake_pop3

std::vector<FakeStep> script(std::initializer_list<std::vector<FakeStep>> pieces) {
    std::vector<FakeStep> out;
    for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

Account fake_pop3_account(uint16_t port, Security security, std::string username) {
    Account a = fake_account(port, security, std::move(username));
    a.protocol = Protocol::pop3;
    return a;
}

}  // namespace quillery::test
