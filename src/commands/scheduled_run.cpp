// The scheduled run: the due messages of the scheduled folder (or the one of "Send
// now"), each claimed (commands/scheduled_claim.hpp), sent, marked sent, copied into
// Sent and removed.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "accounts/store.hpp"
#include "commands/scheduled_claim.hpp"
#include "commands/sending.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "mail/address.hpp"
#include "mail/raw_field.hpp"
#include "mail/scheduled.hpp"
#include "mail/scheduled_state.hpp"
#include "mail/summary.hpp"
#include "mailbox/mailbox.hpp"
#include "smtp/client.hpp"

namespace quillery {

namespace {

bool has_mark(const std::vector<std::string>& flags, std::string_view flag) {
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return ascii_iequals(f, flag); });
}

// The header of a message, up to its blank line.
std::string_view header_of(std::string_view message) {
    const size_t end = message.find("\r\n\r\n");
    return end == std::string_view::npos ? message : message.substr(0, end + 2);
}

// How the errors of a scheduled message name it: by its subject, isolated for bidi
// (an override in it turns nothing after it backwards where the page shows them).
std::string scheduled_name(std::string_view message) {
    const Summary summary = summary_from_header(0, header_of(message), 0, {});
    if (summary.subject.empty()) return "the scheduled message without a subject";
    return fmt::format("the scheduled message \"{}\"", bidi_isolated(summary.subject));
}

// The Sent folder's messages among `ids` (their Message-IDs), looked for on the run's
// connection, which then has the scheduled folder selected again, as it was.
asio::awaitable<Result<std::vector<std::string>>> ids_in_sent(imap::ImapConnection& c, const std::string& sent,
                                                              const std::string& scheduled,
                                                              const std::string& uid_validity,
                                                              const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    auto selected = co_await imap::select_folder(c, sent);
    // A Sent folder that cannot be looked in hides no copy: one is saved (or refused).
    if (!selected && !c.usable()) co_return fail(std::move(selected.error()));
    for (const auto& id : selected ? ids : std::vector<std::string>{}) {
        auto quoted = imap::quote(id);
        if (!quoted) continue;  // a Message-ID no search can name: the copy is saved again
        auto answer = co_await c.command("UID SEARCH HEADER Message-ID " + *quoted, imap::Completion::whole);
        if (!answer) {
            if (!c.usable()) co_return fail(std::move(answer.error()));
            continue;
        }
        const bool there = std::any_of(answer->begin(), answer->end(),
                                       [](const imap::Response& r) { return r.keyword == "SEARCH" && !r.values.empty(); });
        if (there) found.push_back(id);
    }
    auto again = co_await imap::select_folder(c, scheduled);
    if (!again) co_return fail(std::move(again.error()));
    if (again->uid_validity != uid_validity)
        co_return fail(fmt::format("the {} folder changed while Quillery was sending from it", scheduled));
    co_return found;
}

// One message of the scheduled folder as the run fetched it.
struct DueMessage {
    uint32_t uid = 0;
    std::vector<std::string> flags;
    mail::ScheduleHeaders stored;
    std::string what;  // its name in errors
};

// What a pass knows of the account and its scheduled folder, and what it did.
//
// The marks, in their order:
// - before the SMTP server gets a message, the pass claims it (claim_message, or at
//   the user's word take_over_claim); only a claim that is ours lets it go out, so two
//   copies of the program never both send it (but for the one chance in 3432 that
//   two claims of the same instant pick the same code), and a message claimed but not
//   marked sent is never sent again without the user's word ("Send now");
// - once the SMTP server took it: kSentKeyword; a failure known to have sent nothing
//   takes the claim back, and the message waits for the next pass;
// - once its copy is in the sent folder: \Deleted, and the expunge of exactly the
//   pass's own messages.
// So a message marked \Deleted without the keyword was deleted by someone else.
// A folder that keeps no keywords keeps no claim either: there \Deleted is the sent
// mark at once, \Deleted alone means sent (and taken for copied) by an earlier run,
// and two copies of the program can both send a message. Where nothing can be marked
// (a read-only folder, or neither keywords nor \Deleted kept), nothing is sent.
class ScheduledPass {
public:
    ScheduledPass(std::string account_id, Account account, std::string folder, std::optional<Folder> sent,
                  imap::ImapConnection& c, const imap::Selection& selection, std::optional<uint32_t> only)
        : account_id_(std::move(account_id)),
          account_(std::move(account)),
          folder_(std::move(folder)),
          sent_(std::move(sent)),
          c_(c),
          selection_(selection),
          only_(only) {
        keywords_ = permanent_flag_kept(selection.permanent_flags, mail::kSendingKeyword);
        if (selection.read_only)
            unmarkable_ = fmt::format("the {} folder is read-only, so Quillery cannot mark what it sends", folder_);
        else if (!keywords_ && !permanent_flag_kept(selection.permanent_flags, "\\Deleted"))
            unmarkable_ = fmt::format("the {} folder keeps no marks, so Quillery cannot mark what it sends", folder_);
        copy_allowed_ = sent_ && sent_copy_allowed(account_.smtp_host);
    }

