// The account records and their JSON forms: the accounts file (read and pretty write),
// the compact form for the page, and the `input` argument of save_account.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "accounts/store.hpp"
#include "accounts_env.hpp"
#include "core/json_read.hpp"

namespace quillery {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every key with a value that differs from its default.
const Pairs kFull = {
    {"id", R"("a1")"},
    {"name", R"("Ann")"},
    {"email", R"("ann@example.org")"},
    {"username", R"("ann")"},
    {"protocol", R"("pop3")"},
    {"imap_host", R"("in.example.org")"},
    {"imap_port", "995"},
    {"incoming_security", R"("starttls")"},
    {"smtp_host", R"("out.example.org")"},
    {"smtp_port", "587"},
    {"smtp_security", R"("starttls")"},
    {"accept_invalid_certs", "true"},
    {"signature", R"("sig")"},
};

// The positional fields follow the same order as kFull, with the same values, which array_of
// relies on when it builds the array form.
Account full_account() {
    return Account{"a1", "Ann", "ann@example.org", "ann", Protocol::pop3, "in.example.org", 995, Security::starttls,
                   "out.example.org", 587, Security::starttls, true, "sig"};
}

// The full object with some keys replaced (a value), removed (nullopt) or added.
std::string object_with(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes = {}) {
    // Starting from kFull keeps the key order: a replaced key keeps its place and an added one
    // goes at the end. For example, {{"id", std::nullopt}} drops id, and {{"extra", "1"}} appends
    // "extra": 1. Values are pasted in as raw JSON text, so a value such as 993, "imap_port": 993
    // adds a second key; the repeated-key cases rely on this.
    Pairs pairs = kFull;
    for (const auto& [key, value] : changes) {
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        if (!value) {
            if (it != pairs.end()) pairs.erase(it);
        } else if (it != pairs.end()) {
            it->second = *value;
        } else {
            pairs.emplace_back(key, *value);
        }
    }
    std::string out = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + pairs[i].first + "\": " + pairs[i].second;
    }
    return out + "}";
}

// The values of kFull as a JSON array, first n of them (and extra ones appended).
std::string array_of(size_t n, std::vector<std::string> extra = {}) {
    std::string out = "[";
    size_t written = 0;
    // n is capped at the 13 entries of kFull, and written places the commas, including when n is
    // 0. array_of(11) stops after smtp_security, so accept_invalid_certs and signature fall back
    // to their defaults; array_of(13, {"null"}) gives 14 elements.
    for (size_t i = 0; i < n && i < kFull.size(); ++i, ++written) out += (written ? ", " : "") + kFull[i].second;
    for (const auto& e : extra) out += (written++ ? ", " : "") + e;
    return out + "]";
}

// A successful read returns a marker text, so a test that expects an error fails showing that text
// instead of passing by accident.
std::string file_error(std::string_view text) {
    auto r = parse_accounts_text(text);
    if (r) return "<read without error>";
    return error_text(r.error());
}

// ---- Reading the accounts file ----

struct GoodFile {
    const char* label;
    std::string text;
    std::vector<Account> expected;
};

