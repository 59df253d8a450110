// Whole-file writes. writeAtomically is how the system replaces small state files (revision
// markers, resume validators, output files): readers see either the old file or the new one,
// never a partial write, because the bytes go to a temporary file beside the destination that is
// renamed over it once complete. Both functions throw FileError and create no directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// Replaces the file at `path` with `bytes` through a temporary file in the same directory and a
// rename. The new file has `posixPermissions` (for example 0600) when given, else the usual
// permissions of a new file (0666 less the umask). On failure the temporary file is removed and
// an existing file at `path` is untouched.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                     std::optional<unsigned> posixPermissions = std::nullopt);

// Writes `bytes` to the file at `path` in place: an existing file is truncated first, a missing
// one is created.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
