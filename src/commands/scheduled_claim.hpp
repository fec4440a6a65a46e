// The claim of a message: the one way any action of this program takes a scheduled
// (or snoozed) message for itself before it sends, cancels, deletes, moves or wakes
// it, so that two copies of the program (two homes on one account) never both act on
// it, and what this process remembers of the messages it claimed.
//
// The marks on the server (all keywords, kept in the folder):
// - kSendingKeyword ($QuillerySending): claimed;
// - a claim code: kClaimCodeSize keywords out of the kClaimantKeywords fixed ones
//   ($QuilleryClaim1 … $QuilleryClaim14), picked at random for each claim, so that
//   two claimants tell their claims apart. A fixed set uses up no folder's keyword
//   limit, however many claims are made;
// - kSentKeyword ($QuillerySent): sent (the SMTP server took it).
//
// A claim is made in three steps, on a connection with the message's folder
// selected:
// 1. its flags are read afresh (with its mod-sequence where the server keeps them);
//    only a message without any mark, not \Deleted, is claimed;
// 2. UID STORE n [(UNCHANGEDSINCE m)] +FLAGS ($QuillerySending <code>): an answer
//    [MODIFIED n] means someone changed it since step 1;
// 3. NOOP, then its flags read again: the claim is ours only when they show our code
//    and no other claimant keyword. Otherwise we take our code back.
// Of two claimants whose STOREs both pass (Dovecot lets two conditional STOREs of the
// same instant both pass), the later STORE commits after the earlier, and its read
// after its own commit sees the earlier's code: at most one goes on. Both may back
// off; the message is then left as it was (or, if a take-back fails, with a claim that
// no one owns, which is treated as another copy's: never sent twice, told to the
// user). Only two claimants that picked the very same code (1 in 3432) cannot be told
// apart. A claim with $QuillerySending and no code (made by an earlier version of
// this program) is another copy's claim.
//
// What a claim is, as this process sees it (ClaimState):
// - our own claim while we send (ours), or one we made that sent nothing (a failed
//   send whose take-back failed, or a STORE whose answer was lost: ours_unsent): the
//   next pass takes it back and claims again;
// - another's claim: "being sent" until it has stood, as this process saw it (from
//   the first time this process saw that claim), longer than a send can take
//   (claim_bound: twice the exchange limit for the message's size, at least ten
//   minutes); only then "may have gone out" (perhaps_sent). A claim this process cut
//   off after the end of its data began to go out is perhaps_sent at once;
// - sent: marked sent, or known here as sent. Another copy's fresh sent mark is that
//   copy's to finish (its Sent copy, the expunge) for the same bound
//   (sent_mark_ours_to_finish).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/client.hpp"
#include "imap/pool.hpp"
#include "mail/summary.hpp"
#include "mail/scheduled_state.hpp"