    // The messages of the FETCH (the one `only`).
    void take(std::vector<imap::Response>& replies) {
        for (auto& r : replies) {
            if (r.keyword != "FETCH") continue;
            auto data = imap::fetch_data(std::move(r));
            if (!data.uid || !data.body) continue;
            if (only_ && *data.uid != *only_) continue;
            DueMessage m{*data.uid, std::move(data.flags), mail::read_schedule_headers(*data.body), {}};
            m.what = scheduled_name(m.stored.message);
            messages_.push_back(std::move(m));
        }
        replies.clear();
    }

    asio::awaitable<Status> look_for_copies();
    asio::awaitable<Status> go_through() {
        for (auto& m : messages_) {
            Status done = co_await handle(m);
            if (!done) co_return done;
        }
        co_return co_await expunge();
    }
    Result<ScheduledRun> outcome();

private:
    ClaimRef ref(uint32_t uid) const { return ClaimRef{account_id_, folder_, selection_.uid_validity, uid}; }
    void warn(std::string_view kind, uint32_t uid, Error e) {
        run_.warnings.push_back(
            ScheduledWarning{std::move(e), fmt::format("{}\n{}\n{}\n{}", kind, folder_, selection_.uid_validity, uid)});
    }
    // The run warns; "Send now" answers it as its error.
    void tell(std::string_view kind, uint32_t uid, Error e) {
        if (only_) failure_ = std::move(e);
        else warn(kind, uid, std::move(e));
    }
    Error perhaps(const DueMessage& m) const {
        return Error::msg(fmt::format("{} may have gone out: its sending was interrupted, so Quillery does not send it "
                                      "again by itself (Send now sends it)",
                                      m.what));
    }

    asio::awaitable<Status> handle(DueMessage& m);
    asio::awaitable<Status> send(DueMessage& m, bool over_claim);
    asio::awaitable<Status> mark_sent(DueMessage& m);
    asio::awaitable<Status> finish(DueMessage& m, bool sent_before);
    asio::awaitable<Status> expunge();

    std::string account_id_;
    Account account_;
    std::string folder_;
    std::optional<Folder> sent_;
    imap::ImapConnection& c_;
    const imap::Selection& selection_;
    std::optional<uint32_t> only_;
    bool keywords_ = false;
    bool copy_allowed_ = false;
    std::optional<std::string> unmarkable_;

    std::vector<DueMessage> messages_;
    std::vector<std::string> copies_found_;  // Message-IDs found in Sent
    ScheduledRun run_;
    std::vector<uint32_t> removed_;      // marked \Deleted by this run's rules: expunged at the end
    size_t left_over_ = 0;               // of them, sent and copied before this run
    std::optional<Error> failure_;       // `only`: why it was not sent
    std::optional<Error> not_removed_;   // a sent message that stayed in the folder
    bool found_ = false;                 // `only` was sent now
};

// A message marked sent whose copy this process did not save may have its copy in
// Sent already (saved by the copy that sent it, or just before a connection dropped,
// its answer lost): looked for by its Message-ID before another is saved.
asio::awaitable<Status> ScheduledPass::look_for_copies() {
    if (!copy_allowed_) co_return Status{};
    std::vector<std::string> ids;
    for (const auto& m : messages_) {
        const ClaimRef r = ref(m.uid);
        const auto known = known_here(r);
        if (known == Known::sent || known == Known::copied) continue;
        if (known != Known::copy_unknown &&
            (!has_mark(m.flags, mail::kSentKeyword) || has_mark(m.flags, "\\Deleted") ||
             !sent_mark_ours_to_finish(r, m.flags, m.stored.message.size())))
            continue;
        if (std::string id = message_id_field(m.stored.message); !id.empty()) ids.push_back(std::move(id));
    }
    if (ids.empty()) co_return Status{};
    auto found = co_await ids_in_sent(c_, sent_->name, folder_, selection_.uid_validity, ids);
    if (!found) co_return fail(std::move(found.error()));
    copies_found_ = std::move(*found);
    co_return Status{};
}

