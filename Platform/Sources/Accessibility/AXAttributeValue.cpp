/*
 * Reads numbers, Booleans and ranges out of the variant by exact type: std::get_if converts
 * nothing, so a stored true is not the number 1.
 */
#include "Accessibility/AXAttributeValue.h"

namespace platform {

std::optional<double> AXAttributeValue::numberValue() const {
  if (const double* number = std::get_if<double>(&value_)) return *number;
  return std::nullopt;
}

std::optional<bool> AXAttributeValue::booleanValue() const {
  if (const bool* flag = std::get_if<bool>(&value_)) return *flag;
  return std::nullopt;
}

std::optional<CFRange> AXAttributeValue::rangeValue() const {
  if (const CFRange* range = std::get_if<CFRange>(&value_)) return *range;
  return std::nullopt;
}

}  // namespace platform
