/*
 * Builds both helpers on the platform's vector routines, with plain code only for the maximum
 * search and the empty cases. Each returns a fresh value and leaves its input untouched.
 */
#include "Diarizer/Offline/Utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Numerics/VDSP.h"
#include "Numerics/VForce.h"

namespace sonarelle::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> vector) {
  if (vector.empty()) return {};
  const float norm = std::sqrt(platform::vDSP_dotpr(vector.data(), 1, vector.data(), 1, vector.size()));
  const float scale = 1.0f / std::max(norm, 1e-12f);
  std::vector<float> result(vector.size());
  platform::vDSP_vsmul(vector.data(), 1, scale, result.data(), 1, vector.size());
  return result;
}

float logSumExp(std::span<const float> values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  float maximum = values[0];
  for (float value : values.subspan(1)) {
    if (value > maximum) maximum = value;
  }
  std::vector<float> shifted(values.size());
  // With the maximum subtracted, the largest exponent is 0 and the exponentials cannot overflow:
  // for {100, 100} the sum is 1 + 1 = 2 and the result 100 + ln 2 ≈ 100.69, while e^100 does not
  // fit a float.
  platform::vDSP_vsadd(values.data(), 1, -maximum, shifted.data(), 1, values.size());
  platform::vvexpf(shifted.data(), shifted.data(), static_cast<int>(shifted.size()));
  const float sum = platform::vDSP_sve(shifted.data(), 1, shifted.size());
  return maximum + std::log(sum);
}

}  // namespace sonarelle::VDSPOperations
