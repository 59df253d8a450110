// MLMultiArrayDataType is the element type of a model array. The raw values are fixed numbers
// that appear in messages ("of type 65568"), so they never change.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class MLMultiArrayDataType : int {
  float16 = 65552,  // IEEE binary16, stored as its 16 raw bits
  float32 = 65568,
  float64 = 65600,  // the platform's "double"
  int32 = 131104,
};

// rawValue is the fixed numeric code of a data type.
constexpr int rawValue(MLMultiArrayDataType dataType) { return static_cast<int>(dataType); }

// isSupported tells whether a data type (possibly made from an arbitrary raw value) is one of
// the four above.
bool isSupported(MLMultiArrayDataType dataType);

// elementSize is the size of one element in bytes: 2, 4, 8 or 4; 0 for an unsupported type.
std::size_t elementSize(MLMultiArrayDataType dataType);

// description is the printable name: "Float16", "Float32", "Double" or "Int32", and
// "MLMultiArrayDataType(<raw>)" for any other raw value.
std::string description(MLMultiArrayDataType dataType);

}  // namespace platform
