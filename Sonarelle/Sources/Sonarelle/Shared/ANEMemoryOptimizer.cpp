/*
 * Hands out aligned arrays, pooled or fresh, and fills or views them, leaving layout and
 * allocation to ANEMemoryUtils. The two pooling methods hold bufferLock_ while they call
 * createAlignedArray, which must therefore never take that lock itself. The copy and view methods
 * use no member state.
 */
#include "Shared/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "Shared/ANEMemoryUtils.h"

namespace sonarelle {

using ANEMemoryUtils::ANEMemoryError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(
    const std::vector<int>& shape, MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const ANEMemoryError&) {
    throw;
  } catch (const std::exception&) {
    throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key,
                                                                  const std::vector<int>& shape,
                                                                  MLMultiArrayDataType dataType) {
  std::lock_guard<std::mutex> lock(bufferLock_);
  const auto pooled = bufferPool_.find(key);
  // A key asked for with another shape or type counts as a miss. The array it replaces lives on
  // for as long as a caller still holds it.
  if (pooled != bufferPool_.end() && pooled->second->shape() == shape &&
      pooled->second->dataType() == dataType) {
    return pooled->second;
  }
  // Allocate before touching the map: bufferPool_[key] inserts a null entry for a new key, and if
  // the allocation then threw, the next lookup would dereference that null.
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = array;
  return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                const std::vector<int>& shape,
                                                MLMultiArrayDataType dataType) {
  std::lock_guard<std::mutex> lock(bufferLock_);
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard<std::mutex> lock(bufferLock_);
  bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, MLMultiArray& to, int offset,
                                       bool pad) {
  if (to.dataType() != MLMultiArrayDataType::float32) return;
  assert(offset >= 0 && offset <= to.count() && "offset inside the destination");
  // With count 10, offset 4 and 3 samples, room is 6: 3 are copied and, with `pad`, 3 are zeroed.
  // Samples beyond room are dropped without an error.
  const std::size_t room = static_cast<std::size_t>(to.count() - offset);
  const std::size_t copied = std::min(room, from.size());
  float* destination = static_cast<float*>(to.dataPointer()) + offset;
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (copied > 0) std::memcpy(destination, from.data(), copied * sizeof(float));
  if (pad && copied < room) std::memset(destination + copied, 0, (room - copied) * sizeof(float));
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(
    const std::shared_ptr<MLMultiArray>& source, const std::vector<int>& shape, int offset) {
  assert(offset >= 0 && "views start inside their source");
  const std::vector<int> strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  const auto extent = [](const std::vector<int>& dimensions, const std::vector<int>& steps) {
    return dimensions.empty() ? 0LL : static_cast<long long>(steps[0]) * dimensions[0];
  };
  // The extent includes row padding. With a tile of 16, shape {1, 20} gets strides {32, 1} and
  // needs 32 elements, so a source spanning only 20 is refused.
  const long long needed = extent(shape, strides);
  const long long available = extent(source->shape(), source->strides());
  // Checked here first so that callers see invalidArrayBounds; the same check inside
  // ANEMemoryUtils reports invalidShape.
  if (available < offset + needed) throw ANEMemoryError(ANEMemoryError::Kind::invalidArrayBounds);
  return ANEMemoryUtils::createZeroCopyView(source, offset, shape, strides);
}

}  // namespace sonarelle
