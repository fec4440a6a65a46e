// Sending against the real servers: the SMTP client against the loopback SMTP
// server (aiosmtpd), the sending commands against it and Dovecot, and the password
// change against the stand-in form behind a CONNECT proxy.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "accounts/store.hpp"
#include "call.hpp"
#include "commands/sending.hpp"
#include "commands/snooze.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "mail/scheduled.hpp"
#include "mail_users.hpp"
#include "outcome.hpp"
#include "smtp/client.hpp"

using namespace quillery;
using namespace quillery::testing_support;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::env_port;

namespace {

// Waits until the clock has passed `when` (whole seconds since 1970): what is due
// then is due for every run that starts after this returns.
void wait_until_past(int64_t when) {
    while (now_seconds() <= when) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// How far ahead the tests put a time that must not be due yet when they look: far
// enough that a busy machine's slow steps before the look cannot reach it.
constexpr int64_t kNotDueYet = 8;

}  // namespace

// Drives one coroutine to completion from plain test code: it is spawned on the `workers()`
// executor and the test thread blocks on the future, so an exception thrown inside the coroutine
// is rethrown here by `get()`.
template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(workers(), std::move(task), asio::use_future).get();
}

// Reads a whole file as raw bytes, so CRLF line ends are kept exactly for byte-for-byte
// comparisons. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One message as the SMTP server stored it: `bytes` is the `.eml` file and `meta` is the JSON file
// written next to it with the same name.
struct Received {
    std::string bytes;
    JsonV meta;
};

