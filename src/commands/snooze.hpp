// Snoozing and waking: a message moved into the snoozed folder with the time it
// comes back as a keyword, and the run that moves the due ones back into the inbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/pool.hpp"

namespace quillery {

// Moves the snoozed messages that are due (or the one `only`) back into the inbox,
// unread and without their snooze keywords. Answers the count; with `only`, the
// missing-message text when it is not (or no longer) there. A POP3 account has no
// snoozed messages: zero, or kNeedsImapFolders for `only`.
asio::awaitable<Result<uint32_t>> wake_due_snoozed(imap::Pool& pool, std::string account_id,
                                                   std::optional<uint32_t> only);

// What snoozing writes, made from what the server sent:
// - whether the folder's PERMANENTFLAGS text (none: not sent) lets the keyword stay;
// - the one STORE line that snoozes a message with these flags: the keyword added,
//   or the whole list replaced when earlier snooze keywords are there;
// - the snooze keywords among the flags, each written afresh from its number.
bool snooze_keyword_kept(const std::optional<std::string>& permanent_flags, std::string_view keyword);
std::string snooze_store_line(uint32_t uid, const std::vector<std::string>& flags, const std::string& keyword);
std::vector<std::string> snooze_keywords_in(const std::vector<std::string>& flags);

// The snooze: the keyword on the message, earlier snooze keywords taken off in the
// same STORE (a server that keeps no new keyword is answered with a plain text), then
// the move.
asio::awaitable<Status> snooze_message(imap::Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                       int64_t until);

}  // namespace quillery
