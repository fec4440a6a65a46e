// Saving into the Downloads folder: the XDG user dirs, free names, links, limits,
// and a file that is named only once it is whole.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The names in a folder, hidden ones too.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Runs `body` in a child process and answers how it ended: its exit code, or 128
// and the signal that ended it. With `refused`, renameat2 fails there with that
// error, as on a file system that does not have it.
int in_child(int refused, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (refused != 0) {
            // Any other system call is allowed (the architecture is not looked at:
            // only this process's own calls go through the filter).
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(refused) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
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
    std::set<std::string> saved;
    for (const auto& [name, expected] : cases)
        for (const auto& file : expected) {
            EXPECT_EQ(save(name), (d / file).string()) << name;
            saved.insert(file);
        }
    EXPECT_EQ(read(d / "report (2).pdf"), "data");
    // A folder of the same name is passed over like a file.
    fs::create_directories(d / "photos");
    EXPECT_EQ(save("photos"), (d / "photos (1)").string());
    // The files saved and nothing else: no temporary file stays behind.
    saved.insert({"photos", "photos (1)"});
    EXPECT_EQ(entries(d), saved);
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
    std::set<std::string> names;
    for (const auto& p : paths) names.insert(fs::path(p).filename().string());
    EXPECT_EQ(entries(home / "Downloads"), names);
}

// A file, a folder or a link (dangling or not) under the name is kept as it is and
// the save takes the next free name: through renameat2, and through a second link
// where the file system refuses renameat2's flag or lacks the call.
TEST_F(Downloads, TakenNamesAreNeverReplaced) {
    const fs::path d = home / "Downloads";
    auto target = save_target();
    ASSERT_TRUE(target);
    for (const int refused : {0, EINVAL, ENOSYS}) {
        SCOPED_TRACE(refused);
        fs::remove_all(d);
        fs::remove(root / "outside.txt");
        fs::create_directories(d / "d.txt");
        std::ofstream(d / "f.txt") << "old";
        std::ofstream(d / "f (1).txt") << "old 1";
        std::ofstream(root / "existing.txt") << "keep";
        fs::create_symlink(root / "existing.txt", d / "l.txt");
        fs::create_symlink(root / "outside.txt", d / "o.txt");  // dangling
        const std::vector<std::pair<std::string, std::string>> saves{
            {"f.txt", "f (2).txt"}, {"d.txt", "d (1).txt"}, {"l.txt", "l (1).txt"}, {"o.txt", "o (1).txt"},
            {"new.txt", "new.txt"}};
        const int ended = in_child(refused, [&] {
            for (std::size_t k = 0; k < saves.size(); ++k) {
                auto path = write_new_file(*target, saves[k].first, "new " + saves[k].first);
                if (!path || *path != (d / saves[k].second).string()) return 10 + static_cast<int>(k);
            }
            return 0;
        });
        ASSERT_EQ(ended, 0) << "a save went wrong (10 + its number; 99: no filter)";
        EXPECT_EQ(entries(d), (std::set<std::string>{"d.txt", "f.txt", "f (1).txt", "l.txt", "o.txt", "f (2).txt",
                                                     "d (1).txt", "l (1).txt", "o (1).txt", "new.txt"}));
        for (const auto& [name, saved] : saves) EXPECT_EQ(read(d / saved), "new " + name);
        EXPECT_EQ(read(d / "f.txt"), "old");
        EXPECT_EQ(read(d / "f (1).txt"), "old 1");
        EXPECT_TRUE(fs::is_directory(d / "d.txt"));
        EXPECT_TRUE(fs::is_empty(d / "d.txt"));
        EXPECT_EQ(read(root / "existing.txt"), "keep");
        EXPECT_FALSE(fs::exists(root / "outside.txt"));
        EXPECT_TRUE(fs::is_symlink(d / "o.txt"));
    }
}

// The process ends while the bytes are being written (here a file size limit
// whose signal ends it part way through): the attachment's name never holds the
// cut-off bytes; only a hidden temporary file is left, named unlike the attachment.
TEST_F(Downloads, AProcessEndedMidWriteLeavesNothingUnderTheName) {
    const fs::path d = home / "Downloads";
    auto target = save_target();
    ASSERT_TRUE(target);
    const int ended = in_child(0, [&] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        rlimit small{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &small);
        signal(SIGXFSZ, SIG_DFL);
        (void)write_new_file(*target, "big.bin", std::string(5000, 'x'));
        return 0;
    });
    ASSERT_EQ(ended, 128 + SIGXFSZ);
    EXPECT_FALSE(fs::exists(d / "big.bin"));
    const std::set<std::string> left = entries(d);
    ASSERT_EQ(left.size(), 1u);
    const std::string name = *left.begin();
    EXPECT_TRUE(name.starts_with(".quillery-") && name.ends_with(".part")) << name;
    EXPECT_EQ(fs::file_size(d / name), 1000u);
    // The next save of that name is not hindered by it.
    EXPECT_EQ(save("big.bin", "whole"), (d / "big.bin").string());
    EXPECT_EQ(read(d / "big.bin"), "whole");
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
    EXPECT_EQ(entries(home / "Downloads"), std::set<std::string>{});  // nor a temporary file
}

}  // namespace
}  // namespace quillery
