// The timeline's records and locks refuse a broken precondition by stopping the process with a
// message, in every build: a record built from a value that has no frame count, or a lock taken
// again by its own holder, would otherwise corrupt state or hang.
#pragma once

#include <cstdint>

namespace sonarelle {

// roundedFrameCount returns seconds / frameDurationSeconds, computed in single precision and
// rounded to the nearest integer with halves away from zero. A quotient that is not finite or
// leaves the signed 64-bit range (a frame duration of 0, a NaN time) is a precondition failure.
std::int64_t roundedFrameCount(float seconds, float frameDurationSeconds);

}  // namespace sonarelle
