// The strict JSON reader through both of its entry points: the accounts file and
// a command's named arguments. Besides not crashing:
//  - accounts read from a file write back and read again to the same accounts
//    (when their texts are UTF-8, which the writer keeps as it is);
//  - on UTF-8 text without deep nesting, the reader takes a value exactly when
//    another JSON parser (nlohmann's) does;
//  - every refusal has a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/store.hpp"
#include "core/args.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace {

using namespace quillery;

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "json: %s\n", what.c_str());
    std::abort();
}

bool utf8_texts(const Account& a) {
    for (const std::string* s : {&a.id, &a.name, &a.email, &a.username, &a.incoming_host, &a.smtp_host, &a.signature})
        if (!valid_utf8(*s)) return false;
    return true;
}

void accounts_file(std::string_view text) {
    auto accounts = parse_accounts_text(text);
    if (!accounts) {
        if (error_text(accounts.error()).empty()) fault("an accounts file was refused without a message");
        return;
    }
    for (const auto& a : *accounts)
        if (!utf8_texts(a)) return;
    const std::string written = write_accounts_pretty(*accounts);
    auto again = parse_accounts_text(written);
    if (!again) fault("accounts written back do not read again: " + error_text(again.error()));
    if (*again != *accounts) fault("accounts written back read as different accounts");
}

template <class T>
void check(const ArgResult<T>& r) {
    if (!r && r.error().empty()) fault("an argument was refused without a message");
}

// The arguments as the commands read them: save_account's record, and the
// scalar readers under the names commands use.
void command_arguments(std::string_view text) {
    const Args args("save_account", text);
    check(args.get("input", &read_account_input));
    check(args.text("password"));
    check(args.get("protocol", &read_protocol));
    check(args.get("security", &read_security));
    check(args.u32("uid"));
    check(args.u64("size"));
    check(args.i64("send_at"));
    check(args.boolean("value"));
    check(args.optional("until", &json::read_i64));
}

// Deeper than this, a limit of the strict reader may rightly refuse what another parser takes.
int max_nesting(std::string_view text) {
    int depth = 0, most = 0;
    for (const char c : text) {
        if (c == '[' || c == '{') most = std::max(most, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return most;
}

void same_as_reference(std::string_view text) {
    // nlohmann skips a byte-order mark and ends its input at a NUL byte.
    if (!valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        max_nesting(text) > 100)
        return;
    const Status ours = json::parse_whole(text, [](json::Reader& r) { r.skip_value(); }, true);
    bool theirs = nlohmann::json::accept(text);
    if (!theirs && ours) {
        // nlohmann refuses numbers beyond the range of a double, which JSON's grammar allows.
        try {
            (void)nlohmann::json::parse(text);
        } catch (const nlohmann::json::out_of_range& e) {
            if (e.id == 406) return;
        } catch (const nlohmann::json::exception&) {
        }
    }
    if (ours.has_value() != theirs)
        fault(theirs ? "refuses JSON that another parser takes: " + error_text(ours.error())
                     : "takes text that is not JSON");
    if (!ours && error_text(ours.error()).empty()) fault("a value was refused without a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    accounts_file(text);
    command_arguments(text);
    same_as_reference(text);
    return 0;
}
