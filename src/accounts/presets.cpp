/*
 * Holds the built-in table of mail provider presets and uses it to guess server settings for an
 * address and to plan a password change. provider_presets rebuilds the whole list on each call.
 * guess_from_email scans that list in order and takes the first preset that matches, either by the
 * address's domain or by an id given explicitly. It then fills each "{domain}" placeholder, and
 * when no preset matches it guesses "mail.<domain>" servers instead. password_plan loads a stored
 * account, reruns that guess to learn its preset, and pairs the preset with a known page for
 * changing the password. The write_ functions turn each structure into Json with fixed key names.
 */
#include "accounts/presets.hpp"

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
#include "accounts/store.hpp"
#include "core/text.hpp"

namespace quillery {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Provider presets
// ---------------------------------------------------------------------------

namespace {

// These shorthands keep each preset entry to one call per server: host, port and how the
// connection is secured.
ServerSpec tls(std::string host, uint16_t port) { return ServerSpec{std::move(host), port, Security::tls}; }
ServerSpec starttls(std::string host, uint16_t port) { return ServerSpec{std::move(host), port, Security::starttls}; }

// These hosts appear in note texts. The first three also serve as the servers of a separate
// preset, so that preset and the note that points to it always name the same hosts.
constexpr std::string_view kZohoInImap = "imap.zoho.in";
constexpr std::string_view kZohoInPop3 = "pop.zoho.in";
constexpr std::string_view kZohoInSmtp = "smtp.zoho.in";
constexpr std::string_view kTitanImap = "imap.titan.email";
constexpr std::string_view kTitanSmtp = "smtp.titan.email";
constexpr std::string_view kAppleAccountSite = "appleid.apple.com";

// This note is shared by the cPanel-based hosting presets, with only the company name changing.
std::string cpanel_note(std::string_view company) {
    return fmt::format(
        "{} uses cPanel: if mail.<domain> gives a certificate error, use the server name shown in cPanel > Email "
        "Accounts > Connect Devices.",
        company);
}

// "outlook.com" -> "Outlook.com"
std::string capitalised(std::string_view s) {
    std::string out(s);
    // Only an ASCII lower-case first byte is changed. An empty string, or one starting with a
    // digit or a non-ASCII byte, comes back as given.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

Provider hosting(std::string id, std::string company, std::string note) {
    const std::string host = "mail.{domain}";
    return Provider{std::move(id), company + " email (your domain)", {}, tls(host, 993), tls(host, 995),
                    tls(host, 465), false, std::move(note)};
}

}  // namespace

// Order matters, because guess_from_email takes the first entry that matches. If a domain were
// listed under two presets, the earlier preset would win. The list is rebuilt on every call, so
// callers get their own copy.
std::vector<Provider> provider_presets() {
    std::vector<Provider> list;
    // This matches the 22 entries pushed below.
    list.reserve(22);

    // There is no POP3 server here, so a request for POP3 on these domains falls back to IMAP in
    // guess_from_email, and pop3_available comes out false.
    std::vector<std::string> ours(kOurDomains.begin(), kOurDomains.end());
    list.push_back({"ours", "Hollin / Marrowby / Orlenne / Fernwick / Dialpost", std::move(ours),
                    tls(std::string(kOurMailHost), 993), std::nullopt, starttls(std::string(kOurMailHost), 587), false,
                    ""});

    list.push_back({"gmail", "Gmail", {"gmail.com", "googlemail.com"}, tls("imap.gmail.com", 993),
                    tls("pop.gmail.com", 995), starttls("smtp.gmail.com", 587), false,
                    "Gmail needs an app password: Google Account > Security > 2-Step Verification > App passwords. "
                    "For POP3, turn it on in Gmail settings > Forwarding and POP/IMAP."});

    std::vector<std::string> outlook_domains = {"outlook.com", "hotmail.com", "live.com", "msn.com", "passport.com"};
    // The label is built from the first domain, giving "Outlook.com / Hotmail / Microsoft 365". It
    // has to be built before the push_back, whose braced list moves outlook_domains away.
    std::string outlook_label = capitalised(outlook_domains.front()) + " / Hotmail / Microsoft 365";
    list.push_back({"outlook", std::move(outlook_label), std::move(outlook_domains),
                    tls("outlook.office365.com", 993), tls("outlook.office365.com", 995),
                    starttls("smtp.office365.com", 587), false,
                    "Microsoft is retiring password sign-in for IMAP/POP/SMTP; if it is refused, the account needs an "
                    "app password or OAuth (not yet supported)."});

    list.push_back({"yahoo", "Yahoo Mail", {"yahoo.com", "ymail.com", "rocketmail.com", "yahoo.co.uk", "yahoo.fr"},
                    tls("imap.mail.yahoo.com", 993), tls("pop.mail.yahoo.com", 995),
                    tls("smtp.mail.yahoo.com", 465), false,
                    "Yahoo needs an app password: Account info > Account security > Generate app password."});

    list.push_back({"icloud", "iCloud Mail", {"icloud.com", "me.com", "mac.com"}, tls("imap.mail.me.com", 993),
                    std::nullopt, starttls("smtp.mail.me.com", 587), false,
                    fmt::format("iCloud needs an app-specific password from {}. The user name is the part before @.",
                                kAppleAccountSite)});

    // This is the only preset that sets accept_invalid_certs. Both of its servers are on the
    // loopback address and use STARTTLS.
    list.push_back({"proton", "Proton Mail (via Proton Mail Bridge)",
                    {"proton.me", "protonmail.com", "protonmail.ch", "pm.me"}, starttls("127.0.0.1", 1143),
                    std::nullopt, starttls("127.0.0.1", 1025), true,
                    "Proton has no direct IMAP. Install and sign in to Proton Mail Bridge (paid plans), then use the "
                    "user name and password the Bridge shows - not your Proton password."});

    list.push_back({"zoho", "Zoho Mail", {"zoho.com", "zohomail.com"}, tls("imap.zoho.com", 993),
                    tls("pop.zoho.com", 995), tls("smtp.zoho.com", 465), false,
                    fmt::format("Turn on IMAP/POP access in Zoho Mail settings. Accounts in India use {} / {}.",
                                kZohoInImap, kZohoInSmtp)});

    list.push_back({"zoho-in", "Zoho Mail (India data centre)", {"zoho.in"}, tls(std::string(kZohoInImap), 993),
                    tls(std::string(kZohoInPop3), 995), tls(std::string(kZohoInSmtp), 465), false, ""});

    // All three servers are absent. For this preset, guess_from_email gives supported false, an
    // empty incoming host on 993 and an empty SMTP host on 587, along with the note.
    list.push_back({"tuta", "Tuta (Tutanota)",
                    {"tuta.com", "tutanota.com", "tutanota.de", "tutamail.com", "tuta.io", "keemail.me"}, std::nullopt,
                    std::nullopt, std::nullopt, false,
                    "Tuta does not offer IMAP, POP3 or SMTP, so no other mail app can connect to it. Use the Tuta "
                    "app."});

    list.push_back({"startmail", "StartMail", {"startmail.com"}, tls("imap.startmail.com", 993), std::nullopt,
                    tls("smtp.startmail.com", 465), false,
                    "Create an IMAP/SMTP password in StartMail settings > Password management."});

    list.push_back({"mailfence", "Mailfence", {"mailfence.com"}, tls("imap.mailfence.com", 993),
                    tls("pop3.mailfence.com", 995), tls("smtp.mailfence.com", 465), false,
                    "IMAP/POP/SMTP need a paid Mailfence plan."});

    std::vector<std::string> mailbox_domains = {"mailbox.org"};
    // The label is the bare first domain, "mailbox.org", copied before the domains are moved.
    std::string mailbox_label = mailbox_domains.front();
    list.push_back({"mailboxorg", std::move(mailbox_label), std::move(mailbox_domains), tls("imap.mailbox.org", 993),
                    tls("pop3.mailbox.org", 995), tls("smtp.mailbox.org", 465), false, ""});

    list.push_back({"runbox", "Runbox", {"runbox.com", "runbox.no"}, tls("mail.runbox.com", 993),
                    tls("mail.runbox.com", 995), tls("mail.runbox.com", 465), false, ""});

    std::vector<std::string> posteo_domains = {"posteo.de", "posteo.net", "posteo.org", "posteo.eu", "posteo.at"};
    // The first domain doubles as the one host for all three servers, on ports 993, 995 and 465.
    std::string posteo_host = posteo_domains.front();
    list.push_back({"posteo", "Posteo", std::move(posteo_domains), tls(posteo_host, 993), tls(posteo_host, 995),
                    tls(posteo_host, 465), false, ""});

    list.push_back({"kolab", "Kolab Now", {"kolabnow.com", "kolabnow.ch", "mykolab.com"},
                    tls("imap.kolabnow.com", 993), std::nullopt, starttls("smtp.kolabnow.com", 587), false, ""});

    list.push_back({"soverin", "Soverin", {"soverin.net"}, tls("imap.soverin.net", 993), std::nullopt,
                    starttls("smtp.soverin.net", 587), false, ""});

    // With no domains listed, these two presets are reachable only by id.
    list.push_back({"hostinger", "Hostinger email (your domain)", {}, tls("imap.hostinger.com", 993),
                    tls("pop.hostinger.com", 995), tls("smtp.hostinger.com", 465), false, ""});

    list.push_back({"rackspace", "Rackspace email (your domain)", {}, tls("secure.emailsrvr.com", 993),
                    tls("secure.emailsrvr.com", 995), tls("secure.emailsrvr.com", 465), false, ""});

    list.push_back({"neo", "Neo mail (your domain)", {"neo.space"}, tls("imap0001.neo.space", 993),
                    tls("pop0001.neo.space", 995), tls("smtp0001.neo.space", 465), false,
                    "If sign-in fails, check the server names in Neo's settings > Other email apps."});

    list.push_back(hosting("chemicloud", "ChemiCloud", cpanel_note("ChemiCloud")));
    list.push_back(hosting("seekahost", "SeekaHost", cpanel_note("SeekaHost")));
    list.push_back(hosting("bigrock", "BigRock",
                           fmt::format("Check the exact server names in the BigRock control panel > Email > Settings; "
                                       "Titan-based plans use {} / {}.",
                                       kTitanImap, kTitanSmtp)));
    return list;
}

// An absent server becomes JSON null. A present one becomes a three-element array, for example
// [host, 993, security name], not an object.
Json write_server_spec(const std::optional<ServerSpec>& s) {
    if (!s) return nullptr;
    return Json::array({s->host, s->port, security_name(s->security)});
}

// The three server keys are always present and hold null for a missing server, so a reader can
// tell "none" apart from "unknown".
Json write_provider(const Provider& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["label"] = p.label;
    j["domains"] = Json::array();
    for (const auto& d : p.domains) j["domains"].push_back(d);
    j["imap"] = write_server_spec(p.imap);
    j["pop3"] = write_server_spec(p.pop3);
    j["smtp"] = write_server_spec(p.smtp);
    j["accept_invalid_certs"] = p.accept_invalid_certs;
    j["note"] = p.note;
    return j;
}

// ---------------------------------------------------------------------------
// Settings guess and password plan
// ---------------------------------------------------------------------------

namespace {

// Every "{domain}" occurrence is replaced. For example, "mail.{domain}" with "example.org" gives
// "mail.example.org". A host without the placeholder comes back unchanged, and an empty domain
// leaves "mail.".
std::string with_domain(std::string_view host, std::string_view domain) {
    static constexpr std::string_view kPlaceholder = "{domain}";
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t hit = host.find(kPlaceholder, at);
        if (hit == std::string_view::npos) break;
        out.append(host.substr(at, hit - at));
        out.append(domain);
        at = hit + kPlaceholder.size();
    }
    out.append(host.substr(at));
    return out;
}

// This is a linear search over the table. An unlisted preset, including "ours" and the empty id of
// a guessed address, gets an empty view, which password_plan turns into an empty url.
std::string_view password_page(std::string_view preset) {
    struct Page {
        std::string_view preset;
        std::string_view url;
    };
    // The entries are views of string literals, so the view returned above stays valid after the
    // call.
    static constexpr Page kPages[] = {
        {"gmail", "https://myaccount.google.com/signinoptions/password"},
        {"outlook", "https://account.live.com/password/Change"},
        {"yahoo", "https://login.yahoo.com/account/security"},
        {"icloud", "https://account.apple.com/account/manage"},
        {"proton", "https://account.proton.me/u/0/mail/account-password"},
        {"zoho", "https://accounts.zoho.com/home#security/pwd_security"},
        {"zoho-in", "https://accounts.zoho.in/home#security/pwd_security"},
        {"mailfence", "https://mailfence.com/"},
        {"mailboxorg", "https://login.mailbox.org/"},
        {"runbox", "https://runbox.com/mail/account_security"},
        {"posteo", "https://posteo.de/en/login"},
    };
    for (const auto& p : kPages)
        if (p.preset == preset) return p.url;
    return {};
}

}  // namespace

GuessedSettings guess_from_email(std::string_view address, std::string_view provider, bool want_pop3) {
    size_t at = address.rfind('@');
    std::string_view part = at == std::string_view::npos ? address : address.substr(at + 1);
    std::string domain = unicode_lower(unicode_trim(part));

    auto presets = provider_presets();
    const Provider* preset = nullptr;
    for (const auto& p : presets) {
        // An explicit provider id takes over completely: the domain is then ignored for matching.
        // An id that names no preset ends in the fallback guess below, just like an unknown
        // domain.
        bool hit = provider.empty() ? std::find(p.domains.begin(), p.domains.end(), domain) != p.domains.end()
                                    : p.id == provider;
        if (hit) {
            preset = &p;
            break;
        }
    }

    GuessedSettings g;
    // With no preset, nothing is known, so both POP3 and support are assumed. The outgoing server
    // is guessed as STARTTLS on 587, while incoming uses TLS on 993, or on 995 for POP3.
    if (!preset) {
        g.provider = "";
        g.protocol = want_pop3 ? Protocol::pop3 : Protocol::imap;
        g.incoming_host = "mail." + domain;
        g.incoming_port = want_pop3 ? 995 : 993;
        g.incoming_security = Security::tls;
        g.smtp_host = "mail." + domain;
        g.smtp_port = 587;
        g.smtp_security = Security::starttls;
        g.accept_invalid_certs = false;
        g.pop3_available = true;
        g.supported = true;
        g.note = "Guessed - check the server names with your mail provider.";
        return g;
    }

    // This default applies when a preset has no IMAP server: an empty host on 993 with TLS.
    ServerSpec incoming{"", 993, Security::tls};
    // POP3 is chosen only when it was asked for and the preset offers it. Otherwise the choice is
    // IMAP, even for a preset with no IMAP server.
    if (want_pop3 && preset->pop3) {
        incoming = *preset->pop3;
        g.protocol = Protocol::pop3;
    } else {
        if (preset->imap) incoming = *preset->imap;
        g.protocol = Protocol::imap;
    }
    ServerSpec outgoing = preset->smtp ? *preset->smtp : ServerSpec{"", 587, Security::starttls};

    g.provider = preset->id;
    g.incoming_host = with_domain(incoming.host, domain);
    g.incoming_port = incoming.port;
    g.incoming_security = incoming.security;
    g.smtp_host = with_domain(outgoing.host, domain);
    g.smtp_port = outgoing.port;
    g.smtp_security = outgoing.security;
    g.accept_invalid_certs = preset->accept_invalid_certs;
    // supported depends only on IMAP being present, so a preset without IMAP is reported as
    // unsupported even when POP3 is wanted and available.
    g.pop3_available = preset->pop3.has_value();
    g.supported = preset->imap.has_value();
    g.note = preset->note;
    return g;
}

GuessedSettings guess_settings(std::string_view email, std::string_view provider, Protocol protocol) {
    return guess_from_email(email, provider, protocol == Protocol::pop3);
}

// The incoming server is written under "imap_host" and "imap_port" even when the protocol is POP3.
Json write_guessed_settings(const GuessedSettings& g) {
    Json j = Json::object();
    j["provider"] = g.provider;
    j["protocol"] = protocol_name(g.protocol);
    j["imap_host"] = g.incoming_host;
    j["imap_port"] = g.incoming_port;
    j["incoming_security"] = security_name(g.incoming_security);
    j["smtp_host"] = g.smtp_host;
    j["smtp_port"] = g.smtp_port;
    j["smtp_security"] = security_name(g.smtp_security);
    j["accept_invalid_certs"] = g.accept_invalid_certs;
    j["pop3_available"] = g.pop3_available;
    j["supported"] = g.supported;
    j["note"] = g.note;
    return j;
}

// The account is read from the accounts file, and its preset is worked out again from the email's
// domain alone, with no provider id passed. Only the "ours" preset allows an in-app change. For
// any preset not in the page table, url stays empty.
Result<PasswordPlan> password_plan(std::string_view account_id) {
    auto account = find_account(account_id);
    if (!account) return std::unexpected(account.error());
    std::string preset = guess_from_email(account->email, "", account->protocol == Protocol::pop3).provider;
    PasswordPlan plan;
    plan.in_app = preset == "ours";
    plan.url = std::string(password_page(preset));
    return plan;
}

Json write_password_plan(const PasswordPlan& p) {
    Json j = Json::object();
    j["in_app"] = p.in_app;
    j["url"] = p.url;
    return j;
}

}  // namespace quillery
