/*
 * Turns account records to and from JSON, both for the accounts file and for the page's input for
 * one account, and parses the whole accounts file. The name tables and the index mappers below are
 * what the readers and writers share, so a record written by account_json reads back through
 * read_account unchanged. parse_accounts_text wraps read_account for each element of the file's
 * top-level array and refuses repeated ids, and any failure is reported under one context message.
 */
#include "accounts/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unicode/utf8.h>

#include "accounts/keychain.hpp"
#include "core/text.hpp"

namespace quillery {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records and their JSON
// ---------------------------------------------------------------------------

namespace {

// Index 0 is imap or tls and index 1 is pop3 or starttls; protocol_at, security_at and the two
// name functions all depend on this order.
constexpr std::string_view kProtocolNames[] = {"imap", "pop3"};
constexpr std::string_view kSecurityNames[] = {"tls", "starttls"};

// The page and the accounts file write names in lower case only; "POP3" is refused.
Protocol protocol_at(size_t i) { return i == 0 ? Protocol::imap : Protocol::pop3; }
// Maps index 0 to tls and any other index to starttls, so the table's order must not change.
Security security_at(size_t i) { return i == 0 ? Security::tls : Security::starttls; }

}  // namespace

std::string_view protocol_name(Protocol p) { return kProtocolNames[p == Protocol::imap ? 0 : 1]; }
std::string_view security_name(Security s) { return kSecurityNames[s == Security::tls ? 0 : 1]; }

// read_variant matches the JSON text against the names table, and the index it gives is turned
// into the enum.
Protocol read_protocol(json::Reader& r) { return protocol_at(json::read_variant(r, kProtocolNames)); }
Security read_security(json::Reader& r) { return security_at(json::read_variant(r, kSecurityNames)); }

// Both POP3 and IMAP accounts keep their incoming server under the keys imap_host and imap_port,
// which fill incoming_host and incoming_port.
Account read_account(json::Reader& r) {
    Account a;  // member defaults: imap, tls incoming, certificate checks on, no signature
    json::Field fields[] = {
        {"id", [&](json::Reader& x) { a.id = json::read_text(x); }, true},
        {"name", [&](json::Reader& x) { a.name = json::read_text(x); }, true},
        {"email", [&](json::Reader& x) { a.email = json::read_text(x); }, true},
        {"username", [&](json::Reader& x) { a.username = json::read_text(x); }, true},
        {"protocol", [&](json::Reader& x) { a.protocol = read_protocol(x); }, false},
        {"imap_host", [&](json::Reader& x) { a.incoming_host = json::read_text(x); }, true},
        {"imap_port", [&](json::Reader& x) { a.incoming_port = json::read_u16(x); }, true},
        {"incoming_security", [&](json::Reader& x) { a.incoming_security = read_security(x); }, false},
        {"smtp_host", [&](json::Reader& x) { a.smtp_host = json::read_text(x); }, true},
        {"smtp_port", [&](json::Reader& x) { a.smtp_port = json::read_u16(x); }, true},
        {"smtp_security", [&](json::Reader& x) { a.smtp_security = read_security(x); }, true},
        {"accept_invalid_certs", [&](json::Reader& x) { a.accept_invalid_certs = json::read_boolean(x); }, false},
        {"signature", [&](json::Reader& x) { a.signature = json::read_text(x); }, false},
    };
    // Fields marked false in the table may be missing from the record, in which case the member
    // keeps its default value.
    json::read_record(r, "struct Account", fields, 11);
    return a;
}

// Reads the page's form of an account, where a missing or null id leaves id empty.
AccountInput read_account_input(json::Reader& r) {
    AccountInput a;
    // Unlike the accounts file, protocol and incoming_security have no default here.
    json::Field fields[] = {
        {"id",
         [&](json::Reader& x) {
             // An explicit JSON null is consumed here so that it gives the same result as leaving
             // the key out.
             if (x.peek() == json::Kind::Null) {
                 x.read_null();
                 a.id.reset();
             } else {
                 a.id = json::read_text(x);
             }
         },
         false},
        {"name", [&](json::Reader& x) { a.name = json::read_text(x); }, true},
        {"email", [&](json::Reader& x) { a.email = json::read_text(x); }, true},
        {"username", [&](json::Reader& x) { a.username = json::read_text(x); }, true},
        {"protocol", [&](json::Reader& x) { a.protocol = read_protocol(x); }, true},
        {"imap_host", [&](json::Reader& x) { a.incoming_host = json::read_text(x); }, true},
        {"imap_port", [&](json::Reader& x) { a.incoming_port = json::read_u16(x); }, true},
        {"incoming_security", [&](json::Reader& x) { a.incoming_security = read_security(x); }, true},
        {"smtp_host", [&](json::Reader& x) { a.smtp_host = json::read_text(x); }, true},
        {"smtp_port", [&](json::Reader& x) { a.smtp_port = json::read_u16(x); }, true},
        {"smtp_security", [&](json::Reader& x) { a.smtp_security = read_security(x); }, true},
        {"accept_invalid_certs", [&](json::Reader& x) { a.accept_invalid_certs = json::read_boolean(x); }, false},
        {"signature", [&](json::Reader& x) { a.signature = json::read_text(x); }, false},
    };
    json::read_record(r, "struct AccountInput", fields, 11);
    return a;
}

// Writes incoming_host and incoming_port back under the imap_* keys, which keeps the file readable
// by read_account.
Json account_json(const Account& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["name"] = a.name;
    j["email"] = a.email;
    j["username"] = a.username;
    j["protocol"] = protocol_name(a.protocol);
    j["imap_host"] = a.incoming_host;
    j["imap_port"] = a.incoming_port;
    j["incoming_security"] = security_name(a.incoming_security);
    j["smtp_host"] = a.smtp_host;
    j["smtp_port"] = a.smtp_port;
    j["smtp_security"] = security_name(a.smtp_security);
    j["accept_invalid_certs"] = a.accept_invalid_certs;
    j["signature"] = a.signature;
    return j;
}

std::string write_accounts_pretty(const std::vector<Account>& accounts) {
    Json list = Json::array();
    for (const auto& a : accounts) list.push_back(account_json(a));
    return pretty(list);  // "[]" when empty; no line break after the final "]"
}

// Every leading copy of kBom is stripped, not only the first, before the text is parsed as one
// JSON array of accounts.
Result<std::vector<Account>> parse_accounts_text(std::string_view text) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    std::vector<Account> accounts;
    std::set<std::string> ids;
    auto st = json::parse_whole(
        text,
        [&](json::Reader& r) {
            r.begin_array();
            while (r.next_element()) {
                // Whitespace is skipped before the offset is taken, so a duplicate-id error points
                // at the element itself and not at the space or separator in front of it.
                r.skip_ws();
                const size_t start = r.offset();
                Account a = read_account(r);
                // An id names one account: finding, replacing and removing by id
                // would each pick a different one of two.
                if (!ids.insert(a.id).second) r.fail_at(fmt::format("duplicate account id `{}`", a.id), start);
                accounts.push_back(std::move(a));
            }
        },
        true);
    // Any failure, whether a syntax error, a bad field or a duplicate id, gets the same context
    // line, and the partly filled list is discarded.
    if (!st) return std::unexpected(std::move(st.error()).context("accounts.json is not valid"));
    return accounts;
}

}  // namespace quillery
