// Data is an immutable byte buffer, the whole content of a file or bytes made in memory. Copies
// share one buffer, so a mapped file stays mapped for as long as any copy lives. Reading with
// mappedIfSafe maps regular files on local file systems into memory instead of copying them
// (large audio files, weight tables); on network and FUSE file systems, where a mapping can fail
// under the reader, the file is read into memory instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FileHandle;

class Data {
 public:
  enum class ReadingOptions {
    none,          // read into memory
    mappedIfSafe,  // map when safe, else read
    alwaysMapped,  // map whatever the file system; read only what cannot be mapped at all
  };

  Data();
  explicit Data(std::vector<std::uint8_t> bytes);
  explicit Data(std::string_view bytes);
  // Copies share the buffer. No move operations: a moved-from Data would lose its buffer.
  Data(const Data&) = default;
  Data& operator=(const Data&) = default;

  // The whole content of the file at `path`. Throws FileError (260 when the file is missing).
  // An empty file gives empty data; pipes and files without a size are read.
  static Data contentsOf(const std::filesystem::path& path,
                         ReadingOptions options = ReadingOptions::none);

  // The whole content of the open file `handle` from its first byte, mapped or read as `options`
  // says, whatever the handle's offset. The mapping outlives the handle. Throws FileError.
  static Data contentsOf(const FileHandle& handle, ReadingOptions options = ReadingOptions::none);

  // The whole content of a small file that must be a regular file after links are followed and
  // hold at most `maxBytes` bytes: configuration, vocabulary and parameter files. It is opened
  // without blocking, so a FIFO never hangs the reader, and is checked before any byte is read.
  // Throws FileError: as contentsOf for a missing or unreadable file, 256 for anything that is not
  // a regular file (a FIFO, a device, a directory), 263 for a larger file (also one that grows
  // past the limit while it is read).
  static Data contentsOfRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

  // Writes the bytes to `path`, in place, or through writeAtomically when `atomically` is set.
  // Throws FileError.
  void write(const std::filesystem::path& path, bool atomically = false) const;

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }

  // True when the bytes are a mapping of the file rather than a copy.
  bool isMapped() const;

 private:
  struct Storage;
  explicit Data(std::shared_ptr<const Storage> storage);
  // A private mapping of the first `size` bytes of the open file, or nothing when mapping fails.
  static std::optional<Data> mapping(int descriptor, std::size_t size);

  std::shared_ptr<const Storage> storage_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace platform