// Each expected account is full_account() with only the fields that the case changes.
TEST(AccountsFileRead, ReadsTheAcceptedForms) {
    // The four keys that may be left out default to imap, tls, false and the empty signature.
    Account defaults = full_account();
    defaults.protocol = Protocol::imap;
    defaults.incoming_security = Security::tls;
    defaults.accept_invalid_certs = false;
    defaults.signature = "";
    Account ports = full_account();
    ports.incoming_port = 0;
    ports.smtp_port = 65535;
    Account text_escapes = full_account();
    text_escapes.name = "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80";
    text_escapes.signature = "\xC3\xA9\n\"\\/\t";
    // The 11-value array stops before the last two fields, so these take their defaults.
    Account short_array = full_account();
    short_array.accept_invalid_certs = false;
    short_array.signature = "";
    Account second = full_account();
    second.id = "b2";

    std::string reversed = "{";
    // Counting down with i-- > 0 stops at 0 without the unsigned index wrapping round; every key
    // but the last one written (i == 0) is followed by a comma.
    for (size_t i = kFull.size(); i-- > 0;) reversed += "\"" + kFull[i].first + "\":" + kFull[i].second + (i ? "," : "");
    reversed += "}";

    const std::string bom = "\xEF\xBB\xBF";
    const GoodFile cases[] = {
        {"all keys", "[" + object_with() + "]", {full_account()}},
        {"the four keys with defaults absent",
         "[" +
             object_with({{"protocol", std::nullopt},
                          {"incoming_security", std::nullopt},
                          {"accept_invalid_certs", std::nullopt},
                          {"signature", std::nullopt}}) +
             "]",
         {defaults}},
        {"keys in reverse order", "[" + reversed + "]", {full_account()}},
        {"unknown keys skipped with their values",
         "[" + object_with({{"extra", R"({"a": [1, 2.5, {"b": null}], "c": "}"})"}, {"Name", "7"}}) + "]",
         {full_account()}},
        {"enumerations as single-key objects",
         "[" + object_with({{"protocol", R"({"pop3": null})"}, {"incoming_security", R"({ "starttls" : null })"}}) + "]",
         {full_account()}},
        {"lowest and highest port", "[" + object_with({{"imap_port", "0"}, {"smtp_port", "65535"}}) + "]", {ports}},
        {"array form, 13 values", "[" + array_of(13) + "]", {full_account()}},
        {"array form, 11 values", "[" + array_of(11) + "]", {short_array}},
        {"non-ASCII text and escapes",
         "[" +
             object_with({{"name", "\"Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \\ud83d\\ude00\""},
                          {"signature", R"("\u00e9\n\"\\\/\t")"}}) +
             "]",
         {text_escapes}},
        {"empty list", "[]", {}},
        {"white space around", " \t\r\n[ ]\n\n", {}},
        {"one byte-order mark", bom + "[" + object_with() + "]", {full_account()}},
        {"three byte-order marks", bom + bom + bom + "[]", {}},
        {"two accounts in file order", "[" + object_with() + ",\n" + object_with({{"id", R"("b2")"}}) + "]",
         {full_account(), second}},
    };
    // SCOPED_TRACE puts the case label on any failure, and ASSERT_TRUE ends the loop at the first
    // text that fails to parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = parse_accounts_text(c.text);
        ASSERT_TRUE(got) << error_text(got.error());
        EXPECT_EQ(*got, c.expected);
    }
}

struct BadFile {
    const char* label;
    std::string text;
    std::string message;  // the reader's message, before " at line L column C"
};

