#include "imap/mailbox_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "accounts/store.hpp"
#include "core/mutf7.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"

namespace quillery::imap {

namespace {

// Every untagged SEARCH number, highest first, at most `keep`.
std::vector<uint32_t> highest_uids(const std::vector<Response>& replies, uint32_t keep) {
    std::set<uint32_t> uids;
    for (const auto& r : replies) {
        if (r.keyword != "SEARCH") continue;
        for (const auto& v : r.values) {
            uint32_t n = 0;
            const auto* end = v.text.data() + v.text.size();
            if (v.text.empty()) continue;
            if (auto res = std::from_chars(v.text.data(), end, n); res.ec == std::errc() && res.ptr == end)
                uids.insert(n);
        }
    }
    std::vector<uint32_t> out(uids.rbegin(), uids.rend());
    if (out.size() > keep) out.resize(keep);
    return out;
}

// SELECT, the search line, and one UID FETCH of the headers of the kept UIDs.
asio::awaitable<Result<std::vector<Summary>>> search_and_fetch(Pool& pool, const std::string& account_id,
                                                               const std::string& folder, const std::string& line,
                                                               uint32_t keep) {
    auto selected = co_await open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    Lease& lease = selected->lease;
    // Judged as a whole: a search the server refuses (BADCHARSET, any NO or BAD) or
    // that is cut short says nothing about which messages match, and must not pass
    // for "no results".
    auto found = co_await lease.connection->command(line, Completion::whole);
    if (!found) co_return fail(std::move(found.error()));
    const std::vector<uint32_t> uids = highest_uids(*found, keep);
    std::vector<Summary> items;
    if (uids.empty()) {
        co_await return_connection(pool, account_id, std::move(lease));
        co_return items;
    }
    auto fetched = co_await lease.connection->command(fmt::format("UID FETCH {} {}", uid_list(uids), kSummaryItems),
                                                       Completion::streamed);
    if (!fetched) co_return fail(std::move(fetched.error()));
    co_await return_connection(pool, account_id, std::move(lease));
    co_return summaries_newest_first(*fetched);
}

// A name the user typed: refused when it holds a line break or NUL (the
// client's validation error), else encoded and quoted.
Result<std::string> typed_name(std::string_view name) {
    if (auto raw = quote(name); !raw) return fail(std::move(raw.error()));
    return quote(encode_mutf7(name));
}

// A name the user typed for a new folder, quoted: below the personal namespace's
// prefix (servers that keep every folder below the inbox refuse one at the top).
// Refused as typed_name refuses it before anything is sent.
asio::awaitable<Result<std::string>> new_folder_name(ImapConnection& connection, std::string_view name) {
    if (auto raw = quote(name); !raw) co_return fail(std::move(raw.error()));
    const std::string prefix = co_await personal_prefix(connection);
    co_return quote(typed_folder_name(prefix, name));
}

// The account's connection for folder management.
asio::awaitable<Result<Lease>> folder_connection(Pool& pool, const std::string& account_id) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    co_return co_await take_connection(pool, account_id);
}

}  // namespace

std::string clean_query(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    for (const char c : query)
        if (c != '\\' && c != '"') out.push_back(c);
    return out;
}

asio::awaitable<Result<std::vector<Summary>>> search_messages(Pool& pool, std::string account_id, std::string folder,
                                                              std::string query) {
    // The cleaned query goes between quotes; a line break or NUL would end or
    // break the command line, so it is refused before anything is sent.
    auto quoted = quote(clean_query(query));
    if (!quoted) co_return fail(std::move(quoted.error()));
    co_return co_await search_and_fetch(pool, account_id, folder, "UID SEARCH CHARSET UTF-8 TEXT " + *quoted,
                                        kSearchKept);
}

asio::awaitable<Result<std::vector<Summary>>> flagged_messages(Pool& pool, std::string account_id,
                                                               std::string folder) {
    co_return co_await search_and_fetch(pool, account_id, folder, "UID SEARCH FLAGGED", kStarredKept);
}

asio::awaitable<Status> create_folder(Pool& pool, std::string account_id, std::string name) {
    const std::string trimmed = unicode_trim(name);
    if (trimmed.empty()) co_return fail("enter a folder name");
    constexpr std::string_view context = "the server would not create that folder";
    auto lease = co_await folder_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto quoted = co_await new_folder_name(*lease->connection, trimmed);
    if (!quoted) co_return fail(std::move(quoted.error()).context(std::string(context)));
    auto created = co_await lease->connection->command("CREATE " + *quoted, Completion::whole);
    if (!created) co_return fail(std::move(created.error()).context(std::string(context)));
    (void)co_await lease->connection->command("SUBSCRIBE " + *quoted, Completion::whole);
    co_await return_connection(pool, account_id, std::move(*lease));
    co_return Status{};
}

asio::awaitable<Status> rename_folder(Pool& pool, std::string account_id, std::string from, std::string to) {
    const std::string trimmed = unicode_trim(to);
    if (trimmed.empty()) co_return fail("enter a folder name");
    constexpr std::string_view context = "the server would not rename that folder";
    auto lease = co_await folder_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto old_name = quote(from);
    if (!old_name) co_return fail(std::move(old_name.error()).context(std::string(context)));
    auto new_name = typed_name(trimmed);
    if (!new_name) co_return fail(std::move(new_name.error()).context(std::string(context)));
    auto renamed =
        co_await lease->connection->command(fmt::format("RENAME {} {}", *old_name, *new_name), Completion::whole);
    if (!renamed) co_return fail(std::move(renamed.error()).context(std::string(context)));
    (void)co_await lease->connection->command("UNSUBSCRIBE " + *old_name, Completion::whole);
    (void)co_await lease->connection->command("SUBSCRIBE " + *new_name, Completion::whole);
    co_await return_connection(pool, account_id, std::move(*lease));
    co_return Status{};
}

asio::awaitable<Status> delete_folder(Pool& pool, std::string account_id, std::string name) {
    constexpr std::string_view context = "the server would not delete that folder";
    auto lease = co_await folder_connection(pool, account_id);
    if (!lease) co_return fail(std::move(lease.error()));
    auto quoted = quote(name);
    if (!quoted) co_return fail(std::move(quoted.error()).context(std::string(context)));
    (void)co_await select_folder(*lease->connection, "INBOX");
    (void)co_await lease->connection->command("UNSUBSCRIBE " + *quoted, Completion::whole);
    auto deleted = co_await lease->connection->command("DELETE " + *quoted, Completion::whole);
    if (!deleted) co_return fail(std::move(deleted.error()).context(std::string(context)));
    co_await return_connection(pool, account_id, std::move(*lease));
    co_return Status{};
}

}  // namespace quillery::imap
