/*
 * Turns the read of one accessibility attribute into a plain C++ value. The typed reads go through
 * copyAttributeValue, which drops the error code, and then ask the value whether it holds the
 * wanted type. Results are copied out, because the pointers the value hands back lead into a local
 * that dies on return.
 */
#include "Accessibility/AXAttributeReads.h"

namespace platform {

std::optional<AXAttributeValue> copyAttributeValue(std::string_view attribute,
                                                   const AXUIElement& from) {
  AXAttributeValue value;
  if (AXUIElementCopyAttributeValue(from, attribute, value) != AXError::success) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> copyString(std::string_view attribute, const AXUIElement& from) {
  std::optional<AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<AXUIElement> copyElement(std::string_view attribute, const AXUIElement& from) {
  std::optional<AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value || !value->elementValue()) return std::nullopt;
  return *value->elementValue();
}

std::vector<AXUIElement> copyElements(std::string_view attribute, const AXUIElement& from) {
  std::optional<AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value || !value->arrayValue()) return {};
  std::vector<AXUIElement> elements;
  for (const AXAttributeValue& entry : *value->arrayValue()) {
    // One entry of another type discards the elements already gathered: a list of two elements and
    // a string gives an empty vector, not two elements.
    if (!entry.elementValue()) return {};
    elements.push_back(*entry.elementValue());
  }
  return elements;
}

std::optional<CFRange> copyRange(std::string_view attribute, const AXUIElement& from) {
  std::optional<AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value) return std::nullopt;
  return value->rangeValue();
}

}  // namespace platform
