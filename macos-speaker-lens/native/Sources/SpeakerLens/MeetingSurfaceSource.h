// MeetingSurfaceSource tells the reader which of the caller's targets are running and hands it
// their windows. The live source asks the running system; the synthetic source serves fixture
// windows, so the reader and its parsers run the same code over either.
#pragma once

#include <vector>

#include "SpeakerLens/MeetingSpeakerTarget.h"
#include "SpeakerLens/MeetingSurfaceResolution.h"

namespace sablewick {

class MeetingSurfaceSource {
 public:
  virtual ~MeetingSurfaceSource() = default;

  // Resolves `targets` (the enabled targets, in the caller's order) once. Never throws: anything
  // that cannot be read is left out of the resolution.
  virtual MeetingSurfaceResolution resolve(const std::vector<MeetingSpeakerTarget>& targets) = 0;
};

}  // namespace sablewick