// One message: finished when it was sent before, else sent when due and claimed. An
// error only when the connection is lost.
asio::awaitable<Status> ScheduledPass::handle(DueMessage& m) {
    const ClaimRef r = ref(m.uid);
    const uint64_t size = m.stored.message.size();
    const bool deleted = has_mark(m.flags, "\\Deleted");
    // Sent earlier: the keyword, this process's memory, or where no keyword is kept,
    // \Deleted (which "Send now" does not take for a sign of its own).
    const bool earlier = has_mark(m.flags, mail::kSentKeyword) || sent_here(r) || (deleted && !keywords_ && !only_);
    if (earlier) {
        if (only_) failure_ = Error::msg(fmt::format("{} was already sent", m.what));
        // Another copy's fresh sent mark: that copy saves its copy and removes it.
        if (!sent_here(r) && has_mark(m.flags, mail::kSentKeyword) && !sent_mark_ours_to_finish(r, m.flags, size))
            co_return Status{};
        co_return co_await finish(m, true);
    }
    if (deleted) {
        if (only_) failure_ = Error::msg(std::string(kMarkedDeleted));
        co_return Status{};
    }

    bool over_claim = false;  // sent at the user's word, over a claim that may have gone out
    const ClaimState state = keywords_ ? claim_state(r, m.flags, size)
                             : known_here(r) == Known::perhaps_sent ? ClaimState::perhaps_sent
                                                                     : ClaimState::free;
    switch (state) {
        case ClaimState::free: break;
        case ClaimState::ours_unsent: {
            // This process's own claim, and nothing was sent: taken back, then the
            // message is claimed again like any other.
            Status released = co_await release_claim(c_, r);
            if (!released) {
                if (!c_.usable()) co_return released;
                if (only_) failure_ = std::move(released.error());
                co_return Status{};
            }
            m.flags.erase(std::remove_if(m.flags.begin(), m.flags.end(),
                                         [](const std::string& f) { return claim_mark_present({f}); }),
                          m.flags.end());
            break;
        }
        case ClaimState::ours:
        case ClaimState::being_sent:
            if (only_) failure_ = Error::msg(std::string(kBeingSent));
            co_return Status{};
        case ClaimState::perhaps_sent:
            if (!only_) {
                warn("perhaps", m.uid, perhaps(m));
                co_return Status{};
            }
            over_claim = true;
            break;
        case ClaimState::sent:
        case ClaimState::deleted:
            co_return Status{};  // told above
    }
    if (!only_ && (m.stored.send_at == 0 || m.stored.send_at > now_seconds())) co_return Status{};
    if (unmarkable_) {
        tell("unmarkable", m.uid, Error::msg(*unmarkable_).context(fmt::format("{} was not sent", m.what)));
        co_return Status{};
    }
    co_return co_await send(m, over_claim);
}

