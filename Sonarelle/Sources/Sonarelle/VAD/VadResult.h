// VadResult is what one model step of VadManager gives for one chunk: the speech probability,
// whether it reaches the manager's threshold, the time the step took and the state for the next
// chunk.
#pragma once

#include <utility>

#include "VAD/VadState.h"

namespace sonarelle {

class VadResult {
 public:
  VadResult(float probability, bool isVoiceActive, double processingTime, VadState outputState)
      : probability_(probability),
        isVoiceActive_(isVoiceActive),
        processingTime_(processingTime),
        outputState_(std::move(outputState)) {}

  float probability() const { return probability_; }
  // probability ≥ the manager's defaultThreshold.
  bool isVoiceActive() const { return isVoiceActive_; }
  double processingTime() const { return processingTime_; }  // seconds
  const VadState& outputState() const { return outputState_; }

 private:
  float probability_;
  bool isVoiceActive_;
  double processingTime_;
  VadState outputState_;
};

}  // namespace sonarelle
