// FileManager holds the file-system operations the system performs on paths: existence tests,
// directories, removal, moves, copies, attributes and listings. Every failure throws a FileError
// whose Cocoa code tells what happened (4 or 260 for a missing item, 516 for an existing
// destination, 513 or 257 for missing permission) and whose underlying error is the POSIX one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "Foundation/DirectoryEnumerator.h"

namespace platform {

enum class FileType { regular, directory, symbolicLink, other };

struct FileAttributes {
  FileType type = FileType::other;
  std::uint64_t size = 0;            // bytes
  double modificationDate = 0;       // seconds since 1970-01-01T00:00:00Z
  unsigned posixPermissions = 0;     // for example 0644
};

namespace FileManager {

// True when something exists at `path`, following symbolic links: a dangling link is missing.
bool fileExists(const std::filesystem::path& path);
// The same, and sets `isDirectory` when the item (or the link's target) is a directory.
bool fileExists(const std::filesystem::path& path, bool& isDirectory);
// The operating system's read-permission test; a readable directory passes it.
bool isReadableFile(const std::filesystem::path& path);

// Creates the directory. With intermediates, missing parents are created too and an existing
// directory is no error; without, the parent must exist and the directory must not (516).
void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories);

// Writes `contents` atomically to a file at `path`, replacing any file there, with
// `posixPermissions` when given. Returns whether that worked; nothing is thrown.
bool createFile(const std::filesystem::path& path, std::string_view contents = {},
                std::optional<unsigned> posixPermissions = std::nullopt);

// Removes the item and, for a directory, everything in it. A symbolic link is removed itself,
// never followed. A missing item throws code 4.
void removeItem(const std::filesystem::path& path);

// Moves the item to `destination`, also across file systems. An existing destination is not
// replaced (516); a missing source throws code 4.
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies the item to `destination`, directories recursively, links as links, permissions kept.
// An existing destination is not replaced (516); a missing source throws code 260.
void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// The item's attributes; a symbolic link is described itself, not its target.
FileAttributes attributesOfItem(const std::filesystem::path& path);

// Sets the permission bits of the item (following a link).
void setPosixPermissions(const std::filesystem::path& path, unsigned posixPermissions);

// The entries directly inside `directory`, hidden ones included, in name order, each as
// `directory` / its name.
std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& directory);

// A deep walk of `root`; see DirectoryEnumerator. Nothing when `root` cannot be listed.
std::optional<DirectoryEnumerator> enumerator(const std::filesystem::path& root);

// The bytes available to this user on the volume that holds `path`; nothing when unknown.
std::optional<std::int64_t> volumeAvailableCapacity(const std::filesystem::path& path);

}  // namespace FileManager

}  // namespace platform
