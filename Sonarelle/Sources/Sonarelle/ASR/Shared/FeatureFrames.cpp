#include "ASR/Shared/FeatureFrames.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Foundation/Precondition.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::FeatureFrames {

void copyLeading(const platform::MLMultiArray& features, int frames, int width, float* destination) {
  const auto& shape = features.shape();
  platform::precondition(shape.size() == 3 && frames >= 0 && frames <= shape[1] && width >= 0,
                         "feature frames of a rank-3 array within its frame count");
  if (frames == 0 || width == 0) return;
  const int copied = std::min(shape[2], width);
  const auto& strides = features.strides();
  if (features.dataType() == platform::MLMultiArrayDataType::float32) {
    const float* base = static_cast<const float*>(features.dataPointer());
    const bool rowsDense = strides[2] == 1 && copied == width && strides[1] == width;
    if (rowsDense) {
      std::memcpy(destination, base, static_cast<std::size_t>(frames) * width * sizeof(float));
      return;
    }
    for (int t = 0; t < frames; ++t) {
      const float* row = base + static_cast<std::ptrdiff_t>(t) * strides[1];
      float* out = destination + static_cast<std::ptrdiff_t>(t) * width;
      for (int v = 0; v < copied; ++v) out[v] = row[static_cast<std::ptrdiff_t>(v) * strides[2]];
    }
    return;
  }
  for (int t = 0; t < frames; ++t) {
    float* out = destination + static_cast<std::ptrdiff_t>(t) * width;
    for (int v = 0; v < copied; ++v) out[v] = static_cast<float>(features[{0, t, v}]);
  }
}

}  // namespace sonarelle::FeatureFrames
