// Replacing a small file whole, so that a reader and a crash see the old text or
// the new one and never a part.
#pragma once

#include <filesystem>
#include <string_view>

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
Status replace_file_synced(const std::filesystem::path& path, std::string_view text,
                           FailedRename failed_rename = FailedRename::RemoveTemporary);

}  // namespace quillery
