// CATapDescription describes a process tap: which processes' output it captures (the listed
// ones, or all but the listed ones), whether it mixes down to mono or stereo, whether the tapped
// audio still plays, and the UUID that aggregate devices name the tap by.
#pragma once

#include <string>
#include <vector>

#include "AudioHardware/AudioHardwareTypes.h"
#include "Foundation/UUID.h"

namespace platform {

enum class CATapMuteBehavior : int {
  unmuted = 0,          // the tapped audio still plays
  muted = 1,            // it is captured only
  mutedWhenTapped = 2,  // it plays while nobody reads the tap
};

class CATapDescription {
 public:
  // A stereo mixdown of every process's output except `processes`, with a new random UUID.
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);

  std::string name;
  std::vector<AudioObjectID> processes;
  // True: `processes` are left out and every other process is tapped.
  bool isExclusive = false;
  bool isMono = false;
  bool isMixdown = true;
  bool isPrivate = false;
  CATapMuteBehavior muteBehavior = CATapMuteBehavior::unmuted;
  UUID uuid = UUID::random();
};

}  // namespace platform
