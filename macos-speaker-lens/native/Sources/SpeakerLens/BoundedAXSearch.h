// boundedAXSearch looks for one element in live accessibility trees whose size nobody controls,
// at a bounded cost in reads.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Accessibility/AXUIElement.h"

namespace sablewick {

// Walks `roots` and their "AXChildren" depth first and returns the first element `matches`
// accepts. It tests at most `maxNodes` elements (a negative count tests none) and expands none
// deeper than `maxDepth`; elements at that depth are still tested. The last root is tested first,
// and below each element its last child first. An unreadable child list counts as empty.
std::optional<platform::AXUIElement> boundedAXSearch(
    const std::vector<platform::AXUIElement>& roots, int maxNodes, int maxDepth,
    const std::function<bool(const platform::AXUIElement&)>& matches);

}  // namespace sablewick
