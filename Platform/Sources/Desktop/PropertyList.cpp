/*
 * Reads typed values out of a property list's variant, where a mismatched type gives nothing;
 * numberValue alone converts, widening integers to doubles.
 */
#include "Desktop/PropertyList.h"

namespace platform {

std::optional<std::int64_t> PropertyList::integerValue() const {
  if (const std::int64_t* value = std::get_if<std::int64_t>(&value_)) return *value;
  return std::nullopt;
}

std::optional<double> PropertyList::numberValue() const {
  if (const std::int64_t* value = std::get_if<std::int64_t>(&value_)) {
    return static_cast<double>(*value);
  }
  if (const double* value = std::get_if<double>(&value_)) return *value;
  return std::nullopt;
}

std::optional<bool> PropertyList::booleanValue() const {
  if (const bool* value = std::get_if<bool>(&value_)) return *value;
  return std::nullopt;
}

// The pointer refers into this value's own dictionary, so it must not outlive this value or that
// entry.
const PropertyList* PropertyList::valueForKey(std::string_view key) const {
  const Dictionary* entries = dictionaryValue();
  if (!entries) return nullptr;
  auto found = entries->find(key);
  return found == entries->end() ? nullptr : &found->second;
}

}  // namespace platform