// The message the SMTP server got from `from` whose bytes hold `marker`.
std::optional<Received> wait_received(const std::string& from, const std::string& marker, int seconds = 20) {
    // Polls the server's output directory ten times a second, so the default of 20 seconds means
    // 200 passes. The first file in directory order that matches both the sender and the marker
    // wins.
    const fs::path out = std::getenv("SMTP_OUT");
    for (int i = 0; i < seconds * 10; ++i) {
        if (fs::exists(out))
            for (const auto& e : fs::directory_iterator(out)) {
                if (e.path().extension() != ".eml") continue;
                // The metadata file has the same stem as the message, with `.json` in place of
                // `.eml`.
                JsonV meta = JsonV::parse(slurp(fs::path(e.path()).replace_extension(".json")));
                if (meta["mail_from"] != from) continue;
                std::string bytes = slurp(e.path());
                if (bytes.find(marker) != std::string::npos) return Received{bytes, meta};
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// Makes a single pass with no waiting. Callers use it after `wait_received`, or after a pause, to
// prove a message arrived once or never.
int count_received(const std::string& from, const std::string& marker) {
    int n = 0;
    const fs::path out = std::getenv("SMTP_OUT");
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().extension() != ".eml") continue;
        JsonV meta = JsonV::parse(slurp(fs::path(e.path()).replace_extension(".json")));
        if (meta["mail_from"] == from && slurp(e.path()).find(marker) != std::string::npos) ++n;
    }
    return n;
}

// Starts from the fixture account and points only its SMTP side at the listener named by the
// environment variable. By default that is the implicit-TLS listener with `Security::tls`.
Account sending_account(const MailUser& user, const char* port_var = "SMTP_SMTPS", Security security = Security::tls) {
    Account a = fixture_account(user);
    a.smtp_port = env_port(port_var);
    a.smtp_security = security;
    return a;
}

// The text holds lines that begin with one or two dots and a line that is only ".". A client that
// did not dot-stuff during DATA would end the upload early or lose dots. The marker appears in the
// subject, the text and the HTML, so `wait_received` can find the message by any of them.
Draft simple_draft(const std::string& marker, std::vector<std::string> to = {"ann@example.test"}) {
    Draft d;
    d.to = std::move(to);
    d.subject = "Test " + marker;
    d.text = "Hello\n.a line with a leading dot\n..two dots\n.\nend " + marker + "\n";
    d.html = "<p>Hello " + marker + "</p>";
    return d;
}

// Combines the process id with a counter, for example "m4711x1" and then "m4711x2". Markers
// therefore differ within one run and between runs that share the same SMTP output directory.
std::string unique_marker() {
    static int n = 0;
    return fmt::format("m{}x{}", ::getpid(), ++n);
}

std::string args_json(const JsonV& j) { return j.dump(); }

// Runs one IMAP command on the account's connection.
asio::awaitable<Result<std::vector<imap::Response>>> imap_command(imap::Pool& pool, std::string id, std::string text) {
    // The connection goes back to the pool only when the command succeeded. On failure the lease
    // is dropped instead of being reused.
    auto lease = co_await imap::take_connection(pool, id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto r = co_await lease->connection->command(text, imap::Completion::whole);
    if (r) co_await imap::return_connection(pool, id, std::move(*lease));
    co_return r;
}

struct FolderMessage {
    uint32_t uid;
    std::vector<std::string> flags;
    std::string body;
};

// A folder that cannot be selected is reported as empty, which lets tests check that a folder was
// never created or is empty. `BODY.PEEK` is used so that reading a message does not set `\Seen`,
// which the tests check themselves. FETCH responses without a UID are skipped.
std::vector<FolderMessage> folder_messages(imap::Pool& pool, const std::string& id, const std::string& folder) {
    auto exists = run(imap_command(pool, id, "SELECT \"" + folder + "\""));
    if (!exists) return {};
    auto r = run(imap_command(pool, id, "UID FETCH 1:* (UID FLAGS BODY.PEEK[])"));
    std::vector<FolderMessage> out;
    if (!r) return out;
    for (const auto& resp : *r) {
        if (resp.keyword != "FETCH") continue;
        auto d = imap::fetch_data(resp);
        if (d.uid) out.push_back({*d.uid, d.flags, d.body.value_or("")});
    }
    return out;
}

// The value of the message's one Message-ID header line; "" when there is none.
std::string message_id(const std::string& bytes) {
    const size_t end_of_header = bytes.find("\r\n\r\n");
    const size_t at = bytes.find("\r\nMessage-ID: ");
    if (at == std::string::npos || at > end_of_header) return "";
    EXPECT_EQ(bytes.find("\r\nMessage-ID: ", at + 1), std::string::npos) << "two Message-ID lines";
    // 14 is the length of "\r\nMessage-ID: ": 2 for CRLF, 11 for the name and colon, and 1 for the
    // space.
    const size_t value = at + 14;
    return bytes.substr(value, bytes.find("\r\n", value) - value);
}

bool has(const std::vector<std::string>& flags, const std::string& f) {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// Each test gets a fresh `TempConfig` and its own IMAP pool. The pool is used to look into folders
// directly, separately from the commands run through `call`.
class Sending : public ::testing::Test {
protected:
    TempConfig config;
    std::shared_ptr<imap::Pool> pool = std::make_shared<imap::Pool>();
};

}  // namespace

// ---- The SMTP client ----

TEST_F(Sending, DeliversOverImplicitTlsAndStarttls) {
    struct Case {
        const char* port;
        Security security;
    };
    // The same send is checked once over implicit TLS and once over STARTTLS, each time with a new
    // mail user so their messages cannot be mixed up.
    for (const Case& c : {Case{"SMTP_SMTPS", Security::tls}, Case{"SMTP_STARTTLS", Security::starttls}}) {
        MailUser user = add_mail_user();
        Account a = sending_account(user, c.port, c.security);
        const std::string marker = unique_marker();
        // The To address carries a display name, but the envelope must hold only the bare address,
        // which `rcpt_tos` confirms below.
        Draft d = simple_draft(marker, {"Ann <ann@example.test>"});
        d.cc = {"carl@example.test"};
        d.bcc = {"dan@example.org"};
        auto message = smtp::build_message(a, d);
        ASSERT_TRUE(message);
        auto transport = smtp::smtp_transport(a, user.password);
        ASSERT_TRUE(transport);
        auto reply = run(smtp::send_mail(*transport, message->envelope, message->bytes));
        ASSERT_TRUE(reply) << error_text(reply.error());
        EXPECT_EQ(reply->code, 250);
        auto got = wait_received(user.login, marker);
        ASSERT_TRUE(got) << c.port;
        EXPECT_EQ(got->bytes, message->bytes) << "dot-stuffing must be undone exactly";
        EXPECT_EQ(got->meta["rcpt_tos"], JsonV({"ann@example.test", "carl@example.test", "dan@example.org"}));
        EXPECT_EQ(got->meta["auth_user"], user.login);
        // The server announces SIZE: the client declares the message's size.
        EXPECT_EQ(got->meta["mail_options"], JsonV({fmt::format("SIZE={}", message->bytes.size())}));
        EXPECT_EQ(got->bytes.find("dan@example.org"), std::string::npos);
    }
}

// Each case must fail, and its error text must start with `error_start`. The cases cover STARTTLS
// asked of a listener that has none, a listener whose only authentication mechanism the client
// lacks, a wrong password (535), one unknown recipient among good ones (550), the implicit-TLS
// listener reached by IP address rather than by name, and the STARTTLS listener spoken to as
// implicit TLS.
TEST_F(Sending, SmtpRefusals) {
    MailUser user = add_mail_user();
    struct Case {
        const char* port;
        Security security;
        std::string host, password;
        std::vector<std::string> to;
        std::string error_start;
    };
    const Case cases[] = {
        {"SMTP_PLAIN", Security::starttls, "localhost", user.password, {"ann@example.test"},
         "STARTTLS is not supported on this server"},
        {"SMTP_CRAM", Security::tls, "localhost", user.password, {"ann@example.test"},
         "No compatible authentication mechanism was found"},
        {"SMTP_SMTPS", Security::tls, "localhost", "wrong", {"ann@example.test"}, "permanent error (535): "},
        {"SMTP_SMTPS", Security::tls, "localhost", user.password, {"ann@example.test", "x@nowhere.invalid"},
         "permanent error (550): 5.1.1 no such user here"},
        {"SMTP_SMTPS", Security::tls, "127.0.0.1", user.password, {"ann@example.test"}, "tls error: "},
        {"SMTP_STARTTLS", Security::tls, "localhost", user.password, {"ann@example.test"}, "tls error: "},
    };
    for (const auto& c : cases) {
        Account a = sending_account(user, c.port, c.security);
        a.smtp_host = c.host;
        auto message = smtp::build_message(a, simple_draft(unique_marker(), c.to));
        ASSERT_TRUE(message);
        auto transport = smtp::smtp_transport(a, c.password);
        ASSERT_TRUE(transport);
        auto reply = run(smtp::send_mail(*transport, message->envelope, message->bytes));
        ASSERT_FALSE(reply) << c.port;
        // `rfind(prefix, 0) == 0` is a starts-with test. The position-0 search cannot match
        // anywhere later in the string.
        EXPECT_EQ(error_text(reply.error()).rfind(c.error_start, 0), 0u) << error_text(reply.error());
    }
    // A message over the SIZE a server announces is refused before it is uploaded;
    // one within it goes out.
    for (size_t text_size : {size_t{30000}, size_t{4000}}) {
        // The "small" listener announces a SIZE of 16384 bytes. A text of 30000 bytes must be
        // refused before upload, and one of 4000 bytes must go through.
        Account a = sending_account(user, "SMTP_small");
        const std::string marker = unique_marker();
        Draft d = simple_draft(marker);
        for (size_t i = 0; d.text.size() < text_size; ++i) d.text += fmt::format("line {} of the long text\n", i);
        auto message = smtp::build_message(a, d);
        ASSERT_TRUE(message);
        auto transport = smtp::smtp_transport(a, user.password);
        ASSERT_TRUE(transport);
        auto reply = run(smtp::send_mail(*transport, message->envelope, message->bytes));
        // The branch follows the size of the built message, not of the text, because headers and
        // MIME encoding add bytes on top of `text_size`.
        if (message->bytes.size() > 16384) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(error_text(reply.error()),
                      fmt::format("the message is {} bytes, more than the 16384 bytes this server accepts",
                                  message->bytes.size()));
        } else {
            ASSERT_TRUE(reply) << error_text(reply.error());
            auto got = wait_received(user.login, marker);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->meta["listener"], "small");
            EXPECT_EQ(got->bytes, message->bytes);
        }
    }

    // No credentials went to the listener without STARTTLS.
    const std::string log = slurp(fs::path(std::getenv("SMTP_OUT")) / "auth.log");
    // The listener without STARTTLS must never have seen a PLAIN login for this user. That would
    // mean credentials were sent in clear after the STARTTLS refusal.
    EXPECT_EQ(log.find("plain " + user.login), std::string::npos) << log;
}

