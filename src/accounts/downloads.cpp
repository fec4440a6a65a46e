#include "accounts/downloads.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quillery {

namespace {

bool is_folder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

Error os_error(int code) { return Error::msg(fmt::format("{} (os error {})", std::generic_category().message(code), code)); }

// The length of the longest prefix of `s` within `max` bytes that ends on a
// character boundary.
size_t utf8_cut(std::string_view s, size_t max) {
    if (s.size() <= max) return s.size();
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return without_trailing_slashes(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return without_trailing_slashes(pw->pw_dir);
    return std::nullopt;
}

namespace {

// XDG_DOWNLOAD_DIR as the user dirs set it, when that is a folder other than home.
std::optional<std::string> configured_downloads() {
    const auto home = home_folder();
    std::string config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') {
        config = c;
    } else if (home) {
        config = *home + "/.config";
    } else {
        return std::nullopt;
    }
    std::ifstream file(config + "/user-dirs.dirs");
    if (!file) return std::nullopt;
    std::string line, value;
    bool found = false;
    while (std::getline(file, line)) {
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (line.compare(i, 17, "XDG_DOWNLOAD_DIR=") != 0) continue;
        std::string_view rest = std::string_view(line).substr(i + 17);
        if (rest.size() < 2 || rest.front() != '"') continue;
        const size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) continue;
        std::string_view quoted = rest.substr(1, close - 1);
        std::string path;
        if (quoted.starts_with("$HOME")) {
            if (!home) continue;
            std::string_view after = quoted.substr(5);
            if (!after.empty() && after.front() != '/') continue;
            path = *home + std::string(after);
        } else if (quoted.starts_with("/")) {
            path = quoted;
        } else {
            continue;  // relative paths are not allowed in the file
        }
        // Backslash escapes, as the file's writer makes them.
        std::string unescaped;
        for (size_t k = 0; k < path.size(); ++k) {
            if (path[k] == '\\' && k + 1 < path.size()) ++k;
            unescaped.push_back(path[k]);
        }
        value = without_trailing_slashes(unescaped);
        found = true;  // the last line counts
    }
    if (!found) return std::nullopt;
    if (home && value == *home) return std::nullopt;  // "$HOME/": no Downloads folder
    if (!is_folder(value)) return std::nullopt;
    return value;
}

// ~/Downloads, where the home folder is a folder.
std::optional<std::string> default_downloads() {
    const auto home = home_folder();
    if (!home || !is_folder(*home)) return std::nullopt;
    return *home == "/" ? std::string("/Downloads") : *home + "/Downloads";
}

}  // namespace

std::optional<std::string> downloads_folder() {
    if (auto configured = configured_downloads()) return configured;
    auto fallback = default_downloads();
    if (!fallback || !is_folder(*fallback)) return std::nullopt;
    return fallback;
}

Result<SaveTarget> save_target() {
    if (auto configured = configured_downloads()) return SaveTarget{std::move(*configured)};
    auto fallback = default_downloads();
    if (!fallback) return fail("no Downloads folder");
    int error = ::mkdir(fallback->c_str(), 0755) == 0 ? 0 : errno;
    if (error == EEXIST) error = is_folder(*fallback) ? 0 : ENOTDIR;  // a file or a dangling link
    if (error != 0) return fail(os_error(error).context(fmt::format("could not make the Downloads folder {}", *fallback)));
    return SaveTarget{std::move(*fallback)};
}

namespace {

// A new empty file of the folder under a hidden name that tells nothing of the
// attachment: ".quillery-{16 hex digits}.part". Answers its path, or the system's
// error.
Result<std::string> make_temporary(const std::string& folder, int& fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        std::string path = fmt::format("{}/.quillery-{:016x}.part", folder, random);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return path;
        if (errno != EEXIST) return fail(os_error(errno));
    }
    return fail("no free file name");
}

// Gives the file `from` the name `to` when no file, folder or link has that name:
// 0, EEXIST when one has, or the system's error. Where the file system has no
// renameat2 with RENAME_NOREPLACE, a second link is made and the first removed.
int rename_new(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

Result<std::string> write_new_file(const SaveTarget& target, std::string_view safe_name, std::string_view content) {
    // The file is written under a temporary name and given its own only when it is
    // whole: one cut off by the end of the process, or by a failure, never looks
    // like the attachment. The end of the process waits for the write (bounded).
    auto writing = FileWrite::begin();
    if (!writing) return std::unexpected(std::move(writing.error()));
    std::string name = unicode_trim(safe_name).empty() ? std::string("attachment") : std::string(safe_name);
    // A name that would make a hidden file is made visible: only dots (".", ".."
    // among them) names nothing, a leading dot becomes "_".
    if (name.find_first_not_of('.') == std::string::npos) name = "attachment";
    if (name.front() == '.') name.front() = '_';

    // stem and extension, split at the last full stop (not a leading one).
    std::string stem = name, ext;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    long limit = ::pathconf(target.folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    const size_t max = static_cast<size_t>(limit);
    // An extension that leaves no room for a numbered stem is part of the stem.
    if (ext.size() > max / 2) {
        stem = name;
        ext.clear();
    }

    int fd = -1;
    auto temporary = make_temporary(target.folder, fd);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    int error = write_all_synced(fd, content);
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) {
        ::unlink(temporary->c_str());
        return fail(os_error(error));
    }

    // The first free name of "name", "stem (1).ext", "stem (2).ext" ...: one taken
    // meanwhile, by a file, a folder or a link (dangling or not), is passed over.
    for (uint64_t n = 0;; ++n) {
        const std::string suffix = n == 0 ? std::string() : fmt::format(" ({})", n);
        const size_t room = max - std::min(max, suffix.size() + ext.size());
        std::string candidate = stem.substr(0, utf8_cut(stem, room)) + suffix + ext;
        if (n == 0 && stem.size() <= room) candidate = name;
        std::string path = target.folder + "/" + candidate;
        const int renamed = rename_new(*temporary, path);
        if (renamed == 0) {
            // Makes the new name durable; the file has it either way.
            const int dir = ::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                (void)::fsync(dir);
                ::close(dir);
            }
            return path;
        }
        if (renamed != EEXIST || n >= 1'000'000) {
            ::unlink(temporary->c_str());
            if (renamed != EEXIST) return fail(os_error(renamed));
            return fail("no free file name");
        }
    }
}

}  // namespace quillery
