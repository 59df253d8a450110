// ResolvedMeetingSurface is one running application, found for one target, whose windows may
// hold a meeting. The reader shares it across a poll and compares identities between polls:
// a restarted application, an updated engine or another target is another meeting surface.
#pragma once

#include <cstdint>
#include <string>

#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/MeetingSpeakerAdapter.h"

namespace sablewick {

struct ResolvedMeetingSurface {
  // Copied from the target.
  MeetingSpeakerAdapter adapter = MeetingSpeakerAdapter::meetChromium;
  std::string sourceBundleId;
  std::string engineBundleId;
  // Empty when no engine process was found.
  std::string engineVersion;
  // The source application's pid.
  std::int32_t processIdentifier = 0;
  // The application's top-level windows; empty when no engine process was found.
  AXNodeList windows;

  // adapter|sourceBundleId|engineBundleId|engineVersion|processIdentifier, the pid in decimal.
  std::string identity() const;
};

}  // namespace sablewick
