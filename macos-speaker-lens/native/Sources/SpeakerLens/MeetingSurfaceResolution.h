// MeetingSurfaceResolution is the answer of a MeetingSurfaceSource for the enabled targets at one
// moment: whether Accessibility may be used, and the surfaces found.
#pragma once

#include <memory>
#include <vector>

#include "SpeakerLens/ResolvedMeetingSurface.h"

namespace sablewick {

struct MeetingSurfaceResolution {
  bool accessibilityTrusted = false;
  // Targets in the caller's order; within one target, the matching applications in the system's
  // order. Empty when not trusted.
  std::vector<std::shared_ptr<const ResolvedMeetingSurface>> surfaces;
};

}  // namespace sablewick
