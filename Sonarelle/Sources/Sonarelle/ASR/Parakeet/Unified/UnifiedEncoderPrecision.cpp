/*
 * Converts the two encoder precisions to and from their strings; parsing leaves the match to the
 * shared case lookup and keeps no second list.
 */
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<UnifiedEncoderPrecision> UnifiedEncoderPrecision::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<UnifiedEncoderPrecision>(rawValue);
}

std::string_view UnifiedEncoderPrecision::rawValue() const {
  switch (value_) {
    case int8: return "int8";
    case fp16: return "fp16";
  }
  return {};
}

}  // namespace sonarelle
