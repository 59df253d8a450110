// ModelCache holds the checks and repairs behind the on-disk model cache: whether a repository
// folder belongs to the requested revision, taking over folders written before revision markers
// existed (keeping only files whose content is proven to match the hub), finding required files
// that are missing or half-downloaded, deleting damaged entries, creating directories through
// stray files, and explaining a persistent load failure by comparing sizes with the hub's.
//
// Every local path built from a hub listing must stay inside the repository folder; a listing
// that names anything else is refused with DownloadError::invalidResponse before anything on disk
// changes. The operations keep no state and take no lock; callers serialise work per folder.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Download/RemoteFile.h"

namespace sonarelle::ModelCache {

// Keeps `folder` when its marker names `revision` (or, for "main", when it has none); otherwise
// deletes it, recreates it empty and, for a revision other than "main", writes the marker.
// Throws file-system errors.
void prepareForDownload(const std::filesystem::path& folder, std::string_view revision);

struct LegacyContents {
  std::set<std::string> bundles;  // relative paths of compiled models; "" for the folder itself
  std::set<std::string> files;    // relative paths of loose regular files
};

// What a folder written before markers existed holds: nothing for "main", for a folder with a
// marker, and for a missing folder or a non-directory. Partial-download leftovers are not listed.
std::optional<LegacyContents> legacyCacheContents(const std::filesystem::path& folder,
                                                  std::string_view revision);

// Takes over a legacy folder: files whose content matches `files` (the hub listing) stay, a
// compiled model with any mismatching file goes whole, loose files that do not match or are not
// listed go, leftovers of partial downloads of the kept files go, and the marker is written
// last. Does nothing when the folder is not a legacy one. Throws file-system errors, and
// DownloadError::invalidResponse for a listing path outside the folder.
void adoptLegacyCache(const std::filesystem::path& folder, std::string_view revision,
                      const std::vector<RemoteFile>& files,
                      std::optional<std::string_view> subPath);

// The names of `models` for which nothing exists in `folder`, sorted.
std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                       const std::set<std::string>& models);

// The required names that are missing, and the compiled models (".mlmodelc") whose layout is
// invalid or that hold a ".partial" file anywhere beneath them; sorted.
std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                         const std::set<std::string>& requiredFiles);

// Throws a Cocoa FileError when nothing is at `modelFolder` (4), it is not a directory (259) or
// it lacks "coremldata.bin" (259, logged first). `name` appears in the descriptions.
void validateCompiledModelLayout(const std::filesystem::path& modelFolder,
                                 const std::string& name);

// Deletes folder/name and its ".partial" and ".partial.etag" leftovers for each name, logging
// each deletion; never throws.
void purgeCorruptedFiles(const std::vector<std::string>& names,
                         const std::filesystem::path& folder);

// Deletes the whole repository folder, logging the outcome; never throws.
void purgeCorruptedCache(const std::filesystem::path& folder);

// Creates `directory` with intermediates. A non-directory blocking a component strictly below
// `modelsRoot` is removed (with a warning) and replaced by a directory; components at or above
// `modelsRoot` are never touched, so a blocker there fails the creation. Throws file-system
// errors.
void createDirectoryRobustly(const std::filesystem::path& directory,
                             const std::filesystem::path& modelsRoot);

// "<relative> (<local>/<published> bytes)" for every listed file with a published size whose
// local copy is smaller (a missing file counts as 0 bytes), sorted. Throws
// DownloadError::invalidResponse for a listing path outside the folder.
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                         const std::filesystem::path& folder,
                                         std::optional<std::string_view> subPath);

// True for Cocoa errors 4 and 260 and POSIX error 2, also down the chain of underlying errors.
bool isMissingFile(const std::exception& error);

// `path` without the leading `subPath` and "/", when it starts with them.
std::string relativePath(std::string_view path, std::optional<std::string_view> subPath);

// folder / relative, when that stays strictly inside `folder` after normalisation (symbolic
// links that exist resolved); otherwise throws DownloadError::invalidResponse.
std::filesystem::path containedPath(const std::filesystem::path& folder,
                                    std::string_view relative);

}  // namespace sonarelle::ModelCache
