// Folders and their roles: what a LIST reply becomes, the role a folder plays,
// the display order, and the special folders the program relies on.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json_write.hpp"

namespace quillery {

namespace imap {
struct MailboxEntry;
class ImapConnection;
}  // namespace imap

struct Folder {
    std::string name;       // exactly as listed (INBOX in upper case)
    std::string role;       // inbox, sent, drafts, trash, junk, archive, scheduled, snoozed, or empty
    std::string delimiter;  // "/" when the server gives none
    bool operator==(const Folder&) const = default;
};

struct SpecialFolder {
    std::string_view role;
    std::string_view name;  // the name it is created under when missing
};

// Looked for and created in this order, under the personal namespace's prefix.
// The inbox is never created.
inline constexpr std::array<SpecialFolder, 7> kSpecialFolders{{
    {"junk", "Junk"},
    {"trash", "Trash"},
    {"archive", "Archive"},
    {"scheduled", "Scheduled"},
    {"snoozed", "Snoozed"},
    {"sent", "Sent"},
    {"drafts", "Drafts"},
}};

// Nothing for a mailbox that cannot be selected (\Noselect).
std::optional<Folder> folder_from_mailbox(const imap::MailboxEntry& entry);

// INBOX in any letter case: always "inbox". Otherwise the role from the
// special-use attributes, else from the name's last segment.
std::string folder_role(std::string_view name, const std::vector<std::string>& attributes);

// inbox 0, snoozed 1, drafts 2, scheduled 3, sent 4, archive 5, junk 6, trash 7, else 9.
int role_rank(std::string_view role);

// What names are compared by: the name decoded from modified UTF-7 (as it is when
// it does not decode), lower-cased.
std::string order_key(std::string_view name);

// Whether a comes before b: by role rank, then by the names' order keys byte by byte.
bool folder_order(const Folder& a, const Folder& b);

// Stable sort under folder_order.
void sort_folders(std::vector<Folder>& folders);

// The first folder whose role equals the text exactly.
std::optional<Folder> find_folder_by_role(std::vector<Folder> folders, std::string_view role);

// The prefix of the first personal namespace when the server offers NAMESPACE
// ("INBOX." on servers that keep every folder below the inbox); empty otherwise.
// The capabilities are asked for only when the connection does not know them.
asio::awaitable<std::string> personal_prefix(imap::ImapConnection& connection);

// The name a folder the user typed (UTF-8) is created under: encoded to modified
// UTF-7 and put below the prefix (a name in the server's form). INBOX in any
// letter case, and a name that already starts with the prefix, are not put below
// it again.
std::string typed_folder_name(std::string_view prefix, std::string_view typed);

// {name, role, delimiter}.
Json write_folder(const Folder& f);

}  // namespace quillery
