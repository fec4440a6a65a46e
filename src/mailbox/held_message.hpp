// The one message whose bytes are held after it was opened or saved from, so that
// saving its attachments one after another fetches and parses it once. The bytes are
// shared and never changed; they are used again only while the server still names
// the same message by the same key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "imap/pool.hpp"
#include "mail/message_view.hpp"

namespace quillery::mailbox {

// What a message's bytes are held under. An IMAP UID names one message only with
// the folder's UIDVALIDITY, a POP3 local number only with the message's UIDL, and
// either only on the server the account pointed at when the bytes were fetched.
struct MessageKey {
    std::string account_id;
    std::string server;   // the account's protocol, user name, host and port
    std::string folder;   // empty for POP3
    uint32_t uid = 0;     // IMAP UID, POP3 local number
    std::string version;  // IMAP: the folder's UIDVALIDITY; POP3: the UIDL
    bool operator==(const MessageKey&) const = default;
};

class HeldMessage {
public:
    HeldMessage(MessageKey key, std::shared_ptr<const std::string> bytes)
        : key(std::move(key)), bytes(std::move(bytes)) {}
    const MessageKey key;
    const std::shared_ptr<const std::string> bytes;  // as the server sent them
    // Where its attachments lie, found the first time it is asked for.
    std::shared_ptr<const AttachmentMap> attachments() const;

private:
    mutable std::mutex lock_;
    mutable std::shared_ptr<const AttachmentMap> attachments_;
};
using Held = std::shared_ptr<const HeldMessage>;

// The largest message held; a larger one is fetched for every use.
inline constexpr size_t kMaxHeldMessage = size_t{64} << 20;

// Fetches the whole message (marked read or not) and holds it in place of the one
// held before. A message whose key the server does not give (no UIDVALIDITY), or
// larger than kMaxHeldMessage, is answered but not held.
asio::awaitable<Result<Held>> fetch_and_hold(imap::Pool& pool, std::string account_id, std::string folder,
                                             uint32_t uid, bool mark_read);

// The held message when it is this message still: for IMAP the folder's
// UIDVALIDITY as the account's idle connection knows it (no exchange), else as
// the server tells it (the pooled connection's NOOP, or a SELECT); for POP3 the
// UIDL from the account's state file. Otherwise fetch_and_hold, without marking
// the message read.
asio::awaitable<Result<Held>> held_or_fetched(imap::Pool& pool, std::string account_id, std::string folder,
                                              uint32_t uid);

// Lets go of the account's message (its settings changed, it was removed, a folder
// of it renamed or deleted). A fetch that began before holds nothing.
void forget_held_message(std::string_view account_id);

// The message held now, if any (for tests).
Held held_message();

}  // namespace quillery::mailbox
