// AXAttributeValue is the value of one accessibility attribute, of one of the types the platform
// hands back: a string, a number, a Boolean, an element, a list of values, or a range value
// (AXValue of a CFRange, as "AXSelectedTextRange" is, in UTF-16 code units). Callers test the type
// before they use a value, since an attribute may hold a type they do not expect ("AXValue" of a
// slider is a number). A default-made value holds nothing.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Accessibility/AXUIElement.h"

namespace platform {

struct CFRange {
  long location = 0;
  long length = 0;
  friend bool operator==(const CFRange&, const CFRange&) = default;
};

class AXAttributeValue {
 public:
  using Array = std::vector<AXAttributeValue>;

  AXAttributeValue() = default;
  static AXAttributeValue string(std::string text) { return AXAttributeValue(std::move(text)); }
  static AXAttributeValue number(double value) { return AXAttributeValue(value); }
  static AXAttributeValue boolean(bool value) { return AXAttributeValue(value); }
  static AXAttributeValue element(AXUIElement element) { return AXAttributeValue(std::move(element)); }
  static AXAttributeValue array(Array values) { return AXAttributeValue(std::move(values)); }
  static AXAttributeValue range(CFRange range) { return AXAttributeValue(range); }

  // Each accessor gives the value when it has that type, else null or nothing.
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
  std::optional<double> numberValue() const;
  std::optional<bool> booleanValue() const;
  const AXUIElement* elementValue() const { return std::get_if<AXUIElement>(&value_); }
  const Array* arrayValue() const { return std::get_if<Array>(&value_); }
  std::optional<CFRange> rangeValue() const;

 private:
  using Value = std::variant<std::monostate, std::string, double, bool, AXUIElement, Array, CFRange>;
  template <class T>
  explicit AXAttributeValue(T value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace platform
