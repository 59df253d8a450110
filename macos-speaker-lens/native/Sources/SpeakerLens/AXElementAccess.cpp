/*
 * Reads accessibility attributes as typed values and searches element trees within a node and
 * depth budget. The typed readers go through copyAttributeValue and treat a failed read and a
 * value of another type alike, as no result. The search expands nodes with copyElements, so an
 * element whose children cannot be read counts as a leaf.
 */
#include "SpeakerLens/AXElementAccess.h"

#include <algorithm>
#include <utility>

namespace sablewick {

std::optional<platform::AXAttributeValue> copyAttributeValue(std::string_view attribute,
                                                             const platform::AXUIElement& from) {
  platform::AXAttributeValue value;
  if (platform::AXUIElementCopyAttributeValue(from, attribute, value) !=
      platform::AXError::success) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> copyString(std::string_view attribute,
                                      const platform::AXUIElement& from) {
  std::optional<platform::AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

std::optional<platform::AXUIElement> copyElement(std::string_view attribute,
                                                 const platform::AXUIElement& from) {
  std::optional<platform::AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value || !value->elementValue()) return std::nullopt;
  return *value->elementValue();
}

std::vector<platform::AXUIElement> copyElements(std::string_view attribute,
                                                const platform::AXUIElement& from) {
  std::optional<platform::AXAttributeValue> value = copyAttributeValue(attribute, from);
  if (!value || !value->arrayValue()) return {};
  std::vector<platform::AXUIElement> elements;
  for (const platform::AXAttributeValue& entry : *value->arrayValue()) {
    // One entry that is not an element discards the whole list, including those already collected.
    if (!entry.elementValue()) return {};
    elements.push_back(*entry.elementValue());
  }
  return elements;
}

std::optional<platform::AXUIElement> boundedAXSearch(
    const std::vector<platform::AXUIElement>& roots, int maxNodes, int maxDepth,
    const std::function<bool(const platform::AXUIElement&)>& matches) {
  // Last in, first out: the search goes depth first and takes the last root and the last child
  // first.
  std::vector<std::pair<platform::AXUIElement, int>> stack;
  for (const auto& root : roots) stack.emplace_back(root, 0);
  // A negative limit would never equal the visited count and so would not stop the search; as
  // zero, it tests nothing.
  const int limit = std::max(maxNodes, 0);
  int visited = 0;
  while (!stack.empty()) {
    auto [element, depth] = std::move(stack.back());
    stack.pop_back();
    // Checked before matching: with maxNodes 2, the third element popped ends the search untested.
    if (visited == limit) return std::nullopt;
    if (matches(element)) return element;
    // Roots have depth 0, so a maxDepth of 0 tests the roots alone.
    if (depth < maxDepth) {
      for (auto& child : copyElements("AXChildren", element)) {
        stack.emplace_back(std::move(child), depth + 1);
      }
    }
    ++visited;
  }
  return std::nullopt;
}

}  // namespace sablewick
