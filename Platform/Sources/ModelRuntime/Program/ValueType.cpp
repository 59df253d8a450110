/*
 * Renders declared types as text and compares them, recursing through `elements` for the kinds
 * built from other types.
 */
#include "ValueType.h"

namespace platform::mil {

// Looks at this type's own shape only: a list of tensors with unknown dimensions still gives
// false.
bool ValueType::hasUnknownDimension() const {
  for (int64_t d : shape) {
    if (d < 0) return true;
  }
  return false;
}

std::string ValueType::text() const {
  switch (kind) {
    case Kind::tensor: {
      std::string name(dataTypeName(dataType));
      if (shape.empty()) return name;
      return "tensor<" + name + ", " + shapeText(shape) + ">";
    }
    case Kind::state:
      // at() throws std::out_of_range when the wrapped type is missing, whereas an empty tuple
      // prints as "tuple<>".
      return "state<" + elements.at(0).text() + ">";
    case Kind::list:
      return "list<" + elements.at(0).text() + ", ?>";
    case Kind::tuple: {
      std::string s = "tuple<";
      for (size_t i = 0; i < elements.size(); ++i) s += (i ? ", " : "") + elements[i].text();
      return s + ">";
    }
    case Kind::dict:
      return "dict<" + elements.at(0).text() + ", " + elements.at(1).text() + ">";
  }
  return {};
}

bool ValueType::accepts(const ValueType& other) const {
  if (kind != other.kind) return false;
  if (kind != Kind::tensor) {
    if (elements.size() != other.elements.size()) return false;
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!elements[i].accepts(other.elements[i])) return false;
    }
    return true;
  }
  if (dataType != other.dataType || shape.size() != other.shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A negative dimension on either side matches anything, so [-1, 4] and [3, -1] accept each
    // other, but [2, 4] and [3, -1] do not.
    if (shape[i] >= 0 && other.shape[i] >= 0 && shape[i] != other.shape[i]) return false;
  }
  return true;
}

}  // namespace platform::mil
