// Reads of one accessibility attribute as the type the caller needs. A failed read, a missing
// value and a value of another type all give nothing: callers treat them alike, since an
// application that is busy, slow or changing its tree while it is read is normal.
//
//   if (std::optional<std::string> role = platform::copyString("AXRole", element)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Accessibility/AXAttributeValue.h"
#include "Accessibility/AXUIElement.h"

namespace platform {

// The value of whatever type.
std::optional<AXAttributeValue> copyAttributeValue(std::string_view attribute,
                                                   const AXUIElement& from);
std::optional<std::string> copyString(std::string_view attribute, const AXUIElement& from);
std::optional<AXUIElement> copyElement(std::string_view attribute, const AXUIElement& from);
// The elements of a list; empty when the list holds anything else.
std::vector<AXUIElement> copyElements(std::string_view attribute, const AXUIElement& from);
// A range value ("AXSelectedTextRange").
std::optional<CFRange> copyRange(std::string_view attribute, const AXUIElement& from);

}  // namespace platform
