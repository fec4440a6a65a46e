// Replacing a file whole through a synced temporary file beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts_env.hpp"
#include "core/files.hpp"

namespace quillery {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class ReplaceFile : public ::testing::Test {
protected:
    fs::path file() const { return home.root() / "state.json"; }
    fs::path temporary() const { return home.root() / "state.json.tmp"; }
    testing_support::TempConfigHome home;
};

TEST_F(ReplaceFile, WritesOrReplacesTheWholeFileReadableByItsOwnerOnly) {
    ASSERT_TRUE(replace_file_synced(file(), "first"));
    EXPECT_EQ(read(file()), "first");
    EXPECT_EQ(permissions(file()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(temporary()));

    // A file that others could read is replaced by one they cannot.
    write(file(), "an older and longer text");
    fs::permissions(file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(replace_file_synced(file(), "second"));
    EXPECT_EQ(read(file()), "second");
    EXPECT_EQ(permissions(file()), fs::perms::owner_read | fs::perms::owner_write);

    // A temporary file left by an earlier failure is overwritten, not appended to.
    write(temporary(), "left over from before, and long");
    ASSERT_TRUE(replace_file_synced(file(), ""));
    EXPECT_EQ(read(file()), "");
    EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ReplaceFile, FailuresLeaveTheOldFile) {
    struct Case {
        std::string name;
        std::function<void()> make;  // spoils the write
        FailedRename failed_rename;
        std::string error;
        bool temporary_kept;  // the temporary file holds the new text afterwards
    };
    const std::vector<Case> cases{
        {"the temporary file cannot be opened", [&] { fs::create_directories(temporary() / "inside"); },
         FailedRename::RemoveTemporary, "Is a directory", false},
        {"the rename fails and the temporary file goes",
         [&] {
             fs::remove(file());
             fs::create_directories(file() / "inside");
         }, FailedRename::RemoveTemporary, "Is a directory", false},
        {"the rename fails and the temporary file stays",
         [&] {
             fs::remove(file());
             fs::create_directories(file() / "inside");
         }, FailedRename::KeepTemporary, "Is a directory", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file());
        fs::remove_all(temporary());
        write(file(), "old");
        c.make();
        const bool folder = fs::is_directory(file());
        const auto st = replace_file_synced(file(), "new", c.failed_rename);
        ASSERT_FALSE(st);
        EXPECT_EQ(error_text(st.error()), c.error);
        if (folder) {
            EXPECT_TRUE(fs::exists(file() / "inside"));
        } else {
            EXPECT_EQ(read(file()), "old");
        }
        if (c.temporary_kept) {
            EXPECT_EQ(read(temporary()), "new");
        } else if (fs::is_directory(temporary())) {
            EXPECT_TRUE(fs::exists(temporary() / "inside"));  // not ours: left alone
        } else {
            EXPECT_FALSE(fs::exists(temporary()));
        }
    }
    // A folder that does not exist.
    const auto st = replace_file_synced(home.root() / "missing" / "x.json", "new");
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()), "No such file or directory");
}

// A write that stops part way (here at the largest file size the process may
// write) removes the temporary file and leaves the old one.
TEST_F(ReplaceFile, AWriteThatStopsPartWayRemovesTheTemporaryFile) {
    write(file(), "old");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto st = replace_file_synced(file(), std::string(4096, 'x'));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    ASSERT_FALSE(st);
    EXPECT_EQ(error_text(st.error()), "File too large");
    EXPECT_EQ(read(file()), "old");
    EXPECT_FALSE(fs::exists(temporary()));
}

// The end of the program's file writes, in a child process of its own (it ends
// them for the whole process). Each check that fails ends the child with its own
// status; the parent expects 0.
[[noreturn]] void end_with_a_write_under_way() {
    ::alarm(10);  // a hang ends the child too, with a failure
    char folder[] = "/tmp/quillery-files-end-XXXXXX";
    if (!::mkdtemp(folder)) std::_Exit(2);
    const fs::path path = fs::path(folder) / "state.json";
    if (!replace_file_synced(path, "old")) std::_Exit(3);

    // A write under way: it goes on until `go`, then finishes.
    std::promise<void> in, go;
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        auto writing = FileWrite::begin();
        if (!writing) std::_Exit(4);
        in.set_value();
        go.get_future().wait();
        finished = true;
    });
    in.get_future().wait();

    // It is still under way when the bound runs out: the end says so.
    if (end_file_writes(std::chrono::milliseconds(20))) std::_Exit(5);
    // Nothing begins after the end: the file keeps its old text.
    auto late = FileWrite::begin();
    if (late || error_text(late.error()) != "the program is closing") std::_Exit(6);
    const auto st = replace_file_synced(path, "new");
    if (st || error_text(st.error()) != "the program is closing") std::_Exit(7);
    if (read(path) != "old" || fs::exists(path.string() + ".tmp")) std::_Exit(8);

    // The end waits for the write under way to finish.
    bool ended = false, saw_finished = false;
    std::thread ender([&] {
        ended = end_file_writes(std::chrono::hours(1));
        saw_finished = finished;
    });
    go.set_value();
    writer.join();
    ender.join();
    if (!ended || !saw_finished) std::_Exit(9);
    // With nothing under way, the end answers at once.
    if (!end_file_writes(std::chrono::milliseconds(0))) std::_Exit(10);
    fs::remove_all(folder);
    std::_Exit(0);
}

TEST(EndFileWrites, WaitsForTheWriteUnderWayAndLetsNoneBegin) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_with_a_write_under_way(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillery
