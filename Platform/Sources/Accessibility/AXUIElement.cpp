/*
 * Forwards the element functions to the one shared SimulatedAccessibility, which holds the element
 * states and decides the results. Nothing is kept here, so equal elements and consistent answers
 * depend on each function using that same instance. The first call to reach it also builds it and
 * loads the scenario's accessibility section.
 */
#include "Accessibility/AXUIElement.h"

#include "Accessibility/SimulatedAccessibility.h"

namespace platform {

AXUIElement AXUIElementCreateApplication(pid_t pid) {
  return SimulatedAccessibility::shared().applicationElement(pid);
}

AXUIElement AXUIElementCreateSystemWide() {
  return SimulatedAccessibility::shared().systemWideElement();
}

AXError AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                      AXAttributeValue& value) {
  return SimulatedAccessibility::shared().copyAttributeValue(element, attribute, value);
}

AXError AXUIElementPerformAction(const AXUIElement& element, std::string_view action) {
  return SimulatedAccessibility::shared().performAction(element, action);
}

AXError AXUIElementSetMessagingTimeout(const AXUIElement& element, float timeoutInSeconds) {
  return SimulatedAccessibility::shared().setMessagingTimeout(element, timeoutInSeconds);
}

AXError AXUIElementGetPid(const AXUIElement& element, pid_t& pid) {
  return SimulatedAccessibility::shared().processIdentifier(element, pid);
}

}  // namespace platform