// ---- The commands ----

namespace {

// Saves the account with its password so that commands run through `call` can find it by `a.id`.
Account stored_account(const MailUser& user) {
    Account a = sending_account(user);
    EXPECT_TRUE(store_account(a, user.password));
    return a;
}

}  // namespace

TEST_F(Sending, SendFilesTheSameBytesInSentAndMarksTheReply) {
    MailUser user = add_mail_user();
    Account a = stored_account(user);
    ASSERT_TRUE(run(imap_command(*pool, a.id, "CREATE \"Sent\"")));
    // In the freshly created mailbox this message gets UID 1, which `replyToUid` below refers to.
    ASSERT_TRUE(run(imap::append_message(*pool, a.id, "INBOX", "Subject: original\r\n\r\nhi\r\n", std::nullopt)));
    const std::string marker = unique_marker();
    Draft d = simple_draft(marker);
    d.bcc = {"dan@example.org"};
    JsonV draft = {{"to", d.to}, {"bcc", d.bcc}, {"subject", d.subject}, {"html", d.html}, {"text", d.text}};
    auto answer = call("send", args_json({{"account", a.id}, {"draft", draft}, {"replyToUid", 1}, {"replyFolder", "INBOX"}}));
    ASSERT_TRUE(answer.ok) << answer.payload;
    // A successful command answers the JSON text "null".
    EXPECT_EQ(answer.payload, "null");
    auto got = wait_received(user.login, marker);
    ASSERT_TRUE(got);
    auto sent = folder_messages(*pool, a.id, "Sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, got->bytes) << "the copy must be the bytes SMTP got";
    const std::string id = message_id(got->bytes);
    // The Message-ID must be angle-bracketed and end in the account's own domain.
    // `substr(find('@'))` keeps "@domain", so the check is for "@domain>".
    EXPECT_TRUE(id.starts_with("<") && id.ends_with(a.email.substr(a.email.find('@')) + ">")) << id;
    EXPECT_TRUE(has(sent[0].flags, "\\Seen"));
    auto inbox = folder_messages(*pool, a.id, "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(has(inbox[0].flags, "\\Answered"));

    // A refusal answers "sending failed: ..." and leaves no copy.
    JsonV refused = draft;
    // A single unknown recipient fails the whole send. The count of Sent copies stays at 1, so a
    // failed send files nothing.
    refused["to"] = {"x@nowhere.invalid"};
    answer = call("send", args_json({{"account", a.id}, {"draft", refused}}));
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "sending failed: permanent error (550): 5.1.1 no such user here");
    EXPECT_EQ(folder_messages(*pool, a.id, "Sent").size(), 1u);
    // A recipient that is only a space counts as no recipient at all.
    answer = call("send", args_json({{"account", a.id}, {"draft", {{"to", {" "}}, {"subject", ""}, {"html", ""}, {"text", ""}}}}));
    EXPECT_EQ(answer.payload, "add at least one recipient");
}

// A send whose connection fails once the end of its data went out, before the
// server's answer (the fixture keeps the message, then closes): the answer says it
// may have gone out, not that sending failed; no copy is saved and the reply is not
// marked. A refusal of the data (554) is a send that failed.
TEST_F(Sending, SendCutOffAfterItsDataMayHaveGoneOut) {
    MailUser user = add_mail_user();
    Account a = stored_account(user);
    ASSERT_TRUE(run(imap_command(*pool, a.id, "CREATE \"Sent\"")));
    ASSERT_TRUE(run(imap::append_message(*pool, a.id, "INBOX", "Subject: original\r\n\r\nhi\r\n", std::nullopt)));
    struct Case {
        std::string recipient, answer;
        int kept;
    };
    // The recipient's prefix picks the fixture's behaviour. With "cut-" the fixture keeps the
    // message and then drops the connection, so `kept` is 1. With "reject-" it answers 554 and
    // keeps nothing.
    const Case cases[] = {
        {"cut-{}@example.test",
         "the message may have gone out: the connection failed before the server confirmed it: network error: ", 1},
        {"reject-{}@example.test", "sending failed: permanent error (554): 5.7.1 message refused by policy", 0},
    };
    for (const auto& c : cases) {
        const std::string marker = unique_marker();
        SCOPED_TRACE(c.recipient);
        // `fmt::runtime` is needed because the format string comes from a variable rather than a
        // literal.
        Draft d = simple_draft(marker, {fmt::format(fmt::runtime(c.recipient), marker)});
        JsonV draft = {{"to", d.to}, {"subject", d.subject}, {"html", d.html}, {"text", d.text}};
        auto answer = call("send", args_json({{"account", a.id}, {"draft", draft}, {"replyToUid", 1}, {"replyFolder", "INBOX"}}));
        ASSERT_FALSE(answer.ok) << answer.payload;
        EXPECT_EQ(answer.payload.rfind(c.answer, 0), 0u) << answer.payload;
        EXPECT_EQ(count_received(user.login, marker), c.kept);
    }
    // Neither outcome may file a Sent copy or mark the original as answered, even though one of
    // the two messages did reach the server.
    EXPECT_TRUE(folder_messages(*pool, a.id, "Sent").empty());
    auto inbox = folder_messages(*pool, a.id, "INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_FALSE(has(inbox[0].flags, "\\Answered"));
}

TEST_F(Sending, ScheduledMessagesAreSentOnceWhenDue) {
    MailUser user = add_mail_user();
    Account a = stored_account(user);
    ASSERT_TRUE(run(imap_command(*pool, a.id, "CREATE \"Sent\"")));
    const std::string marker = unique_marker();
    JsonV draft = {{"to", {"ann@example.test", "bob@example.test"}}, {"cc", {"carl@example.test"}},
                   {"bcc", {"dan@example.org"}}, {"subject", "Later " + marker}, {"html", "<p>x</p>"}, {"text", "x"}};
    // A send time equal to the current second counts as not in the future.
    auto answer = call("schedule_send", args_json({{"account", a.id}, {"draft", draft}, {"sendAt", now_seconds()}}));
    EXPECT_EQ(answer.payload, "pick a time in the future");
    const int64_t send_at = now_seconds() + kNotDueYet;
    answer = call("schedule_send", args_json({{"account", a.id}, {"draft", draft}, {"sendAt", send_at}}));
    ASSERT_TRUE(answer.ok) << answer.payload;
    auto stored = folder_messages(*pool, a.id, "Scheduled");
    ASSERT_EQ(stored.size(), 1u);
    // The stored form records every envelope recipient, including Bcc, in the order To, Cc, Bcc.
    // The private send-time header comes first in the stored bytes.
    auto headers = mail::read_schedule_headers(stored[0].body);
    EXPECT_EQ(headers.recipients,
              (std::vector<std::string>{"ann@example.test", "bob@example.test", "carl@example.test", "dan@example.org"}));
    EXPECT_TRUE(stored[0].body.starts_with("X-Quillery-Send-At: "));
    const std::string id = message_id(stored[0].body);
    EXPECT_TRUE(id.starts_with("<") && id.ends_with(a.email.substr(a.email.find('@')) + ">")) << id;

    // Not due yet: nothing happens. A run that a busy machine made end after the
    // time may have sent it; it still goes out once in all.
    answer = call("run_due", args_json({{"account", a.id}}));
    ASSERT_TRUE(answer.ok) << answer.payload;
    // The empty result is asserted only if the clock is still before `send_at` after the call. A
    // slow run that ended later may already have sent the message, and `sent_early` records that.
    if (now_seconds() < send_at) {
        EXPECT_EQ(answer.payload, R"({"sent":0,"woke":0})");
    }
    const int sent_early = JsonV::parse(answer.payload)["sent"].get<int>();
    wait_until_past(send_at);

    // Two runs at once: the message goes out once.
    auto first = std::async(std::launch::async, [&] { return call("run_due", args_json({{"account", a.id}})); });
    auto second = std::async(std::launch::async, [&] { return call("run_due", args_json({{"account", a.id}})); });
    auto r1 = first.get(), r2 = second.get();
    ASSERT_TRUE(r1.ok) << r1.payload;
    ASSERT_TRUE(r2.ok) << r2.payload;
    JsonV j1 = JsonV::parse(r1.payload), j2 = JsonV::parse(r2.payload);
    EXPECT_EQ(sent_early + j1["sent"].get<int>() + j2["sent"].get<int>(), 1);
    auto got = wait_received(user.login, marker);
    ASSERT_TRUE(got);
    // The half-second pause gives a duplicate from the second run time to land before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_received(user.login, marker), 1);
    EXPECT_EQ(got->meta["rcpt_tos"].size(), 4u);
    // The private scheduling headers are stripped before sending. The Sent copy is the same sent
    // bytes, with the Message-ID assigned at scheduling time.
    EXPECT_EQ(got->bytes.find("X-Quillery"), std::string::npos);
    EXPECT_TRUE(folder_messages(*pool, a.id, "Scheduled").empty());
    auto sent = folder_messages(*pool, a.id, "Sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, got->bytes);
    EXPECT_EQ(message_id(got->bytes), id) << "the id given when scheduling is the one sent";

    // Without a readable time only send_scheduled_now sends; without recipients it fails.
    ASSERT_TRUE(run(imap::append_message(*pool, a.id, "Scheduled", "Subject: none\r\n\r\nbody\r\n", std::nullopt)));
    auto waiting = folder_messages(*pool, a.id, "Scheduled");
    ASSERT_EQ(waiting.size(), 1u);
    answer = call("run_due", args_json({{"account", a.id}}));
    EXPECT_EQ(answer.payload, R"({"sent":0,"woke":0})");
    answer = call("send_scheduled_now", args_json({{"account", a.id}, {"uid", waiting[0].uid}}));
    EXPECT_EQ(answer.payload, "missing destination address, invalid envelope");
    EXPECT_EQ(folder_messages(*pool, a.id, "Scheduled").size(), 1u);
    // A UID that is not in the folder gets the shared "no longer in the folder" text.
    answer = call("send_scheduled_now", args_json({{"account", a.id}, {"uid", 999}}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, "this message is no longer in the folder");
}

TEST_F(Sending, SnoozeAndWake) {
    MailUser user = add_mail_user();
    Account a = stored_account(user);
    // Three messages already marked seen get UIDs 1 to 3. UIDs 1 and 2 are snoozed below, and UID
    // 3 stays in INBOX.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(run(imap::append_message(*pool, a.id, "INBOX", fmt::format("Subject: m{}\r\n\r\nx\r\n", i),
                                             std::string("(\\Seen)"))));
    auto answer = call("snooze", args_json({{"account", a.id}, {"folder", "INBOX"}, {"uid", 1}, {"until", now_seconds()}}));
    EXPECT_EQ(answer.payload, "pick a time in the future");
    // `soon` must wake during this test. `later`, about 28 hours ahead, must still be asleep when
    // the test checks.
    const int64_t soon = now_seconds() + kNotDueYet, later = now_seconds() + 100000;
    for (auto [uid, until] : {std::pair{1, soon}, std::pair{2, later}}) {
        answer = call("snooze", args_json({{"account", a.id}, {"folder", "INBOX"}, {"uid", uid}, {"until", until}}));
        ASSERT_TRUE(answer.ok) << answer.payload;
    }
    auto snoozed = folder_messages(*pool, a.id, "Snoozed");
    ASSERT_EQ(snoozed.size(), 2u);
    // UID 1 was snoozed first, so it is the first message in Snoozed. It carries the keyword for
    // its wake time and keeps `\Seen`.
    EXPECT_TRUE(has(snoozed[0].flags, mail::snooze_keyword(soon)));
    EXPECT_TRUE(has(snoozed[0].flags, "\\Seen"));
    // A second keyword on the first message: waking must take both off.
    ASSERT_TRUE(run(imap_command(*pool, a.id, fmt::format("UID STORE {} +FLAGS ($SnoozedUntil5)", snoozed[0].uid))));

    // Not due yet: nothing wakes (a run that ended after the time may have woken it).
    answer = call("run_due", args_json({{"account", a.id}}));
    ASSERT_TRUE(answer.ok) << answer.payload;
    if (now_seconds() < soon) {
        EXPECT_EQ(answer.payload, R"({"sent":0,"woke":0})");
    }
    const int woke_early = JsonV::parse(answer.payload)["woke"].get<int>();
    wait_until_past(soon);
    answer = call("run_due", args_json({{"account", a.id}}));
    // The second run reports one woken message, unless the first run already woke it because the
    // time passed during that call.
    EXPECT_EQ(answer.payload, woke_early ? R"({"sent":0,"woke":0})" : R"({"sent":0,"woke":1})");
    auto inbox = folder_messages(*pool, a.id, "INBOX");
    // INBOX now holds the untouched UID 3 and the woken first message. No `$SnoozedUntil` keyword
    // may remain, including the extra one stored by hand.
    ASSERT_EQ(inbox.size(), 2u);
    for (const auto& m : inbox) {
        for (const auto& f : m.flags) EXPECT_FALSE(f.starts_with("$SnoozedUntil")) << f;
        if (m.body.starts_with("Subject: m0")) {
            // A woken message loses `\Seen`, so it comes back as unread.
            EXPECT_FALSE(has(m.flags, "\\Seen"));
        }
    }
    // unsnooze wakes the later one at once; a UID not there is refused and changes nothing.
    snoozed = folder_messages(*pool, a.id, "Snoozed");
    ASSERT_EQ(snoozed.size(), 1u);
    EXPECT_EQ(call("unsnooze", args_json({{"account", a.id}, {"uid", 4242}})).payload,
              "this message is no longer in the folder");
    EXPECT_EQ(call("unsnooze", args_json({{"account", a.id}, {"uid", snoozed[0].uid}})).payload, "null");
    EXPECT_TRUE(folder_messages(*pool, a.id, "Snoozed").empty());
    // INBOX is back to all three messages after the later one is woken on demand.
    EXPECT_EQ(folder_messages(*pool, a.id, "INBOX").size(), 3u);
}

// ---- Actions on a message that is no longer there ----

constexpr std::string_view kGone = "this message is no longer in the folder";

// The bodies of the folder's messages, by UID.
std::vector<std::pair<uint32_t, std::string>> uids_and_bodies(imap::Pool& pool, const std::string& id,
                                                              const std::string& folder) {
    // Keeps only the UID and the body of each message, for checking which message survived.
    std::vector<std::pair<uint32_t, std::string>> out;
    for (auto& m : folder_messages(pool, id, folder)) out.emplace_back(m.uid, std::move(m.body));
    return out;
}

// Another client removes the first message of each folder; cancelling, sending now,
// unsnoozing and moving it are then refused with one text, and nothing else moves,
// goes out or wakes.
TEST_F(Sending, ActionsOnAMessageRemovedElsewhere) {
    MailUser user = add_mail_user();
    Account a = stored_account(user);
    // The account's folders are loaded before anything is appended to Scheduled or Snoozed.
    ASSERT_TRUE(run(imap::account_folders(*pool, a.id)));
    const std::string marker = unique_marker();
    // The wake time is far ahead, so nothing here can wake by time.
    const std::string snooze_flags = "(" + mail::snooze_keyword(now_seconds() + 100000) + ")";
    // In each folder "removed" gets UID 1 and "kept" gets UID 2. The send time of 1000 seconds
    // after 1970 makes both scheduled messages already due.
    for (const std::string name : {"removed", "kept"}) {
        const std::string subject = fmt::format("Subject: {} {}\r\n\r\nx\r\n", name, marker);
        ASSERT_TRUE(run(imap::append_message(*pool, a.id, "Scheduled",
                                             mail::scheduled_form(1000, {"ann@example.test"}, subject), std::nullopt)));
        ASSERT_TRUE(run(imap::append_message(*pool, a.id, "Snoozed", subject, snooze_flags)));
        ASSERT_TRUE(run(imap::append_message(*pool, a.id, "INBOX", subject, std::nullopt)));
    }
    // The commands' own connection has each folder open before the removal.
    for (const std::string folder : {"Scheduled", "Snoozed", "INBOX"}) {
        auto page = call("messages", args_json({{"account", a.id}, {"folder", folder}, {"before", 0}, {"limit", 50}}));
        ASSERT_TRUE(page.ok) << page.payload;
        // The test's own connection deletes and expunges UID 1 only, through a separate session
        // from the one the commands have open.
        ASSERT_TRUE(run(imap_command(*pool, a.id, "SELECT \"" + folder + "\"")));
        ASSERT_TRUE(run(imap_command(*pool, a.id, "UID STORE 1 +FLAGS (\\Deleted)")));
        ASSERT_TRUE(run(imap_command(*pool, a.id, "UID EXPUNGE 1")));
    }
    // The first action, a move from Scheduled to Drafts, is how a scheduled send is cancelled. The
    // last one moves a snoozed message back by hand.
    const std::vector<std::pair<std::string, JsonV>> actions{
        {"move_message", {{"account", a.id}, {"folder", "Scheduled"}, {"uid", 1}, {"target", "Drafts"}}},
        {"send_scheduled_now", {{"account", a.id}, {"uid", 1}}},
        {"unsnooze", {{"account", a.id}, {"uid", 1}}},
        {"move_message", {{"account", a.id}, {"folder", "INBOX"}, {"uid", 1}, {"target", "Archive"}}},
        {"move_message", {{"account", a.id}, {"folder", "Snoozed"}, {"uid", 1}, {"target", "INBOX"}}},
    };
    for (const auto& [name, args] : actions) {
        SCOPED_TRACE(name + " " + args.dump());
        auto answer = call(name, args_json(args));
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.payload, kGone);
    }
    // Every folder still holds exactly the kept message at UID 2. Nothing reached Drafts or
    // Archive, and no mail went out.
    for (const std::string folder : {"Scheduled", "Snoozed", "INBOX"}) {
        SCOPED_TRACE(folder);
        auto left = uids_and_bodies(*pool, a.id, folder);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].first, 2u);
        EXPECT_NE(left[0].second.find("kept " + marker), std::string::npos);
    }
    EXPECT_TRUE(folder_messages(*pool, a.id, "Drafts").empty());
    EXPECT_TRUE(folder_messages(*pool, a.id, "Archive").empty());
    EXPECT_EQ(count_received(user.login, marker), 0);
    // What is still there is still acted on.
    EXPECT_EQ(call("move_message", args_json({{"account", a.id}, {"folder", "INBOX"}, {"uid", 2}, {"target", "Archive"}}))
                  .payload,
              "null");
    // The same move on a UID that still exists succeeds, so the refusals above came from the
    // removal and not from the command.
    EXPECT_EQ(folder_messages(*pool, a.id, "Archive").size(), 1u);
}

