/*
 * Builds the readable name by testing each member in table order, so raw value 5 gives
 * "encoderFull+trimmedTail".
 */
#include "ASR/Parakeet/SlidingWindow/TDT/InferenceLengthPolicy.h"

namespace sonarelle {

std::string InferenceLengthPolicy::description() const {
  static constexpr struct {
    InferenceLengthPolicy member;
    const char* name;
  } kNames[] = {{encoderFull, "encoderFull"},
                {preprocessorFull, "preprocessorFull"},
                {trimmedTail, "trimmedTail"}};
  std::string text;
  for (const auto& entry : kNames) {
    if (!contains(entry.member)) continue;
    if (!text.empty()) text += '+';
    text += entry.name;
  }
  // A value with only unnamed bits, such as raw value 8, also reads "actual".
  return text.empty() ? "actual" : text;
}

}  // namespace sonarelle
