/*
 * Compares a repository folder on disk with what a hub listing or a set of required names expects,
 * and creates, deletes or marks entries to bring the two in line. prepareForDownload starts over
 * on a folder that does not belong to the revision, while adoptLegacyCache hashes an unmarked
 * folder and keeps what matches. Adoption has to come first, because prepareForDownload deletes an
 * unmarked folder for any revision but "main". Paths from a listing go through relativePath and
 * then containedPath before the disk is touched.
 */
#include "Shared/Download/ModelCache.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <variant>

#include "Foundation/Digest.h"
#include "Foundation/Error.h"
#include "Foundation/FileError.h"
#include "Foundation/FileHandle.h"
#include "Foundation/FileManager.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/RevisionMarker.h"

namespace fs = std::filesystem;
using platform::FileManager::attributesOfItem;

namespace sonarelle::ModelCache {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kCompiledModelExtension = ".mlmodelc";
constexpr std::size_t kHashPieceSize = 1 << 20;

const AppLogger& logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isCompiledModel(const fs::path& path) { return path.extension() == kCompiledModelExtension; }

// The item's own attributes (a link is not followed); nothing when it is missing.
std::optional<platform::FileAttributes> attributesIfPresent(const fs::path& path) {
  try {
    return attributesOfItem(path);
  } catch (const platform::Error& error) {
    // Only a missing item becomes nullopt. Other failures, such as a denied permission, go on to
    // the caller, so an unreadable item is not mistaken for an absent one.
    if (platform::isMissingFileError(error)) return std::nullopt;
    throw;
  }
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  // Appends to the path's text without a separator: "m/w.bin" becomes "m/w.bin.partial", where
  // operator/ would name a child of it.
  result += std::string(suffix);
  return result;
}

// Drops the root and the empty component left by a trailing slash, so "/a/b/" and "a/b" both give
// "a" and "b". isStrictlyBelow therefore cannot tell an absolute path from a relative one and
// needs two paths of the same kind.
std::vector<std::string> nonEmptyComponents(const fs::path& path) {
  std::vector<std::string> components;
  for (const auto& component : path) {
    const std::string text = component.string();
    if (!text.empty() && text != "/") components.push_back(text);
  }
  return components;
}

// True when `child` names an item strictly below `parent`, comparing components.
bool isStrictlyBelow(const fs::path& child, const fs::path& parent) {
  const auto childComponents = nonEmptyComponents(child);
  const auto parentComponents = nonEmptyComponents(parent);
  // Equal paths fail here, which makes the test strict. Comparing whole components below keeps
  // "/models/ab" from counting as inside "/models/a".
  if (childComponents.size() <= parentComponents.size()) return false;
  for (std::size_t i = 0; i < parentComponents.size(); ++i) {
    if (childComponents[i] != parentComponents[i]) return false;
  }
  return true;
}

// The compiled model a repository-relative file belongs to: the path up to and including its
// first ".mlmodelc" component; nothing for a loose file.
std::optional<std::string> bundleOf(std::string_view relative) {
  // Rebuilt from the non-empty pieces, so "a//M.mlmodelc/x" gives "a/M.mlmodelc", the form in
  // which legacyCacheContents records bundles found on disk.
  std::string bundle;
  std::size_t start = 0;
  // After the last piece `start` becomes size + 1, which ends the loop. An empty path or one
  // ending in a slash takes a turn with an empty piece, which is skipped.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    if (!piece.empty()) {
      if (!bundle.empty()) bundle += '/';
      bundle += piece;
      if (endsWith(piece, kCompiledModelExtension)) return bundle;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Lower-case hexadecimal digest of what `digest` already holds followed by the file's bytes,
// read in 1 MiB pieces.
std::string hashFile(const fs::path& path, platform::Digest& digest) {
  auto handle = platform::FileHandle::forReadingFrom(path);
  for (;;) {
    const auto piece = handle.read(kHashPieceSize);
    if (piece.empty()) break;
    digest.update(piece.data(), piece.size());
  }
  return digest.finishHex();
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Answers false whenever a match cannot be proven, so a file without a content ID counts as a
// mismatch. Presence, type and size are compared first because they are cheap; the file is read
// only when they pass.
bool hasMatchingContent(const RemoteFile& remote, const fs::path& local) {
  if (!remote.contentID) return false;
  const auto attributes = attributesIfPresent(local);
  if (!attributes || attributes->type != platform::FileType::regular) return false;
  // A negative published size cannot be compared and leaves the decision to the hash.
  if (remote.size >= 0 && static_cast<std::uint64_t>(remote.size) != attributes->size) {
    return false;
  }

  const bool isGitBlob =
      std::holds_alternative<RemoteFile::ContentID::GitBlobSHA1>(remote.contentID->value());
  std::string expected = std::visit([](const auto& id) { return id.value; },
                                    remote.contentID->value());
  for (char& c : expected) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A SHA-1 has 20 bytes, hence 40 digits, and a SHA-256 has 32 bytes, hence 64. An ID of another
  // length or with other characters can never equal a digest, so the file need not be read.
  if (expected.size() != (isGitBlob ? 40u : 64u) || !isLowerHex(expected)) return false;

  try {
    if (isGitBlob) {
      platform::Digest digest(platform::Digest::Algorithm::sha1);
      // Git hashes a blob as "blob ", the size in decimal and a NUL, followed by the content. For
      // a 5-byte file that header is "blob 5" and the NUL, 7 bytes in all; size() + 1 takes in the
      // terminator that std::string keeps after its text.
      const std::string header = "blob " + std::to_string(attributes->size);
      digest.update(header.data(), header.size() + 1);  // with its terminating NUL
      return hashFile(local, digest) == expected;
    }
    platform::Digest digest(platform::Digest::Algorithm::sha256);
    return hashFile(local, digest) == expected;
  } catch (const platform::Error& error) {
    // The file can vanish between the attribute check and the hashing, which counts as a mismatch
    // as well.
    if (platform::isMissingFileError(error)) return false;
    throw;
  }
}

void removeIfPresent(const fs::path& path) {
  try {
    platform::FileManager::removeItem(path);
  } catch (const std::exception& error) {
    if (!isMissingFile(error)) throw;
  }
}

}  // namespace

std::string relativePath(std::string_view path, std::optional<std::string_view> subPath) {
  if (subPath) {
    // The slash belongs to the prefix: with `subPath` "a", the path "a/x" becomes "x", but "ab/x"
    // is returned whole.
    const std::string prefix = std::string(*subPath) + "/";
    if (path.substr(0, prefix.size()) == prefix) return std::string(path.substr(prefix.size()));
  }
  return std::string(path);
}

fs::path containedPath(const fs::path& folder, std::string_view relative) {
  const fs::path given(relative);
  // Joining an absolute path with operator/ would discard `folder`, so it is refused before the
  // join.
  if (given.empty() || given.has_root_path()) throw DownloadError::invalidResponse();
  const fs::path normal = given.lexically_normal();
  // Normalising folds inner "..": "a/../b" becomes "b" and is accepted, while "a/.." becomes "."
  // and "a/../../b" becomes "../b", which are refused. In a normalised relative path any remaining
  // ".." stands at the front, so testing the first component is enough.
  if (normal.empty() || normal == "." || *normal.begin() == "..") {
    throw DownloadError::invalidResponse();
  }
  fs::path candidate = folder / normal;
  // Links that already exist on the way must not lead out of the folder either.
  std::error_code error;
  // weakly_canonical resolves the part that exists and appends the rest, so a file not yet
  // downloaded can be checked too. The folder is resolved the same way, or a link above it would
  // make the two paths differ from the start.
  const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
  if (error) throw DownloadError::invalidResponse();
  const fs::path resolvedCandidate = fs::weakly_canonical(candidate, error);
  if (error || !isStrictlyBelow(resolvedCandidate, resolvedFolder)) {
    throw DownloadError::invalidResponse();
  }
  // The resolved path serves the check only; the caller gets the one built on `folder` as given.
  return candidate;
}

void prepareForDownload(const fs::path& folder, std::string_view revision) {
  const auto marker = RevisionMarker::state(folder, revision);
  // "main" gets no marker from this code, so an unmarked folder is accepted for it. Any other
  // combination means the content cannot be tied to `revision`, and the folder is deleted below.
  if (marker == RevisionMarker::State::matching ||
      (marker == RevisionMarker::State::absent && revision == kMain)) {
    platform::FileManager::createDirectory(folder, true);
    return;
  }
  // The attributes are those of the item itself, so a dangling link in the folder's place is also
  // found and removed before the directory is created.
  if (attributesIfPresent(folder)) platform::FileManager::removeItem(folder);
  platform::FileManager::createDirectory(folder, true);
  // Marking the still empty folder lets a download that is interrupted later resume: the next call
  // finds a matching marker and keeps the files.
  if (revision != kMain) RevisionMarker::write(folder, revision);
}

std::optional<LegacyContents> legacyCacheContents(const fs::path& folder,
                                                  std::string_view revision) {
  if (revision == kMain) return std::nullopt;
  if (platform::FileManager::fileExists(folder / RevisionMarker::fileName)) return std::nullopt;
  bool isDirectory = false;
  if (!platform::FileManager::fileExists(folder, isDirectory) || !isDirectory) {
    return std::nullopt;
  }

  const fs::path root = fs::weakly_canonical(folder);
  LegacyContents contents;
  // The folder's own files are still gathered below, so adoptLegacyCache can remove those the
  // listing lacks.
  if (isCompiledModel(root)) contents.bundles.insert("");
  auto walk = platform::FileManager::enumerator(root);
  if (!walk) return contents;

  while (auto entry = walk->nextObject()) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(*entry, error);
    // A link that leads out of the folder is not part of the cache.
    if (error || !isStrictlyBelow(resolved, root)) continue;
    const std::string relative = resolved.lexically_relative(root).string();
    if (isCompiledModel(resolved)) {
      contents.bundles.insert(relative);
      // A nested bundle is recorded by name alone, so its inner files do not turn up among the
      // loose ones.
      walk->skipDescendants();
      continue;
    }
    if (endsWith(relative, ".partial") || endsWith(relative, ".partial.etag")) continue;
    const auto attributes = attributesIfPresent(resolved);
    if (attributes && attributes->type == platform::FileType::regular) {
      contents.files.insert(relative);
    }
  }
  return contents;
}

void adoptLegacyCache(const fs::path& folder, std::string_view revision,
                      const std::vector<RemoteFile>& files,
                      std::optional<std::string_view> subPath) {
  const auto contents = legacyCacheContents(folder, revision);
  if (!contents) return;

  // Every listed path is checked before anything is hashed or deleted.
  std::vector<std::pair<std::string, fs::path>> locals;
  locals.reserve(files.size());
  for (const auto& remote : files) {
    std::string relative = relativePath(remote.path, subPath);
    fs::path local = containedPath(folder, relative);
    locals.emplace_back(std::move(relative), std::move(local));
  }

  // When the folder is itself a compiled model, every listed file belongs to the bundle named "",
  // whatever its own path contains.
  const bool folderIsBundle = isCompiledModel(folder);
  std::set<std::string> expectedBundles;
  std::set<std::string> expectedFiles;
  std::set<std::string> staleBundles;
  std::vector<fs::path> removals;
  std::vector<std::pair<fs::path, std::optional<std::string>>> kept;

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [relative, local] = locals[i];
    const std::optional<std::string> bundle =
        folderIsBundle ? std::optional<std::string>("") : bundleOf(relative);
    if (bundle) expectedBundles.insert(*bundle);
    expectedFiles.insert(relative);
    // One mismatch condemns a whole bundle. If A.mlmodelc/x matches and A.mlmodelc/y does not, x
    // enters `kept` and A.mlmodelc enters `staleBundles`, and the loop over `kept` later passes
    // over x. A listed file that is absent from disk is a mismatch too, so an incomplete bundle is
    // dropped.
    if (hasMatchingContent(files[i], local)) {
      kept.emplace_back(local, bundle);
    } else if (bundle) {
      staleBundles.insert(*bundle);
    } else {
      removals.push_back(local);
    }
  }
  for (const auto& bundle : contents->bundles) {
    if (!expectedBundles.contains(bundle)) staleBundles.insert(bundle);
  }
  for (const auto& file : contents->files) {
    if (!expectedFiles.contains(file)) removals.push_back(folder / file);
  }