// A due run and the cancel of the message it is due to send, at once: exactly one
// of them has it. Either it went out (and the cancel is refused) or it is in Drafts
// (and nothing went out).
TEST_F(Sending, CancelAndDueRunAtOnceOneWins) {
    MailUser user = add_mail_user();
    Account a = stored_account(user);
    ASSERT_TRUE(run(imap::account_folders(*pool, a.id)));
    // Six rounds let each side start first three times.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string marker = unique_marker();
        // The message is already due, so the concurrent `run_due` will try to send it.
        ASSERT_TRUE(run(imap::append_message(
            *pool, a.id, "Scheduled",
            mail::scheduled_form(1000, {"ann@example.test"}, fmt::format("Subject: race {}\r\n\r\nx\r\n", marker)),
            std::nullopt)));
        auto waiting = folder_messages(*pool, a.id, "Scheduled");
        ASSERT_EQ(waiting.size(), 1u);
        const std::string cancel_args = args_json(
            {{"account", a.id}, {"folder", "Scheduled"}, {"uid", waiting[0].uid}, {"target", "Drafts"}});
        const std::string run_args = args_json({{"account", a.id}});
        // Each goes first in turn.
        std::future<Answer> cancel, due;
        // The two orders alternate between rounds. Thread start order still does not fix which one
        // reaches the server first.
        if (round % 2 == 0) {
            cancel = std::async(std::launch::async, [&] { return call("move_message", cancel_args); });
            due = std::async(std::launch::async, [&] { return call("run_due", run_args); });
        } else {
            due = std::async(std::launch::async, [&] { return call("run_due", run_args); });
            cancel = std::async(std::launch::async, [&] { return call("move_message", cancel_args); });
        }
        const Answer c = cancel.get(), d = due.get();
        // `run_due` succeeds either way. Only its `sent` count and the cancel's answer show which
        // side won.
        ASSERT_TRUE(d.ok) << d.payload;
        const int sent = JsonV::parse(d.payload)["sent"].get<int>();
        int in_drafts = 0;
        for (const auto& m : folder_messages(*pool, a.id, "Drafts"))
            if (m.body.find(marker) != std::string::npos) ++in_drafts;
        // Scheduled ends up empty in both outcomes. The message is either in Drafts or sent, never
        // left behind and never both.
        EXPECT_TRUE(folder_messages(*pool, a.id, "Scheduled").empty());
        if (c.ok) {
            EXPECT_EQ(c.payload, "null");
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(in_drafts, 1);
            EXPECT_EQ(count_received(user.login, marker), 0);
        } else {
            EXPECT_EQ(c.payload, kGone);
            EXPECT_EQ(sent, 1);
            EXPECT_EQ(in_drafts, 0);
            EXPECT_TRUE(wait_received(user.login, marker));
        }
    }
}

