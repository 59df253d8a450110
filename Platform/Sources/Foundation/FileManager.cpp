/*
 * Carries out path operations with POSIX calls and std::filesystem, and turns errno values and
 * error codes alike into FileError through one local helper. The side passed along, reading or
 * writing, decides which Cocoa code a missing item gets. Moves build on the other operations: a
 * rename is tried first, and a copy followed by a removal takes over between file systems.
 * Removals and moves consult the fault hook after finding their item and before touching it.
 */
#include "Foundation/FileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Foundation/FileError.h"
#include "Foundation/FileOperationFaultHook.h"
#include "Foundation/FileWriting.h"

namespace platform::FileManager {

namespace {

[[noreturn]] void fail(int errnoValue, FileAccess access, const std::filesystem::path& path,
                       std::string_view action) {
  throw FileError::fromErrno(errnoValue, access, path.string(), action);
}

// Uses lstat, so a dangling link counts as an item that can be moved or removed. On false, errno
// still holds the reason, which callers pass straight to fail.
bool itemExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

FileType fileType(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symbolicLink;
  return FileType::other;
}

}  // namespace

bool fileExists(const std::filesystem::path& path) {
  bool isDirectory = false;
  return fileExists(path, isDirectory);
}

// isDirectory is written only on success and keeps its old value when this returns false.
bool fileExists(const std::filesystem::path& path, bool& isDirectory) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  isDirectory = S_ISDIR(info.st_mode);
  return true;
}

bool isReadableFile(const std::filesystem::path& path) {
  return ::access(path.c_str(), R_OK) == 0;
}

void createDirectory(const std::filesystem::path& path, bool withIntermediateDirectories) {
  if (!withIntermediateDirectories) {
    // The mode 0777 is reduced by the umask.
    if (::mkdir(path.c_str(), 0777) != 0) fail(errno, FileAccess::writing, path, "create");
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) fail(error.value(), FileAccess::writing, path, "create");
}

// Reduces a FileError from writeAtomically to false, so the reason for the failure is lost to the
// caller.
bool createFile(const std::filesystem::path& path, std::string_view contents,
                std::optional<unsigned> posixPermissions) {
  try {
    writeAtomically(path, contents, posixPermissions);
    return true;
  } catch (const FileError&) {
    return false;
  }
}

void removeItem(const std::filesystem::path& path) {
  // remove_all treats a missing item as success, so its absence has to be detected here.
  if (!itemExists(path)) fail(errno, FileAccess::writing, path, "remove");
  if (const int injected = FileOperationFaultHook::injectedError("remove", path)) {
    fail(injected, FileAccess::writing, path, "remove");
  }
  std::error_code error;
  // Deletes entry by entry; after an error, part of a directory may already be gone.
  std::filesystem::remove_all(path, error);
  if (error) fail(error.value(), FileAccess::writing, path, "remove");
}

void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (!itemExists(source)) fail(errno, FileAccess::writing, source, "move");
  if (const int injected = FileOperationFaultHook::injectedError("move", source)) {
    // The hook is asked about the source, but the error names the destination, as for a failed
    // rename.
    fail(injected, FileAccess::writing, destination, "move");
  }
  // The kernel tests for the destination and renames in one step, so a file created there at the
  // last moment is not overwritten.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  int error = errno;
  // File systems without the no-replace flag: check, then rename.
  if (error == EINVAL || error == ENOSYS) {
    if (itemExists(destination)) fail(EEXIST, FileAccess::writing, destination, "move");
    if (::rename(source.c_str(), destination.c_str()) == 0) return;
    error = errno;
  }
  // A rename cannot cross file systems. The copy must finish first: if it throws, the source has
  // not been touched. removeItem then consults the fault hook again, this time with "remove".
  if (error == EXDEV) {
    copyItem(source, destination);
    removeItem(source);
    return;
  }
  fail(error, FileAccess::writing, destination, "move");
}

void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (!itemExists(source)) fail(errno, FileAccess::reading, source, "copy");
  // Needed for directories above all, because a recursive copy onto an existing directory would
  // merge into it.
  if (itemExists(destination)) fail(EEXIST, FileAccess::writing, destination, "copy");
  std::error_code error;
  std::filesystem::copy(source, destination,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        error);
  if (error) fail(error.value(), FileAccess::writing, destination, "copy");
}

FileAttributes attributesOfItem(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) fail(errno, FileAccess::reading, path, "read");
  FileAttributes attributes;
  attributes.type = fileType(info.st_mode);
  attributes.size = static_cast<std::uint64_t>(info.st_size);
  // Whole seconds plus the nanosecond part: 1700000000 s and 500000000 ns give 1700000000.5.
  attributes.modificationDate = static_cast<double>(info.st_mtim.tv_sec) +
                                static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  // Masks off the file type bits and keeps setuid, setgid and sticky: mode 0100644 becomes 0644.
  attributes.posixPermissions = info.st_mode & 07777;
  return attributes;
}

void setPosixPermissions(const std::filesystem::path& path, unsigned posixPermissions) {
  if (::chmod(path.c_str(), posixPermissions) != 0) {
    fail(errno, FileAccess::writing, path, "set permissions of");
  }
}

std::vector<std::filesystem::path> contentsOfDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  // The listing reports failure through error, so the entries count only after the check below.
  std::vector<std::filesystem::path> entries = DirectoryEnumerator::sortedEntries(directory, error);
  if (error) fail(error.value(), FileAccess::reading, directory, "list");
  return entries;
}

std::optional<DirectoryEnumerator> enumerator(const std::filesystem::path& root) {
  return DirectoryEnumerator::at(root);
}

std::optional<std::int64_t> volumeAvailableCapacity(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
  // blocks of 4096 bytes give 4096000.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace platform::FileManager
