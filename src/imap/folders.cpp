#include "imap/folders.hpp"

#include <algorithm>

#include "core/mutf7.hpp"
#include "core/text.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"

namespace quillery {

namespace {

struct NamedRole {
    std::string_view segment;
    std::string_view role;
};

// The last name segment (lower-cased) each role is recognised by. The inbox is
// not among them: only the mailbox INBOX itself is the inbox (a folder such as
// "Archive/Inbox" is an ordinary one, never the target of starred or a wake).
constexpr std::array<NamedRole, 21> kRolesByName{{
    {"sent", "sent"},
    {"sent mail", "sent"},
    {"sent items", "sent"},
    {"sent messages", "sent"},
    {"draft", "drafts"},
    {"drafts", "drafts"},
    {"trash", "trash"},
    {"bin", "trash"},
    {"deleted", "trash"},
    {"deleted items", "trash"},
    {"deleted messages", "trash"},
    {"junk", "junk"},
    {"spam", "junk"},
    {"bulk mail", "junk"},
    {"junk email", "junk"},
    {"junk e-mail", "junk"},
    {"archive", "archive"},
    {"archives", "archive"},
    {"all mail", "archive"},
    {"snoozed", "snoozed"},
    {"scheduled", "scheduled"},
}};

struct AttributeRole {
    std::string_view attribute;
    std::string_view role;
};

constexpr std::array<AttributeRole, 5> kRolesByAttribute{{
    {"\\Archive", "archive"},
    {"\\Drafts", "drafts"},
    {"\\Junk", "junk"},
    {"\\Sent", "sent"},
    {"\\Trash", "trash"},
}};

}  // namespace

std::optional<Folder> folder_from_mailbox(const imap::MailboxEntry& entry) {
    for (const auto& attribute : entry.attributes)
        if (ascii_iequals(attribute, "\\Noselect")) return std::nullopt;
    return Folder{entry.name, folder_role(entry.name, entry.attributes), entry.delimiter.value_or("/")};
}

std::string folder_role(std::string_view name, const std::vector<std::string>& attributes) {
    // The inbox is the inbox whatever else a server says about it: a trash or junk
    // role would make it the target of moves, or make deleting in it final.
    if (ascii_iequals(name, "INBOX")) return "inbox";
    for (const auto& attribute : attributes)
        for (const auto& [special, role] : kRolesByAttribute)
            if (ascii_iequals(attribute, special)) return std::string(role);

    const std::string lower = unicode_lower(name);
    const size_t cut = lower.find_last_of("/.");
    const std::string_view segment =
        cut == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(cut + 1);
    for (const auto& [known, role] : kRolesByName)
        if (segment == known) return std::string(role);
    return {};
}

std::string order_key(std::string_view name) {
    // Names arrive in modified UTF-7, where every non-ASCII name starts with "&";
    // a name that is not well-formed in it is taken as it is.
    const auto decoded = decode_mutf7(name);
    return unicode_lower(decoded ? std::string_view(*decoded) : name);
}

int role_rank(std::string_view role) {
    static constexpr std::array<std::string_view, 8> kRanked{"inbox",   "snoozed", "drafts", "scheduled",
                                                            "sent",    "archive", "junk",   "trash"};
    for (size_t i = 0; i < kRanked.size(); ++i)
        if (role == kRanked[i]) return static_cast<int>(i);
    return 9;
}

bool folder_order(const Folder& a, const Folder& b) {
    const int ra = role_rank(a.role), rb = role_rank(b.role);
    if (ra != rb) return ra < rb;
    // std::string compares bytes as unsigned values, a leading part first.
    return order_key(a.name) < order_key(b.name);
}

void sort_folders(std::vector<Folder>& folders) {
    // The same order as folder_order, with each folder's keys worked out once.
    struct Key {
        int rank;
        std::string lower;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(folders.size());
    for (size_t i = 0; i < folders.size(); ++i)
        keys.push_back(Key{role_rank(folders[i].role), order_key(folders[i].name), i});
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.lower < b.lower;
    });
    std::vector<Folder> sorted;
    sorted.reserve(folders.size());
    for (const auto& key : keys) sorted.push_back(std::move(folders[key.index]));
    folders = std::move(sorted);
}

std::optional<Folder> find_folder_by_role(std::vector<Folder> folders, std::string_view role) {
    for (auto& folder : folders)
        if (folder.role == role) return std::move(folder);
    return std::nullopt;
}

asio::awaitable<std::string> personal_prefix(imap::ImapConnection& connection) {
    using imap::Value;
    // What the connection already knows of the server's capabilities, or else one
    // CAPABILITY command.
    auto offered = co_await imap::server_offers(connection, "NAMESPACE");
    if (!offered || !*offered) co_return std::string();
    auto replies = co_await connection.command("NAMESPACE", imap::Completion::streamed);
    if (!replies) co_return std::string();
    for (const auto& r : *replies) {
        if (r.keyword != "NAMESPACE" || r.values.empty()) continue;
        const Value& personal = r.values[0];
        if (personal.type != Value::Type::list || personal.list.empty()) break;
        const Value& first = personal.list[0];
        if (first.type != Value::Type::list || first.list.empty()) break;
        if (first.list[0].type != Value::Type::string && first.list[0].type != Value::Type::atom) break;
        co_return first.list[0].text;
    }
    co_return std::string();
}

std::string typed_folder_name(std::string_view prefix, std::string_view typed) {
    std::string encoded = encode_mutf7(typed);
    if (prefix.empty() || ascii_iequals(encoded, "INBOX")) return encoded;
    // INBOX, and so a prefix that starts with it, is the same in any letter case.
    const bool below_inbox = prefix.size() > 5 && ascii_iequals(prefix.substr(0, 5), "INBOX");
    const std::string_view head = std::string_view(encoded).substr(0, prefix.size());
    if (below_inbox ? ascii_iequals(head, prefix) : head == prefix) return encoded;
    return std::string(prefix) + encoded;
}

Json write_folder(const Folder& f) {
    Json j = Json::object();
    j["name"] = f.name;
    j["role"] = f.role;
    j["delimiter"] = f.delimiter;
    return j;
}

}  // namespace quillery
