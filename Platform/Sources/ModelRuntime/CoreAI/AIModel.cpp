/*
 * Maps bundle paths to installed loaders in one process-wide table guarded by one mutex. A load
 * normalises its path, looks up the loader and runs it; with no match it throws. ScopedBundle
 * writes the table and puts back what it replaced, so nested objects for one path must end in
 * reverse order.
 */
#include "ModelRuntime/CoreAI/AIModel.h"

#include <map>
#include <mutex>
#include <utility>

#include "ModelRuntime/ModelNotSupportedError.h"

namespace platform {

namespace {

std::mutex& bundlesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::filesystem::path, AIModel::Loader>& bundles() {
  static std::map<std::filesystem::path, AIModel::Loader> installed;
  return installed;
}

// Both lookup and installation go through this, so "a/./x.aimodel/" and "a/x.aimodel" meet in one
// entry. The normalising is lexical: symbolic links are not followed, and a relative path does not
// match its absolute form.
std::filesystem::path key(const std::filesystem::path& url) {
  std::filesystem::path normal = url.lexically_normal();
  // "x.aimodel/" and "x.aimodel" name one bundle.
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::shared_ptr<AIModel> AIModel::load(const std::filesystem::path& url, const SpecializationOptions& options) {
  Loader loader;
  {
    // The loader is copied out and called after the lock ends, so a loader may itself call load
    // without deadlocking on this mutex.
    std::lock_guard lock(bundlesMutex());
    const auto found = bundles().find(key(url));
    if (found != bundles().end()) loader = found->second;
  }
  if (!loader) throw ModelNotSupportedError("Core AI is not available on this platform");
  return loader(options);
}

AIModel::ScopedBundle::ScopedBundle(std::filesystem::path url, Loader loader) : url_(key(url)) {
  std::lock_guard lock(bundlesMutex());
  // operator[] creates an empty loader for a new path, so an empty previous_ tells the destructor
  // to erase the entry.
  Loader& slot = bundles()[url_];
  previous_ = std::exchange(slot, std::move(loader));
}

AIModel::ScopedBundle::~ScopedBundle() {
  std::lock_guard lock(bundlesMutex());
  if (previous_) {
    bundles()[url_] = std::move(previous_);
  } else {
    bundles().erase(url_);
  }
}

}  // namespace platform
