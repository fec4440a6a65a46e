// Saving into the Downloads folder: the XDG user dirs, free names, links, limits.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "accounts/downloads.hpp"

namespace quillery {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qdl.XXXXXX";
        root = mkdtemp(tmpl);
        home = root / "home";
        fs::create_directories(home / ".config");
        fs::create_directories(home / "Downloads");
        old_home = getenv_or("HOME");
        old_config = getenv_or("XDG_CONFIG_HOME");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        user_dirs("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    }
    void TearDown() override {
        restore("HOME", old_home);
        restore("XDG_CONFIG_HOME", old_config);
        fs::remove_all(root);
    }
    static std::optional<std::string> getenv_or(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    }
    void user_dirs(const std::string& text) { std::ofstream(home / ".config" / "user-dirs.dirs") << text; }
    std::string save(std::string_view name, std::string_view content = "data") {
        auto target = save_target();
        EXPECT_TRUE(target);
        auto path = write_new_file(*target, name, content);
        EXPECT_TRUE(path) << (path ? "" : error_text(path.error()));
        return path ? *path : std::string();
    }

    fs::path root, home;
    std::optional<std::string> old_home, old_config;
};

TEST_F(Downloads, FolderFromTheUserDirs) {
    EXPECT_EQ(downloads_folder(), (home / "Downloads").string());
    user_dirs("XDG_DOWNLOAD_DIR=\"" + (root / "elsewhere").string() + "\"\n");
    EXPECT_EQ(downloads_folder(), (home / "Downloads").string());  // does not exist: ~/Downloads
    fs::create_directories(root / "elsewhere");
    EXPECT_EQ(downloads_folder(), (root / "elsewhere").string());
    user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/\"\n");  // disabled
    EXPECT_EQ(downloads_folder(), (home / "Downloads").string());
    auto target = save_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->folder, (home / "Downloads").string());
    EXPECT_NE(target->folder, home.string());
}

// Without a usable Downloads folder in the user dirs, files go to ~/Downloads, made
// when it is missing: never into the home folder itself.
TEST_F(Downloads, WithoutAConfiguredFolderTheyGoToDownloadsInHome) {
    const fs::path d = home / "Downloads";
    const std::pair<const char*, std::string> cases[] = {
        {"no user dirs file", ""},
        {"no download line", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"},
        {"disabled", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"},
        {"a missing folder", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n"},
        {"a relative path", "XDG_DOWNLOAD_DIR=\"Downloads\"\n"},
    };
    const mode_t old_mask = ::umask(022);
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(d);
        if (text.empty()) fs::remove(home / ".config" / "user-dirs.dirs");
        else user_dirs(text);
        EXPECT_EQ(downloads_folder(), std::nullopt);  // not made by asking where it is
        const std::string path = save("notes.txt", "kept");
        EXPECT_EQ(path, (d / "notes.txt").string());
        EXPECT_EQ(read(d / "notes.txt"), "kept");
        struct stat st{};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(downloads_folder(), d.string());  // where the opener may show it
        EXPECT_FALSE(fs::exists(home / "notes.txt"));
    }
    ::umask(old_mask);
    // A folder of the user's own making is used as it is.
    fs::remove_all(d);
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", d);
    EXPECT_EQ(save("linked.txt"), (d / "linked.txt").string());
    EXPECT_TRUE(fs::exists(root / "real" / "linked.txt"));
}

TEST_F(Downloads, DownloadsInHomeThatCannotBeMadeIsAnError) {
    user_dirs("");
    const fs::path d = home / "Downloads";
    fs::remove_all(d);
    std::ofstream(d) << "a file";
    auto target = save_target();
    ASSERT_FALSE(target);
    EXPECT_EQ(error_text(target.error()),
              "could not make the Downloads folder " + d.string() + ": Not a directory (os error 20)");
    fs::remove(d);
    fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
    target = save_target();
    fs::permissions(home, fs::perms::owner_all);
    if (::geteuid() != 0) {  // root may write anywhere
        ASSERT_FALSE(target);
        EXPECT_EQ(error_text(target.error()),
                  "could not make the Downloads folder " + d.string() + ": Permission denied (os error 13)");
    }
    setenv("HOME", (root / "no-such-home").c_str(), 1);
    target = save_target();
    ASSERT_FALSE(target);
    EXPECT_EQ(error_text(target.error()), "no Downloads folder");
}

TEST_F(Downloads, NumberedNames) {
    const fs::path d = home / "Downloads";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
        {"README", {"README", "README (1)"}},
        {".env", {"_env", "_env (1)"}},  // no hidden files
        {"..", {"attachment"}},
        {".", {"attachment (1)"}},
        {"...", {"attachment (2)"}},
        {"..tar.gz", {"_.tar.gz"}},
        {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
        {"ends.", {"ends.", "ends (1)."}},
        {"   ", {"attachment (3)", "attachment (4)"}},
        {"", {"attachment (5)"}},
        {"  lead", {"  lead"}},
    };
    for (const auto& [name, expected] : cases)
        for (const auto& file : expected) EXPECT_EQ(save(name), (d / file).string()) << name;
    EXPECT_EQ(read(d / "report (2).pdf"), "data");
    // A folder of the same name is passed over like a file.
    fs::create_directories(d / "photos");
    EXPECT_EQ(save("photos"), (d / "photos (1)").string());
}

TEST_F(Downloads, LinksAreNeverFollowed) {
    const fs::path d = home / "Downloads";
    fs::create_symlink(root / "outside.txt", d / "a.txt");  // dangling
    fs::create_symlink(root / "existing.txt", d / "b.txt");
    std::ofstream(root / "existing.txt") << "keep";
    EXPECT_EQ(save("a.txt", "new"), (d / "a (1).txt").string());
    EXPECT_EQ(save("b.txt", "new"), (d / "b (1).txt").string());
    EXPECT_FALSE(fs::exists(root / "outside.txt"));
    EXPECT_EQ(read(root / "existing.txt"), "keep");
}

TEST_F(Downloads, SavesOfOneNameAtOnceGetDistinctFiles) {
    constexpr int kThreads = 8;
    std::vector<std::string> paths(kThreads);
    std::vector<std::thread> threads;
    auto target = save_target();
    ASSERT_TRUE(target);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto p = write_new_file(*target, "same.txt", std::string(100000, static_cast<char>('a' + i)));
            if (p) paths[i] = *p;
        });
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(read(paths[i]), std::string(100000, static_cast<char>('a' + i)));
}

