// FileOperationFaultHook lets a test fail FileManager's moves and removals on purpose, for the
// paths that permission bits cannot reach (tests run as root, where a read-only directory still
// takes writes). While a hook lives, moveItem and removeItem ask it first; an errno it returns
// fails the call with that error before anything changes on disk, 0 lets the call go on. Hooks
// nest: the one installed before comes back when this one ends. Install and remove from one
// thread, outside the code under test; the hook itself may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace platform {

class FileOperationFaultHook {
 public:
  // `operation` is "move" or "remove"; `path` is the source of a move or the removed item.
  using Hook = std::function<int(std::string_view operation, const std::filesystem::path& path)>;

  explicit FileOperationFaultHook(Hook hook);
  ~FileOperationFaultHook();
  FileOperationFaultHook(const FileOperationFaultHook&) = delete;
  FileOperationFaultHook& operator=(const FileOperationFaultHook&) = delete;

  // The errno the installed hook gives for the operation, or 0 without a hook.
  static int injectedError(std::string_view operation, const std::filesystem::path& path);

 private:
  Hook previous_;
};

}  // namespace platform
