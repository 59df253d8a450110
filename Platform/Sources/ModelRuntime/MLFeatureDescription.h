// MLFeatureDescription describes one input, output or state of a model: its name, its kind and,
// for arrays, what shapes and element type it admits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArrayDataType.h"

namespace platform {

// How a multi-array feature's shape may vary, with the fixed raw values. Other raw values can
// occur and mean "unknown".
enum class MLMultiArrayShapeConstraintType : int {
  unspecified = 1,  // only the constraint's own shape
  enumerated = 2,   // one of `enumeratedShapes`
  range = 3,        // any size within `sizeRangeForDimension` per dimension
};

// The sizes location … location + length − 1 of one dimension. An unbounded range has a length
// that reaches std::numeric_limits<int>::max().
struct MLSizeRange {
  long location = 0;
  long length = 0;
};

struct MLMultiArrayShapeConstraint {
  MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
  std::vector<std::vector<int>> enumeratedShapes;  // for `enumerated`
  std::vector<MLSizeRange> sizeRangeForDimension;  // for `range`, one per dimension
};

struct MLMultiArrayConstraint {
  // The default shape; a size below 1 marks a dimension without a fixed size. May be empty.
  std::vector<int> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;
};

// What a state feature holds: one buffer of a fixed shape and type.
struct MLStateConstraint {
  std::vector<int> bufferShape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::invalid;
  bool isOptional = false;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // for multi-array features
  std::optional<MLStateConstraint> stateConstraint;            // for state features
};

}  // namespace platform
