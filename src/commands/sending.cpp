#include "commands/sending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "accounts/store.hpp"
#include "core/keyed_locks.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "mail/address.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"
#include "mail/scheduled_state.hpp"
#include "mail/summary.hpp"
#include "smtp/client.hpp"

namespace quillery {

// A due run's folder selected on the account's connection and the FETCH of `items`
// for its messages (or the one `only`); nothing when the folder is empty, and the
// connection is then back in the pool. With `modseq`, the mod-sequences come too
// where the server offers CONDSTORE (`condstore`).
asio::awaitable<Result<std::optional<DueMessages>>> fetch_due(imap::Pool& pool, const std::string& account_id,
                                                              const std::string& folder,
                                                              std::optional<uint32_t> only, std::string_view items,
                                                              bool modseq) {
    auto selected = co_await imap::open_folder(pool, account_id, folder);
    if (!selected) co_return fail(std::move(selected.error()));
    imap::Lease& lease = selected->lease;
    if (selected->selection.exists == 0) {
        co_await imap::return_connection(pool, account_id, std::move(lease));
        co_return std::nullopt;
    }
    bool condstore = false;
    std::string wanted(items);
    if (modseq) {
        auto offered = co_await imap::server_offers(*lease.connection, "CONDSTORE");
        if (!offered) co_return fail(std::move(offered.error()));
        condstore = *offered;
        if (condstore) wanted.insert(wanted.size() - 1, " MODSEQ");
    }
    const auto fetch = [&](const std::string& what) {
        return lease.connection->command(fmt::format("UID FETCH {} {}", mail::uid_set_text(mail::uid_text(only)), what),
                                         imap::Completion::streamed);
    };
    auto replies = co_await fetch(wanted);
    if (!replies) co_return fail(std::move(replies.error()));
    // A folder that keeps no mod-sequences may refuse to give them: read as a server
    // without CONDSTORE.
    if (condstore && lease.connection->completion_status != "OK") {
        condstore = false;
        replies = co_await fetch(std::string(items));
        if (!replies) co_return fail(std::move(replies.error()));
    }
    co_return DueMessages{std::move(lease), std::move(selected->selection), std::move(*replies), condstore};
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return ascii_iequals(f, flag); });
}

AsyncMutex& run_lock(const std::string& account_id) {
    static KeyedLocks<AsyncMutex> locks;
    return locks[account_id];
}

// Whether PERMANENTFLAGS lets the flag stay: the flag itself, or for a keyword "\*"
// (new keywords allowed). Without PERMANENTFLAGS every flag may be stored.
bool permanent_flag_kept(const std::optional<std::string>& permanent_flags, std::string_view flag) {
    if (!permanent_flags) return true;
    const bool keyword = !flag.starts_with('\\');
    std::string_view rest = *permanent_flags;
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(" ()");
        const std::string_view token = rest.substr(0, end);
        if ((keyword && token == "\\*") || ascii_iequals(token, flag)) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

int64_t now_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

std::string sent_copy_failed(std::string_view what, std::string_view folder) {
    return fmt::format("{} was sent; its copy in the {} folder could not be saved", what, folder);
}

bool sent_copy_allowed(std::string_view smtp_host) {
    return smtp_host.find("gmail.com") == std::string_view::npos &&
           smtp_host.find("outlook.com") == std::string_view::npos;
}

}  // namespace quillery
