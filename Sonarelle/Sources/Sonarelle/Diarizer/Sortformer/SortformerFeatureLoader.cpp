/*
 * Computes the mel features of a whole recording up front, then hands them out as successive model
 * chunks. Each next() call copies one core with as much context as exists on either side and moves
 * on by the core alone, so neighbouring chunks overlap.
 */
#include "Diarizer/Sortformer/SortformerFeatureLoader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 std::span<const float> audio)
    : lc_(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc_(config.chunkRightContext * SortformerConfig::subsamplingFactor),
      chunkLen_(config.chunkLen * SortformerConfig::subsamplingFactor),
      melFeatures_(SortformerConfig::melFeatures) {
  // Also keeps the chunk count below from dividing by zero.
  if (config.chunkLen < 1) throw SortformerError::configurationError("chunkLen must be at least 1");
  // The front end's own defaults, which the configuration's mel fields repeat.
  AudioMelSpectrogram melSpectrogram;
  AudioMelSpectrogram::FlatResult features =
      melSpectrogram.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  featSeq_ = std::move(features.mel);
  featLength_ = features.melLength;
  featSeqLength_ = features.numFrames;
  // Rounds up: 100 frames in cores of 48 give 147 / 48 = 3 chunks.
  numChunks_ = (featLength_ + chunkLen_ - 1) / chunkLen_;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat_ = std::min(startFeat_ + chunkLen_, featLength_);
  if (startFeat_ >= endFeat_) return std::nullopt;
  Chunk chunk;
  // Context shrinks at the edges. For 100 frames, core 48, left 8 and right 56, the core at 48
  // gets offsets 8 and 4, so 60 frames from frame 40.
  chunk.leftOffset = std::min(lc_, startFeat_);
  chunk.rightOffset = std::min(rc_, featLength_ - endFeat_);
  const int first = startFeat_ - chunk.leftOffset;
  const int span = endFeat_ + chunk.rightOffset - first;
  const auto begin = featSeq_.begin() + static_cast<std::ptrdiff_t>(first) * melFeatures_;
  chunk.chunkFeatures.assign(begin, begin + static_cast<std::ptrdiff_t>(span) * melFeatures_);
  // Counts only frames below featSeqLength_, though all are copied. With 98 such frames and a last
  // core at 96, that is 10 of 12.
  chunk.chunkLength = std::max(0, std::min(span, featSeqLength_ - startFeat_ + chunk.leftOffset));
  startFeat_ = endFeat_;
  return chunk;
}

}  // namespace sonarelle
