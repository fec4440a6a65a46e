// Snoozing and waking: a message moved into the snoozed folder with the time it
// comes back as a keyword, and the run that moves the due ones back into the inbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "commands/sending.hpp"
#include "core/error.hpp"
#include "imap/pool.hpp"

namespace quillery {

// The answer for "Unsnooze" of a message another copy of the program is moving back
// into the inbox now.
inline constexpr std::string_view kBeingWoken = "this message is being moved back into the inbox";

// What a wake run did: the messages it moved back into the inbox, and what the user
// must hear of the others, as a scheduled run tells its own (ScheduledWarning), of
// the kind "wake": due, and its move into the inbox refused (it stays snoozed, and
// the next run tries again).
struct WakeRun {
    uint32_t woke = 0;
    std::vector<ScheduledWarning> warnings;
};

// Moves the snoozed messages that are due (or the one `only`) back into the inbox,
// unread and without their snooze keywords. Each is claimed first (claim_message, in
// commands/scheduled_claim.hpp), and only a message this run claimed is moved: of two
// copies of the program waking it at once, one moves it. Another copy's claim is
// left to it until it has stood longer than claim_bound; then it is taken over
// (take_over_claim), so a copy that stopped midway strands nothing. In a folder that
// keeps no keywords nothing is claimed. Each is moved first, keeping what makes
// it due until it is in the inbox, and then its copy there (named by the move, or
// found by its Message-ID and keywords) loses \Seen, the keywords and the claim. A message
// another copy of the program woke first is left to it. A move refused is told in a
// warning. When the connection fails, a message whose move the server took is found
// in the inbox on a fresh connection, and counted. With `only`, the message's
// outcome is answered as an error when it was not woken: the move's refusal, the
// lost connection while it is still snoozed, or the missing-message text when it is
// not (or no longer) there. A POP3 account has no snoozed messages: zero, or
// kNeedsImapFolders for `only`.
asio::awaitable<Result<WakeRun>> wake_due_snoozed(imap::Pool& pool, std::string account_id,
                                                  std::optional<uint32_t> only);

// What snoozing writes, made from what the server sent:
// - whether the folder's PERMANENTFLAGS text (none: not sent) lets the keyword stay;
// - the one STORE line that snoozes a message with these flags: the keyword added,
//   or the whole list replaced when earlier snooze keywords are there;
// - the snooze keywords among the flags, each written afresh from its number.
bool snooze_keyword_kept(const std::optional<std::string>& permanent_flags, std::string_view keyword);
std::string snooze_store_line(uint32_t uid, const std::vector<std::string>& flags, const std::string& keyword);
std::vector<std::string> snooze_keywords_in(const std::vector<std::string>& flags);
// The STORE that takes the snooze of snooze_store_line back from a message with these
// flags: the keyword removed (nothing when it was there before), or the whole list the
// snooze replaced written again, its earlier keywords from their numbers.
std::optional<std::string> snooze_restore_line(uint32_t uid, const std::vector<std::string>& flags,
                                               const std::string& keyword);

// The snooze: the keyword on the message, earlier snooze keywords taken off in the
// same STORE (a server that keeps no new keyword is answered with a plain text), then
// the move. A move refused takes the keyword back (snooze_restore_line), leaving the
// message as it was (a STORE whose answer was lost too, on a fresh connection). A
// move whose answer is lost with the connection is judged on a
// fresh connection by where the message is: gone from the folder and found in the
// snoozed folder (by its Message-ID and keyword), it is snoozed; still there with
// such a copy (a server without MOVE took the copy), the move is finished; still
// there without one, it is left as it was and the error answered; gone and not found,
// the missing-message text.
asio::awaitable<Status> snooze_message(imap::Pool& pool, std::string account_id, std::string folder, uint32_t uid,
                                       int64_t until);

}  // namespace quillery
