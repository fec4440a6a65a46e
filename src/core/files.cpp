#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillery {

namespace {

std::unexpected<Error> system_failure(int error) { return fail(std::generic_category().message(error)); }

// Writes all of `text` to `fd` and flushes it to the disk; closes `fd` either way.
Status write_all_and_close(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return system_failure(error);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return system_failure(error);
    }
    if (::close(fd) != 0) return system_failure(errno);
    return {};
}

}  // namespace

Status replace_file_synced(const std::filesystem::path& path, std::string_view text, FailedRename failed_rename) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return system_failure(errno);  // nothing of ours to remove
    if (auto written = write_all_and_close(fd, text); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // rename() replaces the old file in one step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        if (failed_rename == FailedRename::RemoveTemporary) ::unlink(temporary.c_str());
        return system_failure(error);
    }
    // Makes the new directory entry durable; the rename has happened either way.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace quillery
