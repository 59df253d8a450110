/*
 * Pools arrays in one list per shape and data type: getArray pops from a list, returnArray pushes
 * onto it and prewarm fills it ahead of use. The size limit is applied when arrays are added, from
 * the number of keys at that moment, and lists already longer are not trimmed when new keys
 * appear.
 */
#include "Shared/MLArrayCache.h"

#include <algorithm>
#include <functional>

#include "Shared/ANEMemoryUtils.h"

namespace sonarelle {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
  std::size_t hash = std::hash<int>()(platform::rawValue(key.dataType));
  // Multiplying before each addition makes the order of sizes count, so {2, 3} and {3, 2} normally
  // hash apart.
  for (int size : key.shape) hash = hash * 31 + std::hash<int>()(size);
  return hash;
}

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<int>& shape,
                                                     MLMultiArrayDataType dataType) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // find, unlike operator[], adds no key on a miss; an extra key would shrink every key's share
    // in returnArray.
    auto found = cache_.find(CacheKey{shape, dataType});
    if (found != cache_.end() && !found->second.empty()) {
      auto array = std::move(found->second.back());
      found->second.pop_back();
      return array;
    }
  }
  // Nothing else in the cache changes while a new array is made, so the lock need not be held.
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the lookup below can add a key: with a maximum of 100 and three keys, a first
  // return under a fourth is held to 33, the next to 25. Testing for at most one key also avoids
  // dividing by zero.
  const int keys = static_cast<int>(cache_.size());
  const int limit = keys <= 1 ? maxCacheSize_ : maxCacheSize_ / keys;
  auto& list = cache_[CacheKey{array->shape(), array->dataType()}];
  if (static_cast<int>(list.size()) < limit) list.push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<CacheKey>& shapes) {
  if (shapes.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // With a maximum of 100, 10 shapes get 5 arrays each and 30 shapes get 3.
  const int perKey = std::min(5, maxCacheSize_ / static_cast<int>(shapes.size()));
  for (const CacheKey& key : shapes) {
    // Built aside and stored only when complete, so a failure leaves what the key already held.
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    try {
      for (int i = 0; i < perKey; ++i) {
        arrays.push_back(ANEMemoryUtils::createAlignedArray(key.shape, key.dataType, true));
      }
    } catch (const std::exception&) {
      continue;
    }
    cache_[key] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const CacheKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cache_.find(key);
  return found == cache_.end() ? 0 : found->second.size();
}

MLArrayCache& sharedMLArrayCache() {
  // Never destroyed: tasks nobody waits for (a recogniser's warm-up) may still use it while the
  // process exits.
  static MLArrayCache* const cache = new MLArrayCache(100);
  return *cache;
}

}  // namespace sonarelle
