// What a folder on the fixture's Dovecot holds, read on a connection of the test's
// own, for tests that check where messages went and what marks they carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/store.hpp"

namespace quillery::testing_support {

struct FolderMessage {
    uint32_t uid = 0;
    std::string subject;
    std::vector<std::string> flags;
};

// Every message of the folder, in the server's order; a folder that cannot be read
// fails the calling test and answers none.
std::vector<FolderMessage> folder_messages(const Account& account, const std::string& folder);

}  // namespace quillery::testing_support