  // Deletions are only collected up to the final loop, so an error while hashing leaves the folder
  // unchanged.
  std::vector<fs::path> deletions;
  for (const auto& bundle : staleBundles) {
    deletions.push_back(bundle.empty() ? folder : folder / bundle);
  }
  deletions.insert(deletions.end(), removals.begin(), removals.end());
  for (const auto& removal : removals) {
    deletions.push_back(withSuffix(removal, ".partial"));
    deletions.push_back(withSuffix(removal, ".partial.etag"));
  }
  for (const auto& [local, bundle] : kept) {
    // Leftovers inside a stale bundle disappear with the bundle.
    if (bundle && staleBundles.contains(*bundle)) continue;
    deletions.push_back(withSuffix(local, ".partial"));
    deletions.push_back(withSuffix(local, ".partial.etag"));
  }
  // The leftover names are formed without looking at the disk, and a file may already have gone
  // with its bundle, so missing paths are expected here.
  for (const auto& path : deletions) removeIfPresent(path);

  // A stale bundle named "" removes the folder itself, so it must exist again before the marker is
  // written into it. If a step before the marker fails, the folder stays unmarked and a later call
  // can adopt it again.
  platform::FileManager::createDirectory(folder, true);
  RevisionMarker::write(folder, revision);
}

