// Where saved attachments go: the Downloads folder of the XDG user dirs, else
// ~/Downloads; and writing a new file there without overwriting anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillery {

// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/...), when
// it names an existing folder other than the home folder itself; else ~/Downloads
// when that is a folder.
std::optional<std::string> downloads_folder();
// $HOME, else the password database's home folder.
std::optional<std::string> home_folder();

struct SaveTarget {
    std::string folder;
};
// The Downloads folder above, ~/Downloads made (0755) when it is missing; "no
// Downloads folder" without a home folder, or the system's error when it cannot
// be made.
Result<SaveTarget> save_target();

// Writes `content` into a new file of the folder named after `name` (already made
// safe for file names): "name", then "stem (1).ext", "stem (2).ext" ... The bytes
// go first into a hidden file of the same folder (".quillery-{16 hex digits}.part",
// created exclusively, mode 0644 less the umask), flushed to the disk, which is
// then given the first of those names that nothing has (renameat2 with
// RENAME_NOREPLACE, else a second link): no file, folder or link is ever replaced
// or followed, and a name taken meanwhile moves on to the next number. So the
// named file is always whole; a write cut off by the end of the process leaves
// only the hidden file, and a failed one nothing. Names are kept within the file
// system's byte limit; a name of only dots is "attachment" and a leading dot
// becomes "_" (no hidden files). Answers the full path. Fails, writing nothing,
// once the program's file writes have ended (core/files.hpp).
Result<std::string> write_new_file(const SaveTarget& target, std::string_view name, std::string_view content);

}  // namespace quillery
