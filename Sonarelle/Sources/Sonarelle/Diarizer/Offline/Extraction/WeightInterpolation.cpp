/*
 * The constructor works out two neighbouring input indices and their weights for each output
 * position, and interpolate only applies these tables, so one object serves many masks of the same
 * length.
 */
#include "Diarizer/Offline/Extraction/WeightInterpolation.h"

#include <algorithm>
#include <cmath>

#include "Foundation/Precondition.h"

namespace sonarelle::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int inputLength, int outputLength)
    : outputLength(outputLength) {
  platform::precondition(inputLength >= 1 && outputLength >= 1,
                         "interpolation lengths must be at least 1");
  const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
  const float last = static_cast<float>(inputLength - 1);
  lowerIndices.reserve(static_cast<size_t>(outputLength));
  upperIndices.reserve(static_cast<size_t>(outputLength));
  lowerWeights.reserve(static_cast<size_t>(outputLength));
  upperWeights.reserve(static_cast<size_t>(outputLength));
  for (int i = 0; i < outputLength; ++i) {
    // Going from 4 to 8 values, scale is 2. Output 0 gives -0.25, clamped to 0; output 1 gives
    // 0.25, so it takes 0.75 of input 0 and 0.25 of input 1; output 7 gives 3.25, clamped to 3.
    const float x = std::clamp((static_cast<float>(i) + 0.5f) / scale - 0.5f, 0.0f, last);
    const int lower = static_cast<int>(std::floor(x));
    // At the last input there is no right neighbour, so both indices name the same value and
    // upperWeight is 0.
    const int upper = std::min(lower + 1, inputLength - 1);
    const float upperWeight = x - static_cast<float>(lower);
    lowerIndices.push_back(lower);
    upperIndices.push_back(upper);
    upperWeights.push_back(upperWeight);
    lowerWeights.push_back(1.0f - upperWeight);
    maxUpperIndex = std::max(maxUpperIndex, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> values) const {
  if (values.empty()) return {};
  // maxUpperIndex is the largest index the loop reads, so this check keeps each access inside
  // `values`.
  platform::precondition(static_cast<int>(values.size()) > maxUpperIndex,
                         "interpolate needs inputLength values");
  std::vector<float> result(static_cast<size_t>(outputLength));
  for (size_t i = 0; i < result.size(); ++i) {
    result[i] = values[static_cast<size_t>(lowerIndices[i])] * lowerWeights[i] +
                values[static_cast<size_t>(upperIndices[i])] * upperWeights[i];
  }
  return result;
}

}  // namespace sonarelle::WeightInterpolation
