/*
 * Builds the description of a stereo tap by inverting its process list, so an empty list excludes
 * nothing.
 */
#include "AudioHardware/CATapDescription.h"

namespace platform {

CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(
    std::vector<AudioObjectID> processes) {
  CATapDescription description;
  description.processes = std::move(processes);
  description.isExclusive = true;
  description.isMono = false;
  description.isMixdown = true;
  return description;
}

}  // namespace platform
