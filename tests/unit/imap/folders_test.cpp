// Folder roles, the display order and the JSON form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/folders.hpp"
#include "imap/pool.hpp"

namespace quillery {
namespace {

using Attributes = std::vector<std::string>;

// One row of the role table: a mailbox name as the server lists it, its attributes, and the role
// expected, where "" means no role.
struct RoleCase {
    const char* name;
    Attributes attributes;
    const char* role;
};

// A name equal to INBOX apart from ASCII letter case is the inbox before any attribute is looked
// at. Otherwise a special-use attribute, in any letter case, outranks the name, as "Junk" with
// \Trash shows. Attributes that name no role, such as \Flagged, \All or \Noinferiors, change
// nothing. Without one, only the last segment after "." or "/" is matched, whole and apart from
// case, so "Sentx", " Sent", "Sent/Old" and a trailing delimiter give no role.
TEST(Folders, Roles) {
    const std::vector<RoleCase> cases = {
        {"INBOX", {}, "inbox"},
        // The inbox takes no other role, whatever its attributes.
        {"INBOX", {"\\Trash"}, "inbox"},
        {"inbox", {"\\HasNoChildren", "\\Trash"}, "inbox"},
        {"Inbox", {"\\Junk"}, "inbox"},
        {"iNbOx", {"\\Sent", "\\Archive"}, "inbox"},
        {"INBOX.Trash", {"\\Junk"}, "junk"},  // a folder below the inbox is not the inbox
        // Only INBOX itself is the inbox: a folder whose last segment is "Inbox" is not.
        {"Archive/Inbox", {}, ""},
        {"INBOX.Inbox", {}, ""},
        {"work.INBOX", {"\\HasNoChildren"}, ""},
        {"Junk", {"\\Trash"}, "trash"},
        {"Anything", {"\\HasNoChildren", "\\sent"}, "sent"},
        {"Anything", {"\\ARCHIVE"}, "archive"},
        {"Stuff", {"\\Drafts", "\\Trash"}, "drafts"},
        {"[Gmail]/All Mail", {"\\All", "\\HasNoChildren"}, "archive"},
        {"Starred", {"\\Flagged"}, ""},
        {"Everything", {"\\All"}, ""},
        {"Trash", {"\\Flagged"}, "trash"},
        {"INBOX.Sent Items", {}, "sent"},
        {"Sent Mail", {}, "sent"},
        {"Sent Messages", {}, "sent"},
        {"Archive/2023", {}, ""},
        {"Archive/", {}, ""},
        {"INBOX.", {}, ""},
        {"DRAFTS", {}, "drafts"},
        {"Draft", {}, "drafts"},
        {"Bin", {}, "trash"},
        {"Deleted Items", {}, "trash"},
        {"Deleted Messages", {}, "trash"},
        {"work.Deleted", {}, "trash"},
        {"Spam", {}, "junk"},
        {"Bulk Mail", {}, "junk"},
        {"Junk Email", {}, "junk"},
        {"Junk E-mail", {}, "junk"},
        {"Archives", {}, "archive"},
        {"a.b/Snoozed", {}, "snoozed"},
        {"a/b.Scheduled", {}, "scheduled"},
        {"Sent/Old", {}, ""},
        {"Sentx", {}, ""},
        {" Sent", {}, ""},
        {"TRASH", {"\\Noinferiors"}, "trash"},
        {"İnbox", {}, ""},  // lower-cases to "i̇nbox", not "inbox"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder_role(c.name, c.attributes), c.role);
    }
}

// The name and delimiter are carried over and the role comes from folder_role. An entry with no
// delimiter gets "/". An entry marked \Noselect, in any letter case, yields no folder at all.
TEST(Folders, FromMailbox) {
    imap::MailboxEntry entry;
    entry.name = "INBOX.Sent Items";
    entry.delimiter = ".";
    entry.attributes = {"\\HasNoChildren"};
    EXPECT_EQ(folder_from_mailbox(entry), (Folder{"INBOX.Sent Items", "sent", "."}));

    entry.name = "Misc";
    entry.delimiter.reset();
    EXPECT_EQ(folder_from_mailbox(entry), (Folder{"Misc", "", "/"}));

    for (const char* noselect : {"\\Noselect", "\\NOSELECT", "\\noselect"}) {
        SCOPED_TRACE(noselect);
        entry.attributes = {"\\HasChildren", noselect};
        EXPECT_FALSE(folder_from_mailbox(entry));
    }
}

// Known roles rank 0 to 7 in display order, and anything else ranks 9. The match is exact, so
// "INBOX" in capitals ranks with unknown roles.
TEST(Folders, RoleRanks) {
    const std::vector<std::pair<const char*, int>> ranks = {
        {"inbox", 0}, {"snoozed", 1}, {"drafts", 2}, {"scheduled", 3}, {"sent", 4},
        {"archive", 5}, {"junk", 6}, {"trash", 7}, {"", 9}, {"other", 9}, {"INBOX", 9},
    };
    for (const auto& [role, rank] : ranks) EXPECT_EQ(role_rank(role), rank) << role;
}

std::vector<std::string> names_of(const std::vector<Folder>& folders) {
    std::vector<std::string> names;
    for (const auto& f : folders) names.push_back(f.name);
    return names;
}

// Builds a folder whose role comes from its name alone, with no attributes, and whose delimiter is
// "/". For example, "Sent" ranks as sent and "Alpha" as a plain folder.
Folder named(const char* name) { return Folder{name, folder_role(name, {}), "/"}; }

// Role rank decides first, putting INBOX, Snoozed, Sent and Trash ahead of the plain folders. The
// plain folders then follow by name without regard to letter case, so "Alpha" comes before "zeta".
TEST(Folders, Order) {
    std::vector<Folder> folders = {named("Trash"), named("INBOX"), named("zeta"),
                                   named("Alpha"), named("Sent"),  named("Snoozed")};
    sort_folders(folders);
    EXPECT_EQ(names_of(folders), (std::vector<std::string>{"INBOX", "Snoozed", "Sent", "Trash", "Alpha", "zeta"}));

    // Equal ranks and names equal but for letter case keep the server's order.
    std::vector<Folder> same = {named("work"), named("Work"), named("WORK"), named("Other")};
    // The three spellings of "work" come out in whatever order they went in. Fed in reverse below,
    // they stay reversed, which shows the sort is stable.
    sort_folders(same);
    EXPECT_EQ(names_of(same), (std::vector<std::string>{"Other", "work", "Work", "WORK"}));
    std::vector<Folder> reversed = {named("WORK"), named("Work"), named("work")};
    sort_folders(reversed);
    EXPECT_EQ(names_of(reversed), (std::vector<std::string>{"WORK", "Work", "work"}));

    // A leading part comes first; bytes compare as unsigned (UTF-8 order).
    std::vector<Folder> parts = {named("Ab/c"), named("Éclair"), named("ab"), named("b")};
    // "ab" precedes "Ab/c" because it is a leading part of it. "Éclair" goes last because its
    // first byte, 0xC3, is above every ASCII byte.
    sort_folders(parts);
    EXPECT_EQ(names_of(parts), (std::vector<std::string>{"ab", "Ab/c", "b", "Éclair"}));

    // Names compare as decoded from modified UTF-7, so non-Latin names do not all
    // come first for their leading "&"; one that does not decode compares as it is.
    std::vector<Folder> encoded = {named("&ZeVnLIqe-"), named("&AOk-clair"), named("Zebra"),
                                   named("Tom & Jerry"), named("&AMQ-rger"), named("Entw&APw-rfe"),
                                   named("Bills"), named("Tom &- Jerry"), named("&AMk-t&AOk-")};
    // Names that decode to non-ASCII letters follow "Zebra" instead of leading for their "&". "Tom
    // & Jerry" fails to decode and so compares by its raw bytes, which equal what "Tom &- Jerry"
    // decodes to. The two therefore tie and keep their input order.
    sort_folders(encoded);
    EXPECT_EQ(names_of(encoded), (std::vector<std::string>{"Bills", "Entw&APw-rfe", "Tom & Jerry", "Tom &- Jerry",
                                                           "Zebra", "&AMQ-rger", "&AOk-clair", "&AMk-t&AOk-",
                                                           "&ZeVnLIqe-"}));
    // folder_order is the strict less-than that sort_folders uses. For keys that tie, like the two
    // Tom & Jerry spellings or "Work" and "work", it is false in both directions, which lets a
    // stable sort keep the server's order.
    EXPECT_TRUE(folder_order(named("Zebra"), named("&AOk-clair")));
    EXPECT_FALSE(folder_order(named("&AOk-clair"), named("Zebra")));
    EXPECT_FALSE(folder_order(named("Tom &- Jerry"), named("Tom & Jerry")));  // equal keys
    EXPECT_FALSE(folder_order(named("Tom & Jerry"), named("Tom &- Jerry")));

    EXPECT_TRUE(folder_order(named("INBOX"), named("Trash")));
    EXPECT_FALSE(folder_order(named("Trash"), named("INBOX")));
    EXPECT_TRUE(folder_order(named("ab"), named("Ab/c")));
    EXPECT_FALSE(folder_order(named("Work"), named("work")));
    EXPECT_FALSE(folder_order(named("work"), named("Work")));
}

// The first folder whose role matches exactly is returned. "Old Junk", given the junk role by
// hand, is found before "Spam", whose name would also give junk. Asking for "" finds the first
// plain folder, and "JUNK" finds nothing because role names are case sensitive.
TEST(Folders, FindByRole) {
    const std::vector<Folder> folders = {named("Misc"), Folder{"Old Junk", "junk", "."}, named("Spam")};
    auto junk = find_folder_by_role(folders, "junk");
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->name, "Old Junk");
    auto plain = find_folder_by_role(folders, "");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name, "Misc");
    EXPECT_FALSE(find_folder_by_role(folders, "snoozed"));
    EXPECT_FALSE(find_folder_by_role(folders, "JUNK"));
}

