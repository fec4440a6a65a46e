// Provider presets, the settings guess and the password plan, read through the
// command handler as the page reads them where the answer is JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "accounts/presets.hpp"
#include "accounts/store.hpp"
#include "accounts_env.hpp"
#include "call.hpp"
#include "core/text.hpp"

namespace quillery {
namespace {

using testing_support::call;
using testing_support::TempConfigHome;
using json = nlohmann::ordered_json;

// Runs the "providers" command through the test handler and parses its payload as ordered_json,
// which keeps keys in payload order so later tests can check the order of fields. An unhandled or
// failing call is recorded as a non-fatal failure, and parsing still goes ahead.
json providers_answer() {
    auto answer = call("providers");
    EXPECT_TRUE(answer.handled && answer.ok) << answer.payload;
    return json::parse(answer.payload);
}

// Searches the preset array by its "id" field. When no element matches, it records a failure and
// returns a reference to a function-local static empty value, which stays valid after the function
// returns.
const json& preset(const json& list, const std::string& id) {
    for (const auto& p : list)
        if (p["id"] == id) return p;
    static const json none;
    ADD_FAILURE() << "no preset " << id;
    return none;
}

// ---- The table ----

TEST(Providers, TwentyTwoPresetsInTableOrder) {
    // Collects the ids in served order. The expected vector pins both the count of 22 and the
    // exact order, so inserting, removing or moving a preset anywhere in the table changes this
    // test.
    json list = providers_answer();
    std::vector<std::string> ids;
    for (const auto& p : list) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"ours", "gmail", "outlook", "yahoo", "icloud", "proton", "zoho",
                                             "zoho-in", "tuta", "startmail", "mailfence", "mailboxorg", "runbox",
                                             "posteo", "kolab", "soverin", "hostinger", "rackspace", "neo",
                                             "chemicloud", "seekahost", "bigrock"}));
}

// Every preset object must carry the same eight keys in the same order, whatever its values are.
TEST(Providers, EveryElementHasTheEightKeysInOrder) {
    for (const auto& p : providers_answer()) {
        std::vector<std::string> keys;
        // Iterating an ordered_json object yields keys in the order they appear in the payload, so
        // this checks the serialised order and not only that each key is present.
        for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "domains", "imap", "pop3", "smtp",
                                                  "accept_invalid_certs", "note"}))
            << p.dump();
    }
    // The raw payload is also compared as text at both ends of the array. That pins the formatting
    // byte for byte: no spaces after separators, null for a missing server, each server as a
    // [host, port, security] array, and an empty note as "".
    std::string text = call("providers").payload;
    EXPECT_TRUE(text.starts_with(
        R"([{"id":"ours","label":"Hollin / Marrowby / Orlenne / Fernwick / Dialpost","domains":["hollinmail.com",)"
        R"("marrowby.com","orlenne.com","fernwick.com","dialpost.com"],"imap":["mail.marrowby.com",993,"tls"],)"
        R"("pop3":null,"smtp":["mail.marrowby.com",587,"starttls"],"accept_invalid_certs":false,"note":""},)"))
        << text;
    // The last row shows a host template with "{domain}" left unexpanded in the table; the guess
    // fills it in from the address (see the chemicloud cases below).
    EXPECT_TRUE(text.ends_with(
        R"x({"id":"bigrock","label":"BigRock email (your domain)","domains":[],"imap":["mail.{domain}",993,"tls"],)x"
        R"x("pop3":["mail.{domain}",995,"tls"],"smtp":["mail.{domain}",465,"tls"],"accept_invalid_certs":false,)x"
        R"x("note":"Check the exact server names in the BigRock control panel > Email > Settings; Titan-based plans )x"
        R"x(use imap.titan.email / smtp.titan.email."}])x"))
        << text;
}

TEST(Providers, OursUsesTheSharedDomainConstant) {
    // provider_presets() is the table the command serialises. The first row must take its domains
    // and mail host from kOurDomains and kOurMailHost, so changing those constants moves the
    // "ours" preset with them.
    auto list = provider_presets();
    ASSERT_EQ(list.size(), 22u);
    EXPECT_EQ(list.front().id, "ours");
    EXPECT_EQ(list.front().domains, std::vector<std::string>(kOurDomains.begin(), kOurDomains.end()));
    // imap and smtp are dereferenced here, so the "ours" preset must have both servers set.
    EXPECT_EQ(list.front().imap->host, kOurMailHost);
    EXPECT_EQ(list.front().smtp->host, kOurMailHost);
}

