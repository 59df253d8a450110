/*
 * Walks a recording's mel features from front to back, one core per next() call. The
 * configuration's encoder-frame counts become mel-frame counts once, in the constructor, and
 * startFeat_ is the only state that changes afterwards.
 */
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace sonarelle {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config,
                                               std::vector<float> featSeq, int featLength,
                                               int featSeqLength)
    : lcMel_(config.chunkLeftContext * Nemotron3Config::subsamplingFactor),
      rcMel_(config.chunkRightContext * Nemotron3Config::subsamplingFactor),
      coreMel_(config.chunkLen * Nemotron3Config::subsamplingFactor),
      melFeatures_(Nemotron3Config::melFeatures),
      capacityMel_(config.chunkMelFrames()),
      featSeq_(std::move(featSeq)),
      featLength_(featLength),
      featSeqLength_(featSeqLength) {}

std::optional<Nemotron3MelChunk> Nemotron3FeatureLoader::next() {
  // A core of no frames would never move on.
  if (startFeat_ >= featLength_ || coreMel_ <= 0) return std::nullopt;
  // The last core may be short: with cores of 48 over 100 frames, the third call has startFeat_ 96
  // and end 100.
  const int end = std::min(featLength_, startFeat_ + coreMel_);
  const int leftOffset = std::min(startFeat_, lcMel_);
  const int rightOffset = std::min(featLength_ - end, rcMel_);
  const int first = startFeat_ - leftOffset;
  const int frames = end + rightOffset - first;

  Nemotron3MelChunk chunk;
  const auto width = static_cast<std::size_t>(melFeatures_);
  chunk.features.assign(static_cast<std::size_t>(capacityMel_) * width, 0.0f);
  const std::size_t begin = static_cast<std::size_t>(first) * width;
  // Tested first because an unsigned subtraction would wrap when the data ends before this chunk.
  const std::size_t available = featSeq_.size() > begin ? featSeq_.size() - begin : 0;
  const std::size_t copied = std::min({static_cast<std::size_t>(frames) * width, available,
                                       chunk.features.size()});
  if (copied > 0) std::copy_n(featSeq_.data() + begin, copied, chunk.features.data());
  // Real frames counted from the chunk's first frame: startFeat_ 96, leftOffset 8 and
  // featSeqLength_ 98 give 10.
  chunk.length = std::max(0, std::min(frames, featSeqLength_ - startFeat_ + leftOffset));
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rightOffset;
  startFeat_ = end;
  return chunk;
}

}  // namespace sonarelle
