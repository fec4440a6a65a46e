// The POP3 state file: the strict reader as a table of files, the exact writer,
// reconciliation with the server's UIDL list, the unread count and the flags, and
// the read-change-write cycles of one account running side by side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts_env.hpp"
#include "pop3/state.hpp"

namespace quillery::pop3 {
namespace {

using testing_support::TempConfigHome;

State make_state(uint32_t next, std::unordered_map<std::string, uint32_t> ids, std::unordered_set<uint32_t> seen = {},
                 std::unordered_set<uint32_t> flagged = {}) {
    return State{next, std::move(ids), std::move(seen), std::move(flagged)};
}

struct ReadCase {
    std::string name;
    std::string text;
    std::optional<State> expected;  // nothing: invalid, read as the empty state
};

TEST(Pop3StateReader, TableOfFiles) {
    const std::string deep_ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') +
                                ",\"next\":0,\"ids\":{},\"seen\":[],\"flagged\":[]}";
    const std::string deep_bad = "{\"x\":" + std::string(127, '[') + std::string(127, ']') +
                                 ",\"next\":0,\"ids\":{},\"seen\":[],\"flagged\":[]}";
    const std::vector<ReadCase> cases{
        {"empty state as written", R"({"next":0,"ids":{},"seen":[],"flagged":[]})", State{}},
        {"full object", R"({"next":7,"ids":{"a":1,"b":7},"seen":[1],"flagged":[7,1]})",
         make_state(7, {{"a", 1}, {"b", 7}}, {1}, {7, 1})},
        {"members in any order, white space around",
         " \r\n\t{ \"flagged\" : [ ] , \"seen\":[2,2], \"ids\":{\"x\":2}, \"next\":2 }\n ",
         make_state(2, {{"x", 2}}, {2})},
        {"unknown member skipped", R"({"next":1,"extra":{"deep":[1,2.5e3,null,true,"s\u0000"]},"ids":{},"seen":[],"flagged":[]})",
         make_state(1, {})},
        {"array form by position", R"([2,{"u1":1,"u2":2},[1],[]])", make_state(2, {{"u1", 1}, {"u2", 2}}, {1})},
        {"repeated id name: the later value", R"({"next":3,"ids":{"a":1,"a":3},"seen":[],"flagged":[]})",
         make_state(3, {{"a", 3}})},
        {"escaped names", R"({"next":2,"ids":{"q\"b\\s\/\n\u00e9\ud83d\ude00":2},"seen":[],"flagged":[]})",
         make_state(2, {{"q\"b\\s/\n\xC3\xA9\xF0\x9F\x98\x80", 2}})},
        {"escaped key of the state", R"({"n\u0065xt":4,"ids":{},"seen":[],"flagged":[]})", make_state(4, {})},
        {"largest number", R"({"next":4294967295,"ids":{"a":4294967295},"seen":[0],"flagged":[]})",
         make_state(4294967295u, {{"a", 4294967295u}}, {0})},
        {"nested 127 deep in a skipped member", deep_ok, State{}},
        // Invalid files.
        {"empty file", "", std::nullopt},
        {"missing flagged", R"({"next":0,"ids":{},"seen":[]})", std::nullopt},
        {"next twice", R"({"next":0,"next":0,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"fraction", R"({"next":1.0,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"exponent", R"({"next":1e0,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"negative", R"({"next":-1,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"minus zero", R"({"next":-0,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"leading zero", R"({"next":01,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"too large", R"({"next":4294967296,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"number as text", R"({"next":"1","ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"null next", R"({"next":null,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"null file", "null", std::nullopt},
        {"ids as array", R"({"next":0,"ids":[],"seen":[],"flagged":[]})", std::nullopt},
        {"seen as object", R"({"next":0,"ids":{},"seen":{},"flagged":[]})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"next\":0,\"ids\":{},\"seen\":[],\"flagged\":[]}", std::nullopt},
        {"text after the value", R"({"next":0,"ids":{},"seen":[],"flagged":[]}x)", std::nullopt},
        {"two values", R"({"next":0,"ids":{},"seen":[],"flagged":[]}{})", std::nullopt},
        {"trailing comma", R"({"next":0,"ids":{},"seen":[],"flagged":[],})", std::nullopt},
        {"array of three", R"([0,{},[]])", std::nullopt},
        {"array of five", R"([0,{},[],[],[]])", std::nullopt},
        {"cut short", R"({"next":0,"ids":{"a":1},"se)", std::nullopt},
        {"bad skipped member", R"({"x":[1,],"next":0,"ids":{},"seen":[],"flagged":[]})", std::nullopt},
        {"nested 128 deep in a skipped member", deep_bad, std::nullopt},
        {"raw control character in a name", "{\"next\":0,\"ids\":{\"a\tb\":1},\"seen\":[],\"flagged\":[]}",
         std::nullopt},
        {"lone surrogate in a name", R"({"next":0,"ids":{"\ud800":1},"seen":[],"flagged":[]})", std::nullopt},
        {"lone surrogate in a skipped member", R"({"x":"\udc00","next":0,"ids":{},"seen":[],"flagged":[]})",
         std::nullopt},
        {"invalid UTF-8", "{\"next\":0,\"ids\":{\"\xFF\":1},\"seen\":[],\"flagged\":[]}", std::nullopt},
        {"single quotes", "{'next':0,'ids':{},'seen':[],'flagged':[]}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pop3_state_reader(c.text), c.expected);
    }
}

TEST(Pop3StateWriter, ExactTextAndRoundTrip) {
    EXPECT_EQ(write_pop3_state(State{}), R"({"next":0,"ids":{},"seen":[],"flagged":[]})");
    EXPECT_EQ(write_pop3_state(make_state(3, {{"a", 2}}, {2}, {2})),
              R"({"next":3,"ids":{"a":2},"seen":[2],"flagged":[2]})");
    // Only " and \ and the control characters are escaped; /, DEL and non-ASCII are not.
    EXPECT_EQ(write_pop3_state(make_state(1, {{std::string("q\"\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 14), 1}})),
              "{\"next\":1,\"ids\":{\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\":1},\"seen\":[],\"flagged\":[]}");

    // Ill-formed UTF-8 in a unique id is written repaired, so the file reads again.
    const State ill_formed = make_state(2, {{"a\xE2\x82z", 1}, {"b\xFF\xFE", 2}});
    EXPECT_EQ(write_pop3_state(make_state(1, {{"a\xE2\x82z", 1}})),
              "{\"next\":1,\"ids\":{\"a\xEF\xBF\xBDz\":1},\"seen\":[],\"flagged\":[]}");
    EXPECT_EQ(pop3_state_reader(write_pop3_state(ill_formed)),
              make_state(2, {{"a\xEF\xBF\xBDz", 1}, {"b\xEF\xBF\xBD\xEF\xBF\xBD", 2}}));

    State big = make_state(4294967295u, {}, {0, 4294967295u}, {17});
    for (uint32_t k = 0; k < 50; ++k) big.ids[fmt::format("uid-{}\x02", k)] = k + 1;
    EXPECT_EQ(pop3_state_reader(write_pop3_state(big)), big);
}

TEST(Pop3Reconcile, NumbersStayAndNewOnesClimb) {
    State state;
    auto first = reconcile_pop3_state(state, {{1, "a"}, {2, "b"}, {3, "c"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (PageEntries{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(state.next, 3u);
    state.seen = {1, 2, 99};
    state.flagged = {2, 3};

    // "b" left the server, "d" arrived; a line with a repeated unique id shares its number.
    auto second = reconcile_pop3_state(state, {{1, "a"}, {2, "c"}, {3, "d"}, {4, "d"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (PageEntries{{1, 1}, {2, 3}, {3, 4}, {4, 4}}));
    EXPECT_EQ(state, make_state(4, {{"a", 1}, {"c", 3}, {"d", 4}}, {1}, {3}));

    // An empty mailbox empties everything but next.
    auto empty = reconcile_pop3_state(state, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(state, make_state(4, {}));
}

TEST(Pop3Reconcile, RunningOutOfNumbersFailsAndChangesNothing) {
    State state = make_state(4294967294u, {{"old", 5}}, {5});
    const State before = state;
    // One new id still fits.
    State fits = state;
    auto ok = reconcile_pop3_state(fits, {{1, "old"}, {2, "new"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (PageEntries{{1, 5}, {2, 4294967295u}}));
    // Two do not: an error, and the state is as it was (no wrap to ids given before).
    auto full = reconcile_pop3_state(state, {{2, "new"}, {3, "newer"}});
    ASSERT_FALSE(full);
    EXPECT_EQ(error_text(full.error()), "this account has used up its local message numbers (4294967295)");
    EXPECT_EQ(state, before);
}

TEST(Pop3Reconcile, NumbersInUseAreNeverHandedOutAgain) {
    // `next` below numbers in the file: new ids start above every number in use.
    State behind = make_state(1, {{"a", 1}, {"b", 5}}, {5});
    auto entries = reconcile_pop3_state(behind, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (PageEntries{{1, 1}, {2, 5}, {3, 6}, {4, 7}}));
    EXPECT_EQ(behind, make_state(7, {{"a", 1}, {"b", 5}, {"c", 6}, {"d", 7}}, {5}));
    // Also a number whose message has left counts: it is not given again.
    State gone = make_state(2, {{"a", 1}, {"old", 9}});
    ASSERT_TRUE(reconcile_pop3_state(gone, {{1, "a"}, {2, "new"}}));
    EXPECT_EQ(gone, make_state(10, {{"a", 1}, {"new", 10}}));

    // One number held by two unique ids: each gets a new number in UIDL order and
    // keeps the marks the shared one had; the shared number stands for nothing now.
    State shared = make_state(3, {{"a", 2}, {"b", 2}, {"c", 3}, {"gone", 1}}, {2, 1}, {2, 3});
    auto split = reconcile_pop3_state(shared, {{1, "b"}, {2, "c"}, {3, "a"}, {4, "d"}});
    ASSERT_TRUE(split);
    EXPECT_EQ(*split, (PageEntries{{1, 4}, {2, 3}, {3, 5}, {4, 6}}));
    EXPECT_EQ(shared, make_state(6, {{"a", 5}, {"b", 4}, {"c", 3}, {"d", 6}}, {4, 5}, {3, 4, 5}));
    // A number shared with an id that has left the server is no longer shared.
    State left = make_state(2, {{"a", 2}, {"b", 2}}, {2});
    ASSERT_TRUE(reconcile_pop3_state(left, {{1, "a"}}));
    EXPECT_EQ(left, make_state(2, {{"a", 2}}, {2}));

    // Renumbering counts against the numbers left: nothing changes when they run out.
    State full = make_state(4294967294u, {{"a", 7}, {"b", 7}});
    const State before = full;
    auto out = reconcile_pop3_state(full, {{1, "a"}, {2, "b"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(error_text(out.error()), "this account has used up its local message numbers (4294967295)");
    EXPECT_EQ(full, before);
}

class Pop3StateFile : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& id) const { return home.folder() / "state" / (id + ".pop3.json"); }
    TempConfigHome home;
};

TEST_F(Pop3StateFile, LoadSaveUnreadAndFlags) {
    EXPECT_EQ(load_pop3_state("acc"), State{});
    EXPECT_EQ(pop3_unread_count("acc"), 0u);  // no file: nothing numbered

    ASSERT_TRUE(save_pop3_state("acc", make_state(3, {{"a", 1}, {"b", 2}, {"c", 3}}, {2, 7})));
    EXPECT_EQ(load_pop3_state("acc"), make_state(3, {{"a", 1}, {"b", 2}, {"c", 3}}, {2, 7}));
    EXPECT_EQ(pop3_unread_count("acc"), 2u);
    EXPECT_FALSE(std::filesystem::exists(file("acc").string() + ".tmp"));

    // An unknown flag writes nothing.
    const auto stamp = std::filesystem::last_write_time(file("acc"));
    std::filesystem::remove(file("acc"));
    EXPECT_TRUE(pop3_set_flag("acc", 1, "\\Answered", true));
    EXPECT_TRUE(pop3_set_flag("acc", 1, "\\seen", true));
    EXPECT_FALSE(std::filesystem::exists(file("acc")));
    (void)stamp;

    // Known flags: on, off, and off again for an id that is not there (still written).
    ASSERT_TRUE(pop3_set_flag("acc", 1, "\\Seen", true));
    ASSERT_TRUE(pop3_set_flag("acc", 9, "\\Flagged", true));
    EXPECT_EQ(load_pop3_state("acc"), make_state(0, {}, {1}, {9}));
    ASSERT_TRUE(pop3_set_flag("acc", 9, "\\Flagged", false));
    std::filesystem::remove(file("acc"));
    ASSERT_TRUE(pop3_set_flag("acc", 5, "\\Seen", false));
    EXPECT_EQ(testing_support::read_file(file("acc")), R"({"next":0,"ids":{},"seen":[],"flagged":[]})");

    // An account id that names a path stays inside the state folder.
    ASSERT_TRUE(save_pop3_state("../evil", make_state(1, {{"x", 1}})));
    EXPECT_EQ(load_pop3_state("../evil"), make_state(1, {{"x", 1}}));
    EXPECT_FALSE(std::filesystem::exists(home.folder() / "evil.pop3.json"));
}

TEST_F(Pop3StateFile, ConcurrentCyclesLoseNothing) {
    // Many flag changes of one account from several threads at once: every one of
    // them is in the file at the end (no cycle overwrote another's change), and a
    // reader running meanwhile never sees a half-written file.
    ASSERT_TRUE(save_pop3_state("acc", make_state(0, {})));
    std::atomic<bool> done{false};
    std::atomic<int> empty_reads{0};
    std::thread reader([&] {
        while (!done) {
            auto text = testing_support::read_file(file("acc"));
            if (!pop3_state_reader(text)) ++empty_reads;
        }
    });
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (uint32_t k = 0; k < 40; ++k) (void)pop3_set_flag("acc", t * 100 + k, "\\Flagged", true);
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(load_pop3_state("acc").value().flagged.size(), 160u);
    EXPECT_EQ(empty_reads, 0);
}

TEST_F(Pop3StateFile, OnlyAMissingFileIsTheEmptyState) {
    const std::string good = R"({"next":2,"ids":{"a":1,"b":2},"seen":[1],"flagged":[]})";
    struct Case {
        std::string name;
        std::function<void()> make;  // puts something where the file belongs
        std::string error;           // of every command that loads the file
    };
    const std::string path = file("acc").string();
    const std::vector<Case> cases{
        {"a folder in the file's place", [&] { std::filesystem::create_directories(file("acc") / "x"); },
         "cannot read the POP3 state file " + path + ": Is a directory"},
        {"not a state file", [&] { testing_support::write_file(file("acc"), R"({"next":1})"); },
         "the POP3 state file " + path + " is not valid"},
        {"empty", [&] { testing_support::write_file(file("acc"), ""); }, "the POP3 state file " + path + " is not valid"},
        {"a byte-order mark", [&] { testing_support::write_file(file("acc"), "\xEF\xBB\xBF" + good); },
         "the POP3 state file " + path + " is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file("acc"));
        std::filesystem::create_directories(file("acc").parent_path());
        c.make();
        const bool folder = std::filesystem::is_directory(file("acc"));
        const std::string text = folder ? "" : testing_support::read_file(file("acc"));
        auto loaded = load_pop3_state("acc");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(error_text(loaded.error()), c.error);
        auto unread = pop3_unread_count("acc");
        ASSERT_FALSE(unread);
        EXPECT_EQ(error_text(unread.error()), c.error);
        auto flag = pop3_set_flag("acc", 1, "\\Flagged", true);
        ASSERT_FALSE(flag);
        EXPECT_EQ(error_text(flag.error()), c.error);
        auto update = update_pop3_state("acc", [](State&) -> Result<bool> { return true; });
        ASSERT_FALSE(update);
        // Left exactly as it was.
        EXPECT_EQ(std::filesystem::is_directory(file("acc")), folder);
        if (folder)
            EXPECT_TRUE(std::filesystem::exists(file("acc") / "x"));
        else
            EXPECT_EQ(testing_support::read_file(file("acc")), text);
    }
    // A missing file is the empty state, and a good one loads.
    std::filesystem::remove_all(file("acc"));
    EXPECT_EQ(load_pop3_state("acc"), State{});
    testing_support::write_file(file("acc"), good);
    EXPECT_EQ(load_pop3_state("acc"), make_state(2, {{"a", 1}, {"b", 2}}, {1}));
}

TEST_F(Pop3StateFile, AFailedSaveLeavesTheOldFileAndNoTemporaryOne) {
    // A folder in the temporary file's place: nothing can be written.
    ASSERT_TRUE(save_pop3_state("acc", make_state(1, {{"a", 1}})));
    const std::string before = testing_support::read_file(file("acc"));
    std::filesystem::create_directories(file("acc").string() + ".tmp");
    auto st = save_pop3_state("acc", make_state(2, {{"b", 2}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()), "Is a directory");
    EXPECT_EQ(testing_support::read_file(file("acc")), before);
    std::filesystem::remove(file("acc").string() + ".tmp");

    // A folder in the file's place: the rename fails and the temporary file goes.
    std::filesystem::remove(file("acc"));
    std::filesystem::create_directories(file("acc") / "inside");
    st = save_pop3_state("acc", make_state(2, {{"b", 2}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()), "Is a directory");
    EXPECT_TRUE(std::filesystem::exists(file("acc") / "inside"));
    EXPECT_FALSE(std::filesystem::exists(file("acc").string() + ".tmp"));
}

TEST_F(Pop3StateFile, NextIsRaisedOnLoad) {
    // Written by hand or by an older program: next below numbers in use.
    std::filesystem::create_directories(file("acc").parent_path());
    testing_support::write_file(file("acc"), R"({"next":1,"ids":{"a":1,"b":4},"seen":[9],"flagged":[]})");
    EXPECT_EQ(load_pop3_state("acc"), make_state(4, {{"a", 1}, {"b", 4}}, {9}));
    // The file itself is not touched by a load; the next save writes the raised value.
    ASSERT_TRUE(pop3_set_flag("acc", 1, "\\Seen", true));
    EXPECT_EQ(pop3_state_reader(testing_support::read_file(file("acc"))), make_state(4, {{"a", 1}, {"b", 4}}, {9, 1}));
}

}  // namespace
}  // namespace quillery::pop3
