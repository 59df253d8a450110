/*
 * Maps each chunk case to its text and back; the last return in rawValue serves only values
 * outside the enum.
 */
#include "Enhancement/Vesqua/VesquaChunk.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<VesquaChunk> VesquaChunk::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<VesquaChunk>(rawValue);
}

std::string_view VesquaChunk::rawValue() const {
  switch (value_) {
    case realtime16ms: return "16ms";
    case batch256ms: return "256ms";
  }
  return {};
}

}  // namespace sonarelle
