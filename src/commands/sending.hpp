// Sending and waking what is due: the scheduled run and the snooze run over the
// account's IMAP connection, the copy into the sent folder, and the lock that keeps
// two runs of one account from overlapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "mail/scheduled_state.hpp"

namespace quillery {

// The answer for scheduling or snoozing on an account that has only the inbox.
inline constexpr std::string_view kNeedsImapFolders =
    "scheduling and snoozing need an IMAP account (POP3 has only the inbox)";

// Whole seconds since 1970; 0 for a clock set before 1970.
int64_t now_seconds();

// Whether a copy goes into the sent folder: not for the two large providers that
// file one themselves.
bool sent_copy_allowed(std::string_view smtp_host);

// The context of the error of a copy into the sent folder that failed after the
// message (`what`: "the message", or which scheduled one) went out.
std::string sent_copy_failed(std::string_view what, std::string_view folder);

// The account's lock for what may send, wake or move its messages: the due runs and
// "Send now", the wake of a snoozed message, and every move and delete of the page
// (among them the cancel of a scheduled message, a move into Drafts). One runs at a
// time within this process, and the next finds what the first has sent, woken or
// moved gone. Another copy of the program is kept apart by the claim
// (commands/scheduled_claim.hpp), not by this lock.
AsyncMutex& run_lock(const std::string& account_id);

// The marks of a scheduled message while it is sent (mail/scheduled_state.hpp).
using mail::kSendingKeyword;
using mail::kSentKeyword;

// The answer for "Cancel sending" (a move into Drafts) of a scheduled message that
// went out.
inline constexpr std::string_view kAlreadySent = "this message was already sent, so its sending cannot be cancelled";

// The answer for "Send now" on a scheduled message marked \Deleted that no run of
// this program sent: it is neither sent nor removed.
inline constexpr std::string_view kMarkedDeleted = "this message is marked as deleted, so Quillery does not send it";

// What a scheduled run did: the messages it sent, and what the user must hear of
// the others, each warning with the id of its kind and message (kind, folder,
// UIDVALIDITY and UID, one per line) so that the page tells it once:
// - "copy": sent (by this run or an earlier one), its copy in the sent folder could
//   not be saved; it stays in the scheduled folder, marked sent, and the next run
//   tries its copy again;
// - "perhaps": claimed by a run that did not finish, or cut off after the end of its
//   data began to go out: it may have gone out, so no run sends it ("Send now" does,
//   at the user's word). Another copy's claim is told so only once it has stood
//   longer than a send can take (claim_bound); before that it is being sent, and
//   nothing is told;
// - "unmarkable": due, and not sent because the folder does not let it be marked;
// - "failed": due, and its send failed having sent nothing (the SMTP server refused
//   it, or it could not be made or handed over): the server's answer (or why) is
//   told; the next run tries again.
struct ScheduledWarning {
    Error error;
    std::string id;
};
struct ScheduledRun {
    uint32_t sent = 0;
    std::vector<ScheduledWarning> warnings;
};

// Sends the scheduled messages that are due (or the one `only`, whatever its time);
// commands/scheduled_run.cpp. Each is claimed first (claim_message; for `only` over a
// claim that may have gone out, take_over_claim) and sent only when the claim is
// ours; once the SMTP server took it, it gets kSentKeyword (on a server that keeps no
// keywords in the folder, \Deleted instead, and no claim before), then its copy goes
// into the sent folder, and only once that is saved (or the provider files one
// itself) is it marked \Deleted and expunged. A failure known to have sent nothing
// takes the claim back (or this process takes it back on the next run, and sends the
// message then); a message claimed and not marked sent may have gone out and is sent
// only by `only`. A message found marked sent is never sent again: its copy is tried
// again (unless its Message-ID is found in Sent; another copy's fresh sent mark is
// left to that copy until claim_bound has passed) and it is removed once that is
// saved. A message marked \Deleted by anything else is neither sent nor expunged
// (where the server keeps no keywords, a \Deleted message is taken for one an
// earlier run sent and copied, except by `only`). Without UIDPLUS the EXPUNGE waits
// while the folder holds other \Deleted messages. In a folder where nothing can be
// marked (read-only), nothing is sent.
// With `only`, the one message's outcome is answered as an error when it is not
// simply sent:
// - the sending failure ("sending failed: …"), or what kept it from being made;
// - its lost copy (sent_copy_failed);
// - kMarkedDeleted;
// - kBeingSent: another copy (or this process) is sending it now;
// - "… may have gone out …": a claim that changed while it was taken over;
// - "… was already sent";
// - "… was not sent: Quillery could not mark it as being sent …" or "… the folder
//   is read-only / keeps no marks …";
// - the missing-message text when it is not (or no longer) there.
// A sent message that could not be marked or removed is answered with that error,
// the run's outcome with it. A POP3 account has no scheduled messages: zero, or
// kNeedsImapFolders for `only`.
asio::awaitable<Result<ScheduledRun>> send_due_scheduled(imap::Pool& pool, std::string account_id,
                                                         std::optional<uint32_t> only);

// Whether the folder's PERMANENTFLAGS text (none: not sent) lets the flag stay
// beyond the session.
bool permanent_flag_kept(const std::optional<std::string>& permanent_flags, std::string_view flag);

// Whether the flags hold the flag (compared as IMAP does, without regard to case).
bool has_flag(const std::vector<std::string>& flags, std::string_view flag);

// A due run's folder selected on the account's connection and the FETCH of `items`
// for its messages (or the one `only`); nothing when the folder is empty, and the
// connection is then back in the pool. With `modseq`, the mod-sequences come too
// where the server offers CONDSTORE (`condstore`).
struct DueMessages {
    imap::Lease lease;
    imap::Selection selection;
    std::vector<imap::Response> replies;
    bool condstore = false;
};
asio::awaitable<Result<std::optional<DueMessages>>> fetch_due(imap::Pool& pool, const std::string& account_id,
                                                              const std::string& folder,
                                                              std::optional<uint32_t> only, std::string_view items,
                                                              bool modseq = false);

}  // namespace quillery
