// VesquaConfig chooses the Vesqua model to load: its generation, its block size per call and the
// compute units it is loaded with.
#pragma once

#include "Enhancement/Vesqua/VesquaChunk.h"
#include "Enhancement/Vesqua/VesquaVariant.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

struct VesquaConfig {
  VesquaVariant variant = VesquaVariant::v13;
  VesquaChunk chunk = VesquaChunk::batch256ms;
  platform::MLComputeUnits computeUnits = platform::MLComputeUnits::cpuOnly;

  // v1.3, 256 ms blocks, on the CPU only.
  static VesquaConfig default_() { return {}; }
};

}  // namespace sonarelle
