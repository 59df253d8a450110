/*
 * Converts a model placement to and from its option text.
 */
#include "TTS/PocketTTS/PocketTtsConstants.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<PocketTtsModelPlacement> PocketTtsModelPlacement::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<PocketTtsModelPlacement>(rawValue);
}

std::string_view PocketTtsModelPlacement::rawValue() const {
  switch (value_) {
    case gpu: return "gpu";
    case ane: return "ane";
    case aneState: return "ane-state";
  }
  // Reached only if value_ holds none of the three enumerators; the text is then empty.
  return {};
}

}  // namespace sonarelle
