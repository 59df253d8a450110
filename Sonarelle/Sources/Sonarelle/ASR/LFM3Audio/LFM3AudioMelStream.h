// LFM3AudioMelStream frames audio that arrives in pieces (live transcription) with a log-mel
// front end. Each push returns the frames its samples complete; the final push pads the end as
// a whole recording is padded. All pushes joined give the frames the front end gives for all
// the samples at once (up to rounding). A plain value, used by one owner.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace sonarelle {

struct LFM3AudioMelStream {
  explicit LFM3AudioMelStream(LFM3AudioLogMel mel) : mel(std::move(mel)) {}

  LFM3AudioLogMel mel;
  std::vector<float> pending;  // from the first sample of the next frame to emit
  std::int64_t totalSamples = 0;
  std::int64_t emittedFrames = 0;
  bool finished = false;  // after the final push, pushes return nothing

  // push appends `samples` and returns the frames now complete; with `isFinal`, also the
  // zero-padded last frames.
  LFM3AudioMelBuffer push(std::span<const float> samples, bool isFinal);
};

}  // namespace sonarelle
