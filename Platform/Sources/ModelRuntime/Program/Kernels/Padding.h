// Padding resolves the pad_type of convolutions and pools ("valid", "custom", "same",
// "same_lower") into padding before and after each spatial dimension and the output size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../OpContext.h"

namespace platform::mil {

struct SpatialGeometry {
  std::vector<int64_t> kernel, strides, dilations, padBefore, padAfter, output;
};

// `input` holds the spatial sizes (-1 unknown gives -1 outputs). `ceilMode` is the pools' rule.
SpatialGeometry spatialGeometry(const OpContext& c, const std::vector<int64_t>& input,
                                const std::vector<int64_t>& kernel, bool ceilMode = false);

}  // namespace platform::mil
