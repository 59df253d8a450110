// MLFeatureValue is one named input or output of a model: usually a multi-array, which it
// references without copying, or one of the other kinds a model can declare. A value of any
// other kind answers multiArrayValue() with null, so "not a multi-array" is a normal case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace platform {

class MLMultiArray;

// The kinds of features, with their fixed raw values.
enum class MLFeatureType : int {
  invalid = 0,
  int64 = 1,
  double_ = 2,  // the underscore only because `double` is a keyword
  string = 3,
  image = 4,
  multiArray = 5,
  dictionary = 6,
  sequence = 7,
  state = 8,
};

class MLFeatureValue {
 public:
  // An invalid (undefined) value.
  MLFeatureValue() = default;
  // A multi-array value that shares `multiArray` (non-null).
  explicit MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray);
  static MLFeatureValue withInt64(std::int64_t value);
  static MLFeatureValue withDouble(double value);
  static MLFeatureValue withString(std::string value);

  MLFeatureType type() const;
  // multiArrayValue is the wrapped array itself, or null when this is not a multi-array.
  std::shared_ptr<MLMultiArray> multiArrayValue() const;
  // The scalar accessors give 0 or "" for a value of another kind.
  std::int64_t int64Value() const;
  double doubleValue() const;
  std::string stringValue() const;

 private:
  std::variant<std::monostate, std::shared_ptr<MLMultiArray>, std::int64_t, double, std::string>
      value_;
};

}  // namespace platform
