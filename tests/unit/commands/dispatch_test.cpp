// The command handler: which names are commands, the argument errors, the error
// text rule, and one answer per request whatever the task does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "core/args.hpp"
#include "call.hpp"
#include "commands/command.hpp"
#include "core/error.hpp"
#include "commands/dispatch.hpp"

using quillery::testing_support::call;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty directory under the system temp path, named with the process id, and
// points XDG_CONFIG_HOME at it. Commands that read the config therefore start with no saved
// accounts.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("dispatch-" + std::to_string(::getpid()));
        // Clears anything left over from an earlier run that had the same process id.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The full list of command names. The size check below means adding or removing a command must
// also update this table.
const char* const kCommands[] = {
    "send",          "search",          "unread",         "snooze",          "folders",       "run_due",
    "starred",       "messages",        "set_flag",       "unsnooze",        "providers",     "save_account",
    "open_message",  "move_message",    "list_accounts",  "create_folder",   "rename_folder", "delete_folder",
    "password_plan", "schedule_send",   "guess_settings", "remove_account",  "delete_message",
    "save_attachment", "change_password", "save_new_password", "send_scheduled_now",
};

TEST_F(Dispatch, EveryCommandIsHandledAndAnsweredOnce) {
    ASSERT_EQ(std::size(kCommands), 27u);
    for (const char* name : kCommands) {
        // Each command gets the empty object as its arguments. Success or failure, it must be
        // handled and answered exactly once.
        auto a = call(name, "{}");
        EXPECT_TRUE(a.handled) << name;
        EXPECT_EQ(a.answers, 1) << name;
    }
}

TEST_F(Dispatch, NamesThatAreNotCommands) {
    // Only exact names match. A change of case, a space before or after, an extra or missing
    // suffix, a trailing newline and the empty name all miss.
    const char* const names[] = {
        "List_accounts", "LIST_ACCOUNTS", "list_accounts2", "list_accounts ", " list_accounts", "sendx",
        "abcde",         "abcdefghij",    "abcdefghijk",    "abcdefghijklmnop", "", "sen",
        "send_scheduled_now_", "plugin:opener|open_url", "folders\n",
    };
    for (const char* name : names) {
        auto a = call(name, "{}");
        EXPECT_FALSE(a.handled) << '"' << name << '"';
        EXPECT_EQ(a.answers, 1) << name;
        EXPECT_FALSE(a.ok);
        // An unhandled name still gets exactly one failing answer, and its text is what
        // command_not_found builds.
        EXPECT_EQ(a.payload, std::string("Command ") + name + " not found");
    }
    EXPECT_EQ(quillery::command_not_found("list_accounts2"), "Command list_accounts2 not found");
}

TEST_F(Dispatch, SynchronousCommandsAnswerAtOnce) {
    // Unknown keys in the arguments are ignored. With no accounts file the list is "[]", and
    // listing does not create the file.
    auto accounts = call("list_accounts", R"({"ignored": 1})");
    EXPECT_TRUE(accounts.ok);
    EXPECT_EQ(accounts.payload, "[]");
    EXPECT_FALSE(fs::exists(dir_ / "quillery" / "accounts.json"));

    auto plan = call("password_plan", R"({"account":"nobody"})");
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.payload, "account not found");
}

