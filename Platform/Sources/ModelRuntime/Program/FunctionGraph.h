// FunctionGraph is one checked function of a program, ready to run: its values (parameters,
// constants, operation outputs) with their declared or inferred types, and the operations that
// remain after constants were evaluated at load, in order. Each value knows the last operation
// that reads it, so the executor can drop intermediate tensors early.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ItemwisePrefix.h"
#include "KernelCache.h"
#include "QuantizedWeight.h"
#include "Tensor.h"
#include "ValueType.h"

namespace platform::mil {

struct OpDefinition;

struct GraphValue {
  std::string name;
  ValueType type;
  bool isConstant = false;
  Tensor constant;
  // A linear layer's int8 weight, read as stored: `constant` stays empty. Only linear weights
  // are held so; every other reader gets the dense constant.
  std::shared_ptr<const QuantizedWeight> quantized;
  int lastUse = -1;  // index of the last operation reading it
};

struct GraphArgument {
  std::string name;
  std::vector<int> values;
  bool isTuple = false;
};

struct GraphOperation {
  const OpDefinition* definition = nullptr;
  std::string type;
  std::string name;
  int line = 0;
  std::vector<GraphArgument> inputs;
  std::vector<int> outputs;
  std::vector<int> releaseAfter;  // values no later operation reads
  // fp16 results are rounded only where they leave the function, except those read by an
  // operation whose answer jumps at a threshold (floor, comparisons, argmax…), which must see
  // the fp16 values the program would have made.
  bool roundsHalfOutputs = false;
  std::shared_ptr<KernelCache> cache = std::make_shared<KernelCache>();
};

struct FunctionGraph {
  std::string name;
  std::string opset;
  std::vector<GraphValue> values;
  std::vector<int> parameters;
  std::vector<int> outputs;
  std::vector<GraphOperation> operations;
  ItemwisePrefix itemwisePrefix;  // run in slices of the batch where that saves memory
};

}  // namespace platform::mil
