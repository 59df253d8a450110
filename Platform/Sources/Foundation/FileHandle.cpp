/*
 * Wraps one POSIX descriptor in an object that can be moved but not copied. The factories open it,
 * the operations borrow it through openDescriptor, and failures pass through fail, which adds the
 * stored path. A descriptor of -1 means closed or moved from, and every operation that needs the
 * file checks for it first. Reads, writes and seeks share the kernel's single file offset, so the
 * order of calls decides where the next one lands.
 */
#include "Foundation/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Foundation/FileError.h"
#include "Foundation/PosixIO.h"

namespace platform {

FileHandle FileHandle::forReadingFrom(const std::filesystem::path& path) {
  // O_CLOEXEC, used at every open here, keeps the descriptor from leaking into programs started
  // with exec.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throw FileError::fromErrno(errno, FileAccess::reading, path.string(), "open");
  }
  return FileHandle(descriptor, path.string());
}

FileHandle FileHandle::forReadingRegularFile(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait before the type check below
  // could run.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    throw FileError::fromErrno(errno, FileAccess::reading, path.string(), "read");
  }
  // The handle takes ownership before the checks, so a throw from either one closes the
  // descriptor.
  FileHandle handle(descriptor, path.string());
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the file checked is the file that will
  // be read, even if the path is replaced meanwhile.
  if (::fstat(descriptor, &info) != 0) handle.fail(errno, false, "read");
  if (!S_ISREG(info.st_mode)) {
    throw FileError(CocoaError::fileReadUnknown, path.string(),
                    "The file \"" + path.string() + "\" is not a regular file.");
  }
  return handle;
}

FileHandle FileHandle::forWritingTo(const std::filesystem::path& path) {
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throw FileError::fromErrno(errno, FileAccess::writing, path.string(), "open");
  }
  return FileHandle(descriptor, path.string());
}

FileHandle FileHandle::forAnonymousFileIn(const std::filesystem::path& directory) {
  int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // File systems without unnamed files: a named one, removed before anyone else can use it.
  if (descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = (directory / ".sonarelle-XXXXXX").string();
    // mkostemp writes the chosen name into the pattern's own buffer, which unlink then uses. It
    // creates the file with mode 0600, like the call above.
    descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor >= 0 && ::unlink(pattern.c_str()) != 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(descriptor);
      throw FileError::fromErrno(error, FileAccess::writing, pattern, "remove");
    }
  }
  // Reached with errno from whichever attempt came last, O_TMPFILE or mkostemp.
  if (descriptor < 0) {
    throw FileError::fromErrno(errno, FileAccess::writing, directory.string(), "create a file in");
  }
  return FileHandle(descriptor, directory.string());
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)) {
  // Without this, both destructors would close the same number, which by then might belong to
  // another file.
  other.descriptor_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // A self-move would otherwise close the descriptor it is about to keep.
  if (this == &other) return *this;
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = other.descriptor_;
  path_ = std::move(other.path_);
  other.descriptor_ = -1;
  return *this;
}

FileHandle::~FileHandle() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void FileHandle::fail(int errnoValue, bool writing, std::string_view action) const {
  throw FileError::fromErrno(errnoValue, writing ? FileAccess::writing : FileAccess::reading,
                             path_, action);
}

// Turns use after close into a FileError with EBADF instead of passing -1 to a system call.
int FileHandle::openDescriptor(bool writing, std::string_view action) const {
  if (descriptor_ < 0) fail(EBADF, writing, action);
  return descriptor_;
}

std::vector<std::uint8_t> FileHandle::read(std::size_t upToCount) {
  int descriptor = openDescriptor(false, "read");
  // The whole requested size is allocated up front and then cut down: read(4096) with 100 bytes
  // left returns 100.
  std::vector<std::uint8_t> bytes(upToCount);
  std::size_t received = 0;
  int error = detail::readUpTo(descriptor, bytes.data(), upToCount, received);
  if (error != 0) fail(error, false, "read");
  bytes.resize(received);
  return bytes;
}

void FileHandle::write(const void* bytes, std::size_t count) {
  int error = detail::writeAll(openDescriptor(true, "write"), bytes, count);
  if (error != 0) fail(error, true, "write");
}

std::uint64_t FileHandle::seekToEnd() {
  off_t end = ::lseek(openDescriptor(false, "seek in"), 0, SEEK_END);
  if (end < 0) fail(errno, false, "seek in");
  return static_cast<std::uint64_t>(end);
}

void FileHandle::truncate(std::uint64_t atOffset) {
  int descriptor = openDescriptor(true, "truncate");
  const auto offset = static_cast<off_t>(atOffset);
  if (::ftruncate(descriptor, offset) != 0) fail(errno, true, "truncate");
  // ftruncate leaves the offset alone. After truncate(100) from offset 500, a write without this
  // seek would land at 500 and leave zeros from 100 to 499.
  if (::lseek(descriptor, offset, SEEK_SET) < 0) fail(errno, true, "truncate");
}

std::uint64_t FileHandle::offset() const {
  // Seeking by 0 from the current position moves nothing and returns the offset.
  off_t position = ::lseek(openDescriptor(false, "seek in"), 0, SEEK_CUR);
  if (position < 0) fail(errno, false, "seek in");
  return static_cast<std::uint64_t>(position);
}

void FileHandle::synchronize() {
  if (::fsync(openDescriptor(true, "synchronize")) != 0) fail(errno, true, "synchronize");
}

void FileHandle::close() {
  if (descriptor_ < 0) return;
  int descriptor = descriptor_;
  // Cleared before the close, so that the destructor does nothing even when fail throws below.
  descriptor_ = -1;
  // The descriptor is gone even when close reports an error; it must not be closed again.
  if (::close(descriptor) != 0) fail(errno, true, "close");
}

}  // namespace platform
