/*
 * Checks a candidate shape against a feature's flexibility rules, finds a function's schema by
 * exact name, and spells the array data types.
 */
#include "ModelSchema.h"

namespace platform::mil {

// An enumerated list overrides ranges, and ranges override the default shape. Bounds are
// inclusive: a range of (1, 8) takes 8 but not 9, and (1, -1) takes anything from 1 up.
bool FeatureSchema::accepts(const Shape& candidate) const {
  if (!enumeratedShapes.empty()) {
    for (const Shape& s : enumeratedShapes) {
      if (s == candidate) return true;
    }
    return false;
  }
  if (!ranges.empty()) {
    if (candidate.size() != ranges.size()) return false;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (candidate[i] < ranges[i].first) return false;
      if (ranges[i].second >= 0 && candidate[i] > ranges[i].second) return false;
    }
    return true;
  }
  if (candidate.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > 0 && candidate[i] != shape[i]) return false;
  }
  return true;
}

const FunctionSchema* ModelSchema::function(const std::string& name) const {
  for (const FunctionSchema& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string arrayTypeName(DataType type) {
  switch (type) {
    case DataType::fp16: return "Float16";
    case DataType::fp32: return "Float32";
    case DataType::fp64: return "Double";
    case DataType::int32: return "Int32";
    default: return "";
  }
}

}  // namespace platform::mil
