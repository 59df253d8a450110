// DirectoryEnumerator walks a directory tree depth first, the way the system scans model folders:
// every entry below the root, hidden ones included, each directory before its contents, entries
// of one directory in name order. Symbolic links are reported but not followed. After an entry
// that is a directory, skipDescendants() keeps the walk out of it (a compiled model folder, say).
// Directories that cannot be read are passed over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace platform {

class DirectoryEnumerator {
 public:
  // Starts a walk of `root`; nothing when `root` cannot be listed as a directory.
  static std::optional<DirectoryEnumerator> at(const std::filesystem::path& root);

  // The next entry, as `root` / its relative path; nothing at the end.
  std::optional<std::filesystem::path> nextObject();
  // Leaves out the contents of the directory that nextObject() returned last.
  void skipDescendants() { pendingDirectory_.reset(); }
  // Depth of the last entry: 1 for a child of the root.
  std::size_t level() const { return levels_.size(); }

  // The entries directly inside `directory` in name order, each as `directory` / its name. Sets
  // `error` (and returns what was read) when the directory cannot be listed.
  static std::vector<std::filesystem::path> sortedEntries(const std::filesystem::path& directory,
                                                          std::error_code& error);

 private:
  struct Level {
    std::vector<std::filesystem::path> entries;
    std::size_t next = 0;
  };
  explicit DirectoryEnumerator(Level first) { levels_.push_back(std::move(first)); }

  std::vector<Level> levels_;
  std::optional<std::filesystem::path> pendingDirectory_;
};

}  // namespace platform
