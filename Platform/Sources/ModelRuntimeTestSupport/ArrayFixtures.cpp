/*
 * Builds zero-filled strided arrays, reads them back as doubles and describes array features, for
 * use in tests.
 */
#include "ModelRuntimeTestSupport/ArrayFixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

std::shared_ptr<MLMultiArray> makeStridedArray(std::vector<int> shape,
                                               MLMultiArrayDataType dataType,
                                               std::vector<int> strides) {
  // Cover the last element (at Σ (size − 1) · stride) and the strided extent the array lends.
  std::size_t elements = 1;
  // Shape {2, 3} with strides {16, 1} has its last element at 18, so 19 elements reach it, but the
  // extent is 2 * 16 = 32. The larger wins, giving 128 bytes of float32.
  std::size_t extent = 0;
  for (std::size_t k = 0; k < shape.size() && k < strides.size(); ++k) {
    // A zero or negative value would wrap when cast to size_t; it is left out of the size and
    // still passed to make.
    if (shape[k] <= 0 || strides[k] <= 0) continue;
    elements += static_cast<std::size_t>(shape[k] - 1) * static_cast<std::size_t>(strides[k]);
    extent = std::max(extent, static_cast<std::size_t>(shape[k]) * static_cast<std::size_t>(strides[k]));
  }
  elements = std::max(elements, extent);
  // A type with no known size is counted as 4 bytes per element.
  const std::size_t bytes = elements * (elementSize(dataType) == 0 ? 4 : elementSize(dataType));
  void* memory = std::calloc(1, bytes);
  try {
    return MLMultiArray::make(memory, std::move(shape), dataType, std::move(strides),
                              [](void* data) { std::free(data); });
  } catch (...) {
    // Frees the block when make throws, then lets its exception continue.
    std::free(memory);
    throw;
  }
}

std::vector<double> valuesOf(const MLMultiArray& array) {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(array.count()));
  for (int i = 0; i < array.count(); ++i) values.push_back(array[i]);
  return values;
}

MLFeatureDescription multiArrayDescription(const std::string& name, std::vector<int> shape,
                                           MLMultiArrayDataType dataType) {
  MLFeatureDescription description;
  description.name = name;
  description.type = MLFeatureType::multiArray;
  MLMultiArrayConstraint constraint;
  constraint.shape = std::move(shape);
  constraint.dataType = dataType;
  description.multiArrayConstraint = constraint;
  return description;
}

}  // namespace platform
