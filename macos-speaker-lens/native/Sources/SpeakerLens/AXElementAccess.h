// Reads of live accessibility elements as the meeting reader needs them. A failed read, a missing
// value and a value of another type are alike: each gives nothing, and nothing is reported, since
// an application that is busy or changes its tree while it is read is normal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Accessibility/AXAttributeValue.h"
#include "Accessibility/AXUIElement.h"

namespace sablewick {

// The attribute's value of whatever type, or nothing when the read fails.
std::optional<platform::AXAttributeValue> copyAttributeValue(std::string_view attribute,
                                                             const platform::AXUIElement& from);

// The attribute's value when it is a string.
std::optional<std::string> copyString(std::string_view attribute,
                                      const platform::AXUIElement& from);
// The attribute's value when it is an element.
std::optional<platform::AXUIElement> copyElement(std::string_view attribute,
                                                 const platform::AXUIElement& from);
// The attribute's value when it is a list of elements; empty when any entry is something else.
std::vector<platform::AXUIElement> copyElements(std::string_view attribute,
                                                const platform::AXUIElement& from);

// boundedAXSearch walks `roots` and their "AXChildren" depth first and returns the first element
// `matches` accepts. It tests at most `maxNodes` elements (a negative count tests none) and
// expands none deeper than `maxDepth`, so a huge or looping tree costs a bounded number of reads.
// The last root is tested first, and below each element its last child first.
std::optional<platform::AXUIElement> boundedAXSearch(
    const std::vector<platform::AXUIElement>& roots, int maxNodes, int maxDepth,
    const std::function<bool(const platform::AXUIElement&)>& matches);

}  // namespace sablewick
