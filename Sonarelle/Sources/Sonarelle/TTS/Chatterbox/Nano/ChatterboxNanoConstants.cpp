/*
 * Turns a capacity into its text and model sizes and back, with two mel frames for each flow token
 * (500 to 1000, 1000 to 2000).
 */
#include "TTS/Chatterbox/Nano/ChatterboxNanoConstants.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<ChatterboxNanoOutputCapacity> ChatterboxNanoOutputCapacity::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<ChatterboxNanoOutputCapacity>(rawValue);
}

// This text is also the lookup key for fromRawValue, so changing it changes which strings are
// accepted.
std::string_view ChatterboxNanoOutputCapacity::rawValue() const {
  return value_ == extended ? "extended" : "standard";
}

int ChatterboxNanoOutputCapacity::flowTokenBucket() const { return value_ == extended ? 1000 : 500; }

int ChatterboxNanoOutputCapacity::melFrameBucket() const { return value_ == extended ? 2000 : 1000; }

}  // namespace sonarelle
