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

TEST(ModifiedUtf7, Decoding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Receipts", "Receipts"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"&-&-", "&&"},
        {"Entw&APw-rfe", "Entw\xC3\xBCrfe"},
        {"R&AOk-sum&AOk-", "R\xC3\xA9sum\xC3\xA9"},
        {"~peter/mail/&U,BTFw-/&ZeVnLIqe-",
         "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"a&AAk-b", "a\tb"},
        {"&,,0-", "\xEF\xBF\xBD"},
        {"&AOk-&-&AOk-", "\xC3\xA9&\xC3\xA9"},
        {"&AOkA6Q-", "\xC3\xA9\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        const auto decoded = decode_mutf7(in);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, out);
        EXPECT_EQ(encode_mutf7(*decoded), in);
    }

    const char* refused[] = {
        "Tom & Jerry",                // "&" must start a run or be "&-"
        "&",                          // a run never closed
        "&AOk",                       //
        "&AOk-&AOk-",                 // "-&": one run right after another
        "&AO-",                       // fewer than 16 bits
        "&AOl-",                      // padding bits that are not zero
        "&AOk=-",                     // outside the alphabet
        "&AOk/-",                     // standard Base64's "/" is "," here
        "&AEE-",                      // "A" encoded
        "&2D0-",                      // a lone high surrogate
        "&3gA-",                      // a lone low surrogate
        "&2D3YPQ-",                   // a high surrogate followed by another
        "R\xC3\xA9sum\xC3\xA9",         // UTF-8 as it is
        "a\tb",                       // a control character as it is
        "a\x7F",
    };
    for (const char* name : refused) EXPECT_FALSE(decode_mutf7(name)) << name;
}

}  // namespace
}  // namespace quillery