TEST_F(Downloads, LongNamesAreShortenedOnACharacterBoundary) {
    std::string stem;
    for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";  // 400 bytes
    const std::string first = save(stem + ".pdf");
    const std::string name = fs::path(first).filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with("\xC3\xA9.pdf"));
    const std::string second = fs::path(save(stem + ".pdf")).filename().string();
    EXPECT_LE(second.size(), 255u);
    EXPECT_TRUE(second.ends_with("\xC3\xA9 (1).pdf"));
    // An extension too long to keep becomes part of the shortened name.
    const std::string long_ext = fs::path(save("a." + std::string(300, 'x'))).filename().string();
    EXPECT_EQ(long_ext.size(), 255u);
}

TEST_F(Downloads, HomeFolderNeverGetsADotName) {
    user_dirs("");
    EXPECT_EQ(save(".bashrc"), (home / "Downloads" / "_bashrc").string());
    EXPECT_FALSE(fs::exists(home / ".bashrc"));
    EXPECT_FALSE(fs::exists(home / "Downloads" / ".bashrc"));
    EXPECT_EQ(save(".."), (home / "Downloads" / "attachment").string());
}

TEST_F(Downloads, ErrorsAreTheSystems) {
    // A "folder" that is a file: the system's error text, with its number.
    std::ofstream(root / "plain-file") << "x";
    auto r = write_new_file(SaveTarget{(root / "plain-file").string()}, "x.txt", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "Not a directory (os error 20)");
    auto missing = write_new_file(SaveTarget{(root / "missing").string()}, "x.txt", "data");
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_text(missing.error()), "No such file or directory (os error 2)");
}

TEST_F(Downloads, AFailedWriteRemovesThePartialFile) {
    // /dev/full-like failure: a file size limit makes the write fail part way.
    auto target = save_target();
    ASSERT_TRUE(target);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1000;
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = write_new_file(*target, "big.bin", std::string(5000, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(home / "Downloads" / "big.bin"));
}

}  // namespace
}  // namespace quillery
