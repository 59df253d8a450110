/*
 * Squares the samples, averages them and takes the root, widening each to double before it is
 * multiplied.
 */
#include "Shared/AudioLevel.h"

#include <cmath>

namespace sonarelle {

double rootMeanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace sonarelle
