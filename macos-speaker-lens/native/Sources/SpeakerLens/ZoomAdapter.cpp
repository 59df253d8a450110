/*
 * Looks for the local user's name before parsing, so a name found in this poll already serves it;
 * the blind reason then picks the name check.
 */
#include "SpeakerLens/ZoomAdapter.h"

#include <utility>

namespace sablewick {

ZoomAdapter::ZoomAdapter(ZoomSnapshotParser parser) : parser_(std::move(parser)) {}

ParsedMeetSnapshot ZoomAdapter::parse(const AXNodeList& windows) {
  // A poll that detects no name leaves the remembered one in place.
  if (auto detected = parser_.detectedSelfName(windows)) knownSelfName_ = std::move(detected);
  ParsedMeetSnapshot parsed = parser_.parse(windows, knownSelfName_);
  if (parsed.blindReason) return names_.checkedSpeakerBlind(std::move(parsed));
  return names_.checkedRoster(std::move(parsed));
}

void ZoomAdapter::resetRecording() {
  knownSelfName_.reset();
  names_.reset();
}

}  // namespace sablewick
