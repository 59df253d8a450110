/*
 * Writes whole files, either in place or through a temporary sibling. The atomic path runs in a
 * fixed order: create, write, set permissions, sync, close, rename. The first error stops the
 * later steps except the close, and the temporary file is then unlinked.
 */
#include "Foundation/FileWriting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Foundation/FileError.h"
#include "Foundation/PosixIO.h"
#include "Foundation/UUID.h"

namespace platform {

namespace {

[[noreturn]] void throwWriteError(int errnoValue, const std::filesystem::path& path) {
  throw FileError::fromErrno(errnoValue, FileAccess::writing, path.string(), "write");
}

// Creates a new, uniquely named file beside `path`; returns its descriptor and sets `tempPath`.
int createTemporarySibling(const std::filesystem::path& path, bool ownerOnly,
                           std::filesystem::path& tempPath) {
  std::filesystem::path directory = path.parent_path();
  // A bare name such as "state.json" has no parent path; "." keeps the temporary file in the same
  // directory, and so within reach of a rename.
  if (directory.empty()) directory = ".";
  std::string prefix = ".";  // built piecewise: g++ 12 warns falsely on "." + string&&
  prefix += path.filename().string();
  prefix += '.';
  for (int attempt = 0; attempt < 8; ++attempt) {
    tempPath = directory / (prefix + UUID::random().uuidString() + ".tmp");
    int descriptor = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            ownerOnly ? 0600 : 0666);
    // Only a name collision is worth a new UUID; other errors go back at once with errno intact.
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                     std::optional<unsigned> posixPermissions) {
  std::filesystem::path tempPath;
  // When permissions are requested the file starts at 0600, so nobody else can open it before
  // fchmod.
  int descriptor = createTemporarySibling(path, posixPermissions.has_value(), tempPath);
  if (descriptor < 0) throwWriteError(errno, path);

  int error = detail::writeAll(descriptor, bytes.data(), bytes.size());
  // fchmod ignores the umask, so the bits are set exactly as given.
  if (error == 0 && posixPermissions && ::fchmod(descriptor, *posixPermissions) != 0) {
    error = errno;
  }
  // The data must be on disk before the rename makes it the file's content.
  if (error == 0 && ::fsync(descriptor) != 0) error = errno;
  // Closes in every case, but an earlier error takes precedence.
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(tempPath.c_str());
    throwWriteError(error, path);
  }
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) throwWriteError(errno, path);
  int error = detail::writeAll(descriptor, bytes.data(), bytes.size());
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error != 0) throwWriteError(error, path);
}

}  // namespace platform