TEST_F(Dispatch, ArgumentErrors) {
    struct Case {
        const char* name;
        const char* args;
        const char* text;
    };
    // Fields are checked in the order email, provider, protocol, and only the first fault is
    // reported. So "{}" reports email, not provider. Protocol names are case-sensitive: "IMAP" is
    // refused.
    const Case cases[] = {
        {"guess_settings", "{}",
         "invalid args `email` for command `guess_settings`: command guess_settings missing required key email"},
        {"guess_settings", R"({"provider":"","protocol":"imap"})",
         "invalid args `email` for command `guess_settings`: command guess_settings missing required key email"},
        {"guess_settings", R"({"email":5,"provider":"","protocol":"imap"})",
         "invalid args `email` for command `guess_settings`: invalid type: integer `5`, expected a string"},
        {"guess_settings", R"({"email":null,"provider":"","protocol":"imap"})",
         "invalid args `email` for command `guess_settings`: invalid type: null, expected a string"},
        {"guess_settings", R"({"email":"a@b.c","protocol":"imap"})",
         "invalid args `provider` for command `guess_settings`: command guess_settings missing required key provider"},
        {"guess_settings", R"({"email":"a@b.c","provider":"","protocol":"smtp"})",
         "invalid args `protocol` for command `guess_settings`: unknown variant `smtp`, expected `imap` or `pop3`"},
        {"guess_settings", R"({"email":"a@b.c","provider":"","protocol":"IMAP"})",
         "invalid args `protocol` for command `guess_settings`: unknown variant `IMAP`, expected `imap` or `pop3`"},
        {"password_plan", "{}",
         "invalid args `account` for command `password_plan`: command password_plan missing required key account"},
        {"password_plan", R"({"account":["x"]})",
         "invalid args `account` for command `password_plan`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.args);
        EXPECT_TRUE(a.handled);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.payload, c.text) << c.args;
    }
}

TEST(Args, NumbersAndTexts) {
    using quillery::Args;
    struct Case {
        const char* value;
        bool ok;
        const char* reason;
    };
    // u32 takes only integers from 0 to 4294967295. A negative or overflowing integer is an
    // "invalid value". A fraction, an exponent form, a string, null or a boolean is an "invalid
    // type". A literal too large for 64 bits is read as floating point, which explains the wording
    // of the last case.
    const Case u32_cases[] = {
        {"0", true, ""},
        {"4294967295", true, ""},
        {"-1", false, "invalid value: integer `-1`, expected u32"},
        {"1.5", false, "invalid type: floating point `1.5`, expected u32"},
        {"4294967296", false, "invalid value: integer `4294967296`, expected u32"},
        {"\"1\"", false, "invalid type: string \"1\", expected u32"},
        {"null", false, "invalid type: null, expected u32"},
        {"true", false, "invalid type: boolean `true`, expected u32"},
        {"1e2", false, "invalid type: floating point `1e2`, expected u32"},
        {"99999999999999999999999", false,
         "invalid type: floating point `99999999999999999999999`, expected u32"},
    };
    for (const auto& c : u32_cases) {
        Args args("messages", std::string(R"({"limit":)") + c.value + "}");
        auto v = args.u32("limit");
        EXPECT_EQ(v.has_value(), c.ok) << c.value;
        if (!c.ok) {
            EXPECT_EQ(v.error(), std::string("invalid args `limit` for command `messages`: ") + c.reason) << c.value;
        }
    }
    // i64 takes the whole signed range, and 2^63 is one past it. u64 reaches 2^64 - 1.
    Args big(R"(x)", R"({"n":-9223372036854775808,"m":9223372036854775808,"u":18446744073709551615})");
    EXPECT_EQ(*big.i64("n"), INT64_MIN);
    EXPECT_FALSE(big.i64("m").has_value());
    EXPECT_EQ(*big.u64("u"), UINT64_MAX);

    // text gives no value for null. Escapes, including a surrogate pair, are decoded to UTF-8.
    Args texts("open_message", R"({"folder":null,"name":"a\"b\\c\u00e9\ud83d\ude00","markRead":true})");
    EXPECT_FALSE(texts.text("folder").has_value());
    EXPECT_EQ(*texts.text("name"), "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(*texts.boolean("markRead"), true);

    Args optional("send", R"({"replyToUid":null,"replyFolder":"INBOX"})");
    // optional returns an outer result holding an inner optional. Null or an absent key succeeds
    // with no value; a present value of the wrong type fails the outer result.
    auto uid = optional.optional("replyToUid", &quillery::json::read_u32);
    ASSERT_TRUE(uid.has_value());
    EXPECT_FALSE(uid->has_value());
    auto absent = optional.optional("other", &quillery::json::read_u32);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    auto folder = optional.optional("replyFolder", &quillery::json::read_text);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->value(), "INBOX");
    auto bad = Args("send", R"({"replyToUid":"7"})").optional("replyToUid", &quillery::json::read_u32);
    EXPECT_FALSE(bad.has_value());

    // Not an object, or not JSON at all: every argument is missing.
    for (const char* text : {"[]", "", "{\"a\":", "null"}) {
        // Text that is not a JSON object is treated as an object with no keys, so every read
        // reports the key as missing.
        Args a("folders", text);
        EXPECT_EQ(a.text("account").error(),
                  "invalid args `account` for command `folders`: command folders missing required key account");
    }
    // A lone surrogate is refused with a clear text.
    auto lone = Args("folders", R"({"account":"\ud800"})").text("account");
    EXPECT_FALSE(lone.has_value());
}

