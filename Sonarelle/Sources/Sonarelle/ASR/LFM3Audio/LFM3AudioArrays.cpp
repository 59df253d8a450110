/*
 * Builds tensors from a model's declared inputs and outputs and looks them up by name. zeroInputs
 * and outputBackings walk a description and create one zeroed array per multi-array feature;
 * require then fetches one or throws.
 */
#include "ASR/LFM3Audio/LFM3AudioArrays.h"

#include <algorithm>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ModelRuntime/MLModelDescription.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::LFM3AudioArrays {

namespace {

// Element must match dataType in size, because the data pointer is cast without a check.
template <typename Element>
std::shared_ptr<platform::MLMultiArray> filled(const std::vector<int>& shape,
                                               platform::MLMultiArrayDataType dataType,
                                               Element fill) {
  auto array = platform::MLMultiArray::make(shape, dataType);
  auto* elements = static_cast<Element*>(array->dataPointer());
  std::fill(elements, elements + array->count(), fill);
  return array;
}

// A zero array for a multi-array constraint: Int32 where declared, Float16 otherwise.
std::shared_ptr<platform::MLMultiArray> zeroArray(const platform::MLMultiArrayConstraint& constraint) {
  if (constraint.dataType == platform::MLMultiArrayDataType::int32) {
    return int32(constraint.shape, 0);
  }
  return float16(constraint.shape, 0);
}

}  // namespace

// The fill is a raw half-precision bit pattern, not a number: 0x3C00 stands for 1.0, whereas 1
// would be a tiny subnormal.
std::shared_ptr<platform::MLMultiArray> float16(const std::vector<int>& shape, std::uint16_t fill) {
  return filled(shape, platform::MLMultiArrayDataType::float16, fill);
}

std::shared_ptr<platform::MLMultiArray> int32(const std::vector<int>& shape, std::int32_t fill) {
  return filled(shape, platform::MLMultiArrayDataType::int32, fill);
}

Arrays zeroInputs(const platform::MLModelDescription& description) {
  Arrays arrays;
  for (const auto& [name, feature] : description.inputDescriptionsByName) {
    // Features without an array constraint are left out of the map, so require reports them as
    // missing.
    if (!feature.multiArrayConstraint) continue;
    arrays.emplace(name, zeroArray(*feature.multiArrayConstraint));
  }
  return arrays;
}

Arrays outputBackings(const platform::MLModelDescription& description) {
  Arrays arrays;
  for (const auto& [name, feature] : description.outputDescriptionsByName) {
    if (!feature.multiArrayConstraint) continue;
    // A backing is allocated before any prediction, so its full shape must be known here.
    if (feature.multiArrayConstraint->shape.empty()) {
      throw LFM3AudioError::invalidModel("output " + name + " has no static shape");
    }
    arrays.emplace(name, zeroArray(*feature.multiArrayConstraint));
  }
  return arrays;
}

// The returned pointer shares the array with the map, so writes through it are seen by both.
std::shared_ptr<platform::MLMultiArray> require(const Arrays& arrays, const std::string& name) {
  const auto found = arrays.find(name);
  if (found == arrays.end()) throw LFM3AudioError::invalidModel("missing tensor " + name);
  return found->second;
}

}  // namespace sonarelle::LFM3AudioArrays
