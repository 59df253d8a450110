// SlidingWindow describes the frame grid of one chunk of the online diarizer: frame f starts at
// start + f × step seconds. The frame duration is carried for readers; nothing computes with it.
#pragma once

namespace sonarelle {

struct SlidingWindow {
  static constexpr double segmentationFrameDuration = 0.0619375;  // seconds
  static constexpr double segmentationFrameStep = 0.016875;       // seconds

  double start;  // the chunk's offset, seconds
  double duration = segmentationFrameDuration;
  double step = segmentationFrameStep;

  double frameStart(int frame) const { return start + frame * step; }
};

}  // namespace sonarelle
