/*
 * Converts seconds to a frame count, and stops the process when the result has no 64-bit value.
 */
#include "Foundation/Precondition.h"
#include "Diarizer/DiarizerTimeline/DiarizerPreconditions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sonarelle {

std::int64_t roundedFrameCount(float seconds, float frameDurationSeconds) {
  const float rounded = std::round(seconds / frameDurationSeconds);
  // 2^63 is exactly representable; every float below it converts without overflow.
  constexpr float kLimit = 9223372036854775808.0f;
  // Must precede the cast, which is undefined out of range. The limits differ because -2^63 fits
  // and 2^63 does not.
  if (!std::isfinite(rounded) || rounded >= kLimit || rounded < -kLimit) {
    platform::preconditionFailure("a duration in seconds has no frame count in the 64-bit range");
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace sonarelle
