// SyntheticWindowSource serves the windows of a fixture in place of the running system, so the
// reader and its parsers can run on recorded accessibility trees. It always reports trust, and
// reports one surface, for the first target it is asked about, holding the fixture's windows.
#pragma once

#include <vector>

#include "SpeakerLens/MeetingSurfaceSource.h"
#include "SpeakerLens/SyntheticFixture.h"

namespace sablewick {

class SyntheticWindowSource : public MeetingSurfaceSource {
 public:
  explicit SyntheticWindowSource(SyntheticFixture fixture);

  // Trusted. No targets: no surfaces. Otherwise one surface with the first target's adapter and
  // bundle identifiers, its first accepted version (or "unknown") as engine version, process
  // identifier 1 and the fixture's windows.
  MeetingSurfaceResolution resolve(const std::vector<MeetingSpeakerTarget>& targets) override;

  static constexpr std::int32_t kProcessIdentifier = 1;

 private:
  SyntheticFixture fixture_;
};

}  // namespace sablewick
