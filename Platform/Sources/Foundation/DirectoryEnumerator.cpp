/*
 * Walks a directory tree with an explicit stack, where each level holds one directory's sorted
 * entries and the index of the next one to return. A directory is returned first and only
 * remembered as pending; the following nextObject() call lists it and pushes its level. That delay
 * gives skipDescendants() its chance to drop the pending directory, and lets level() still report
 * the directory's own depth.
 */
#include "Foundation/DirectoryEnumerator.h"

#include <algorithm>
#include <system_error>

namespace platform {

std::vector<std::filesystem::path> DirectoryEnumerator::sortedEntries(
    const std::filesystem::path& directory, std::error_code& error) {
  std::vector<std::filesystem::path> entries;
  std::filesystem::directory_iterator iterator(directory, error);
  // An error ends the loop, and the entries gathered so far are still sorted and returned.
  for (; !error && iterator != std::filesystem::directory_iterator();
       iterator.increment(error)) {
    entries.push_back(directory / iterator->path().filename());
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return entries;
}

namespace {

std::optional<std::vector<std::filesystem::path>> readableChildren(
    const std::filesystem::path& directory) {
  std::error_code error;
  std::vector<std::filesystem::path> entries = DirectoryEnumerator::sortedEntries(directory, error);
  // Unlike sortedEntries, this discards a partial listing, so a directory is walked completely or
  // not at all.
  if (error) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<DirectoryEnumerator> DirectoryEnumerator::at(const std::filesystem::path& root) {
  std::optional<std::vector<std::filesystem::path>> children = readableChildren(root);
  if (!children) return std::nullopt;
  return DirectoryEnumerator(Level{std::move(*children)});
}

std::optional<std::filesystem::path> DirectoryEnumerator::nextObject() {
  if (pendingDirectory_) {
    std::optional<std::vector<std::filesystem::path>> children = readableChildren(*pendingDirectory_);
    pendingDirectory_.reset();
    if (children) levels_.push_back(Level{std::move(*children)});
  }
  // Finished levels, including those of empty directories, come off until one has an entry left;
  // an empty stack ends the walk.
  while (!levels_.empty() && levels_.back().next == levels_.back().entries.size()) {
    levels_.pop_back();
  }
  if (levels_.empty()) return std::nullopt;
  Level& level = levels_.back();
  std::filesystem::path entry = level.entries[level.next++];
  std::error_code error;
  // symlink_status looks at the link itself, so a link to a directory is not entered and cannot
  // lead the walk into a cycle.
  if (std::filesystem::symlink_status(entry, error).type() ==
      std::filesystem::file_type::directory) {
    pendingDirectory_ = entry;
  }
  return entry;
}

}  // namespace platform
