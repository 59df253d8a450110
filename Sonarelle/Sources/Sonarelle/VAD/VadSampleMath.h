// VadSampleMath turns seconds into sample counts and adds sample positions without overflow. The
// voice activity settings are plain settable numbers, so a duration can be NaN, infinite or far
// too large for a 64-bit count; every conversion and sum here saturates instead of wrapping.
#pragma once

#include <cstdint>

namespace sonarelle::VadSampleMath {

// seconds × rate truncated toward zero; NaN gives 0, infinities and products beyond the 64-bit
// range give the nearest 64-bit limit.
std::int64_t samples(double seconds, double rate);

// a + b and a − b, held at the 64-bit limits.
std::int64_t add(std::int64_t a, std::int64_t b);
std::int64_t subtract(std::int64_t a, std::int64_t b);

}  // namespace sonarelle::VadSampleMath
