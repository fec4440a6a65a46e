// Search, the flagged messages and folder management on an IMAP account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/pool.hpp"
#include "mail/summary.hpp"

namespace quillery::imap {

inline constexpr uint32_t kSearchKept = 100;
inline constexpr uint32_t kStarredKept = 200;

// The query as it goes between the quotes of the search line: without
// backslashes and double quotes.
std::string clean_query(std::string_view query);

// The matches of one folder, newest first: the server's 100 newest.
asio::awaitable<Result<std::vector<Summary>>> search_messages(Pool& pool, std::string account_id,
                                                              std::string folder, std::string query);

// The flagged messages of one folder, newest first: the server's 200 newest.
asio::awaitable<Result<std::vector<Summary>>> flagged_messages(Pool& pool, std::string account_id,
                                                               std::string folder);

// Folder management; names the user typed are encoded to modified UTF-7 (a new
// folder's also put below the personal namespace's prefix), names from the
// server's list are sent as they are.
asio::awaitable<Status> create_folder(Pool& pool, std::string account_id, std::string name);
asio::awaitable<Status> rename_folder(Pool& pool, std::string account_id, std::string from, std::string to);
asio::awaitable<Status> delete_folder(Pool& pool, std::string account_id, std::string name);

}  // namespace quillery::imap
