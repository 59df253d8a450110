// LFM3AudioComputeUnits chooses the Core ML compute units of each model group of the
// recogniser. A plain value.
#pragma once

#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

struct LFM3AudioComputeUnits {
  platform::MLComputeUnits languageModel = platform::MLComputeUnits::cpuAndGPU;  // stages and head
  platform::MLComputeUnits offlineEncoder = platform::MLComputeUnits::cpuAndGPU;  // "n96", "n375"
  platform::MLComputeUnits liveEncoder = platform::MLComputeUnits::cpuAndNeuralEngine;  // "n12"
  platform::MLComputeUnits depthDecoder = platform::MLComputeUnits::cpuAndGPU;  // low-disk warning only
  platform::MLComputeUnits codec = platform::MLComputeUnits::cpuAndNeuralEngine;  // not used by recognition

  static LFM3AudioComputeUnits default_() { return {}; }
  bool operator==(const LFM3AudioComputeUnits&) const = default;
};

}  // namespace sonarelle
