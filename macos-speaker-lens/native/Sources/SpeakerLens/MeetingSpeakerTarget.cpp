/*
 * Reports the first listed version, so the order of acceptedEngineVersions decides the answer.
 */
#include "SpeakerLens/MeetingSpeakerTarget.h"

namespace sablewick {

std::string declaredEngineVersion(const MeetingSpeakerTarget& target) {
  if (target.acceptedEngineVersions.empty()) return "unknown";
  return target.acceptedEngineVersions.front();
}

}  // namespace sablewick