TEST(AccountsFileRead, RefusesBadFilesNamingTheCause) {
    const std::string bom = "\xEF\xBB\xBF";
    // Several cases build their fault through object_with: the repeated key is pasted inside the
    // imap_port value, the duplicate id is a second copy of the full object with only its name
    // changed, and in the last case the outer list and object add two levels to the 127 brackets
    // opened inside extra.
    const BadFile cases[] = {
        {"missing smtp_security", "[" + object_with({{"smtp_security", std::nullopt}}) + "]",
         "missing field `smtp_security`"},
        {"first missing key in record order",
         "[" + object_with({{"smtp_host", std::nullopt}, {"name", std::nullopt}}) + "]", "missing field `name`"},
        {"missing id", "[" + object_with({{"id", std::nullopt}}) + "]", "missing field `id`"},
        {"repeated key", "[" + object_with({{"imap_port", "993, \"imap_port\": 993"}}) + "]",
         "duplicate field `imap_port`"},
        {"the same id twice", "[" + object_with() + ", " + object_with({{"name", R"("Other")"}}) + "]",
         "duplicate account id `" + full_account().id + "`"},
        {"port above 65535", "[" + object_with({{"imap_port", "70000"}}) + "]",
         "invalid value: integer `70000`, expected u16"},
        {"negative port", "[" + object_with({{"imap_port", "-1"}}) + "]", "invalid value: integer `-1`, expected u16"},
        {"port as a string", "[" + object_with({{"smtp_port", R"("25")"}}) + "]",
         "invalid type: string \"25\", expected u16"},
        {"port with a fraction", "[" + object_with({{"smtp_port", "25.0"}}) + "]",
         "invalid type: floating point `25.0`, expected u16"},
        {"null signature", "[" + object_with({{"signature", "null"}}) + "]", "invalid type: null, expected a string"},
        {"number as id", "[" + object_with({{"id", "5"}}) + "]", "invalid type: integer `5`, expected a string"},
        {"string as boolean", "[" + object_with({{"accept_invalid_certs", R"("yes")"}}) + "]",
         "invalid type: string \"yes\", expected a boolean"},
        {"protocol in capitals", "[" + object_with({{"protocol", R"("POP3")"}}) + "]",
         "unknown variant `POP3`, expected `imap` or `pop3`"},
        {"security in capitals", "[" + object_with({{"smtp_security", R"("TLS")"}}) + "]",
         "unknown variant `TLS`, expected `tls` or `starttls`"},
        {"variant object with a value", "[" + object_with({{"protocol", R"({"pop3": 1})"}}) + "]",
         "invalid type: integer `1`, expected unit variant"},
        {"variant object without keys", "[" + object_with({{"protocol", "{}"}}) + "]",
         "invalid type: map, expected map with a single key"},
        {"variant object with two keys", "[" + object_with({{"protocol", R"({"pop3": null, "imap": null})"}}) + "]",
         "invalid type: map, expected map with a single key"},
        {"variant as a number", "[" + object_with({{"incoming_security", "1"}}) + "]",
         "invalid type: integer `1`, expected string or map"},
        {"array form, 10 values", "[" + array_of(10) + "]",
         "invalid length 10, expected struct Account with 13 elements"},
        {"array form, 14 values", "[" + array_of(13, {"null"}) + "]",
         "invalid length 14, expected struct Account with 13 elements"},
        {"string where an account belongs", R"(["a1"])", "invalid type: string \"a1\", expected struct Account"},
        {"an object instead of a list", object_with(), "invalid type: map, expected a sequence"},
        {"empty file", "", "EOF while parsing a value"},
        {"only white space", " \n\t ", "EOF while parsing a value"},
        {"only a byte-order mark", bom, "EOF while parsing a value"},
        {"byte-order mark after white space", " " + bom + "[]", "expected value"},
        {"data after the list", "[] []", "trailing characters"},
        {"malformed value of an unknown key", "[" + object_with({{"extra", "tru"}}) + "]", "expected ident"},
        {"list not closed", "[" + object_with(), "EOF while parsing a list"},
        {"unknown key nested 200,000 deep", "[" + object_with({{"extra", std::string(200000, '[')}}) + "]",
         "recursion limit exceeded"},
        {"nested 200,000 deep", std::string(200000, '['), "recursion limit exceeded"},
        {"nested one level too deep",
         "[" + object_with({{"extra", std::string(127, '[') + std::string(127, ']')}}) + "]",
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string got = file_error(c.text);
        // Only the message up to " at line " is fixed; the rest must be exactly "digits column
        // digits". std::min keeps substr in range, since substr throws when its start is past the
        // end of a shorter text.
        std::string prefix = "accounts.json is not valid: " + c.message + " at line ";
        EXPECT_TRUE(got.starts_with(prefix)) << got;
        EXPECT_TRUE(std::regex_match(got.substr(std::min(got.size(), prefix.size())), std::regex(R"(\d+ column \d+)")))
            << got;
    }
}

TEST(AccountsFileRead, ErrorsEndWithLineAndColumn) {
    EXPECT_EQ(file_error("[\n  {\"id\": 5}\n]"),
              "accounts.json is not valid: invalid type: integer `5`, expected a string at line 2 column 10");
    EXPECT_EQ(file_error("[\n  {\"id\": \"x\"}\n]"), "accounts.json is not valid: missing field `name` at line 2 column 13");
    EXPECT_EQ(file_error(""), "accounts.json is not valid: EOF while parsing a value at line 1 column 0");
    // Byte-order marks are not part of the text the position counts in.
    EXPECT_EQ(file_error("\xEF\xBB\xBF[1]"),
              "accounts.json is not valid: invalid type: integer `1`, expected struct Account at line 1 column 2");
}

// ---- Writing ----

TEST(AccountsFileWrite, EmptyListIsTwoCharacters) { EXPECT_EQ(write_accounts_pretty({}), "[]"); }

// The 17 lines are the list brackets, the object braces and one line for each of the 13 keys; the
// closing bracket has no line break after it.
TEST(AccountsFileWrite, OneAccountIsSeventeenLinesWithoutFinalLineBreak) {
    Account a{"ann-example-org", "Ann", "ann@example.org", "ann", Protocol::imap, "imap.example.org", 993,
              Security::tls, "smtp.example.org", 587, Security::starttls, false, ""};
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"id\": \"ann-example-org\",\n"
        "    \"name\": \"Ann\",\n"
        "    \"email\": \"ann@example.org\",\n"
        "    \"username\": \"ann\",\n"
        "    \"protocol\": \"imap\",\n"
        "    \"imap_host\": \"imap.example.org\",\n"
        "    \"imap_port\": 993,\n"
        "    \"incoming_security\": \"tls\",\n"
        "    \"smtp_host\": \"smtp.example.org\",\n"
        "    \"smtp_port\": 587,\n"
        "    \"smtp_security\": \"starttls\",\n"
        "    \"accept_invalid_certs\": false,\n"
        "    \"signature\": \"\"\n"
        "  }\n"
        "]";
    EXPECT_EQ(write_accounts_pretty({a}), expected);
}

TEST(AccountsFileWrite, TwoAccountsAreSeparatedByACommaLine) {
    std::string text = write_accounts_pretty({full_account(), full_account()});
    // Each object takes 15 lines (two braces and 13 keys), so 2 + 15 + 15 = 32 lines, and there
    // are 31 line breaks because the last line has none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);  // 32 lines
    // The first object's closing brace takes a comma, and the next object's brace is on a line of
    // its own.
    EXPECT_NE(text.find("\"signature\": \"sig\"\n  },\n  {\n    \"id\": \"a1\",\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n  }\n]"));
}

TEST(AccountsFileWrite, EscapesOnlyWhatJsonRequires) {
    Account a = full_account();
    // The signature mixes characters JSON must escape (quote, backslash, newline, tab, byte 0x01)
    // with ones it may leave as they are (slash, é, the emoji), and those must come out byte for
    // byte.
    a.signature = "\"q\" back\\slash\nline\ttab\x01 /\xC3\xA9\xF0\x9F\x98\x80";
    std::string text = write_accounts_pretty({a});
    EXPECT_NE(text.find(R"("signature": "\"q\" back\\slash\nline\ttab\u0001 /)"
                        "\xC3\xA9\xF0\x9F\x98\x80\"\n"),
              std::string::npos)
        << text;
}

TEST(AccountsFileWrite, WrittenAccountsReadBackEqual) {
    Account tricky = full_account();
    tricky.id = "Case-Matters \xE2\x82\xAC";
    // The explicit length of 15 keeps the embedded NUL and everything after it; built from a C
    // string, the text would end at the NUL.
    tricky.signature = std::string("nul\0inside \x7F \"\\", 15);
    tricky.name = "";
    tricky.incoming_port = 65535;
    std::vector<Account> list = {full_account(), tricky, testing_support::sample_account("s3")};
    auto back = parse_accounts_text(write_accounts_pretty(list));
    ASSERT_TRUE(back) << error_text(back.error());
    EXPECT_EQ(*back, list);
}

// Unknown keys are lost on reading, while keys that were filled in by defaults are written out
// with their values.
TEST(AccountsFileWrite, UnknownKeysAreNotWrittenBackAndDefaultsAre) {
    auto read = parse_accounts_text(
        "[" + object_with({{"extra", "1"}, {"signature", std::nullopt}, {"protocol", std::nullopt}}) + "]");
    ASSERT_TRUE(read);
    std::string text = write_accounts_pretty(*read);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"protocol\": \"imap\""), std::string::npos);
    EXPECT_NE(text.find("\"signature\": \"\""), std::string::npos);
}

