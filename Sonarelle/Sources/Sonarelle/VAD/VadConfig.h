// VadConfig holds the settings of the recurrent voice activity detector VadManager: the speech
// threshold of its chunk results and the compute units its model is loaded with. Build one with
// the three values in order, `VadConfig{0.5f, false, MLComputeUnits::cpuOnly}`, or take the
// defaults.
#pragma once

#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

struct VadConfig {
  // A chunk whose speech probability is at or above it is voice. Segmentation and streaming also
  // take it as their speech threshold when no negative threshold is configured.
  float defaultThreshold = 0.85f;
  // Carried with the settings; nothing reads it.
  bool debugMode = false;
  platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;

  // 0.85, false, CPU and Neural Engine.
  static VadConfig default_() { return {}; }

  friend bool operator==(const VadConfig&, const VadConfig&) = default;
};

}  // namespace sonarelle
