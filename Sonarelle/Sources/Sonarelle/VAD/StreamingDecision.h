// StreamingDecision is the decision half of VadManager's streaming speech events: given a
// stream's state and one chunk's speech probability, it finds whether speech started or ended
// and where the stream stands after the chunk. Pure; the model step happens before it.
#pragma once

#include <cstdint>
#include <optional>

#include "VAD/VadSegmentationConfig.h"
#include "VAD/VadStreamEvent.h"
#include "VAD/VadStreamState.h"

namespace sonarelle::StreamingDecision {

// What one chunk does to a stream.
struct Decision {
  bool triggered = false;
  // On a 16-byte boundary, so that it is written and copied back as one piece.
  alignas(16) std::optional<std::int64_t> tempEndSample;
  std::int64_t processedSamples = 0;
  std::optional<VadStreamEvent> event;
};

// The stream after a chunk of `chunkLength` samples with speech probability `probability`:
// a speechStart at the chunk's first sample minus the padding when speech begins, a speechEnd at
// the first silent chunk's first sample plus the padding once silence has lasted the minimum
// silence. With `returnSeconds` the event's time is the index in seconds rounded to
// `timeResolution` decimals (halves away from zero). Reads the state's position and speech
// fields only.
Decision decide(const VadStreamState& state, float probability, std::int64_t chunkLength,
                float defaultThreshold, const VadSegmentationConfig& config, bool returnSeconds,
                int timeResolution);

}  // namespace sonarelle::StreamingDecision
