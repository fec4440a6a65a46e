#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace quillery {

namespace {

// The writes under way. Never destroyed: a thread may still hold a write while
// the process ends.
struct Writes {
    std::mutex mutex;
    std::condition_variable idle;
    int under_way = 0;
    bool ended = false;
};

Writes& writes() {
    static Writes* w = new Writes;
    return *w;
}

std::unexpected<Error> system_failure(int error) { return fail(std::generic_category().message(error)); }

// Writes all of `text` to `fd` and flushes it to the disk; closes `fd` either way.
Status write_all_and_close(int fd, std::string_view text) {
    const int error = write_all_synced(fd, text);
    if (error != 0) {
        ::close(fd);
        return system_failure(error);
    }
    if (::close(fd) != 0) return system_failure(errno);
    return {};
}

}  // namespace

int write_all_synced(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

Result<FileWrite> FileWrite::begin() {
    Writes& w = writes();
    std::lock_guard guard(w.mutex);
    if (w.ended) return fail("the program is closing");
    ++w.under_way;
    return FileWrite();
}

FileWrite::~FileWrite() {
    if (!held_) return;
    Writes& w = writes();
    std::lock_guard guard(w.mutex);
    if (--w.under_way == 0) w.idle.notify_all();
}

bool end_file_writes(std::chrono::milliseconds limit) {
    Writes& w = writes();
    std::unique_lock guard(w.mutex);
    w.ended = true;
    return w.idle.wait_for(guard, limit, [&] { return w.under_way == 0; });
}

Status replace_file_synced(const std::filesystem::path& path, std::string_view text, FailedRename failed_rename) {
    auto writing = FileWrite::begin();
    if (!writing) return std::unexpected(std::move(writing.error()));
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
