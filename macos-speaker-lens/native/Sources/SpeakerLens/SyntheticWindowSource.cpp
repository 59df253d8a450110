/*
 * Answers resolve from one stored fixture: the first target supplies the identifying fields, the
 * fixture supplies the windows, and later targets are ignored.
 */
#include "SpeakerLens/SyntheticWindowSource.h"

#include <memory>
#include <utility>

namespace sablewick {

SyntheticWindowSource::SyntheticWindowSource(SyntheticFixture fixture)
    : fixture_(std::move(fixture)) {}

MeetingSurfaceResolution SyntheticWindowSource::resolve(
    const std::vector<MeetingSpeakerTarget>& targets) {
  MeetingSurfaceResolution resolution;
  resolution.accessibilityTrusted = true;
  // front() needs a non-empty list, so no targets gives a trusted answer without surfaces.
  if (targets.empty()) return resolution;
  const MeetingSpeakerTarget& target = targets.front();
  auto surface = std::make_shared<ResolvedMeetingSurface>();
  surface->adapter = target.adapter;
  surface->sourceBundleId = target.sourceBundleId;
  surface->engineBundleId = target.engineBundleId;
  surface->engineVersion = declaredEngineVersion(target);
  // A constant pid keeps the surface's identity equal between polls while the first target is
  // unchanged.
  surface->processIdentifier = kProcessIdentifier;
  surface->windows = fixture_.windowNodes();
  resolution.surfaces.push_back(std::move(surface));
  return resolution;
}

}  // namespace sablewick
