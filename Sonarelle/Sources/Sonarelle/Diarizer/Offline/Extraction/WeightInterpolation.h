// WeightInterpolation resamples a speaker mask from the segmentation model's frame grid to the
// embedding model's weights length: linear interpolation with half-sample centres, in single
// precision. The coefficients for one pair of lengths are computed once and reused.
#pragma once

#include <span>
#include <vector>

namespace sonarelle::WeightInterpolation {

struct InterpolationCoefficients {
  // Precondition: both lengths at least 1.
  InterpolationCoefficients(int inputLength, int outputLength);

  // interpolate gives outputLength values; an empty input gives an empty output. Precondition:
  // otherwise exactly inputLength values.
  std::vector<float> interpolate(std::span<const float> values) const;

  std::vector<int> lowerIndices;
  std::vector<int> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  int maxUpperIndex = 0;
  int outputLength = 0;
};

}  // namespace sonarelle::WeightInterpolation
