// ANEMemoryOptimizer keeps a pool of aligned model arrays under keys its owner chooses, so the
// per-window model calls of a component allocate nothing after the first call. Each component
// owns its own optimizer and uses one key per model input.
//
// Threading: the pool is guarded by a lock held across allocation, so two threads never make two
// arrays for one key. The pooled arrays themselves are not guarded: a component must not use one
// key's array from two threads at once, nor hold two results of one key at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class ANEMemoryOptimizer {
 public:
  static constexpr int aneAlignment = 64;  // bytes
  static constexpr int aneTileSize = 16;   // elements

  ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // createAlignedArray returns a zero-cleared aligned array (see ANEMemoryUtils). Throws
  // ANEMemoryError; any other failure is reported as allocationFailed.
  std::shared_ptr<platform::MLMultiArray> createAlignedArray(
      const std::vector<int>& shape, platform::MLMultiArrayDataType dataType);

  // getPooledBuffer returns the array pooled under `key` when it has this shape and type, with
  // the contents its last user left; otherwise a new zero-cleared one that replaces the pool's
  // entry. Throws like createAlignedArray and then leaves the pool as it was.
  std::shared_ptr<platform::MLMultiArray> getPooledBuffer(const std::string& key,
                                                          const std::vector<int>& shape,
                                                          platform::MLMultiArrayDataType dataType);

  // initializePooledBuffer stores a new zero-cleared array under `key`, replacing any entry.
  // Throws like createAlignedArray and then leaves the pool as it was.
  void initializePooledBuffer(const std::string& key, const std::vector<int>& shape,
                              platform::MLMultiArrayDataType dataType);

  // clearBufferPool empties the pool; arrays already handed out stay valid.
  void clearBufferPool();

  // optimizedCopy copies the samples into a Float32 array from element `offset` on, as one
  // contiguous run from the data pointer that ignores the strides, and stops at count(). With
  // `pad` the elements after the copied run, up to count(), become 0. A destination of another
  // type is left untouched. Precondition: 0 ≤ offset ≤ count().
  void optimizedCopy(std::span<const float> from, platform::MLMultiArray& to, int offset, bool pad);

  // createZeroCopyView returns a view of `shape` with aligned strides over the source's memory
  // from element `offset` on; it writes through and keeps the source alive. Throws ANEMemoryError
  // (invalidArrayBounds) when it would reach past the source's extent, or the platform's error.
  std::shared_ptr<platform::MLMultiArray> createZeroCopyView(
      const std::shared_ptr<platform::MLMultiArray>& source, const std::vector<int>& shape,
      int offset);

 private:
  std::map<std::string, std::shared_ptr<platform::MLMultiArray>> bufferPool_;
  std::mutex bufferLock_;
};

}  // namespace sonarelle
