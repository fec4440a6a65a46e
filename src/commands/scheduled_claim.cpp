#include "commands/scheduled_claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <mutex>
#include <numeric>
#include <random>

#include "commands/sending.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "net/connect.hpp"

namespace quillery {

namespace {

using mail::kClaimantPrefix;
constexpr uint32_t kAllCodes = (uint32_t{1} << kClaimantKeywords) - 1;

bool has_mark(const std::vector<std::string>& flags, std::string_view flag) {
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return ascii_iequals(f, flag); });
}

// What this process remembers of one message: what became of its sending (`known`,
// with the code of our claim), and another's mark as it was first seen (`seen`: the
// claim's code, or "sent") with the time it was first seen.
struct Memory {
    std::optional<Known> known;
    uint32_t code = 0;
    std::optional<std::string> seen;
    std::chrono::steady_clock::time_point since;
};

std::mutex memory_guard;
std::map<std::string, Memory> memory;
std::optional<std::chrono::seconds> bound_for_tests;
uint32_t code_for_tests = 0;

std::string key_of(const ClaimRef& ref) {
    return fmt::format("{}\n{}\n{}\n{}", ref.account, ref.folder, ref.uid_validity, ref.uid);
}

void remember(const ClaimRef& ref, Known what, uint32_t code) {
    std::lock_guard hold(memory_guard);
    Memory& m = memory[key_of(ref)];
    m.known = what;
    m.code = code;
}

// Changes what is known while keeping the code.
void remember_keeping_code(const ClaimRef& ref, Known what) {
    std::lock_guard hold(memory_guard);
    memory[key_of(ref)].known = what;
}

std::optional<Memory> recalled(const ClaimRef& ref) {
    std::lock_guard hold(memory_guard);
    auto it = memory.find(key_of(ref));
    if (it == memory.end()) return std::nullopt;
    return it->second;
}

// Whether another's mark `what` has stood longer than the bound, as this process saw
// it: noted the first time it is seen (anew when it changes).
bool stood_past_bound(const ClaimRef& ref, const std::string& what, uint64_t size) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard hold(memory_guard);
    Memory& m = memory[key_of(ref)];
    if (m.seen != what) {
        m.seen = what;
        m.since = now;
    }
    const auto bound = bound_for_tests ? *bound_for_tests : claim_bound(size);
    return now - m.since >= bound;
}

// No mark of another to time any more.
void drop_seen(const ClaimRef& ref) {
    std::lock_guard hold(memory_guard);
    auto it = memory.find(key_of(ref));
    if (it == memory.end()) return;
    it->second.seen.reset();
    if (!it->second.known) memory.erase(it);
}

uint32_t pick_code() {
    std::lock_guard hold(memory_guard);
    if (code_for_tests != 0) return code_for_tests;
    static std::mt19937 random{std::random_device{}()};
    std::array<int, kClaimantKeywords> order{};
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    uint32_t code = 0;
    for (int i = 0; i < kClaimCodeSize; ++i) code |= uint32_t{1} << order[static_cast<size_t>(i)];
    return code;
}

// The message's flags as read afresh.
struct Reading {
    bool present = false;
    std::vector<std::string> flags;
    uint64_t size = 0;
    std::optional<uint64_t> modseq;
};

// UID FETCH of the message's flags and size, with its mod-sequence where the server
// offers CONDSTORE and the folder gives them (a folder that refuses is read again
// without).
asio::awaitable<Result<Reading>> read_message(imap::ImapConnection& c, uint32_t uid, bool with_modseq) {
    if (with_modseq) {
        auto offered = co_await imap::server_offers(c, "CONDSTORE");
        if (!offered) co_return fail(std::move(offered.error()));
        with_modseq = *offered;
    }
    const auto fetch = [&](bool modseq) {
        return c.command(fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE{})", uid, modseq ? " MODSEQ" : ""),
                         imap::Completion::streamed);
    };
    auto answer = co_await fetch(with_modseq);
    if (!answer) co_return fail(std::move(answer.error()));
    if (with_modseq && c.completion_status != "OK") {
        answer = co_await fetch(false);
        if (!answer) co_return fail(std::move(answer.error()));
    }
    if (c.completion_status != "OK")
        co_return fail(fmt::format("the server did not give the message's flags: {}", c.completion_status));
    Reading out;
    for (const auto& r : *answer) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(r);
        if (data.uid != uid) continue;
        out.present = true;
        out.flags = std::move(data.flags);
        out.size = data.size.value_or(0);
        out.modseq = data.modseq;
    }
    co_return out;
}

// The flags after what other sessions did meanwhile: NOOP, then read again.
asio::awaitable<Result<Reading>> read_again(imap::ImapConnection& c, uint32_t uid, bool with_modseq) {
    auto synced = co_await c.command("NOOP", imap::Completion::streamed);
    if (!synced) co_return fail(std::move(synced.error()));
    co_return co_await read_message(c, uid, with_modseq);
}

bool modified(const imap::ImapConnection& c, uint32_t uid) {
    return c.completion_code && ascii_iequals(*c.completion_code, "MODIFIED") &&
           imap::uid_set_holds(c.completion_code_text, uid);
}

bool shown_in_answer(const std::vector<imap::Response>& replies, uint32_t uid, std::string_view flag) {
    return std::any_of(replies.begin(), replies.end(), [&](const imap::Response& r) {
        if (r.keyword != "FETCH") return false;
        const auto data = imap::fetch_data(r);
        return (!data.uid || *data.uid == uid) && has_mark(data.flags, flag);
    });
}

// The marks of a claim with this code: kSendingKeyword and the code's keywords.
std::string claim_marks(uint32_t code) {
    std::string marks(mail::kSendingKeyword);
    if (code != 0) marks += " " + claim_code_text(code);
    return marks;
}

// Takes the claim with `code` off the message in one STORE: kSendingKeyword and the
// code's keywords. Another claimant's claim stays seen by its own code (two codes are
// never the same set, so at least one keyword of it stays). An unfinished take-back
// is remembered as ours_unsent, for the next pass.
asio::awaitable<Status> take_back(imap::ImapConnection& c, const ClaimRef& ref, uint32_t code) {
    Status removed = co_await imap::store_flags(c, ref.uid, imap::FlagChange::remove, claim_marks(code));
    if (!removed) {
        remember(ref, Known::unsent, code);
        co_return removed;
    }
    forget_claim(ref);
    co_return Status{};
}

// The flags without the marks of the claim with `code`.
std::vector<std::string> without_claim(std::vector<std::string> flags, uint32_t code) {
    std::erase_if(flags, [&](const std::string& f) {
        return ascii_iequals(f, mail::kSendingKeyword) || (claim_code_in({f}) & code) != 0;
    });
    return flags;
}

Claim claim_of(ClaimState state) {
    switch (state) {
        case ClaimState::free: break;
        case ClaimState::ours: return Claim::being_sent;  // this process acts on it already
        case ClaimState::ours_unsent: return Claim::ours_unsent;
        case ClaimState::being_sent: return Claim::being_sent;
        case ClaimState::perhaps_sent: return Claim::perhaps_sent;
        case ClaimState::sent: return Claim::sent;
        case ClaimState::deleted: return Claim::deleted;
    }
    return Claim::refused;
}

}  // namespace

std::string claimant_keyword(int index) { return fmt::format("{}{}", kClaimantPrefix, index + 1); }