TEST(Providers, TutaHasNoServersAndProtonGoesThroughTheLocalBridge) {
    json list = providers_answer();
    // tuta has all three servers null yet still lists six domains, so an address at one of those
    // domains can be recognised and reported as unsupported instead of being guessed.
    const json& tuta = preset(list, "tuta");
    EXPECT_TRUE(tuta["imap"].is_null());
    EXPECT_TRUE(tuta["pop3"].is_null());
    EXPECT_TRUE(tuta["smtp"].is_null());
    EXPECT_EQ(tuta["domains"].size(), 6u);

    const json& proton = preset(list, "proton");
    // proton points at a loopback bridge with its own ports and starttls on both sides. It is also
    // expected to be the one preset that accepts invalid certificates, which the next test checks
    // for every row.
    EXPECT_EQ(proton["imap"], json::parse(R"(["127.0.0.1",1143,"starttls"])"));
    EXPECT_TRUE(proton["pop3"].is_null());
    EXPECT_EQ(proton["smtp"], json::parse(R"(["127.0.0.1",1025,"starttls"])"));
    EXPECT_EQ(proton["accept_invalid_certs"], true);
}

TEST(Providers, PortsSecuritiesAndMissingServersFollowTheRules) {
    // The two sets list the exceptions. Any other preset must use IMAP 993 tls, POP3 995 tls and
    // SMTP 465 tls. For example, zoho is in neither set, so its pop3 must be [host, 995, "tls"]
    // and its smtp [host, 465, "tls"].
    const std::set<std::string> no_pop3 = {"ours", "icloud", "proton", "startmail", "kolab", "soverin", "tuta"};
    const std::set<std::string> smtp_587 = {"ours", "gmail", "outlook", "icloud", "kolab", "soverin"};
    for (const auto& p : providers_answer()) {
        std::string id = p["id"];
        SCOPED_TRACE(id);
        EXPECT_EQ(p["accept_invalid_certs"], id == "proton");
        // tuta has no servers, so only its certificate flag is tested.
        if (id == "tuta") continue;
        // proton's loopback ports are checked in their own test, so the port rules skip it. Its
        // pop3 is still required to be null through no_pop3.
        if (id != "proton") {
            EXPECT_EQ(p["imap"][1], 993);
            EXPECT_EQ(p["imap"][2], "tls");
            EXPECT_EQ(p["smtp"][1], smtp_587.contains(id) ? 587 : 465);
            EXPECT_EQ(p["smtp"][2], smtp_587.contains(id) ? "starttls" : "tls");
        }
        if (no_pop3.contains(id)) {
            EXPECT_TRUE(p["pop3"].is_null());
        } else {
            EXPECT_EQ(p["pop3"][1], 995);
            EXPECT_EQ(p["pop3"][2], "tls");
        }
        // Any server that is present must name a non-empty host; a "mail.{domain}" template counts
        // as non-empty.
        for (const char* key : {"imap", "pop3", "smtp"}) {
            if (!p[key].is_null()) {
                EXPECT_FALSE(p[key][0].get<std::string>().empty());
            }
        }
    }
}

TEST(Providers, IdsAndDomainsAreLowerCaseAndDomainsBelongToOnePreset) {
    std::set<std::string> ids, domains;
    for (const auto& p : providers_answer()) {
        std::string id = p["id"];
        // set::insert reports false in .second when the value was already there, which flags a
        // duplicate id. The domain set is shared by all presets, so a domain listed under two
        // presets also fails, which keeps lookup by domain unambiguous.
        EXPECT_TRUE(ids.insert(id).second) << id;
        // An id or domain passes only if ascii_lower leaves it unchanged.
        EXPECT_EQ(id, ascii_lower(id));
        for (const auto& d : p["domains"]) {
            EXPECT_EQ(d.get<std::string>(), ascii_lower(d.get<std::string>()));
            EXPECT_TRUE(domains.insert(d).second) << d;
        }
    }
}

