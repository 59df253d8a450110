// AIModelCache is the Core AI runtime's cache of specialised (compiled) bundles. Linux has no
// runtime and so no entries: the default cache's deleteEntries finds nothing and succeeds. A test
// puts a cache of its own in place with AIModelCache::ScopedDefault.
#pragma once

#include <filesystem>
#include <memory>

namespace platform {

class AIModelCache {
 public:
  virtual ~AIModelCache() = default;

  // The cache in place: a test's, else the platform's.
  static std::shared_ptr<AIModelCache> defaultCache();

  // deleteEntries drops every cached specialisation of the bundle at `bundle`; throws the
  // runtime's errors.
  virtual void deleteEntries(const std::filesystem::path& bundle);

  // ScopedDefault makes `cache` the default cache while it lives; nests.
  class ScopedDefault {
   public:
    explicit ScopedDefault(std::shared_ptr<AIModelCache> cache);
    ~ScopedDefault();
    ScopedDefault(const ScopedDefault&) = delete;
    ScopedDefault& operator=(const ScopedDefault&) = delete;

   private:
    std::shared_ptr<AIModelCache> previous_;
  };
};

}  // namespace platform