uint32_t claim_code_in(const std::vector<std::string>& flags) {
    uint32_t code = 0;
    for (const auto& f : flags) {
        if (f.size() <= kClaimantPrefix.size() ||
            !ascii_iequals(std::string_view(f).substr(0, kClaimantPrefix.size()), kClaimantPrefix))
            continue;
        const std::string_view digits = std::string_view(f).substr(kClaimantPrefix.size());
        if (digits.front() == '0') continue;
        auto n = parse_decimal<uint32_t>(digits);
        if (n && *n >= 1 && *n <= static_cast<uint32_t>(kClaimantKeywords)) code |= uint32_t{1} << (*n - 1);
    }
    return code;
}

std::string claim_code_text(uint32_t code) {
    std::string out;
    for (int i = 0; i < kClaimantKeywords; ++i) {
        if (!(code & (uint32_t{1} << i))) continue;
        if (!out.empty()) out += ' ';
        out += claimant_keyword(i);
    }
    return out;
}

bool claim_mark_present(const std::vector<std::string>& flags) {
    return has_mark(flags, mail::kSendingKeyword) || claim_code_in(flags) != 0;
}

std::chrono::seconds claim_bound(uint64_t size) {
    const net::TimeLimits limits = net::time_limits();
    const auto exchange = std::chrono::duration_cast<std::chrono::seconds>(limits.exchange) +
                          std::chrono::seconds(limits.exchange_rate ? size / limits.exchange_rate : 0);
    return std::max<std::chrono::seconds>(2 * exchange, std::chrono::minutes(10));
}

ClaimState claim_state(const ClaimRef& ref, const std::vector<std::string>& flags, uint64_t size) {
    const std::optional<Memory> here = recalled(ref);
    const std::optional<Known> known = here ? here->known : std::nullopt;
    if (known == Known::sent || known == Known::copy_unknown || known == Known::copied) return ClaimState::sent;
    if (has_mark(flags, mail::kSentKeyword)) return ClaimState::sent;
    if (known == Known::perhaps_sent) return ClaimState::perhaps_sent;
    if (known == Known::claimed) return ClaimState::ours;
    const uint32_t code = claim_code_in(flags);
    if (known == Known::unsent) {
        if (claim_mark_present(flags) && code == here->code) return ClaimState::ours_unsent;
        forget_claim(ref);  // its claim is gone: a claim seen now is another's
    }
    if (has_mark(flags, "\\Deleted")) return ClaimState::deleted;
    if (claim_mark_present(flags))
        return stood_past_bound(ref, fmt::format("claim {}", code), size) ? ClaimState::perhaps_sent
                                                                           : ClaimState::being_sent;
    drop_seen(ref);
    return ClaimState::free;
}

mail::ScheduledState scheduled_state_shown(const ClaimRef& ref, const std::vector<std::string>& flags,
                                           uint64_t size) {
    switch (claim_state(ref, flags, size)) {
        case ClaimState::ours:
        case ClaimState::being_sent: return mail::ScheduledState::sending;
        case ClaimState::perhaps_sent: return mail::ScheduledState::claimed;
        case ClaimState::sent: return mail::ScheduledState::sent;
        case ClaimState::free:
        case ClaimState::ours_unsent:
        case ClaimState::deleted: break;
    }
    return mail::ScheduledState::waiting;
}

asio::awaitable<void> tell_scheduled_states(imap::Pool& pool, const std::string& account_id,
                                            const std::string& folder, std::vector<Summary>& items) {
    std::vector<uint32_t> marked;
    for (const auto& s : items)
        if (s.scheduled_state != mail::ScheduledState::waiting) marked.push_back(s.uid);
    if (marked.empty()) co_return;
    auto selected = co_await imap::open_folder(pool, account_id, folder);
    if (!selected) co_return;
    imap::ImapConnection& c = *selected->lease.connection;
    auto answer = co_await c.command(fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE)", imap::uid_list(marked)),
                                     imap::Completion::streamed);
    if (!answer) co_return;
    for (const auto& r : *answer) {
        if (r.keyword != "FETCH") continue;
        const auto data = imap::fetch_data(r);
        if (!data.uid) continue;
        for (auto& s : items) {
            if (s.uid != *data.uid) continue;
            s.scheduled_state = scheduled_state_shown(
                ClaimRef{account_id, folder, selected->selection.uid_validity, *data.uid}, data.flags,
                data.size.value_or(s.size));
        }
    }
    co_await imap::return_connection(pool, account_id, std::move(selected->lease));
}

