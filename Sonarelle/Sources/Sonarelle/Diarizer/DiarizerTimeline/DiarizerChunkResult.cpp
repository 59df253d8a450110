/*
 * Stores a block of predictions and reads single values from it with bounds checks. Both lookups
 * go through valueAt, each with its own list and frame count, so they treat bad indices alike.
 */
#include "Diarizer/DiarizerTimeline/DiarizerChunkResult.h"

#include <utility>

namespace sonarelle {

namespace {

float valueAt(const std::vector<float>& predictions, std::int64_t frameCount,
              std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) {
  // The speaker needs its own check, because a slot that is too large would land in a later frame:
  // with 4 speakers, slot 5 of frame 0 is index 5, which belongs to slot 1 of frame 1.
  if (frame < 0 || frame >= frameCount || speaker < 0 || speaker >= numSpeakers) return 0.0f;
  const std::int64_t index = frame * numSpeakers + speaker;
  // A frame count that disagrees with the list must not read past it.
  if (index >= static_cast<std::int64_t>(predictions.size())) return 0.0f;
  return predictions[static_cast<std::size_t>(index)];
}

}  // namespace

// The lists are moved in, and the frame counts are stored as given without comparing them with the
// list sizes.
DiarizerChunkResult::DiarizerChunkResult(std::int64_t startFrame,
                                         std::vector<float> finalizedPredictions,
                                         std::int64_t finalizedFrameCount,
                                         std::vector<float> tentativePredictions,
                                         std::int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame,
                                       std::int64_t numSpeakers) const {
  return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
  return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace sonarelle
