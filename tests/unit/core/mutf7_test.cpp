// Mailbox names in IMAP's modified UTF-7.
#include <gtest/gtest.h>

#include "core/mutf7.hpp"

namespace quillery {
namespace {

TEST(ModifiedUtf7, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Receipts", "Receipts"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"&", "&-"},
        {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
        {"R\xC3\xA9sum\xC3\xA9", "R&AOk-sum&AOk-"},
        {"\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-"},                       // RFC 3501's example
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},                               // RFC 3501's example
        {"\xF0\x9F\x98\x80", "&2D3eAA-"},                                  // outside the BMP: a surrogate pair
        {"a\tb", "a&AAk-b"},                                               // control characters are encoded
        {"\xFF", "&,,0-"},                                                 // ill-formed: U+FFFD
        {"\xC3\xA9&\xC3\xA9", "&AOk-&-&AOk-"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_mutf7(in), out) << in;
}

}  // namespace
}  // namespace quillery