TEST(Providers, LabelsFormedFromDomainsAndTheYourDomainRows) {
    json list = providers_answer();
    // A label may name several brands while the first domain is the main one. For example,
    // outlook's label lists three names, its first domain is "outlook.com", and it has five
    // domains in all.
    EXPECT_EQ(preset(list, "outlook")["label"], "Outlook.com / Hotmail / Microsoft 365");
    EXPECT_EQ(preset(list, "outlook")["domains"][0], "outlook.com");
    EXPECT_EQ(preset(list, "outlook")["domains"].size(), 5u);
    EXPECT_EQ(preset(list, "mailboxorg")["label"], "mailbox.org");
    EXPECT_EQ(preset(list, "mailboxorg")["domains"], json::parse(R"(["mailbox.org"])"));
    // posteo's IMAP host is the bare domain itself, with no "imap." prefix.
    EXPECT_EQ(preset(list, "posteo")["imap"][0], "posteo.de");
    EXPECT_EQ(preset(list, "posteo")["domains"][0], "posteo.de");

    // Rows whose label ends with "(your domain)" are the hosting presets that are chosen by id for
    // an address at the user's own domain. The expected list pins both which rows they are and
    // their order.
    std::vector<std::string> own_domain;
    for (const auto& p : list) {
        std::string label = p["label"];
        if (label.ends_with("(your domain)")) own_domain.push_back(p["id"]);
    }
    EXPECT_EQ(own_domain,
              (std::vector<std::string>{"hostinger", "rackspace", "neo", "chemicloud", "seekahost", "bigrock"}));
    // neo still lists one domain of its own, so its addresses can be found by domain (see the
    // guess case "neo by its domain").
    EXPECT_EQ(preset(list, "neo")["domains"], json::parse(R"(["neo.space"])"));
    // These three use the "mail.{domain}" template for all three servers. hostinger and rackspace
    // also list no domains but have fixed hosts, so only their domain lists are checked.
    for (const char* id : {"chemicloud", "seekahost", "bigrock"}) {
        const json& p = preset(list, id);
        EXPECT_EQ(p["domains"], json::array());
        for (const char* key : {"imap", "pop3", "smtp"}) EXPECT_EQ(p[key][0], "mail.{domain}") << id << key;
    }
    for (const char* id : {"hostinger", "rackspace"}) EXPECT_EQ(preset(list, id)["domains"], json::array());
}

TEST(Providers, Notes) {
    json list = providers_answer();
    // Only these presets carry a note. For every other preset the note must be the empty string.
    // The ASSERT stops the test if a row lacks the key altogether.
    const std::set<std::string> with_note = {"gmail",     "outlook", "yahoo", "icloud",     "proton",    "zoho",
                                             "tuta",      "startmail", "mailfence", "neo", "chemicloud", "seekahost",
                                             "bigrock"};
    for (const auto& p : list) {
        ASSERT_TRUE(p.contains("note"));
        EXPECT_EQ(p["note"].get<std::string>().empty(), !with_note.contains(p["id"])) << p["id"];
    }
    EXPECT_EQ(preset(list, "icloud")["note"],
              "iCloud needs an app-specific password from appleid.apple.com. The user name is the part before @.");
    EXPECT_EQ(preset(list, "zoho")["note"],
              "Turn on IMAP/POP access in Zoho Mail settings. Accounts in India use imap.zoho.in / smtp.zoho.in.");
    // The zoho note points India accounts at these hosts, and zoho-in is the separate preset that
    // uses them.
    EXPECT_EQ(preset(list, "zoho-in")["imap"][0], "imap.zoho.in");
    EXPECT_EQ(preset(list, "zoho-in")["smtp"][0], "smtp.zoho.in");
    EXPECT_EQ(preset(list, "chemicloud")["note"],
              "ChemiCloud uses cPanel: if mail.<domain> gives a certificate error, use the server name shown in "
              "cPanel > Email Accounts > Connect Devices.");
    EXPECT_EQ(preset(list, "proton")["note"],
              "Proton has no direct IMAP. Install and sign in to Proton Mail Bridge (paid plans), then use the user "
              "name and password the Bridge shows - not your Proton password.");
}

