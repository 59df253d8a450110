// StreamingDecision is the decision half of VadManager's streaming speech events: given a
// stream's state and one chunk's speech probability, it finds whether speech started or ended
// and moves the stream past the chunk. Pure; the model step happens before it.
#pragma once

#include <cstdint>
#include <optional>

#include "VAD/VadSegmentationConfig.h"
#include "VAD/VadStreamEvent.h"
#include "VAD/VadStreamState.h"

namespace sonarelle::StreamingDecision {

// Moves `state` past a chunk of `chunkLength` samples with speech probability `probability`
// and returns the boundary it crossed, if any: a speechStart at the chunk's first sample minus
// the padding when speech begins, a speechEnd at the first silent chunk's first sample plus the
// padding once silence has lasted the minimum silence. With `returnSeconds` the event's time is
// the index in seconds rounded to `timeResolution` decimals (halves away from zero). Changes the
// state's position and speech fields only; the model state is the caller's.
std::optional<VadStreamEvent> advance(VadStreamState& state, float probability, std::int64_t chunkLength,
                                      float defaultThreshold, const VadSegmentationConfig& config,
                                      bool returnSeconds, int timeResolution);

}  // namespace sonarelle::StreamingDecision