// Claims the message, sends it and marks it sent; a failure known to have sent
// nothing takes the claim back, one after the end of its data began to go out leaves
// it (perhaps sent). Every failure is told: warned by the run, answered by "Send now".
asio::awaitable<Status> ScheduledPass::send(DueMessage& m, bool over_claim) {
    const ClaimRef r = ref(m.uid);
    const auto failed = [&](Error e) { tell("failed", m.uid, std::move(e).context(fmt::format("{} was not sent", m.what))); };
    // Everything that can fail before a connection, before the claim.
    auto from = mail::parse_address(account_.email);
    std::optional<smtp::Transport> transport;
    mail::Envelope envelope;
    Status prepared = co_await [&]() -> asio::awaitable<Status> {
        if (!from) co_return fail(std::move(from.error()));
        envelope = mail::Envelope{*from, mail::envelope_recipients(m.stored.recipients)};
        if (envelope.to.empty()) co_return fail("missing destination address, invalid envelope");
        auto password = co_await run_blocking([this] { return load_password(account_id_); });
        if (!password) co_return fail(std::move(password.error()));
        auto made = smtp::smtp_transport(account_, std::move(*password));
        if (!made) co_return fail(std::move(made.error()));
        transport = std::move(*made);
        co_return Status{};
    }();
    if (!prepared) {
        if (only_) failure_ = std::move(prepared.error());
        else failed(std::move(prepared.error()));
        co_return Status{};
    }
    if (keywords_) {
        Result<ClaimOutcome> claim = ClaimOutcome{};
        // (Two statements: g++ 12 miscompiles co_await inside a conditional expression.)
        if (over_claim) claim = co_await take_over_claim(c_, r, selection_.permanent_flags);
        else claim = co_await claim_message(c_, r, selection_.permanent_flags);
        if (!claim) co_return fail(std::move(claim.error()));
        switch (claim->claim) {
            case Claim::ours: break;
            case Claim::gone:  // removed meanwhile (sent and removed by another copy, most likely)
                co_return Status{};
            case Claim::refused:
            case Claim::no_keywords:
                tell("unmarkable", m.uid,
                     (claim->why ? std::move(*claim->why) : Error::msg("the folder keeps no keywords"))
                         .context(fmt::format("{} was not sent: Quillery could not mark it as being sent in the {} "
                                              "folder",
                                              m.what, folder_)));
                co_return Status{};
            case Claim::sent:
                if (only_) failure_ = Error::msg(fmt::format("{} was already sent", m.what));
                co_return Status{};
            case Claim::deleted:
                if (only_) failure_ = Error::msg(std::string(kMarkedDeleted));
                co_return Status{};
            case Claim::perhaps_sent:
                if (only_) failure_ = perhaps(m);
                co_return Status{};
            case Claim::being_sent:
            case Claim::ours_unsent:
                if (only_) failure_ = Error::msg(std::string(kBeingSent));
                co_return Status{};
        }
    } else if (over_claim) {
        forget_claim(r);  // no claim where no keyword is kept: the user's word is enough
    }
    smtp::SendProgress progress;
    auto reply = co_await smtp::send_mail(*transport, envelope, m.stored.message, &progress);
    if (!reply) {
        Error e = std::move(reply.error()).context("sending failed");
        if (progress.may_have_gone) {
            // Its claim stays (where there is one): perhaps sent, never sent again by a run.
            note_perhaps_sent(r);
            if (only_) failure_ = std::move(e);
            else warn("perhaps", m.uid, perhaps(m));
            co_return Status{};
        }
        if (keywords_) {
            Status released = co_await release_claim(c_, r);  // a failure is remembered for the next pass
            if (!released && !c_.usable()) {
                if (!only_) failed(std::move(e));
                co_return fail(std::move(released.error()));
            }
        }
        if (only_) failure_ = std::move(e);
        else failed(std::move(e));
        co_return Status{};
    }
    note_sent(r);
    ++run_.sent;
    found_ = true;
    Status marked = co_await mark_sent(m);
    if (!marked) co_return marked;
    co_return co_await finish(m, false);
}

// Marks a sent message; an error only when the connection is lost with it. A mark the
// server does not keep leaves the claim (a folder with keywords) as the sign that the
// message went out.
asio::awaitable<Status> ScheduledPass::mark_sent(DueMessage& m) {
    const auto lost = [&](Error e) {
        return fail(std::move(e).context(
            fmt::format("{} was sent but could not be marked as sent in the {} folder", m.what, folder_)));
    };
    if (keywords_) {
        auto answer = co_await c_.command(fmt::format("UID STORE {} +FLAGS ({})", m.uid, mail::kSentKeyword),
                                          imap::Completion::whole);
        if (!answer && !c_.usable()) co_return lost(std::move(answer.error()));
        co_return Status{};
    }
    Status marked_deleted = co_await imap::store_flags(c_, m.uid, imap::FlagChange::add, "\\Deleted");
    if (marked_deleted) m.flags.push_back("\\Deleted");
    else if (!c_.usable()) co_return lost(std::move(marked_deleted.error()));
    co_return Status{};
}

