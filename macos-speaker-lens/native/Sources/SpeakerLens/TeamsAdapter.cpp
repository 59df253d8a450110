/*
 * Parses first, then picks the name check by the blind reason; the name history is what carries
 * over between polls and what a reset clears.
 */
#include "SpeakerLens/TeamsAdapter.h"

#include <utility>

namespace sablewick {

TeamsAdapter::TeamsAdapter(TeamsSnapshotParser parser) : parser_(std::move(parser)) {}

ParsedMeetSnapshot TeamsAdapter::parse(const AXNodeList& windows) {
  ParsedMeetSnapshot parsed = parser_.parse(windows);
  if (parsed.blindReason) return names_.checkedSpeakerBlind(std::move(parsed));
  return names_.checkedRoster(std::move(parsed));
}

void TeamsAdapter::resetRecording() { names_.reset(); }

}  // namespace sablewick
