// Replacing a small file whole, so that a reader and a crash see the old text or
// the new one and never a part; and the end of the program's file writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace quillery {

// What a failed rename leaves behind: nothing, or the temporary file with the
// complete new text in it.
enum class FailedRename { RemoveTemporary, KeepTemporary };

// Writes `text` to `path` + ".tmp" (created with mode 0600, or truncated), syncs
// it, renames it over `path` and syncs the folder. On failure `path` is left as it
// was and the error is the system's own message; the temporary file is removed
// unless the rename failed and `failed_rename` keeps it. Once the rename has
// happened, a failing folder sync is not reported. Two writers of one path must
// not run at once (they would share the temporary file).
// Fails with "the program is closing", writing nothing, once end_file_writes has
// been called.
Status replace_file_synced(const std::filesystem::path& path, std::string_view text,
                           FailedRename failed_rename = FailedRename::RemoveTemporary);

// Writes all of `text` to the open file `fd` and flushes it to the disk: 0, or the
// system's error number. The file stays open.
int write_all_synced(int fd, std::string_view text);

// One write of a file of the program's, held for as long as the write runs: the
// end of the process waits for it (end_file_writes). Every file the program writes
// is written under one.
class FileWrite {
public:
    // Fails with "the program is closing" once end_file_writes has been called.
    static Result<FileWrite> begin();
    FileWrite(FileWrite&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    FileWrite& operator=(FileWrite&&) = delete;
    ~FileWrite();

private:
    FileWrite() = default;
    bool held_ = true;
};

// The end of the program's file writes, called once when the process is about to
// end without running its clean-up: from now on no write begins, and this waits
// until the writes under way have finished, at most `limit`. Answers whether none
// was left under way. Any thread may call it.
bool end_file_writes(std::chrono::milliseconds limit);

}  // namespace quillery
