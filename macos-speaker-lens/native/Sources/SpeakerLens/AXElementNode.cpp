/*
 * Turns attribute reads of one live element into the strings, class names and child nodes that
 * parsers work on. The string readers hand on what the platform read gives, the class list accepts
 * two shapes of value, and children are wrapped as nodes of the same kind, so a walk queries them
 * when it reaches them.
 */
#include "SpeakerLens/AXElementNode.h"

#include <memory>
#include <utility>

#include "Accessibility/AXAttributeReads.h"

namespace sablewick {

std::optional<std::string> AXElementNode::axRole() const {
  return platform::copyString("AXRole", element_);
}

std::optional<std::string> AXElementNode::axTitle() const {
  return platform::copyString("AXTitle", element_);
}

std::optional<std::string> AXElementNode::axValue() const {
  return platform::copyString("AXValue", element_);
}

std::optional<std::string> AXElementNode::axDescription() const {
  return platform::copyString("AXDescription", element_);
}

std::optional<std::string> AXElementNode::axIdentifier() const {
  return platform::copyString("AXIdentifier", element_);
}

std::vector<std::string> AXElementNode::axDOMClassList() const {
  const std::optional<platform::AXAttributeValue> value =
      platform::copyAttributeValue("AXDOMClassList", element_);
  if (!value) return {};
  std::vector<std::string> names;
  if (const std::string* text = value->stringValue()) {
    std::size_t start = 0;
    while (start <= text->size()) {
      std::size_t end = text->find(' ', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) names.push_back(text->substr(start, end - start));
      // For "a  b" the starts are 0, 2, 3 and 5: the empty piece at 2 is dropped, and 5 is past
      // the size of 4, which ends the loop.
      start = end + 1;
    }
    return names;
  }
  const platform::AXAttributeValue::Array* entries = value->arrayValue();
  if (!entries) return {};
  for (const platform::AXAttributeValue& entry : *entries) {
    // One entry of another type discards the names gathered so far: the list is given whole or not
    // at all.
    if (!entry.stringValue()) return {};
    names.push_back(*entry.stringValue());
  }
  return names;
}

AXNodeList AXElementNode::axChildren() const {
  AXNodeList children;
  for (auto& child : platform::copyElements("AXChildren", element_)) {
    children.push_back(std::make_shared<AXElementNode>(std::move(child)));
  }
  return children;
}

}  // namespace sablewick