// kSpecialFolders pairs each role with a default name, in this fixed order. Every default name
// must map back to its own role through folder_role, or a folder created under it would not be
// recognised.
TEST(Folders, SpecialFolderTable) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : kSpecialFolders) rows.emplace_back(row.role, row.name);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"junk", "Junk"},
                        {"trash", "Trash"},
                        {"archive", "Archive"},
                        {"scheduled", "Scheduled"},
                        {"snoozed", "Snoozed"},
                        {"sent", "Sent"},
                        {"drafts", "Drafts"},
                    }));
    // Each created name is recognised by its role.
    for (const auto& row : kSpecialFolders) EXPECT_EQ(folder_role(row.name, {}), row.role);
}

// The typed name is encoded to modified UTF-7 and then placed below the personal prefix. It is
// left as it is if it already starts with the prefix or is the inbox itself. Only the INBOX prefix
// ignores letter case, and it must match a whole segment, so "INBOXES" and "INBOX2.x" still gain
// the prefix. Because encoding comes before the comparison, an encoded prefix is still recognised
// in a typed name.
TEST(Folders, TypedNamesGoBelowThePersonalPrefix) {
    struct Case {
        const char* prefix;
        const char* typed;
        const char* name;
    };
    const std::vector<Case> cases{
        {"", "Receipts", "Receipts"},
        {"", "Re\xC3\xA7us & more", "Re&AOc-us &- more"},
        {"INBOX.", "Receipts", "INBOX.Receipts"},
        {"INBOX.", "Re\xC3\xA7us", "INBOX.Re&AOc-us"},
        {"INBOX.", "Work.2024", "INBOX.Work.2024"},
        {"INBOX.", "INBOX.Receipts", "INBOX.Receipts"},  // already below it
        {"INBOX.", "inbox.Receipts", "inbox.Receipts"},  // INBOX in any letter case
        {"INBOX.", "INBOX", "INBOX"},                    // the inbox itself
        {"INBOX.", "Inbox", "Inbox"},
        {"INBOX.", "INBOXES", "INBOX.INBOXES"},
        {"INBOX.", "INBOX2.x", "INBOX.INBOX2.x"},
        {"INBOX/", "Receipts", "INBOX/Receipts"},
        {"Mail/", "Receipts", "Mail/Receipts"},
        {"Mail/", "Mail/Receipts", "Mail/Receipts"},
        {"Mail/", "mail/Receipts", "Mail/mail/Receipts"},  // only INBOX ignores letter case
        {"Mail/", "INBOX", "INBOX"},
        {"&AMk-t&AOk-/", "\xC3\x89t\xC3\xA9/x", "&AMk-t&AOk-/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} + {}", c.prefix, c.typed));
        EXPECT_EQ(typed_folder_name(c.prefix, c.typed), c.name);
    }
    // The special folders are created the same way.
    for (const auto& row : kSpecialFolders)
        EXPECT_EQ(typed_folder_name("INBOX.", row.name), "INBOX." + std::string(row.name));
}

// The three fields are written in the order name, role, delimiter. An empty role is kept as ""
// rather than left out.
TEST(Folders, JsonForm) {
    EXPECT_EQ(compact(write_folder(Folder{"INBOX.Sent", "sent", "."})),
              R"({"name":"INBOX.Sent","role":"sent","delimiter":"."})");
    EXPECT_EQ(compact(write_folder(Folder{"Misc", "", "/"})), R"({"name":"Misc","role":"","delimiter":"/"})");
}

}  // namespace
}  // namespace quillery
