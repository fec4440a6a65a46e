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
// safe for file names): "name", then "stem (1).ext", "stem (2).ext" ... The file is
// created exclusively and never through a link; a name taken meanwhile moves on to
// the next number; names are kept within the file system's byte limit; a name of
// only dots is "attachment" and a leading dot becomes "_" (no hidden files); a
// file that could not be written whole is removed. Answers the full path.
Result<std::string> write_new_file(const SaveTarget& target, std::string_view name, std::string_view content);

}  // namespace quillery
