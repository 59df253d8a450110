/*
 * Reads one attribute of an accessibility element as a string, an element or a range, passing each
 * request through a shared helper and returning an empty optional when the value cannot be had in
 * that type.
 */
#include "HotkeyMonitor/AccessibilityReads.h"

namespace sablewick {

namespace {

std::optional<platform::AXAttributeValue> copyValue(std::string_view attribute,
                                                    const platform::AXUIElement& element) {
  platform::AXAttributeValue value;
  // Any error code ends as an empty optional, so callers cannot tell the reasons apart.
  if (platform::AXUIElementCopyAttributeValue(element, attribute, value) !=
      platform::AXError::success) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> copyString(std::string_view attribute,
                                      const platform::AXUIElement& element) {
  std::optional<platform::AXAttributeValue> value = copyValue(attribute, element);
  // A value of another type counts as absent, just like a failed read.
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<platform::AXUIElement> copyElement(std::string_view attribute,
                                                 const platform::AXUIElement& element) {
  std::optional<platform::AXAttributeValue> value = copyValue(attribute, element);
  if (!value || !value->elementValue()) return std::nullopt;
  return *value->elementValue();
}

std::optional<platform::CFRange> copyRange(std::string_view attribute,
                                           const platform::AXUIElement& element) {
  std::optional<platform::AXAttributeValue> value = copyValue(attribute, element);
  if (!value) return std::nullopt;
  // Already optional, so it is passed on unchecked.
  return value->rangeValue();
}

}  // namespace sablewick