bool sent_mark_ours_to_finish(const ClaimRef& ref, const std::vector<std::string>& flags, uint64_t size) {
    if (sent_here(ref)) return true;
    if (!has_mark(flags, mail::kSentKeyword)) return false;
    return stood_past_bound(ref, "sent", size);
}

asio::awaitable<Result<ClaimOutcome>> claim_message(imap::ImapConnection& c, const ClaimRef& ref,
                                                    const std::optional<std::string>& permanent_flags) {
    if (!permanent_flag_kept(permanent_flags, mail::kSendingKeyword)) co_return ClaimOutcome{Claim::no_keywords, {}};
    const auto refused = [&](Error e) -> Result<ClaimOutcome> {
        if (!c.usable()) return fail(std::move(e));
        return ClaimOutcome{Claim::refused, std::move(e)};
    };
    // A conditional STORE answered MODIFIED by a change that was no claim (a flag set
    // by another program) is tried again on the new flags, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto before = co_await read_message(c, ref.uid, true);
        if (!before) co_return fail(std::move(before.error()));
        if (!before->present) co_return ClaimOutcome{Claim::gone, {}};
        const ClaimState state = claim_state(ref, before->flags, before->size);
        if (state != ClaimState::free) co_return ClaimOutcome{claim_of(state), {}};

        const uint32_t code = pick_code();
        const std::string condition = before->modseq ? fmt::format("(UNCHANGEDSINCE {}) ", *before->modseq) : "";
        // Remembered before the STORE: if its answer is lost, the claim may stand, and
        // it is ours, with nothing sent.
        remember(ref, Known::unsent, code);
        auto answer = co_await c.command(fmt::format("UID STORE {} {}+FLAGS ({} {})", ref.uid, condition,
                                                     mail::kSendingKeyword, claim_code_text(code)),
                                         imap::Completion::whole);
        if (!answer) {
            if (!c.usable()) co_return fail(std::move(answer.error()));
            forget_claim(ref);  // refused: nothing stored
            co_return refused(std::move(answer.error()));
        }
        if (modified(c, ref.uid)) {
            forget_claim(ref);
            continue;
        }
        if (!shown_in_answer(*answer, ref.uid, mail::kSendingKeyword)) {
            Status back = co_await take_back(c, ref, code);
            if (!back && !c.usable()) co_return fail(std::move(back.error()));
            co_return refused(Error::msg("the server did not keep the mark"));
        }
        auto after = co_await read_again(c, ref.uid, false);
        if (!after) co_return fail(std::move(after.error()));
        if (!after->present) {
            forget_claim(ref);
            co_return ClaimOutcome{Claim::gone, {}};
        }
        if (claim_code_in(after->flags) == code && !has_mark(after->flags, mail::kSentKeyword) &&
            !has_mark(after->flags, "\\Deleted")) {
            remember(ref, Known::claimed, code);
            co_return ClaimOutcome{Claim::ours, {}};
        }
        // Another claimant's code beside ours (or the message marked meanwhile): ours
        // goes, and the message is answered as it stands without it (a claimant that
        // backed off as well leaves it free: it was being claimed, and the next pass
        // sends it).
        Status back = co_await take_back(c, ref, code);
        if (!back) {
            if (!c.usable()) co_return fail(std::move(back.error()));
            co_return ClaimOutcome{Claim::being_sent, {}};  // ours stays, remembered for the next pass
        }
        const ClaimState left = claim_state(ref, without_claim(std::move(after->flags), code), after->size);
        co_return ClaimOutcome{left == ClaimState::free ? Claim::being_sent : claim_of(left), {}};
    }
    co_return ClaimOutcome{Claim::being_sent, {}};
}

