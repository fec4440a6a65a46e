/*
 * Lists a folder's messages on a private connection pool. The folder is opened, then one UID FETCH
 * over all messages returns each one's UID, flags and header, and every FETCH reply that yields a
 * summary becomes a FolderMessage. Failures are reported through gtest expectations and return an
 * empty list.
 */
#include "folder_view.hpp"

#include <gtest/gtest.h>

#include "fake_imap_server.hpp"
#include "imap/operations.hpp"
#include "imap/pool.hpp"
#include "imap/reader.hpp"
#include "outcome.hpp"

namespace quillery::testing_support {

std::vector<FolderMessage> folder_messages(const Account& account, const std::string& folder) {
    std::vector<FolderMessage> out;
    imap::Pool pool;
    auto selected = test::run(imap::open_folder(pool, account.id, folder));
    EXPECT_TRUE(selected) << test::text_of(selected);
    // An empty folder returns before any FETCH is sent.
    if (!selected || selected->selection.exists == 0) return out;
    auto replies = test::run(selected->lease.connection->command("UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER])",
                                                                 imap::Completion::whole));
    EXPECT_TRUE(replies) << test::text_of(replies);
    if (!replies) return out;
    for (const auto& r : *replies) {
        if (r.keyword != "FETCH") continue;
        auto data = imap::fetch_data(r);
        if (auto summary = imap::summary_from_fetch(data))
            out.push_back(FolderMessage{summary->uid, summary->subject, std::move(data.flags)});
    }
    return out;
}

}  // namespace quillery::testing_support