// ---- The password change ----

namespace {

// Builds an account on the host whose password form the change command supports. The username
// varies per case, but `id` comes from the fixed address, so sequential cases reuse one id.
Account ours_account(const std::string& username) {
    Account a;
    a.id = new_account_id("someone@marrowby.com");
    a.name = "Someone";
    a.email = "someone@marrowby.com";
    a.username = username;
    a.incoming_host = "mail.marrowby.com";
    a.incoming_port = 993;
    a.smtp_host = "mail.marrowby.com";
    a.smtp_port = 587;
    a.smtp_security = Security::starttls;
    return a;
}

// Returns JSON null when the form never received a request for this username. The file is named by
// the username exactly as the form saw it.
JsonV form_request(const std::string& username) {
    const fs::path p = fs::path(std::getenv("PWFORM_OUT")) / (username + ".json");
    if (!fs::exists(p)) return nullptr;
    return JsonV::parse(slurp(p));
}

}  // namespace

// The proxy variables are set so that the HTTPS client reaches the form through the local CONNECT
// proxy. The NO_PROXY variants are cleared so that no host bypasses it.
TEST_F(Sending, PasswordChangeThroughTheForm) {
    ::setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", env_port("PWFORM_PROXY")).c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    const std::string tag = unique_marker();
    struct Case {
        std::string username;
        std::string error;  // empty: success
    };
    // The username picks the form's reply. An empty `error` means the change must succeed, and any
    // other text is the required start of the answer.
    const std::vector<Case> cases = {
        {"OK-Upper" + tag + "@Marrowby.com", ""},
        {"ok500" + tag, ""},
        {"lower" + tag, "ok"},
        {"err" + tag, "wrong password"},
        {"errbare" + tag, "ERR"},
        {"empty" + tag, "the server refused the change"},
        {"busy" + tag, "too many attempts - wait a minute and try again"},
        {"hop" + tag, ""},
        {"loop" + tag, "could not reach the mail server: error following redirect for url ("},
        {"tohttp" + tag, "could not reach the mail server: error following redirect for url ("},
        {"toother" + tag, "could not reach the mail server: error following redirect for url ("},
    };
    for (const auto& c : cases) {
        Account a = ours_account(c.username);
        ASSERT_TRUE(store_account(a, "old password"));
        auto answer = call("change_password",
                           args_json({{"account", a.id}, {"current", "cur pässword&=+"}, {"new", "nèw-pässwörd"}}));
        // The stored password changes only on success. Every failure leaves "old password" in
        // place.
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok) << c.username << ": " << answer.payload;
            EXPECT_EQ(answer.payload, "null");
            EXPECT_EQ(*load_password(a.id), "nèw-pässwörd");
        } else {
            EXPECT_EQ(answer.payload.rfind(c.error, 0), 0u) << c.username << ": " << answer.payload;
            EXPECT_EQ(*load_password(a.id), "old password");
        }
    }
    // The form saw the username in lower case, both in the file name and in the body below.
    JsonV seen = form_request(("ok-upper" + tag + "@marrowby.com"));
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["path"], "/quillery/password");
    // The body is form-urlencoded. Spaces become '+', and '&', '=' and '+' inside the current
    // password are percent-escaped so they cannot split fields. Non-ASCII letters are escaped as
    // UTF-8 bytes.
    EXPECT_EQ(seen["body"], "username=ok-upper" + tag + "%40marrowby.com&curpass=cur+p%C3%A4ssword%26%3D%2B"
                            "&newpass=n%C3%A8w-p%C3%A4ssw%C3%B6rd");
    std::vector<std::string> names;
    for (const auto& h : seen["headers"]) names.push_back(h[0]);
    std::sort(names.begin(), names.end());
    // Only these four headers are sent, compared sorted and by name.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
    // The redirect to plain HTTP is refused, but the first request did reach the form.
    EXPECT_TRUE(form_request("tohttp" + tag).is_object());
    EXPECT_FALSE(fs::exists(fs::path(std::getenv("PWFORM_OUT")) / "connects.log") &&
                 slurp(fs::path(std::getenv("PWFORM_OUT")) / "connects.log").find("other.example") != std::string::npos)
        << "a redirect to another host must not be followed";

    // Refused before any request: short passwords, and accounts of other services.
    Account a = ours_account("short" + tag);
    // The next call is refused before any request is made.
    ASSERT_TRUE(store_account(a, "old"));
    // Nine "é" are nine characters but eighteen UTF-8 bytes. The refusal shows the minimum of 10
    // is counted in characters.
    auto answer = call("change_password", args_json({{"account", a.id}, {"current", ""}, {"new", "ééééééééé"}}));
    EXPECT_EQ(answer.payload, "the new password must be at least 10 characters");
    MailUser user = add_mail_user();
    Account other = stored_account(user);
    // An account on any other host is refused outright, and the form gets no request for it.
    answer = call("change_password", args_json({{"account", other.id}, {"current", "x"}, {"new", "0123456789"}}));
    EXPECT_EQ(answer.payload, "the password of this account cannot be changed from here");
    EXPECT_TRUE(form_request(user.login).is_null());
}

