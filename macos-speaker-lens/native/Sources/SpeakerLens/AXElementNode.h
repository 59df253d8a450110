// AXElementNode is an AXNode over a live accessibility element of a running application. Every
// call asks the application afresh and nothing is cached, so a parser sees the tree as it is at
// each read; every call costs one message to the application, bounded by its messaging time-out.
// Used on the reader's queue only, within one poll.
#pragma once

#include <utility>

#include "Accessibility/AXUIElement.h"
#include "SpeakerLens/AXNode.h"

namespace sablewick {

class AXElementNode : public AXNode {
 public:
  explicit AXElementNode(platform::AXUIElement element) : element_(std::move(element)) {}

  // Each is the attribute's value when it is a string, else absent.
  std::optional<std::string> axRole() const override;
  std::optional<std::string> axTitle() const override;
  std::optional<std::string> axValue() const override;
  std::optional<std::string> axDescription() const override;
  std::optional<std::string> axIdentifier() const override;
  // A list of strings as it is; one string split at spaces, empty pieces dropped; else empty.
  std::vector<std::string> axDOMClassList() const override;
  // One node per child element, in order; empty unless "AXChildren" is a list of elements.
  AXNodeList axChildren() const override;

  const platform::AXUIElement& element() const { return element_; }

 private:
  platform::AXUIElement element_;
};

}  // namespace sablewick
