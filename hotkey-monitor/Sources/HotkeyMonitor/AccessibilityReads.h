// Reads of one accessibility attribute as the type the caller needs. A failed read, a missing
// value and a value of another type all give nothing: the callers treat them alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Accessibility/AXAttributeValue.h"
#include "Accessibility/AXUIElement.h"

namespace sablewick {

std::optional<std::string> copyString(std::string_view attribute,
                                      const platform::AXUIElement& element);
std::optional<platform::AXUIElement> copyElement(std::string_view attribute,
                                                 const platform::AXUIElement& element);
std::optional<platform::CFRange> copyRange(std::string_view attribute,
                                           const platform::AXUIElement& element);

}  // namespace sablewick
