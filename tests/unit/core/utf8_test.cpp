#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace quillery {
namespace {

constexpr std::string_view R = kReplacementCharacter;

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// One U+FFFD for each maximal ill-formed part: the rows of the Unicode
// standard's table 3-8 and the cases around them.
TEST(Utf8Repair, OneReplacementPerMaximalIllFormedPart) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x80", std::string(R)},
        {"\x80\x80", cat({R, R})},
        {"\xC0\xAF", cat({R, R})},                         // overlong lead bytes start nothing
        {"\xE0\x80\x80", cat({R, R, R})},                  // E0 wants A0..BF next
        {"\xED\xA0\x80", cat({R, R, R})},                  // surrogates
        {"\xF4\x90\x80\x80", cat({R, R, R, R})},           // beyond U+10FFFF
        {"\xF5\x80", cat({R, R})},
        {"\xE2\x82", std::string(R)},                      // cut at the end: one part
        {"\xF0\x9F\x98", std::string(R)},
        {"\xE2\x82" "A", cat({R, "A"})},                   // the breaking byte is read again
        {"\xE2\x82\xC3\xA9", cat({R, "\xC3\xA9"})},
        {"a\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         cat({"aa", R, R, R, "b", R, "c", R, R, "d"})},    // the standard's own example
    };
    for (const Row& row : rows) {
        EXPECT_EQ(repair_utf8(row.in), row.out) << testing::PrintToString(row.in);
        EXPECT_TRUE(valid_utf8(repair_utf8(row.in)));
    }
}

TEST(Utf8Repair, StepsCoverEveryByteOnce) {
    const std::string text = "x\xE2\x82\xAC\xE2\x82\xF0";
    size_t i = 0;
    std::vector<Utf8Step> steps;
    while (i < text.size()) {
        steps.push_back(utf8_step(text, i));
        i += steps.back().length;
    }
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_TRUE(steps[0].valid && steps[0].length == 1);
    EXPECT_TRUE(steps[1].valid && steps[1].length == 3);
    EXPECT_TRUE(!steps[2].valid && steps[2].length == 2);
    EXPECT_TRUE(!steps[3].valid && steps[3].length == 1);
}

// Text put inside other text between FSI and PDI; none of its own PDIs closes that
// isolate, and an isolate it leaves open is closed first.
TEST(BidiIsolated, IsolatesTextAndKeepsItsControlsInside) {
    const std::string fsi = "\xE2\x81\xA8", pdi = "\xE2\x81\xA9", lri = "\xE2\x81\xA6", rli = "\xE2\x81\xA7";
    const std::string rlo = "\xE2\x80\xAE";  // U+202E
    struct Row {
        const char* what;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"empty", "", fsi + pdi},
        {"plain", "Minutes", fsi + "Minutes" + pdi},
        {"other characters of the same lead bytes", "\xE2\x81\xA5\xE2\x80\xA8 caf\xC3\xA9",
         fsi + "\xE2\x81\xA5\xE2\x80\xA8 caf\xC3\xA9" + pdi},
        {"an unclosed override", rlo + "Gizmo", fsi + rlo + "Gizmo" + pdi},
        {"a PDI that closes nothing, before an override", pdi + rlo + "Gizmo", fsi + rlo + "Gizmo" + pdi},
        {"its own isolates kept, a PDI too many left out", "a" + rli + "b" + pdi + "c" + pdi + pdi,
         fsi + "a" + rli + "b" + pdi + "c" + pdi},
        {"isolates left open, closed", lri + "x" + rli + "y", fsi + lri + "x" + rli + "y" + pdi + pdi + pdi},
        {"cut short after a lead byte", "ab\xE2\x81", fsi + "ab\xE2\x81" + pdi},
    };
    for (const auto& row : rows) EXPECT_EQ(bidi_isolated(row.in), row.out) << row.what;
}

}  // namespace
}  // namespace quillery
