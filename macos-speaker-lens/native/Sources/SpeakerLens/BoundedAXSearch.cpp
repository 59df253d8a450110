/*
 * Searches with an explicit stack of elements and their depths, so a deep tree does not use up the
 * call stack.
 */
#include "SpeakerLens/BoundedAXSearch.h"

#include <algorithm>
#include <utility>

#include "Accessibility/AXAttributeReads.h"

namespace sablewick {

std::optional<platform::AXUIElement> boundedAXSearch(
    const std::vector<platform::AXUIElement>& roots, int maxNodes, int maxDepth,
    const std::function<bool(const platform::AXUIElement&)>& matches) {
  std::vector<std::pair<platform::AXUIElement, int>> stack;
  for (const auto& root : roots) stack.emplace_back(root, 0);
  const int limit = std::max(maxNodes, 0);
  int visited = 0;
  while (!stack.empty()) {
    auto [element, depth] = std::move(stack.back());
    stack.pop_back();
    // Checked before the test: with a limit of 2, the third element popped ends the search
    // untested.
    if (visited == limit) return std::nullopt;
    if (matches(element)) return element;
    // With maxDepth 1 the roots are expanded, and their children are tested but not expanded.
    if (depth < maxDepth) {
      for (auto& child : platform::copyElements("AXChildren", element)) {
        stack.emplace_back(std::move(child), depth + 1);
      }
    }
    ++visited;
  }
  return std::nullopt;
}

}  // namespace sablewick
