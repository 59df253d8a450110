/*
 * Feeds one streaming step of the model from flat runs of floats. The constructor allocates the
 * six arrays once; each fill then overwrites them and wraps them under the model's input names.
 * Since the arrays are shared by successive calls, a step must be finished with its input before
 * fill runs again.
 */
#include "Diarizer/Core/SpeakerCacheModelInputs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/ANEMemoryOptimizer.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Aligned arrays may pad their rows; their innermost stride is 1.
void fillRows(MLMultiArray& array, std::span<const float> values) {
  auto* base = static_cast<float*>(array.dataPointer());
  const int row = array.shape().back();
  // Surplus values beyond the array's element count are dropped without an error.
  const std::size_t copied = std::min(values.size(), static_cast<std::size_t>(array.count()));
  for (int start = 0; start < array.count(); start += row) {
    // start counts elements without padding, while elementOffset gives the place in storage, so
    // the two drift apart once rows are padded.
    float* destination = base + array.elementOffset(start);
    const std::size_t begin = static_cast<std::size_t>(start);
    const std::size_t end = begin + static_cast<std::size_t>(row);
    // For a [1, 2, 4] array and 6 values, row 0 copies 4, and row 1 copies 6 − 4 = 2 and zeroes 2.
    // The test against begin comes first because the unsigned subtraction would wrap for rows past
    // the end of the values.
    const std::size_t fromValues = copied > begin ? std::min(copied, end) - begin : 0;
    if (fromValues > 0) std::memcpy(destination, values.data() + begin, fromValues * sizeof(float));
    // Clears what an earlier, longer run left in this row; without it old frames would reach the
    // model behind the new ones.
    std::fill(destination + fromValues, destination + row, 0.0f);
  }
}

// The length is stored as given, neither clamped nor compared with the values copied, so the
// caller must keep the two consistent.
void writeLength(MLMultiArray& array, int length) {
  static_cast<std::int32_t*>(array.dataPointer())[0] = static_cast<std::int32_t>(length);
}

}  // namespace

SpeakerCacheModelInputs::SpeakerCacheModelInputs(ANEMemoryOptimizer& optimizer, int chunkMelFrames, int melFeatures,
                                                 int spkcacheFrames, int fifoFrames, int dims)
    : chunk(optimizer.createAlignedArray({1, chunkMelFrames, melFeatures}, MLMultiArrayDataType::float32)),
      chunkLength(optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32)),
      spkcache(optimizer.createAlignedArray({1, spkcacheFrames, dims}, MLMultiArrayDataType::float32)),
      spkcacheLength(optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32)),
      fifo(optimizer.createAlignedArray({1, fifoFrames, dims}, MLMultiArrayDataType::float32)),
      fifoLength(optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32)) {}

platform::MLDictionaryFeatureProvider SpeakerCacheModelInputs::fill(std::span<const float> chunkValues,
                                                                    int chunkLengthValue,
                                                                    std::span<const float> spkcacheValues,
                                                                    int spkcacheLengthValue,
                                                                    std::span<const float> fifoValues,
                                                                    int fifoLengthValue) const {
  // fill can be const because it changes only the arrays behind the shared pointers, not the
  // pointers themselves.
  fillRows(*chunk, chunkValues);
  fillRows(*spkcache, spkcacheValues);
  fillRows(*fifo, fifoValues);
  writeLength(*chunkLength, chunkLengthValue);
  writeLength(*spkcacheLength, spkcacheLengthValue);
  writeLength(*fifoLength, fifoLengthValue);
  // These keys must match the model's input names exactly, including the plural "_lengths" where
  // the members are singular.
  return platform::MLDictionaryFeatureProvider({
      {"chunk", platform::MLFeatureValue(chunk)},
      {"chunk_lengths", platform::MLFeatureValue(chunkLength)},
      {"spkcache", platform::MLFeatureValue(spkcache)},
      {"spkcache_lengths", platform::MLFeatureValue(spkcacheLength)},
      {"fifo", platform::MLFeatureValue(fifo)},
      {"fifo_lengths", platform::MLFeatureValue(fifoLength)},
  });
}

}  // namespace sonarelle
