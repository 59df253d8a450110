// PropertyList is a value of the loosely typed kind the window server and application bundles hand
// back: a string, an integer, a real number, a Boolean, an array or a dictionary with string keys,
// nested freely. Code that reads one tests each type before it uses a value, since nothing
// guarantees the shape (a window entry may lack its bounds, a version may be a number).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class PropertyList {
 public:
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;

  static PropertyList string(std::string text) { return PropertyList(std::move(text)); }
  static PropertyList integer(std::int64_t value) { return PropertyList(value); }
  static PropertyList real(double value) { return PropertyList(value); }
  static PropertyList boolean(bool value) { return PropertyList(value); }
  static PropertyList array(Array values) { return PropertyList(std::move(values)); }
  static PropertyList dictionary(Dictionary entries) { return PropertyList(std::move(entries)); }

  // Each accessor gives the value when it has that type, else null or nothing.
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
  // Integers only; a real number is not an integer, however round.
  std::optional<std::int64_t> integerValue() const;
  // Integers and real numbers.
  std::optional<double> numberValue() const;
  std::optional<bool> booleanValue() const;
  const Array* arrayValue() const { return std::get_if<Array>(&value_); }
  const Dictionary* dictionaryValue() const { return std::get_if<Dictionary>(&value_); }
  // The value under `key` when this is a dictionary holding it, else null.
  const PropertyList* valueForKey(std::string_view key) const;

 private:
  using Value = std::variant<std::string, std::int64_t, double, bool, Array, Dictionary>;
  template <class T>
  explicit PropertyList(T value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace platform