// ---- The settings guess ----

struct Guess {
    // Shown only through SCOPED_TRACE, to say which case failed.
    const char* label;
    std::string email;
    std::string provider;
    // When true, the case asks for POP3; otherwise it asks for IMAP.
    bool pop3;
    std::string expected;  // compact JSON of the answer
};

// Builds the expected answer in the key order the command emits, using the project's Json and
// compact. The loop then compares plain strings, which checks values, key order and formatting
// together. imap_host and imap_port hold the incoming server even when the protocol is pop3.
std::string guess_json(const std::string& provider, const std::string& protocol, const std::string& incoming_host,
                       int incoming_port, const std::string& in_sec, const std::string& smtp_host, int smtp_port,
                       const std::string& out_sec, bool invalid_certs, bool pop3_available, bool supported,
                       const std::string& note) {
    return compact(Json{{"provider", provider},
                        {"protocol", protocol},
                        {"imap_host", incoming_host},
                        {"imap_port", incoming_port},
                        {"incoming_security", in_sec},
                        {"smtp_host", smtp_host},
                        {"smtp_port", smtp_port},
                        {"smtp_security", out_sec},
                        {"accept_invalid_certs", invalid_certs},
                        {"pop3_available", pop3_available},
                        {"supported", supported},
                        {"note", note}});
}

// The note given when no preset matched and the hosts were made by putting "mail." before the
// domain.
const std::string kGeneric = "Guessed - check the server names with your mail provider.";

