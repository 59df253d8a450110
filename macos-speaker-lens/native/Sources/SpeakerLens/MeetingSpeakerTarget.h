// MeetingSpeakerTarget is one kind of meeting the caller wants watched: which adapter reads it,
// which application's windows hold it, and which process renders it and must have an accepted
// version.
#pragma once

#include <string>
#include <vector>

#include "SpeakerLens/MeetingSpeakerAdapter.h"

namespace sablewick {

struct MeetingSpeakerTarget {
  MeetingSpeakerAdapter adapter = MeetingSpeakerAdapter::meetChromium;
  // The application whose windows are read, for instance a browser or a Meet app shim.
  std::string sourceBundleId;
  // The process whose version is checked: the source itself or one of its ancestor processes.
  std::string engineBundleId;
  // The engine versions the adapter reads correctly; empty accepts every version.
  std::vector<std::string> acceptedEngineVersions;

  friend bool operator==(const MeetingSpeakerTarget&, const MeetingSpeakerTarget&) = default;
};

// The engine version a target stands for when no running engine was read: its first accepted
// version, or "unknown" when it accepts every version.
std::string declaredEngineVersion(const MeetingSpeakerTarget& target);

}  // namespace sablewick
