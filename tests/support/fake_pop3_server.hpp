// A scripted POP3 server for tests: the scripted server of fake_imap_server.hpp
// (plain TCP on 127.0.0.1, TLS on demand, every byte the client sent recorded)
// with the steps a POP3 exchange is made of.
#pragma once

#include <string>
#include <vector>

#include "accounts/store.hpp"
#include "fake_imap_server.hpp"

namespace quillery::test {

using FakePop3Server = FakeImapServer;

namespace fake_pop3 {
// A body as the server sends it: each line dot-stuffed, then the "." line. Lines
// end with `eol`.
std::string multiline(const std::vector<std::string>& lines, const std::string& eol = "\r\n");
// Implicit TLS: the handshake and the greeting.
std::vector<FakeStep> greet_tls();
// STLS: plain greeting, STLS, "+OK", the handshake.
std::vector<FakeStep> greet_stls();
// USER and PASS, both accepted.
std::vector<FakeStep> sign_in(const std::string& user = "user", const std::string& password = "pw");
// The client sends `line`; the server answers `reply` (a status line with its line end, and any body).
std::vector<FakeStep> exchange(const std::string& line, const std::string& reply);
// QUIT, answered, then the client closes.
std::vector<FakeStep> quit();
}  // namespace fake_pop3

// Joins script pieces.
std::vector<FakeStep> script(std::initializer_list<std::vector<FakeStep>> pieces);

// A POP3 account for the fake server: 127.0.0.1, any certificate accepted.
Account fake_pop3_account(uint16_t port, Security security, std::string username = "user");

}  // namespace quillery::test