// A sent message: marked sent again where only this process knew it, its copy saved
// into Sent (unless saved already or found there), then marked \Deleted for the
// expunge.
asio::awaitable<Status> ScheduledPass::finish(DueMessage& m, bool sent_before) {
    const ClaimRef r = ref(m.uid);
    const auto known = known_here(r);
    bool deleted = has_mark(m.flags, "\\Deleted");
    const bool found_in_sent =
        std::find(copies_found_.begin(), copies_found_.end(), message_id_field(m.stored.message)) != copies_found_.end();
    // Saved already: known here, or marked \Deleted (with the keyword, or where no
    // keyword is kept, at all), or found in Sent. A copy this process knows it did
    // not save (none tried yet, or refused) is saved.
    const bool copied = known == Known::copied ? true
                        : known == Known::sent ? false
                                               : deleted || found_in_sent;
    if (sent_before && !has_mark(m.flags, mail::kSentKeyword) && !deleted) {
        Status again = co_await mark_sent(m);
        if (!again) co_return again;
        deleted = has_mark(m.flags, "\\Deleted");
    }
    if (!copied && copy_allowed_) {
        Status appended = co_await c_.append(sent_->name, std::string_view("(\\Seen)"), m.stored.message);
        if (!appended) {
            Error e = std::move(appended.error()).context(sent_copy_failed(m.what, sent_->name));
            // Lost with the connection, the APPEND may have been stored: the next pass
            // looks for the copy before it saves another.
            if (!c_.usable()) {
                note_copy_unknown(r);
                co_return fail(std::move(e));
            }
            if (known != Known::copy_unknown) note_sent(r);
            warn("copy", m.uid, std::move(e));
            co_return Status{};
        }
    }
    note_copied(r);
    if (!deleted) {
        Status marked_deleted = co_await imap::store_flags(c_, m.uid, imap::FlagChange::add, "\\Deleted");
        if (!marked_deleted) {
            Error e = std::move(marked_deleted.error())
                          .context(fmt::format("{} was sent but could not be removed from the {} folder", m.what,
                                               folder_));
            if (!c_.usable()) co_return fail(std::move(e));
            if (!not_removed_) not_removed_ = std::move(e);
            co_return Status{};
        }
    }
    removed_.push_back(m.uid);
    if (sent_before && copied) ++left_over_;
    co_return Status{};
}

// Marked \Deleted and sent, they are not sent again; the error says they stayed,
// unless all of them were left by earlier runs (a later run tries again).
asio::awaitable<Status> ScheduledPass::expunge() {
    auto expunged = co_await imap::expunge_uids(c_, removed_, imap::ExpungeRule::own_only);
    if (!expunged && (removed_.size() > left_over_ || !c_.usable())) {
        Error e = std::move(expunged.error())
                      .context(fmt::format("the sent messages could not be removed from the {} folder", folder_));
        if (!c_.usable()) co_return fail(std::move(e));
        if (!not_removed_) not_removed_ = std::move(e);
    }
    co_return Status{};
}

Result<ScheduledRun> ScheduledPass::outcome() {
    if (not_removed_) return fail(std::move(*not_removed_));
    if (only_ && !run_.warnings.empty()) return fail(std::move(run_.warnings.front().error));
    if (only_ && failure_) return fail(std::move(*failure_));
    if (only_ && !found_) return fail(std::string(imap::kMessageGone));
    return std::move(run_);
}

}  // namespace

asio::awaitable<Result<ScheduledRun>> send_due_scheduled(imap::Pool& pool, std::string account_id,
                                                         std::optional<uint32_t> only) {
    auto only_inbox = mailbox::only_inbox(account_id);
    if (!only_inbox) co_return fail(std::move(only_inbox.error()));
    if (*only_inbox) co_return only ? fail(std::string(kNeedsImapFolders)) : Result<ScheduledRun>(ScheduledRun{});

    AsyncMutex& lock = run_lock(account_id);
    co_await lock.lock();
    AsyncLockGuard hold(lock);

    auto folders = co_await mailbox::account_folders(pool, account_id);
    if (!folders) co_return fail(std::move(folders.error()));
    auto scheduled = find_folder_by_role(*folders, "scheduled");
    if (!scheduled) co_return only ? fail(std::string(imap::kMessageGone)) : Result<ScheduledRun>(ScheduledRun{});
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));

    auto selected = co_await imap::open_folder(pool, account_id, scheduled->name);
    if (!selected) co_return fail(std::move(selected.error()));
    if (selected->selection.exists == 0) {
        co_await imap::return_connection(pool, account_id, std::move(selected->lease));
        co_return only ? fail(std::string(imap::kMessageGone)) : Result<ScheduledRun>(ScheduledRun{});
    }
    imap::ImapConnection& c = *selected->lease.connection;
    auto fetched = co_await c.command(
        fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[])", mail::uid_set_text(mail::uid_text(only))),
        imap::Completion::streamed);
    if (!fetched) co_return fail(std::move(fetched.error()));

    ScheduledPass pass(account_id, std::move(*account), scheduled->name, find_folder_by_role(*folders, "sent"), c,
                       selected->selection, only);
    pass.take(*fetched);
    Status done = co_await pass.look_for_copies();
    if (done) done = co_await pass.go_through();
    if (!done) co_return fail(std::move(done.error()));
    co_await imap::return_connection(pool, account_id, std::move(selected->lease));
    co_return pass.outcome();
}

}  // namespace quillery
