// FileHandle is an open file for sequential reading or writing: the streaming download writes
// its partial file through one, the model cache hashes files through one. It owns its descriptor
// and closes it when destroyed (ignoring errors); close() reports them. Every failure throws a
// FileError naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FileHandle {
 public:
  // Opens an existing file for reading from its start (260 when it is missing).
  static FileHandle forReadingFrom(const std::filesystem::path& path);
  // Opens a file from outside that must be a regular file after links are followed, without
  // blocking, so a FIFO never hangs the reader: as forReadingFrom, and 256 for anything that is
  // not a regular file (a FIFO, a device, a directory).
  static FileHandle forReadingRegularFile(const std::filesystem::path& path);
  // Opens an existing file for writing at its start, without truncating it (4 when missing).
  static FileHandle forWritingTo(const std::filesystem::path& path);
  // Creates a new file for reading and writing in `directory` that has no name: readable by the
  // owner alone (0600) and never listed in the directory, so it vanishes with its last
  // descriptor or mapping, also when the process is killed. For scratch copies of user data.
  static FileHandle forAnonymousFileIn(const std::filesystem::path& directory);

  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  // Up to `count` bytes from the current offset; fewer only at the end of the file, none there.
  std::vector<std::uint8_t> read(std::size_t upToCount);
  // Writes all bytes at the current offset.
  void write(const void* bytes, std::size_t count);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Moves to the end of the file and returns that offset.
  std::uint64_t seekToEnd();
  // Cuts or extends the file to `offset` bytes and moves there.
  void truncate(std::uint64_t atOffset);
  std::uint64_t offset() const;
  // Flushes the file's data to the storage device.
  void synchronize();
  // Closes the descriptor; later operations fail. Closing twice does nothing.
  void close();

  // The path it was opened with; for an anonymous file, its directory.
  const std::string& path() const { return path_; }
  // The open descriptor, for mapping the file (Data::contentsOf); -1 once closed.
  int fileDescriptor() const { return descriptor_; }

 private:
  FileHandle(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  [[noreturn]] void fail(int errnoValue, bool writing, std::string_view action) const;
  int openDescriptor(bool writing, std::string_view action) const;

  int descriptor_;
  std::string path_;
};

}  // namespace platform
