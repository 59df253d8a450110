// MLArrayCache lends model arrays by shape and data type and takes them back, so repeated model
// calls reuse arrays instead of allocating. Arrays come back last in, first out, with the
// contents their last user left; only new arrays are zero-cleared. The cache keeps at most
// maxCacheSize arrays, divided evenly among its keys.
//
// It behaves as an actor: its operations run one at a time under its lock, from any thread. A
// lent array belongs to the caller alone until it is given back (giving it back is optional);
// emptying the cache never touches lent arrays.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class MLArrayCache {
 public:
  // CacheKey is a shape and a data type; it also names one entry of a prewarm list.
  struct CacheKey {
    std::vector<int> shape;
    platform::MLMultiArrayDataType dataType;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };

  explicit MLArrayCache(int maxCacheSize = 100);
  MLArrayCache(const MLArrayCache&) = delete;
  MLArrayCache& operator=(const MLArrayCache&) = delete;

  // getArray hands out the array given back last under this shape and type, or a new
  // zero-cleared aligned array. Throws only when a new array cannot be made (ANEMemoryError or
  // the platform's error).
  std::shared_ptr<platform::MLMultiArray> getArray(const std::vector<int>& shape,
                                                   platform::MLMultiArrayDataType dataType);

  // returnArray keeps the array for reuse unless its key already holds its share of the limit
  // (maxCacheSize divided by the number of keys), in which case the array is dropped.
  void returnArray(std::shared_ptr<platform::MLMultiArray> array);

  // prewarm stores min(5, maxCacheSize / shapes.size()) new zero-cleared arrays per entry,
  // replacing what the key held. An entry whose arrays cannot all be made is skipped silently.
  void prewarm(const std::vector<CacheKey>& shapes);

  // clear empties the cache.
  void clear();

  // cachedCount is the number of arrays waiting under a key (0 when the key is absent).
  std::size_t cachedCount(const CacheKey& key);

 private:
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const;
  };

  std::mutex mutex_;
  std::unordered_map<CacheKey, std::vector<std::shared_ptr<platform::MLMultiArray>>, CacheKeyHash>
      cache_;
  int maxCacheSize_;
};

// sharedMLArrayCache is the process-wide cache with maxCacheSize 100, made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonarelle
