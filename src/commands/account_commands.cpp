// The account commands: add or edit (signed in first), remove, and a new password.
#include "accounts/password_change.hpp"
#include "accounts/presets.hpp"
#include "commands/tasks.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "mailbox/held_message.hpp"
#include "mailbox/mailbox.hpp"

namespace quillery {

// Builds the account from the trimmed input, keeps an id that was given and is not empty (else
// makes one from the email), and uses the email as the username when none was entered. Both server
// names must be set. Nothing is stored until a sign-in with these settings succeeds.
asio::awaitable<CommandResult> task_save_account(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto input = args.get("input", &read_account_input);
    if (!input) co_return std::unexpected(input.error());
    auto password = args.text("password");
    if (!password) co_return std::unexpected(password.error());

    Account account;
    account.email = unicode_trim(input->email);
    account.id = (input->id && !input->id->empty()) ? *input->id : new_account_id(account.email);
    account.name = unicode_trim(input->name);
    account.username = unicode_trim(input->username);
    if (account.username.empty()) account.username = account.email;
    account.protocol = input->protocol;
    account.incoming_host = unicode_trim(input->incoming_host);
    account.incoming_port = input->incoming_port;
    account.incoming_security = input->incoming_security;
    account.smtp_host = unicode_trim(input->smtp_host);
    account.smtp_port = input->smtp_port;
    account.smtp_security = input->smtp_security;
    account.accept_invalid_certs = input->accept_invalid_certs;
    account.signature = input->signature;

    if (account.incoming_host.empty() || account.smtp_host.empty())
        co_return std::unexpected(std::string("enter the incoming and outgoing (SMTP) server names"));

    // An empty password means the one already saved is used for the test sign-in, so settings can
    // be edited without typing the password again.
    std::string test_password = *password;
    if (test_password.empty()) {
        // load_password blocks on the Secret Service, so it runs on the blocking pool; `account`
        // is captured by reference and stays alive because the coroutine waits here.
        auto saved = co_await run_blocking([&account] { return load_password(account.id); });
        if (!saved) co_return command_error(std::move(saved.error()));
        test_password = std::move(*saved);
    }
    Status signed_in = co_await mailbox::check_sign_in(account, test_password);
    if (!signed_in) co_return command_error(std::move(signed_in.error()));
    // Drops any pooled connection made with the old settings before the new ones are stored.
    co_await imap::forget_connection(*pool, account.id);
    Status stored = co_await run_blocking([&account, &password] { return store_account(account, *password); });
    // The message held for the account came from its old settings (a fetch still
    // running holds nothing either).
    mailbox::forget_held_message(account.id);
    // The store's error is reported only after the held message is forgotten, so a failed store
    // still drops it.
    if (!stored) co_return command_error(std::move(stored.error()));
    // A command that opened a connection between the forget above and the store
    // signed in with the old settings; it must not stay pooled.
    co_await imap::forget_connection(*pool, account.id);
    // The answer carries the saved account, including an id made above, so the page learns it.
    co_return compact(account_json(account));
}

// Forgets the pooled connection and the held message whether or not the delete succeeds, then
// reports the delete's error, if any.
asio::awaitable<CommandResult> task_remove_account(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto id = args.text("id");
    if (!id) co_return std::unexpected(id.error());
    co_await imap::forget_connection(*pool, *id);
    Status deleted = co_await run_blocking([&id] { return delete_account(*id); });
    mailbox::forget_held_message(*id);
    if (!deleted) co_return command_error(std::move(deleted.error()));
    // Nor may one opened meanwhile outlive the account (an account added again under
    // the same id would get it).
    co_await imap::forget_connection(*pool, *id);
    // The JSON value null: success with nothing to return.
    co_return std::string("null");
}

// Signs in with the new password before storing it, so a wrong password is never saved. The pooled
// connection is dropped only after the store, so the next command signs in with the new password.
asio::awaitable<CommandResult> task_save_new_password(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto id = args.text("account");
    if (!id) co_return std::unexpected(id.error());
    auto password = args.text("password");
    if (!password) co_return std::unexpected(password.error());
    auto account = find_account(*id);
    if (!account) co_return command_error(std::move(account.error()));
    Status signed_in = co_await mailbox::check_sign_in(*account, *password);
    if (!signed_in) co_return command_error(std::move(signed_in.error()));
    Status stored = co_await run_blocking([&account, &password] { return store_account(*account, *password); });
    if (!stored) co_return command_error(std::move(stored.error()));
    co_await imap::forget_connection(*pool, *id);
    co_return std::string("null");
}

asio::awaitable<CommandResult> task_change_password(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto id = args.text("account");
    if (!id) co_return std::unexpected(id.error());
    auto current = args.text("current");
    if (!current) co_return std::unexpected(current.error());
    auto fresh = args.text("new");
    if (!fresh) co_return std::unexpected(fresh.error());
    auto account = find_account(*id);
    if (!account) co_return command_error(std::move(account.error()));
    // The account's passwords go only to the maker's own service.
    auto plan = password_plan(*id);
    if (!plan) co_return command_error(std::move(plan.error()));
    // Only accounts whose plan says the change is made in the app go on to the server request.
    if (!plan->in_app)
        co_return std::unexpected(std::string("the password of this account cannot be changed from here"));
    size_t characters = 0;
    // Counts UTF-8 code points: every byte that is not a continuation byte (10xxxxxx).
    // "pässwörd12" is 12 bytes but 10 characters, so it passes.
    for (char c : *fresh) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (characters < 10) co_return std::unexpected(std::string("the new password must be at least 10 characters"));

    // libcurl blocks: the request runs on the blocking pool, never on a worker.
    auto answer = co_await run_blocking(
        [&account, &current, &fresh] { return post_password_form(account->username, *current, *fresh); });
    if (!answer) co_return command_error(std::move(answer.error()).context("could not reach the mail server"));
    // judge_password_answer gives text only when the server refused; that text goes to the page as
    // it is.
    if (auto refused = judge_password_answer(*answer)) co_return std::unexpected(std::move(*refused));
    // The new password is stored only once the server has accepted it; the pooled connection,
    // signed in with the old one, goes after that.
    Status stored = co_await run_blocking([&account, &fresh] { return store_account(*account, *fresh); });
    if (!stored) co_return command_error(std::move(stored.error()));
    co_await imap::forget_connection(*pool, *id);
    co_return std::string("null");
}

}  // namespace quillery