TEST(ErrorText, Rule) {
    using quillery::Error;
    using quillery::error_text;
    struct Case {
        std::vector<std::string> chain;
        const char* text;
    };
    // error_text joins the chain in order with ": ", without trimming or escaping. An empty part
    // still gets its separator, as in "A: ".
    const Case cases[] = {
        {{"A"}, "A"},
        {{"A", "B"}, "A: B"},
        {{"A", "B", "C"}, "A: B: C"},
        {{"A", ""}, "A: "},
        {{"sign-in refused: no response", "x: y"}, "sign-in refused: no response: x: y"},
        {{" padded ", "Line\nbreak."}, " padded : Line\nbreak."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(Error{c.chain}), c.text);
    // context() puts its text in front, so the last context added comes first.
    EXPECT_EQ(error_text(Error::msg("root").context("middle").context("outer")), "outer: middle: root");
}

using quillery::asio::awaitable;
using quillery::CommandResult;

// Each task runs through spawn_task and answers through its Responder. A thrown exception becomes
// a failing "internal error: <what>" answer.
TEST(Tasks, OneAnswerEvenWhenTheTaskThrows) {
    using quillery::Request;
    using quillery::Responder;
    struct Case {
        quillery::CommandTask task;
        bool ok;
        const char* payload;
    };
    const Case cases[] = {
        {+[](std::shared_ptr<quillery::imap::Pool>, const quillery::Args&) -> awaitable<CommandResult> {
             co_return std::string("null");
         },
         true, "null"},
        {+[](std::shared_ptr<quillery::imap::Pool>, const quillery::Args&) -> awaitable<CommandResult> {
             co_return std::unexpected(std::string("account not found"));
         },
         false, "account not found"},
        {+[](std::shared_ptr<quillery::imap::Pool>, const quillery::Args&) -> awaitable<CommandResult> {
             throw std::runtime_error("boom");
             // The co_return makes the lambda a coroutine, so the throw happens inside the running
             // task rather than at the call.
             co_return std::string("null");
         },
         false, "internal error: boom"},
    };
    for (const auto& c : cases) {
        std::mutex m;
        std::condition_variable cv;
        int answers = 0;
        bool ok = false;
        std::string payload;
        quillery::spawn_task(c.task, Request{"x", "{}", Responder([&](bool o, std::string p) {
                                                 std::lock_guard g(m);
                                                 ++answers;
                                                 ok = o;
                                                 payload = std::move(p);
                                                 cv.notify_all();
                                             })});
        std::unique_lock lock(m);
        // Waits up to ten seconds for the first answer. It then sleeps 20 ms with the lock
        // released, so that a second answer, if one came, would be counted before the check.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers > 0; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(payload, c.payload);
    }
}

TEST(Tasks, DroppedResponderStillAnswers) {
    int answers = 0;
    std::string payload;
    {
        quillery::Responder r([&](bool ok, std::string p) {
            ++answers;
            EXPECT_FALSE(ok);
            payload = std::move(p);
        });
        // The responder and its copy both go out of scope without answering. The callback must
        // then run once, with a failure.
        auto copy = r;
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(payload, "the command ended without an answer");

    answers = 0;
    {
        quillery::Responder r([&](bool, std::string) { ++answers; });
        r.resolve("1");
        // After resolve, reject is ignored, so only one answer is counted.
        r.reject("again");
    }
    EXPECT_EQ(answers, 1);
}

}  // namespace
