/*
 * Loads file contents into reference-counted storage, which is either a byte vector or a read-only
 * mapping, and writes them out again. The contentsOf readers check the file with fstat, try a
 * mapping if the options ask for one, and otherwise copy the bytes; the size-limited reader always
 * copies. Each Data keeps a span into its storage, so the storage must stay alive and unchanged
 * while that span is used. Read failures are thrown as FileError.
 */
#include "Foundation/Data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "Foundation/FileError.h"
#include "Foundation/FileHandle.h"
#include "Foundation/FileWriting.h"
#include "Foundation/PosixIO.h"

namespace platform {

// Either a mapping of a file or bytes held in memory.
struct Data::Storage {
  std::vector<std::uint8_t> owned;
  // Null means the bytes are in owned; otherwise this and mappedSize describe the region to unmap.
  void* mapping = nullptr;
  std::size_t mappedSize = 0;

  Storage() = default;
  // A copy would hold the same mapping, and the second destructor would unmap it again.
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (mapping != nullptr) ::munmap(mapping, mappedSize);
  }

  std::span<const std::uint8_t> bytes() const {
    if (mapping != nullptr) return {static_cast<const std::uint8_t*>(mapping), mappedSize};
    return owned;
  }
};

namespace {

// File systems on which a mapped page can vanish under the reader (server gone, daemon killed).
bool isRemoteFileSystem(int descriptor) {
  struct statfs info {};
  // An unknown file system counts as remote, so mappedIfSafe falls back to copying.
  if (::fstatfs(descriptor, &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

// Closes the descriptor on every exit, including exceptions. A mapping outlives the close, so
// mapped data can still be returned.
class Descriptor {
 public:
  explicit Descriptor(int value) : value_(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (value_ >= 0) ::close(value_);
  }
  int get() const { return value_; }

 private:
  int value_;
};

}  // namespace

Data::Data() : Data(std::vector<std::uint8_t>{}) {}

Data::Data(std::vector<std::uint8_t> bytes) {
  auto storage = std::make_shared<Storage>();
  storage->owned = std::move(bytes);
  // Taken after the move, so the span points at the vector's final buffer. Moving the shared
  // pointer afterwards does not relocate the Storage.
  bytes_ = storage->bytes();
  storage_ = std::move(storage);
}

Data::Data(std::string_view bytes)
    : Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

// bytes_ reads the member storage_, because the parameter is empty after the move; storage_
// therefore has to be initialized first.
Data::Data(std::shared_ptr<const Storage> storage)
    : storage_(std::move(storage)), bytes_(storage_->bytes()) {}

Data Data::contentsOf(const std::filesystem::path& path, ReadingOptions options) {
  // Always throws; the Data return type only lets callers write "return fail(...)".
  auto fail = [&](int errnoValue) -> Data {
    throw FileError::fromErrno(errnoValue, FileAccess::reading, path.string(), "read");
  };
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(errno);
  // Opening a directory for reading succeeds, so it has to be turned away here.
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);

  // Size zero is excluded because mmap rejects an empty length and because /proc files report zero
  // while having content.
  const bool regular = S_ISREG(info.st_mode) && info.st_size > 0;
  const bool wantsMapping =
      options == ReadingOptions::alwaysMapped ||
      (options == ReadingOptions::mappedIfSafe && !isRemoteFileSystem(file.get()));
  if (regular && wantsMapping) {
    // A failed mapping is not an error; control falls through to reading.
    if (std::optional<Data> mapped = mapping(file.get(), static_cast<std::size_t>(info.st_size))) {
      return *mapped;
    }
  }

  // Read in pieces: files in /proc and pipes report no size or a wrong one.
  std::vector<std::uint8_t> bytes;
  // The extra byte lets an unchanged file finish in one pass: 10 bytes read into a piece of 11
  // come back short, which ends the loop.
  std::size_t piece = regular ? static_cast<std::size_t>(info.st_size) + 1 : 65536;
  for (;;) {
    std::size_t start = bytes.size();
    bytes.resize(start + piece);
    std::size_t received = 0;
    int error = detail::readUpTo(file.get(), bytes.data() + start, piece, received);
    if (error != 0) return fail(error);
    bytes.resize(start + received);
    if (received < piece) break;
    piece = 65536;
  }
  return Data(std::move(bytes));
}

Data Data::contentsOfRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const FileHandle file = FileHandle::forReadingRegularFile(path);
  struct stat info {};
  if (::fstat(file.fileDescriptor(), &info) != 0) {
    throw FileError::fromErrno(errno, FileAccess::reading, path.string(), "read");
  }
  auto tooLarge = [&]() -> Data {
    throw FileError(CocoaError::fileReadTooLarge, path.string(),
                    "The file \"" + path.string() + "\" is larger than " + std::to_string(maxBytes) +
                        " bytes.");
  };
  // Rejects a file already known to be too large before allocating a buffer for it.
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return tooLarge();

  // One byte beyond the limit tells a file that grew since fstat from one that fits.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // With a limit of 100, a 100-byte file leaves one of 101 bytes free and passes. If it grows
      // and fills all 101, it is refused here.
      if (bytes.size() > maxBytes) return tooLarge();
      // Growth is capped at one byte over the limit, so a file that keeps growing cannot make the
      // buffer grow with it.
      bytes.resize(std::min(maxBytes + 1, bytes.size() + 65536));
    }
    std::size_t received = 0;
    int error = detail::readUpTo(file.fileDescriptor(), bytes.data() + filled, bytes.size() - filled, received);
    if (error != 0) throw FileError::fromErrno(error, FileAccess::reading, path.string(), "read");
    // Only a read of zero bytes ends this loop; a short one just continues at the new offset.
    if (received == 0) break;
    filled += received;
  }
  if (filled > maxBytes) return tooLarge();
  bytes.resize(filled);
  return Data(std::move(bytes));
}

