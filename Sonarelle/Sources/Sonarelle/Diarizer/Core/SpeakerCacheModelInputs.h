// SpeakerCacheModelInputs are the six inputs of a streaming speaker-cache diarization model
// (Sortformer, Nemotron 3): "chunk" [1, chunk mel frames, mel features], "spkcache"
// [1, cache frames, dims] and "fifo" [1, fifo frames, dims] in Float32, each with its "_lengths"
// [1] Int32. The arrays are aligned ones made once and refilled for every chunk, so one model
// step at a time uses them.
#pragma once

#include <memory>
#include <span>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class ANEMemoryOptimizer;

struct SpeakerCacheModelInputs {
  // The six zero-cleared arrays; throws what ANEMemoryOptimizer::createAlignedArray throws.
  SpeakerCacheModelInputs(ANEMemoryOptimizer& optimizer, int chunkMelFrames, int melFeatures, int spkcacheFrames,
                          int fifoFrames, int dims);

  // Copies each run into its array in row-major order up to the array's size, zeroes the rest
  // (row padding untouched), writes the three lengths and returns the model's input.
  platform::MLDictionaryFeatureProvider fill(std::span<const float> chunkValues, int chunkLengthValue,
                                             std::span<const float> spkcacheValues, int spkcacheLengthValue,
                                             std::span<const float> fifoValues, int fifoLengthValue) const;

  std::shared_ptr<platform::MLMultiArray> chunk;
  std::shared_ptr<platform::MLMultiArray> chunkLength;
  std::shared_ptr<platform::MLMultiArray> spkcache;
  std::shared_ptr<platform::MLMultiArray> spkcacheLength;
  std::shared_ptr<platform::MLMultiArray> fifo;
  std::shared_ptr<platform::MLMultiArray> fifoLength;
};

}  // namespace sonarelle
