// Feature descriptions and Float32 arrays for scripted models of the offline tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLFeatureDescription.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"

namespace sonarelle::testing {

// A multi-array feature with a constraint of `shape` (empty: nothing known).
inline platform::MLFeatureDescription arrayFeature(const std::string& name, std::vector<int> shape = {}) {
  platform::MLFeatureDescription description;
  description.name = name;
  description.type = platform::MLFeatureType::multiArray;
  platform::MLMultiArrayConstraint constraint;
  constraint.shape = std::move(shape);
  description.multiArrayConstraint = constraint;
  return description;
}

// A dense Float32 array of `shape` starting with `values`, zeros after them.
inline std::shared_ptr<platform::MLMultiArray> floatArray(const std::vector<int>& shape,
                                                          const std::vector<float>& values) {
  auto array = platform::MLMultiArray::make(shape, platform::MLMultiArrayDataType::float32);
  for (size_t i = 0; i < values.size() && i < static_cast<size_t>(array->count()); ++i) {
    (*array)[static_cast<int>(i)] = values[i];
  }
  return array;
}

// The array's elements in row-major order.
inline std::vector<float> floatsOf(const platform::MLMultiArray& array) {
  std::vector<float> values;
  for (double value : platform::valuesOf(array)) values.push_back(static_cast<float>(value));
  return values;
}

}  // namespace sonarelle::testing
