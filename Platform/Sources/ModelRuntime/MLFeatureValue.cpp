/*
 * Keeps one feature value in a variant whose active alternative decides its kind. The factories
 * start from an invalid value and assign the alternative, and the accessors test for it without
 * throwing or converting: withInt64(3) answers 3 to int64Value but 0.0 to doubleValue.
 */
#include "ModelRuntime/MLFeatureValue.h"

#include <cassert>

#include "ModelRuntime/MLMultiArray.h"

namespace platform {

MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray)
    : value_(std::move(multiArray)) {
  // Checks the member because the parameter has already been moved from.
  assert(std::get<std::shared_ptr<MLMultiArray>>(value_) != nullptr &&
         "a multi-array feature value needs an array");
}

MLFeatureValue MLFeatureValue::withInt64(std::int64_t value) {
  MLFeatureValue result;
  result.value_ = value;
  return result;
}

MLFeatureValue MLFeatureValue::withDouble(double value) {
  MLFeatureValue result;
  result.value_ = value;
  return result;
}

MLFeatureValue MLFeatureValue::withString(std::string value) {
  MLFeatureValue result;
  result.value_ = std::move(value);
  return result;
}

MLFeatureType MLFeatureValue::type() const {
  // The cases are positions in the variant's type list, not MLFeatureType raw values: int64 is
  // position 2 but raw value 1. Reordering the alternatives means changing these cases too. The
  // empty state at position 0 falls to the default.
  switch (value_.index()) {
    case 1:
      return MLFeatureType::multiArray;
    case 2:
      return MLFeatureType::int64;
    case 3:
      return MLFeatureType::double_;
    case 4:
      return MLFeatureType::string;
    default:
      return MLFeatureType::invalid;
  }
}

std::shared_ptr<MLMultiArray> MLFeatureValue::multiArrayValue() const {
  const auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_);
  // Copying the pointer shares ownership, so writes through the result are seen by each holder of
  // the array.
  return array != nullptr ? *array : nullptr;
}

std::int64_t MLFeatureValue::int64Value() const {
  const auto* value = std::get_if<std::int64_t>(&value_);
  return value != nullptr ? *value : 0;
}

double MLFeatureValue::doubleValue() const {
  const auto* value = std::get_if<double>(&value_);
  return value != nullptr ? *value : 0.0;
}

std::string MLFeatureValue::stringValue() const {
  const auto* value = std::get_if<std::string>(&value_);
  return value != nullptr ? *value : std::string();
}

}  // namespace platform
