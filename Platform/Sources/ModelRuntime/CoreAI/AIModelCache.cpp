/*
 * Chooses between an installed cache and one lazily built platform cache, under a mutex that
 * guards the installed pointer. ScopedDefault swaps that pointer and restores the old one, so
 * nested scopes must end in reverse order.
 */
#include "ModelRuntime/CoreAI/AIModelCache.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AIModelCache>& installed() {
  static std::shared_ptr<AIModelCache> cache;
  return cache;
}

}  // namespace

std::shared_ptr<AIModelCache> AIModelCache::defaultCache() {
  static const std::shared_ptr<AIModelCache> platformCache = std::make_shared<AIModelCache>();
  std::lock_guard lock(cacheMutex());
  // A null pointer means nothing is installed, so a ScopedDefault given null brings the platform
  // cache back for its lifetime.
  return installed() ? installed() : platformCache;
}

void AIModelCache::deleteEntries(const std::filesystem::path&) {}

AIModelCache::ScopedDefault::ScopedDefault(std::shared_ptr<AIModelCache> cache) {
  std::lock_guard lock(cacheMutex());
  previous_ = std::exchange(installed(), std::move(cache));
}

AIModelCache::ScopedDefault::~ScopedDefault() {
  std::lock_guard lock(cacheMutex());
  installed() = std::move(previous_);
}

}  // namespace platform
