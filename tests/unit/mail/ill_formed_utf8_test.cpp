// Every place that turns outside bytes into text repairs ill-formed UTF-8 the same
// way: one U+FFFD for each maximal ill-formed part.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "mail/charset.hpp"
#include "mail/message_view.hpp"
#include "mail/sanitizer.hpp"
#include "mail/scheduled.hpp"
#include "pop3/client.hpp"

namespace quillery {
namespace {

constexpr std::string_view R = kReplacementCharacter;

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

struct Row {
    std::string in;
    std::string out;
};

// Inputs without white space, commas, markup or control characters, so that every
// entry point below shows them unchanged but for the repair.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"plain", "plain"},
        {"caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\x80z", cat({"a", R, "z"})},
        {"a\xFF\xFEz", cat({"a", R, R, "z"})},
        {"a\xC0\xAFz", cat({"a", R, R, "z"})},
        {"a\xE0\x80\x80z", cat({"a", R, R, R, "z"})},
        {"a\xED\xA0\x80z", cat({"a", R, R, R, "z"})},
        {"a\xF4\x90\x80\x80z", cat({"a", R, R, R, R, "z"})},
        {"a\xE2\x82z", cat({"a", R, "z"})},                 // a cut sequence is one part
        {"a\xF0\x9F\x98z", cat({"a", R, "z"})},
        {"a\xE2\x82\xC3\xA9z", cat({"a", R, "\xC3\xA9z"})},  // the breaking byte starts anew
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", cat({"a", R, R, R, "b", R, "c", R, R, "d"})},
        {"end\xE2\x82", cat({"end", R})},
        {"end\xF0\x9F\x98", cat({"end", R})},
    };
    return table;
}

TEST(IllFormedUtf8, OneReplacementPerMaximalPartAtEveryEntryPoint) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(testing::PrintToString(row.in));
        EXPECT_EQ(repair_utf8(row.in), row.out);

        std::string written;
        append_json_string(written, row.in);
        EXPECT_EQ(written, "\"" + row.out + "\"");
        EXPECT_EQ(compact(Json(row.in)), "\"" + row.out + "\"");
        EXPECT_EQ(pretty(Json::array({row.in})), "[\n  \"" + row.out + "\"\n]");

        EXPECT_EQ(decode_charset(row.in, "utf-8"), row.out);

        EXPECT_EQ(pop3::decode_lossy(row.in), row.out);
        const auto status = pop3::judge_status_line("-ERR " + row.in + "\r\n");
        ASSERT_FALSE(status);
        EXPECT_EQ(error_text(status.error()), row.out);

        const auto schedule =
            mail::read_schedule_headers("X-Quillery-Rcpt: " + row.in + ", b@x.test\r\nSubject: s\r\n\r\nbody");
        EXPECT_EQ(schedule.recipients, (std::vector<std::string>{row.out, "b@x.test"}));

        const auto html = sanitize_html("<p title=\"" + row.in + "\">" + row.in + "</p>", true);
        ASSERT_TRUE(html);
        EXPECT_EQ(html->html, "<p title=\"" + row.out + "\">" + row.out + "</p>");
        EXPECT_EQ(html->text, row.out);
        bool cut = true;
        EXPECT_EQ(html_text_without_tree("<p>" + row.in + "</p>", SIZE_MAX, cut), row.out);
        EXPECT_FALSE(cut);

        const auto view = render_message(
            1, "From: a@b.test\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + row.in);
        ASSERT_TRUE(view) << error_text(view.error());
        EXPECT_EQ(view->text, row.out);
    }
}

// Bytes on both sides of a dropped tag are repaired apart: they never join into a
// character that was not in the text.
TEST(IllFormedUtf8, TextWithoutTreeRepairsBeforeTagsAreDropped) {
    bool cut = false;
    EXPECT_EQ(html_text_without_tree("x\xE2<b>\x82\xAC</b>y", SIZE_MAX, cut), cat({"x", R, R, R, "y"}));
    EXPECT_EQ(html_text_without_tree("x\xC3<!-- c -->\xA9y", SIZE_MAX, cut), cat({"x", R, R, "y"}));
}

// The library's own writer (used by compact() and pretty()) and the streaming
// string writer agree on every string of up to four bytes drawn from the bytes
// where UTF-8's rules change.
TEST(IllFormedUtf8, LibraryDumpAndStreamingWriterAgree) {
    static constexpr unsigned char kBytes[] = {0x41, 0x22, 0x5C, 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                               0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
    constexpr size_t n = sizeof kBytes;
    for (size_t len = 1; len <= 4; ++len) {
        size_t combos = 1;
        for (size_t k = 0; k < len; ++k) combos *= n;
        for (size_t c = 0; c < combos; ++c) {
            std::string s;
            for (size_t k = 0, x = c; k < len; ++k, x /= n) s.push_back(static_cast<char>(kBytes[x % n]));
            std::string streamed;
            append_json_string(streamed, s);
            ASSERT_EQ(compact(Json(s)), streamed) << testing::PrintToString(s);
        }
    }
}

}  // namespace
}  // namespace quillery