// Returns nothing on failure so that callers can fall back to reading. The size must not be zero.
std::optional<Data> Data::mapping(int descriptor, std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  auto storage = std::make_shared<Storage>();
  storage->mapping = mapping;
  storage->mappedSize = size;
  return Data(std::shared_ptr<const Storage>(std::move(storage)));
}

// The descriptor still belongs to the handle, so it is not wrapped in Descriptor and stays open.
Data Data::contentsOf(const FileHandle& handle, ReadingOptions options) {
  const int descriptor = handle.fileDescriptor();
  auto fail = [&](int errnoValue) -> Data {
    throw FileError::fromErrno(errnoValue, FileAccess::reading, handle.path(), "read");
  };
  if (descriptor < 0) return fail(EBADF);
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return fail(errno);
  // Pipes and other unseekable files cannot serve the positioned reads below.
  if (!S_ISREG(info.st_mode)) return fail(EINVAL);
  const auto size = static_cast<std::size_t>(info.st_size);
  // Avoids asking mmap for an empty mapping, which would fail.
  if (size == 0) return Data();
  const bool wantsMapping =
      options == ReadingOptions::alwaysMapped ||
      (options == ReadingOptions::mappedIfSafe && !isRemoteFileSystem(descriptor));
  if (wantsMapping) {
    if (std::optional<Data> mapped = mapping(descriptor, size)) return *mapped;
  }
  // Positioned reads leave the handle's offset where it was.
  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ::pread(descriptor, bytes.data() + filled, size - filled,
                                  static_cast<off_t>(filled));
    // A signal interrupted the read before any data arrived, so the same offset is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(errno);
    // The file became shorter after fstat; the final resize drops the unfilled tail.
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return Data(std::move(bytes));
}

void Data::write(const std::filesystem::path& path, bool atomically) const {
  if (atomically) {
    writeAtomically(path, view());
    return;
  }
  writeFile(path, view());
}

// Tells which form the storage took, since even alwaysMapped can end in a copy.
bool Data::isMapped() const { return storage_->mapping != nullptr; }

}  // namespace platform