std::vector<std::string> missingModels(const fs::path& folder,
                                       const std::set<std::string>& models) {
  std::vector<std::string> missing;
  for (const auto& name : models) {
    if (!platform::FileManager::fileExists(folder / name)) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> incompleteFiles(const fs::path& folder,
                                         const std::set<std::string>& requiredFiles) {
  std::vector<std::string> incomplete;
  // A std::set iterates in order and a name is added at most once, so the result needs no sorting.
  for (const auto& name : requiredFiles) {
    const fs::path path = folder / name;
    if (!endsWith(name, kCompiledModelExtension)) {
      if (!platform::FileManager::fileExists(path)) incomplete.push_back(name);
      continue;
    }
    try {
      // The exception is used only as a yes or no answer: whatever the failure, the name counts as
      // incomplete and the folder is not walked.
      validateCompiledModelLayout(path, name);
    } catch (const std::exception&) {
      incomplete.push_back(name);
      continue;
    }
    auto walk = platform::FileManager::enumerator(path);
    if (!walk) continue;
    while (auto entry = walk->nextObject()) {
      // extension() looks at the last dot only: "w.bin.partial" matches, while
      // "w.bin.partial.etag" has the extension ".etag" and does not count by itself.
      if (entry->extension() == ".partial") {
        incomplete.push_back(name);
        // One leftover settles it, and stopping here keeps the name from being added twice.
        break;
      }
    }
  }
  return incomplete;
}

void validateCompiledModelLayout(const fs::path& modelFolder, const std::string& name) {
  bool isDirectory = false;
  if (!platform::FileManager::fileExists(modelFolder, isDirectory)) {
    throw platform::FileError(platform::CocoaError::fileNoSuchFile, modelFolder.string(),
                              "Model file not found: " + name);
  }
  if (!isDirectory) {
    throw platform::FileError(platform::CocoaError::fileReadCorruptFile, modelFolder.string(),
                              "Model path is not a directory: " + name);
  }
  const fs::path coreData = modelFolder / "coremldata.bin";
  // Reported as corrupt rather than missing because the model folder does exist; isMissingFile is
  // therefore false for this error.
  if (!platform::FileManager::fileExists(coreData)) {
    logger().error("Missing coremldata.bin in " + name);
    throw platform::FileError(platform::CocoaError::fileReadCorruptFile, coreData.string(),
                              "Missing coremldata.bin in model: " + name);
  }
}

void purgeCorruptedFiles(const std::vector<std::string>& names, const fs::path& folder) {
  for (const auto& name : names) {
    const fs::path entry = folder / name;
    for (const fs::path& path :
         {entry, withSuffix(entry, ".partial"), withSuffix(entry, ".partial.etag")}) {
      // Each path has its own try block, so failing to delete the entry does not keep its
      // leftovers from being removed. Paths that were not there are passed over without a log
      // line.
      try {
        platform::FileManager::removeItem(path);
        logger().info("Deleted corrupted cache entry at " + path.string());
      } catch (const std::exception& error) {
        if (isMissingFile(error)) continue;
        logger().warning("Failed to delete " + path.string() + ": " +
                         localizedDescriptionOf(error));
      }
    }
  }
}

void purgeCorruptedCache(const fs::path& folder) {
  try {
    platform::FileManager::removeItem(folder);
    logger().info("Successfully deleted corrupted cache at " + folder.string());
  } catch (const std::exception& error) {
    // Narrower than isMissingFile: only this Cocoa code on the error itself counts as nothing to
    // delete, and anything else is logged as a failure.
    const auto* platformError = dynamic_cast<const platform::Error*>(&error);
    if (platformError && platformError->domain() == platform::kCocoaErrorDomain &&
        platformError->code() == platform::CocoaError::fileNoSuchFile) {
      return;
    }
    logger().warning("Failed to delete cache: " + localizedDescriptionOf(error));
    logger().info("Will attempt to overwrite during re-download");
  }
}

void createDirectoryRobustly(const fs::path& directory, const fs::path& modelsRoot) {
  bool isDirectory = false;
  if (platform::FileManager::fileExists(directory, isDirectory) && isDirectory) return;

  // Both paths are made absolute and normalised without resolving links, so isStrictlyBelow can
  // compare them even when the caller passes "./models/a".
  const fs::path target = fs::absolute(directory).lexically_normal();
  const fs::path root = fs::absolute(modelsRoot).lexically_normal();
  fs::path prefix = target.root_path();
  for (const auto& component : nonEmptyComponents(target.relative_path())) {
    prefix /= component;
    // Nothing can block below the first absent component, so one recursive creation completes the
    // path.
    if (!platform::FileManager::fileExists(prefix, isDirectory)) {
      platform::FileManager::createDirectory(directory, true);
      return;
    }
    if (isDirectory) continue;
    if (!isStrictlyBelow(prefix, root)) {
      // A blocker outside the cache is not ours to remove: the creation fails on it.
      platform::FileManager::createDirectory(directory, true);
      return;
    }
    logger().warning("Removing file blocking directory creation: " + prefix.string());
    platform::FileManager::removeItem(prefix);
    // The parent is known to be a directory by now, so no intermediates are needed. With root
    // "/d/models", target "/d/models/a/b" and a file at "a", the file is replaced here, and the
    // next turn finds "b" absent and creates it. If the blocker is the last component, the loop
    // simply ends.
    platform::FileManager::createDirectory(prefix, false);
  }
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                         const fs::path& folder,
                                         std::optional<std::string_view> subPath) {
  std::vector<std::string> undersized;
  for (const auto& file : remote) {
    // No local file can be smaller than 0 bytes, and a negative size gives nothing to compare.
    if (file.size <= 0) continue;
    const std::string relative = relativePath(file.path, subPath);
    const fs::path local = containedPath(folder, relative);
    std::uint64_t localSize = 0;
    // An attribute read that fails for any reason counts as 0 bytes, so the file is reported
    // instead of ending the check. containedPath stays outside the try block so that its refusal
    // still reaches the caller.
    try {
      localSize = attributesOfItem(local).size;
    } catch (const std::exception&) {
      localSize = 0;
    }
    if (localSize < static_cast<std::uint64_t>(file.size)) {
      undersized.push_back(relative + " (" + std::to_string(localSize) + "/" +
                           std::to_string(file.size) + " bytes)");
    }
  }
  std::sort(undersized.begin(), undersized.end());
  return undersized;
}

bool isMissingFile(const std::exception& error) {
  // An exception of another type, std::filesystem::filesystem_error included, gives a null pointer
  // here and is not treated as a missing file.
  const auto* platformError = dynamic_cast<const platform::Error*>(&error);
  return platformError != nullptr && platform::isMissingFileError(*platformError);
}

}  // namespace sonarelle::ModelCache
