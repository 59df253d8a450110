// ModelSchema is what a compiled model directory says about its interface, read from
// metadata.json (or written there and to coremldata.bin by the model builder): per function the
// inputs, outputs and states with data types, default shapes and shape flexibility, plus the
// model's user-defined metadata.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DataType.h"
#include "Tensor.h"

namespace platform::mil {

struct FeatureSchema {
  enum class Kind { multiArray, state, other };
  std::string name;
  Kind kind = Kind::multiArray;
  DataType dataType = DataType::fp32;  // fp16, fp32, fp64 or int32
  Shape shape;                         // the default shape; dims <= 0 are unknown
  std::vector<Shape> enumeratedShapes; // empty unless the shape is one of a list
  std::vector<std::pair<int64_t, int64_t>> ranges;  // per dimension; upper -1 = unbounded
  bool optional = false;
  double defaultValue = 0;  // fills an optional input that is not given
  std::string shortDescription;

  bool isFlexible() const { return !enumeratedShapes.empty() || !ranges.empty(); }
  // Whether `candidate` is a shape this feature accepts.
  bool accepts(const Shape& candidate) const;
};

struct FunctionSchema {
  std::string name;
  std::vector<FeatureSchema> inputs;
  std::vector<FeatureSchema> outputs;
  std::vector<FeatureSchema> states;
};

struct ModelSchema {
  int specificationVersion = 9;
  std::vector<FunctionSchema> functions;
  std::string defaultFunctionName = "main";
  bool namesDefaultFunction = false;  // the description names the default (else "main" stands in)
  std::map<std::string, std::string> userDefined;
  std::string shortDescription, author, license, version;

  const FunctionSchema* function(const std::string& name) const;
};

// "Float16", "Float32", "Double", "Int32" for the array types; empty for others.
std::string arrayTypeName(DataType type);

}  // namespace platform::mil