TEST(GuessSettings, FollowsThePresetOrTheGenericRule) {
    json list = providers_answer();
    // Expected notes are read from the providers answer, so a matched preset's note must come back
    // unchanged in the guess.
    auto note = [&](const char* id) { return preset(list, id)["note"].get<std::string>(); };
    const Guess cases[] = {
        {"generic, domain lower-cased and trimmed", "Ann@Example.ORG  ", "", false,
         guess_json("", "imap", "mail.example.org", 993, "tls", "mail.example.org", 587, "starttls", false, true, true,
                    kGeneric)},
        {"generic with POP3", "ann@example.org", "", true,
         guess_json("", "pop3", "mail.example.org", 995, "tls", "mail.example.org", 587, "starttls", false, true, true,
                    kGeneric)},
        {"no at sign: the whole address is the domain", " Host.Example ", "", false,
         guess_json("", "imap", "mail.host.example", 993, "tls", "mail.host.example", 587, "starttls", false, true,
                    true, kGeneric)},
        {"empty address", "", "", false,
         guess_json("", "imap", "mail.", 993, "tls", "mail.", 587, "starttls", false, true, true, kGeneric)},
        {"the last at sign counts", "a@b@Zoho.IN", "", false,
         guess_json("zoho-in", "imap", "imap.zoho.in", 993, "tls", "smtp.zoho.in", 465, "tls", false, true, true, "")},
        {"Unicode white space and full lower-casing", "x@\xE2\x80\x83GMAIL.COM\xC2\xA0", "", false,
         guess_json("gmail", "imap", "imap.gmail.com", 993, "tls", "smtp.gmail.com", 587, "starttls", false, true,
                    true, note("gmail"))},
        {"found by domain, POP3", "someone@googlemail.com", "", true,
         guess_json("gmail", "pop3", "pop.gmail.com", 995, "tls", "smtp.gmail.com", 587, "starttls", false, true, true,
                    note("gmail"))},
        {"maker's domain", "me@Dialpost.com", "", false,
         guess_json("ours", "imap", "mail.marrowby.com", 993, "tls", "mail.marrowby.com", 587, "starttls", false,
                    false, true, "")},
        {"chemicloud by id", "me@My-Shop.example", "chemicloud", false,
         guess_json("chemicloud", "imap", "mail.my-shop.example", 993, "tls", "mail.my-shop.example", 465, "tls",
                    false, true, true, note("chemicloud"))},
        {"chemicloud by id, POP3", "me@my-shop.example", "chemicloud", true,
         guess_json("chemicloud", "pop3", "mail.my-shop.example", 995, "tls", "mail.my-shop.example", 465, "tls",
                    false, true, true, note("chemicloud"))},
        {"icloud asked for POP3 gives IMAP", "me@example.org", "icloud", true,
         guess_json("icloud", "imap", "imap.mail.me.com", 993, "tls", "smtp.mail.me.com", 587, "starttls", false,
                    false, true, note("icloud"))},
        {"tuta: nothing to connect to", "me@tuta.io", "", false,
         guess_json("tuta", "imap", "", 993, "tls", "", 587, "starttls", false, false, false, note("tuta"))},
        {"tuta by id with POP3", "me@example.org", "tuta", true,
         guess_json("tuta", "imap", "", 993, "tls", "", 587, "starttls", false, false, false, note("tuta"))},
        {"proton keeps its own ports and certificates", "me@pm.me", "", false,
         guess_json("proton", "imap", "127.0.0.1", 1143, "starttls", "127.0.0.1", 1025, "starttls", true, false, true,
                    note("proton"))},
        {"an id no preset bears: generic even for a preset's domain", "me@gmail.com", " gmail", false,
         guess_json("", "imap", "mail.gmail.com", 993, "tls", "mail.gmail.com", 587, "starttls", false, true, true,
                    kGeneric)},
        {"ids compare exactly", "me@gmail.com", "Gmail", false,
         guess_json("", "imap", "mail.gmail.com", 993, "tls", "mail.gmail.com", 587, "starttls", false, true, true,
                    kGeneric)},
        {"the chosen id wins over the domain", "me@gmail.com", "yahoo", false,
         guess_json("yahoo", "imap", "imap.mail.yahoo.com", 993, "tls", "smtp.mail.yahoo.com", 465, "tls", false, true,
                    true, note("yahoo"))},
        {"neo by its domain", "me@neo.space", "", true,
         guess_json("neo", "pop3", "pop0001.neo.space", 995, "tls", "smtp0001.neo.space", 465, "tls", false, true,
                    true, note("neo"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case is checked twice: directly through guess_from_email and
        // write_guessed_settings, and then through the "guess_settings" command with the same
        // inputs. Both must produce the same compact string.
        EXPECT_EQ(compact(write_guessed_settings(guess_from_email(c.email, c.provider, c.pop3))), c.expected);
        // The protocol is sent as the lower-case variant name, which is the only spelling the
        // command accepts.
        json args = {{"email", c.email}, {"provider", c.provider}, {"protocol", c.pop3 ? "pop3" : "imap"}};
        auto answer = call("guess_settings", args.dump());
        EXPECT_TRUE(answer.ok) << answer.payload;
        EXPECT_EQ(answer.payload, c.expected);
    }
}

TEST(GuessSettings, BadArgumentsGetTheBridgeError) {
    struct Case {
        std::string args;
        std::string text;
    };
    // Each case leaves out or mistypes one field. The error names that field and the command,
    // followed by the reason.
    const Case cases[] = {
        {R"({"provider":"","protocol":"imap"})",
         "invalid args `email` for command `guess_settings`: command guess_settings missing required key email"},
        {R"({"email":"a@b","protocol":"imap"})",
         "invalid args `provider` for command `guess_settings`: command guess_settings missing required key provider"},
        {R"({"email":null,"provider":"","protocol":"imap"})",
         "invalid args `email` for command `guess_settings`: invalid type: null, expected a string"},
        {R"({"email":"a@b","provider":"","protocol":"POP3"})",
         "invalid args `protocol` for command `guess_settings`: unknown variant `POP3`, expected `imap` or `pop3`"},
    };
    for (const auto& c : cases) {
        auto answer = call("guess_settings", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, c.text);
    }
    // The protocol may also arrive as an object such as {"pop3":null}. It is read as the pop3
    // variant, so the answer contains "protocol":"pop3".
    auto variant_object = call("guess_settings", R"({"email":"a@b.c","provider":"","protocol":{"pop3":null}})");
    ASSERT_TRUE(variant_object.ok) << variant_object.payload;
    EXPECT_NE(variant_object.payload.find(R"("protocol":"pop3")"), std::string::npos);
}

// ---- The password plan ----

TEST(PasswordPlan, FollowsThePresetOfTheAddressDomain) {
    // Gives the test its own config home, where save_accounts writes and the command reads the
    // accounts.
    TempConfigHome home;
    struct Case {
        std::string email;
        Protocol protocol;
        std::string answer;
    };
    const Case cases[] = {
        {"me@hollinmail.com", Protocol::imap, R"({"in_app":true,"url":""})"},
        {"me@FERNWICK.com ", Protocol::pop3, R"({"in_app":true,"url":""})"},
        {"me@gmail.com", Protocol::imap, R"({"in_app":false,"url":"https://myaccount.google.com/signinoptions/password"})"},
        {"me@hotmail.com", Protocol::pop3, R"({"in_app":false,"url":"https://account.live.com/password/Change"})"},
        {"me@yahoo.fr", Protocol::imap, R"({"in_app":false,"url":"https://login.yahoo.com/account/security"})"},
        {"me@me.com", Protocol::pop3, R"({"in_app":false,"url":"https://account.apple.com/account/manage"})"},
        {"me@proton.me", Protocol::imap,
         R"({"in_app":false,"url":"https://account.proton.me/u/0/mail/account-password"})"},
        {"me@zohomail.com", Protocol::imap,
         R"({"in_app":false,"url":"https://accounts.zoho.com/home#security/pwd_security"})"},
        {"me@zoho.in", Protocol::imap, R"({"in_app":false,"url":"https://accounts.zoho.in/home#security/pwd_security"})"},
        {"me@mailfence.com", Protocol::imap, R"({"in_app":false,"url":"https://mailfence.com/"})"},
        {"me@mailbox.org", Protocol::imap, R"({"in_app":false,"url":"https://login.mailbox.org/"})"},
        {"me@runbox.no", Protocol::imap, R"({"in_app":false,"url":"https://runbox.com/mail/account_security"})"},
        {"me@posteo.at", Protocol::imap, R"({"in_app":false,"url":"https://posteo.de/en/login"})"},
        {"me@tutanota.de", Protocol::imap, R"({"in_app":false,"url":""})"},
        {"me@kolabnow.com", Protocol::imap, R"({"in_app":false,"url":""})"},
        {"me@neo.space", Protocol::imap, R"({"in_app":false,"url":""})"},
        // An account made with a hosting preset (chosen by id): its domain names no preset.
        {"me@my-shop.example", Protocol::imap, R"({"in_app":false,"url":""})"},
    };
    // Makes one sample account per case, named "plan-<index>". All of them are saved in a single
    // call, so each name can then be looked up.
    std::vector<Account> list;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Account a = testing_support::sample_account("plan-" + std::to_string(i));
        a.email = cases[i].email;
        a.protocol = cases[i].protocol;
        list.push_back(a);
    }
    ASSERT_TRUE(save_accounts(list));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].email);
        // The account name is built by joining "plan-" and the case index into the JSON text,
        // matching the names saved above.
        auto answer = call("password_plan", R"({"account":"plan-)" + std::to_string(i) + "\"}");
        EXPECT_TRUE(answer.ok) << answer.payload;
        EXPECT_EQ(answer.payload, cases[i].answer);
    }
}

TEST(PasswordPlan, ErrorsOfTheAccountLookup) {
    TempConfigHome home;
    // An unknown account gives the bare text "account not found", with no argument prefix.
    auto answer = call("password_plan", R"({"account":"nobody"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "account not found");

    // A wrong type or a missing key gives the standard argument error before any lookup takes
    // place.
    answer = call("password_plan", R"({"account":5})");
    EXPECT_EQ(answer.payload, "invalid args `account` for command `password_plan`: invalid type: integer `5`, expected a string");
    answer = call("password_plan", "{}");
    EXPECT_EQ(answer.payload,
              "invalid args `account` for command `password_plan`: command password_plan missing required key account");

    // Writes the bare text "[", so the accounts file exists but is cut-off JSON. The lookup then
    // reports the file's parse error in place of "not found".
    home.write_accounts("[");
    answer = call("password_plan", R"({"account":"nobody"})");
    EXPECT_EQ(answer.payload, "accounts.json is not valid: EOF while parsing a list at line 1 column 1");
}

}  // namespace
}  // namespace quillery
