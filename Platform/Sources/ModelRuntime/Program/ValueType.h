// ValueType is the declared type of a program value: a tensor (data type and shape, where -1 is
// an unknown dimension and a rank-0 tensor is a scalar), or a state, list, tuple or dictionary
// built from other types.
#pragma once

#include <string>
#include <vector>

#include "DataType.h"
#include "Tensor.h"

namespace platform::mil {

struct ValueType {
  enum class Kind { tensor, state, list, tuple, dict };
  Kind kind = Kind::tensor;
  DataType dataType = DataType::fp32;
  Shape shape;
  // state: the wrapped tensor; list: the element; tuple: the items; dict: key then value.
  std::vector<ValueType> elements;

  static ValueType tensor(DataType type, Shape shape) {
    ValueType t;
    t.dataType = type;
    t.shape = std::move(shape);
    return t;
  }
  bool isTensor() const { return kind == Kind::tensor; }
  bool isState() const { return kind == Kind::state; }
  bool hasUnknownDimension() const;
  // The text form, new literal style: "tensor<fp16, [1, ?]>", "int32", "state<tensor<...>>".
  std::string text() const;
  // Same data type and rank, and every dimension known in both is equal.
  bool accepts(const ValueType& other) const;
};

}  // namespace platform::mil
