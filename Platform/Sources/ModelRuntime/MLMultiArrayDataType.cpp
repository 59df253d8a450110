/*
 * Gives each element type its size and printable name; a size of 0 marks an unsupported value, and
 * the support test relies on that.
 */
#include "ModelRuntime/MLMultiArrayDataType.h"

namespace platform {

bool isSupported(MLMultiArrayDataType dataType) { return elementSize(dataType) != 0; }

std::size_t elementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16:
      return 2;
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32:
      return 4;
    case MLMultiArrayDataType::float64:
      return 8;
  }
  // The enum can hold any int, so a value cast from an unlisted number falls through the switch to
  // here.
  return 0;
}

std::string description(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16:
      return "Float16";
    case MLMultiArrayDataType::float32:
      return "Float32";
    case MLMultiArrayDataType::float64:
      return "Double";
    case MLMultiArrayDataType::int32:
      return "Int32";
  }
  // A raw value of 7 prints as "MLMultiArrayDataType(7)".
  return "MLMultiArrayDataType(" + std::to_string(rawValue(dataType)) + ")";
}

}  // namespace platform
