// VadStreamResult is what one streaming call of VadManager gives: the state for the next call,
// the boundary the chunk revealed (at most one) and the chunk's speech probability.
#pragma once

#include <optional>

#include "VAD/VadStreamEvent.h"
#include "VAD/VadStreamState.h"

namespace sonarelle {

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

}  // namespace sonarelle
