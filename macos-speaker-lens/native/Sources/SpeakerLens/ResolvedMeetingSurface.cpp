/*
 * Joins the surface's fields except its windows, so two surfaces that differ only in their windows
 * share an identity.
 */
#include "SpeakerLens/ResolvedMeetingSurface.h"

namespace sablewick {

std::string ResolvedMeetingSurface::identity() const {
  std::string text(rawValue(adapter));
  for (const std::string* part : {&sourceBundleId, &engineBundleId, &engineVersion}) {
    text += '|';
    text += *part;
  }
  text += '|';
  text += std::to_string(processIdentifier);
  return text;
}

}  // namespace sablewick
