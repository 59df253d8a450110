/*
 * Turns a precision into its text and text back into a precision; a value outside the three cases
 * gives an empty view.
 */
#include "ASR/Canary/CanaryPrecision.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<CanaryPrecision> CanaryPrecision::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<CanaryPrecision>(rawValue);
}

std::string_view CanaryPrecision::rawValue() const {
  switch (value_) {
    case int4: return "int4";
    case fp16: return "fp16";
    case int8: return "int8";
  }
  return {};
}

}  // namespace sonarelle