asio::awaitable<Result<ClaimOutcome>> take_over_claim(imap::ImapConnection& c, const ClaimRef& ref,
                                                      const std::optional<std::string>& permanent_flags) {
    if (!permanent_flag_kept(permanent_flags, mail::kSendingKeyword)) co_return ClaimOutcome{Claim::no_keywords, {}};
    auto now = co_await read_message(c, ref.uid, true);
    if (!now) co_return fail(std::move(now.error()));
    if (!now->present) co_return ClaimOutcome{Claim::gone, {}};
    const ClaimState state = claim_state(ref, now->flags, now->size);
    if (state == ClaimState::ours_unsent) {
        Status released = co_await release_claim(c, ref);
        if (!released) {
            if (!c.usable()) co_return fail(std::move(released.error()));
            co_return ClaimOutcome{Claim::refused, std::move(released.error())};
        }
    } else if (state == ClaimState::perhaps_sent && claim_mark_present(now->flags)) {
        // Its marks go only while the message is as read: a take-over (or a claim)
        // that came meanwhile changed it, and is answered on the next reading.
        const std::string marks = claim_marks(claim_code_in(now->flags));
        const std::string condition = now->modseq ? fmt::format("(UNCHANGEDSINCE {}) ", *now->modseq) : "";
        auto answer = co_await c.command(fmt::format("UID STORE {} {}-FLAGS.SILENT ({})", ref.uid, condition, marks),
                                         imap::Completion::whole);
        if (!answer) {
            if (!c.usable()) co_return fail(std::move(answer.error()));
            co_return ClaimOutcome{Claim::refused, std::move(answer.error())};
        }
        if (!modified(c, ref.uid)) forget_claim(ref);
    } else if (state == ClaimState::perhaps_sent) {
        forget_claim(ref);  // known here only (no mark): the user's word is enough
    }
    co_return co_await claim_message(c, ref, permanent_flags);
}

asio::awaitable<Status> release_claim(imap::ImapConnection& c, const ClaimRef& ref) {
    const std::optional<Memory> here = recalled(ref);
    if (!here || (here->known != Known::claimed && here->known != Known::unsent)) co_return Status{};
    co_return co_await take_back(c, ref, here->code);
}

std::string claim_marks_of(const ClaimRef& ref) {
    const std::optional<Memory> here = recalled(ref);
    if (!here || (here->known != Known::claimed && here->known != Known::unsent)) return {};
    return claim_marks(here->code);
}

void note_sent(const ClaimRef& ref) { remember_keeping_code(ref, Known::sent); }
void note_copy_unknown(const ClaimRef& ref) { remember_keeping_code(ref, Known::copy_unknown); }
void note_copied(const ClaimRef& ref) { remember_keeping_code(ref, Known::copied); }
void note_perhaps_sent(const ClaimRef& ref) { remember_keeping_code(ref, Known::perhaps_sent); }
void note_unsent(const ClaimRef& ref) { remember_keeping_code(ref, Known::unsent); }

void forget_claim(const ClaimRef& ref) {
    std::lock_guard hold(memory_guard);
    memory.erase(key_of(ref));
}

std::optional<Known> known_here(const ClaimRef& ref) {
    const std::optional<Memory> here = recalled(ref);
    return here ? here->known : std::nullopt;
}

bool sent_here(const ClaimRef& ref) {
    const auto k = known_here(ref);
    return k == Known::sent || k == Known::copy_unknown || k == Known::copied;
}

void set_claim_bound_for_tests(std::optional<std::chrono::seconds> bound) {
    std::lock_guard hold(memory_guard);
    bound_for_tests = bound;
}

void set_claim_code_for_tests(uint32_t code) {
    std::lock_guard hold(memory_guard);
    code_for_tests = code & kAllCodes;
}

}  // namespace quillery
