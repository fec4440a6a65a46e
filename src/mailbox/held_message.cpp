#include "mailbox/held_message.hpp"

#include <fmt/format.h>

#include "accounts/store.hpp"
#include "imap/operations.hpp"
#include "mailbox/mailbox.hpp"
#include "pop3/state.hpp"

namespace quillery::mailbox {

namespace {

struct Slot {
    std::mutex lock;
    Held held;
    // Bumped by every forget: what a fetch saw when it began tells whether it may
    // still hold its message when it ends.
    uint64_t generation = 0;
};

Slot& slot() {
    static Slot s;
    return s;
}

uint64_t generation() {
    std::lock_guard guard(slot().lock);
    return slot().generation;
}

// Holds `message` (or nothing) unless a forget came after `seen`.
void hold(Held message, uint64_t seen) {
    std::lock_guard guard(slot().lock);
    if (slot().generation == seen) slot().held = std::move(message);
}

// The key without its version: what the account and the arguments tell.
MessageKey key_of(const Account& account, std::string_view folder, uint32_t uid) {
    const bool pop3 = account.protocol == Protocol::pop3;
    return MessageKey{account.id,
                      fmt::format("{}\n{}\n{}\n{}", protocol_name(account.protocol), account.username,
                                  account.incoming_host, account.incoming_port),
                      pop3 ? std::string() : std::string(folder), uid, std::string()};
}

// The version the message has now; empty when none can be told.
asio::awaitable<Result<std::string>> current_version(imap::Pool& pool, const Account& account, std::string folder,
                                                     uint32_t uid) {
    if (account.protocol == Protocol::pop3) {
        auto state = pop3::load_pop3_state(account.id);
        if (!state) co_return fail(std::move(state.error()));
        auto ids = pop3::unique_ids_of(*state, uid);
        co_return ids.size() == 1 ? std::move(ids.front()) : std::string();
    }
    // What the account's idle connection knows of the folder is as current as the
    // program's own knowledge; only without it is the server asked.
    if (auto known = co_await imap::known_uid_validity(pool, account.id, folder)) co_return std::move(*known);
    co_return co_await imap::folder_uid_validity(pool, account.id, std::move(folder));
}

}  // namespace

std::shared_ptr<const AttachmentMap> HeldMessage::attachments() const {
    std::lock_guard guard(lock_);
    if (!attachments_) attachments_ = std::make_shared<const AttachmentMap>(map_attachments(*bytes));
    return attachments_;
}

asio::awaitable<Result<Held>> fetch_and_hold(imap::Pool& pool, std::string account_id, std::string folder,
                                             uint32_t uid, bool mark_read) {
    // Taken before the account is read: an edit stored after this point forgets,
    // and this fetch then holds nothing.
    const uint64_t seen = generation();
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    MessageKey key = key_of(*account, folder, uid);
    auto raw = co_await mailbox::fetch_raw_message(pool, std::move(account_id), std::move(folder), uid, mark_read,
                                          &key.version);
    if (!raw) co_return fail(std::move(raw.error()));
    auto held = std::make_shared<const HeldMessage>(std::move(key), std::make_shared<const std::string>(std::move(*raw)));
    const bool keep = !held->key.version.empty() && held->bytes->size() <= kMaxHeldMessage;
    hold(keep ? held : nullptr, seen);
    co_return held;
}

asio::awaitable<Result<Held>> held_or_fetched(imap::Pool& pool, std::string account_id, std::string folder,
                                              uint32_t uid) {
    auto account = find_account(account_id);
    if (!account) co_return fail(std::move(account.error()));
    MessageKey key = key_of(*account, folder, uid);
    if (Held held = held_message()) {
        MessageKey unversioned = held->key;
        unversioned.version.clear();
        if (unversioned == key) {
            auto version = co_await current_version(pool, *account, folder, uid);
            if (!version) co_return fail(std::move(version.error()));
            key.version = std::move(*version);
            if (!key.version.empty() && key == held->key) co_return held;
        }
    }
    co_return co_await fetch_and_hold(pool, std::move(account_id), std::move(folder), uid, false);
}

void forget_held_message(std::string_view account_id) {
    std::lock_guard guard(slot().lock);
    ++slot().generation;
    if (slot().held && slot().held->key.account_id == account_id) slot().held.reset();
}

Held held_message() {
    std::lock_guard guard(slot().lock);
    return slot().held;
}

}  // namespace quillery::mailbox
