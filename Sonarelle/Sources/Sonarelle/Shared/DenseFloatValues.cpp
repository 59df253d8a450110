#include "Shared/DenseFloatValues.h"

namespace sonarelle {

namespace {

bool isDenseFloat32(const platform::MLMultiArray& array) {
  if (array.dataType() != platform::MLMultiArrayDataType::float32) return false;
  long expected = 1;
  for (size_t i = array.shape().size(); i-- > 0;) {
    if (array.shape()[i] > 1 && array.strides()[i] != expected) return false;
    expected *= array.shape()[i];
  }
  return true;
}

}  // namespace

const float* denseFloatValues(const platform::MLMultiArray& array, std::vector<float>& scratch) {
  if (isDenseFloat32(array)) return static_cast<const float*>(array.dataPointer());
  scratch.resize(static_cast<size_t>(array.count()));
  for (int i = 0; i < array.count(); ++i) scratch[static_cast<size_t>(i)] = static_cast<float>(array[i]);
  return scratch.data();
}

}  // namespace sonarelle
