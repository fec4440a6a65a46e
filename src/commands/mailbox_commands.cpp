// The mailbox commands: folder list, pages of messages, unread counts.
#include <fmt/format.h>

#include "commands/scheduled_claim.hpp"
#include "commands/tasks.hpp"
#include "core/json_write.hpp"
#include "mailbox/mailbox.hpp"

namespace quillery {

asio::awaitable<CommandResult> task_folders(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto folders = co_await mailbox::account_folders(*pool, *account);
    if (!folders) co_return command_error(std::move(folders.error()));
    Json list = Json::array();
    for (const auto& f : *folders) list.push_back(write_folder(f));
    co_return compact(list);
}

asio::awaitable<CommandResult> task_messages(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account = args.text("account");
    if (!account) co_return std::unexpected(account.error());
    auto folder = args.text("folder");
    if (!folder) co_return std::unexpected(folder.error());
    auto before = args.u32("before");
    if (!before) co_return std::unexpected(before.error());
    auto limit = args.u32("limit");
    if (!limit) co_return std::unexpected(limit.error());
    uint32_t page_size = std::clamp<uint32_t>(*limit, 1, 200);
    auto page = co_await mailbox::message_page(*pool, *account, *folder, *before, page_size);
    if (!page) co_return command_error(std::move(page.error()));
    // A claim is told as being sent or as perhaps sent by what this process saw of it.
    co_await tell_scheduled_states(*pool, *account, *folder, page->items);
    // Written directly: a page is answered often and the JSON value tree costs more
    // than the summaries themselves.
    std::string answer;
    answer.reserve(32 + page->items.size() * 512);
    answer += "{\"items\":[";
    for (size_t i = 0; i < page->items.size(); ++i) {
        if (i > 0) answer += ',';
        append_summary_json(answer, page->items[i]);
    }
    answer += fmt::format("],\"total\":{}}}", page->total);
    co_return answer;
}

asio::awaitable<CommandResult> task_unread(std::shared_ptr<imap::Pool> pool, const Args& args) {
    auto account_id = args.text("account");
    if (!account_id) co_return std::unexpected(account_id.error());
    auto folder = args.text("folder");
    if (!folder) co_return std::unexpected(folder.error());
    auto count = co_await mailbox::unread_count(*pool, *account_id, *folder);
    if (!count) co_return command_error(std::move(count.error()));
    co_return fmt::format("{}", *count);
}

}  // namespace quillery