namespace quillery {

// The answer of an action on a message that another copy of the program (or this
// one) is sending now.
inline constexpr std::string_view kBeingSent = "this message is being sent";

// The fixed claimant keywords and how many of them one claim stores.
inline constexpr int kClaimantKeywords = 14;
inline constexpr int kClaimCodeSize = 7;
// "$QuilleryClaim1" … "$QuilleryClaim14" (index 0 … 13).
std::string claimant_keyword(int index);
// The claim code among the flags: bit i for claimant keyword i (letter case aside).
uint32_t claim_code_in(const std::vector<std::string>& flags);
// The code's keywords, space-separated, in order.
std::string claim_code_text(uint32_t code);
// Whether the flags hold any claim: kSendingKeyword or a claimant keyword.
bool claim_mark_present(const std::vector<std::string>& flags);

// A message as the claim and this process's memory know it.
struct ClaimRef {
    std::string account;
    std::string folder;
    std::string uid_validity;  // of the folder, as selected
    uint32_t uid = 0;
};

// How long another's claim (or sent mark) is taken to be at work, as this process
// saw it stand: twice the exchange limit for a message of `size` bytes
// (net::TimeLimits: 5 min plus 1 s a 256 bytes), at least ten minutes.
std::chrono::seconds claim_bound(uint64_t size);

enum class ClaimState {
    free,          // no mark, not \Deleted: it may be claimed
    ours,          // claimed by this process, which is sending it (or acting on it) now
    ours_unsent,   // this process's claim, and it sent nothing: take it back, claim again
    being_sent,    // another's claim that has not stood longer than claim_bound
    perhaps_sent,  // a claim that may have gone out: never sent again without the user's word
    sent,          // marked sent, or sent by this process
    deleted,       // marked \Deleted by someone else, without a mark of ours
};

// The state the flags and this process's memory tell. `size` is the message's size
// (for the bound). Notes the first time this process sees another's claim.
ClaimState claim_state(const ClaimRef& ref, const std::vector<std::string>& flags, uint64_t size);

// What a summary of a message in the scheduled folder says, from its flags and this
// process's memory: sending (ours, or another's being sent), claimed (may have gone
// out), sent, or waiting (also for our own claim that sent nothing, which the next
// pass takes back and sends, and for another's \Deleted message).
mail::ScheduledState scheduled_state_shown(const ClaimRef& ref, const std::vector<std::string>& flags,
                                           uint64_t size);

// Tells the scheduled state of each summary of `folder` whose flags show a mark as
// scheduled_state_shown does: the marked ones are read again (flags and size, with
// the folder's UIDVALIDITY) on the account's connection. Where they cannot be read,
// the summaries keep what their flags alone told.
asio::awaitable<void> tell_scheduled_states(imap::Pool& pool, const std::string& account_id,
                                            const std::string& folder, std::vector<Summary>& items);

// Whether this process may finish a message marked sent (save its Sent copy, remove
// it): sent here, or another's sent mark that has stood longer than claim_bound.
bool sent_mark_ours_to_finish(const ClaimRef& ref, const std::vector<std::string>& flags, uint64_t size);

// The outcome of a claim.
enum class Claim {
    ours,          // claimed by this call: act on it, then finish (note_* below) or take it back
    being_sent,    // another's claim, being sent: left alone
    perhaps_sent,  // a claim that may have gone out (take_over_claim takes it at the user's word)
    ours_unsent,   // this process's own earlier claim that sent nothing (release_claim, then claim again)
    sent,          // already sent
    deleted,       // marked \Deleted by someone else
    gone,          // no longer in the folder
    refused,       // the server did not store or show the mark (`why`): nothing may be sent
    no_keywords,   // the folder keeps no keywords, so no claim can be made there
};
struct ClaimOutcome {
    Claim claim = Claim::refused;
    std::optional<Error> why;  // for refused
};

// Claims the message `ref.uid` on `c`, whose selected folder is `ref.folder` (as
// SELECT answered it: `permanent_flags`). An error only when the connection is lost
// (or the folder's view changed); this process then remembers a claim that may have
// been stored as ours_unsent, so that the next pass takes it back.
asio::awaitable<Result<ClaimOutcome>> claim_message(imap::ImapConnection& c, const ClaimRef& ref,
                                                    const std::optional<std::string>& permanent_flags);

// At the user's word ("Send now" of a message that may have gone out): takes over a
// claim in state perhaps_sent, conditionally (its marks removed only while unchanged
// since read: UNCHANGEDSINCE where the server keeps mod-sequences, else after its
// flags are read again), then claims it as claim_message does; any other state is
// answered as claim_message answers it. Two take-overs never both win.
asio::awaitable<Result<ClaimOutcome>> take_over_claim(imap::ImapConnection& c, const ClaimRef& ref,
                                                      const std::optional<std::string>& permanent_flags);

// Takes back this process's claim of the message (its code, then kSendingKeyword once
// no claimant keyword and no sent mark is left), and forgets it. A failure is
// remembered (ours_unsent) for the next pass. Touches no other claimant's keywords
// beyond those its own code shares.
asio::awaitable<Status> release_claim(imap::ImapConnection& c, const ClaimRef& ref);

// The flags this process's claim of the message stored ("$QuillerySending <code>"),
// for an action that removes them itself (a cancel moving the message out); empty
// when it holds none.
std::string claim_marks_of(const ClaimRef& ref);

// What became of a claimed message, for this process's memory (keyed by account,
// folder, UIDVALIDITY and UID):
void note_sent(const ClaimRef& ref);          // the SMTP server took it; its copy not saved yet
void note_copy_unknown(const ClaimRef& ref);  // sent; its copy's APPEND lost its answer: search before saving again
void note_copied(const ClaimRef& ref);        // sent, and its copy saved (or none kept)
void note_perhaps_sent(const ClaimRef& ref);  // cut off after its data began to go out
void note_unsent(const ClaimRef& ref);        // our claim sent nothing, and is still on it
void forget_claim(const ClaimRef& ref);       // nothing left to remember

// What this process remembers of a message's sending (beyond the marks).
enum class Known { claimed, unsent, perhaps_sent, sent, copy_unknown, copied };
std::optional<Known> known_here(const ClaimRef& ref);
// Sent by this process (sent, copy_unknown or copied).
bool sent_here(const ClaimRef& ref);

// For tests only: the bound in place of claim_bound (nothing: claim_bound again),
// and the code every claim stores (0: random again).
void set_claim_bound_for_tests(std::optional<std::chrono::seconds> bound);
void set_claim_code_for_tests(uint32_t code);

}  // namespace quillery
