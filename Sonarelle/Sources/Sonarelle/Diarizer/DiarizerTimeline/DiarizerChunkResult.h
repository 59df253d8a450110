// DiarizerChunkResult is one block of frame-major speaker probabilities handed to a diarizer
// timeline: finalized frames, which no later audio changes, followed by tentative look-ahead
// frames, which the next block replaces. Value slot s of frame i sits at i × numSpeakers + s.
#pragma once

#include <cstdint>
#include <vector>

namespace sonarelle {

struct DiarizerChunkResult {
  DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                      std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                      std::int64_t tentativeFrameCount);

  // tentativeStartFrame is startFrame + finalizedFrameCount.
  std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
  // probability returns the value of `speaker` in finalized frame `frame` (counted from the
  // block's first finalized frame), or 0 outside the block's frames, slots or values.
  float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
  // tentativeProbability: the same over the tentative frames, counted from the first of them.
  float tentativeProbability(std::int64_t speaker, std::int64_t frame,
                             std::int64_t numSpeakers) const;

  std::vector<float> finalizedPredictions;
  std::int64_t finalizedFrameCount;  // finalizedPredictions.size() / numSpeakers
  std::int64_t startFrame;           // timeline frame of the first finalized frame
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount;
};

}  // namespace sonarelle