// Both cases run at once, with a 90-second call timeout, so only the command's own time limit can
// end them. Finishing between 29 and 40 seconds shows they ran in parallel against a limit of
// about 30 seconds. Run one after the other they would take about 60.
TEST_F(Sending, PasswordChangeTimeLimit) {
    ::setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", env_port("PWFORM_PROXY")).c_str(), 1);
    const std::string tag = unique_marker();
    struct Case {
        std::string username, error;
    };
    const Case cases[] = {{"stall" + tag, "the mail server's answer was cut off - the password may or may not have been changed"},
                          {"silent" + tag, "could not reach the mail server: error sending request for url (https://mail.marrowby.com/quillery/password)"}};
    std::vector<std::future<Answer>> answers;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        Account a = ours_account(c.username);
        // Each case gets its own id because the two calls run concurrently. The shared id from
        // `ours_account` would make them overwrite each other.
        a.id = new_account_id(c.username + "@marrowby.com");
        ASSERT_TRUE(store_account(a, "old password"));
        answers.push_back(std::async(std::launch::async, [id = a.id] {
            return call("change_password", JsonV{{"account", id}, {"current", "x"}, {"new", "0123456789"}}.dump(),
                        std::chrono::seconds(90));
        }));
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        Answer got = answers[i].get();
        EXPECT_EQ(got.payload.rfind(cases[i].error, 0), 0u) << got.payload;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(40));
}