TEST(AccountJson, CompactFormHasAllKeysInOrderWithoutSpaces) {
    EXPECT_EQ(compact(account_json(full_account())),
              R"({"id":"a1","name":"Ann","email":"ann@example.org","username":"ann","protocol":"pop3",)"
              R"("imap_host":"in.example.org","imap_port":995,"incoming_security":"starttls",)"
              R"("smtp_host":"out.example.org","smtp_port":587,"smtp_security":"starttls",)"
              R"("accept_invalid_certs":true,"signature":"sig"})");
}

// ---- The `input` argument of save_account ----

Result<AccountInput> read_input(std::string_view text) {
    // Wraps read_account_input in a whole-text parse, so trailing data and syntax errors are
    // reported like the reader's own errors; out holds the result only when the status is good.
    AccountInput out;
    auto st = json::parse_whole(text, [&](json::Reader& r) { out = read_account_input(r); }, false);
    if (!st) return std::unexpected(st.error());
    return out;
}

TEST(AccountInputRead, IdIsOptionalAndOtherKeysFollowTheFileRules) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> id;
        bool accept_invalid_certs;
        std::string signature;
    };
    // "id empty" and "id with spaces kept" expect the text itself, not nullopt. For the null-id
    // array, array_of(11) begins with the five characters ["a1", which substr(5) drops, so "[null"
    // takes the place of the bracket and the first value.
    const Case cases[] = {
        {"id present", object_with(), "a1", true, "sig"},
        {"id null", object_with({{"id", "null"}}), std::nullopt, true, "sig"},
        {"id absent", object_with({{"id", std::nullopt}}), std::nullopt, true, "sig"},
        {"id empty", object_with({{"id", R"("")"}}), std::string(""), true, "sig"},
        {"id with spaces kept", object_with({{"id", R"(" x ")"}}), std::string(" x "), true, "sig"},
        {"defaults of the last two",
         object_with({{"accept_invalid_certs", std::nullopt}, {"signature", std::nullopt}, {"other", "[1]"}}), "a1",
         false, ""},
        {"array form with null id, 11 values", "[null" + array_of(11).substr(5), std::nullopt, false, ""},
        {"array form, 13 values", array_of(13), "a1", true, "sig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = read_input(c.text);
        ASSERT_TRUE(got) << error_text(got.error());
        EXPECT_EQ(got->id, c.id);
        EXPECT_EQ(got->name, "Ann");
        EXPECT_EQ(got->protocol, Protocol::pop3);
        EXPECT_EQ(got->incoming_port, 995);
        EXPECT_EQ(got->incoming_security, Security::starttls);
        EXPECT_EQ(got->smtp_security, Security::starttls);
        EXPECT_EQ(got->accept_invalid_certs, c.accept_invalid_certs);
        EXPECT_EQ(got->signature, c.signature);
    }
}

