/*
 * Keeps one process-wide hook behind a mutex; each object stores the hook it displaced and puts it
 * back on destruction.
 */
#include "Foundation/FileOperationFaultHook.h"

#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

FileOperationFaultHook::Hook& installedHook() {
  static FileOperationFaultHook::Hook hook;
  return hook;
}

}  // namespace

FileOperationFaultHook::FileOperationFaultHook(Hook hook) {
  std::lock_guard lock(hookMutex());
  previous_ = std::move(installedHook());
  installedHook() = std::move(hook);
}

FileOperationFaultHook::~FileOperationFaultHook() {
  std::lock_guard lock(hookMutex());
  installedHook() = std::move(previous_);
}

int FileOperationFaultHook::injectedError(std::string_view operation, const std::filesystem::path& path) {
  Hook hook;
  {
    // Copied under the lock but called after its release, so a hook that reaches injectedError
    // again does not deadlock.
    std::lock_guard lock(hookMutex());
    hook = installedHook();
  }
  return hook ? hook(operation, path) : 0;
}

}  // namespace platform
