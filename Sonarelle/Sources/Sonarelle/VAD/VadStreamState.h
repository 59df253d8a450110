// VadStreamState is the state of one live stream of VadManager's streaming speech events. The
// caller starts from makeStreamState(), passes the state into every call and keeps the state that
// comes back; the manager keeps nothing per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "VAD/VadState.h"

namespace sonarelle {

struct VadStreamState {
  VadState modelState = VadState::initial();
  bool triggered = false;  // inside speech
  // Stream position from which the current run of silent chunks is counted.
  std::optional<std::int64_t> tempEndSample;
  std::int64_t processedSamples = 0;  // samples consumed so far

  VadStreamState() = default;
  VadStreamState(VadState modelState, bool triggered, std::optional<std::int64_t> tempEndSample,
                 std::int64_t processedSamples)
      : modelState(std::move(modelState)),
        triggered(triggered),
        tempEndSample(tempEndSample),
        processedSamples(processedSamples) {}

  // The initial model state, not triggered, no silence run, nothing consumed.
  static VadStreamState initial() { return {}; }

  friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

}  // namespace sonarelle