TEST(AccountInputRead, RefusesWithTheReadersMessage) {
    struct Case {
        const char* label;
        std::string text;
        std::string message;
    };
    // Unlike the file reader, protocol and incoming_security have no defaults here. username comes
    // before incoming_security in the record order, so that missing field is the one reported.
    const Case cases[] = {
        {"protocol has no default", object_with({{"protocol", std::nullopt}}), "missing field `protocol`"},
        {"incoming_security has no default", object_with({{"incoming_security", std::nullopt}}),
         "missing field `incoming_security`"},
        {"first missing key in record order",
         object_with({{"incoming_security", std::nullopt}, {"username", std::nullopt}}), "missing field `username`"},
        {"id of another type", object_with({{"id", "5"}}), "invalid type: integer `5`, expected a string"},
        {"id as a boolean", object_with({{"id", "false"}}), "invalid type: boolean `false`, expected a string"},
        {"null signature", object_with({{"signature", "null"}}), "invalid type: null, expected a string"},
        {"port above 65535", object_with({{"smtp_port", "70000"}}), "invalid value: integer `70000`, expected u16"},
        {"protocol in capitals", object_with({{"protocol", R"("IMAP")"}}),
         "unknown variant `IMAP`, expected `imap` or `pop3`"},
        {"repeated key", object_with({{"name", R"("A", "name": "B")"}}), "duplicate field `name`"},
        {"array form, 10 values", array_of(10), "invalid length 10, expected struct AccountInput with 13 elements"},
        {"array form, 14 values", array_of(13, {"1"}),
         "invalid length 14, expected struct AccountInput with 13 elements"},
        {"a string", R"("a1")", "invalid type: string \"a1\", expected struct AccountInput"},
        {"null", "null", "invalid type: null, expected struct AccountInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = read_input(c.text);
        // The message is compared in full: this reader's errors carry no line and column.
        ASSERT_FALSE(got);
        EXPECT_EQ(error_text(got.error()), c.message);
    }
}

}  // namespace
}  // namespace quillery
