// SystemMeetingSurfaceSource resolves the caller's targets against the running system: the
// running applications and their windows, read through Accessibility.
//
// This build has no Accessibility access yet, so the process never counts as trusted and every
// resolution reports exactly that, with no surfaces; the reader turns it into
// "accessibilityDenied". Nothing else is queried.
#pragma once

#include <vector>

#include "SpeakerLens/MeetingSurfaceSource.h"

namespace sablewick {

class SystemMeetingSurfaceSource : public MeetingSurfaceSource {
 public:
  MeetingSurfaceResolution resolve(const std::vector<MeetingSpeakerTarget>& targets) override;
};

}  // namespace sablewick
