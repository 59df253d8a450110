// AXUIElement is a reference to one accessibility element of the simulated desktop: an
// application, a window, a control, or the system-wide element that knows where keyboard focus
// is. Two references are equal exactly when they name the same element (what the platform's
// CFEqual tells), however they were obtained. Elements are read and acted on through the
// functions below, which report every outcome as an AXError and never throw.
//
//   AXUIElement app = AXUIElementCreateApplication(pid);
//   AXUIElementSetMessagingTimeout(app, 0.2f);
//   AXAttributeValue windows;
//   if (AXUIElementCopyAttributeValue(app, "AXWindows", windows) == AXError::success) ...
//
// Attribute values: AXAttributeValue.h. What the elements hold and how tests set them up:
// SimulatedAccessibility.h.
#pragma once

#include <sys/types.h>

#include <memory>
#include <utility>
#include <string_view>

#include "Accessibility/AXError.h"

namespace platform {

class AXAttributeValue;
class SimulatedAccessibility;
namespace detail {
struct AXElementState;
}

class AXUIElement {
 public:
  friend bool operator==(const AXUIElement& a, const AXUIElement& b) {
    return a.state_ == b.state_;
  }

 private:
  friend class SimulatedAccessibility;
  explicit AXUIElement(std::shared_ptr<detail::AXElementState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::AXElementState> state_;
};

// The element of the application with process id `pid`. Asking twice gives equal elements; a
// process the desktop does not know gives an element without attributes.
AXUIElement AXUIElementCreateApplication(pid_t pid);
// The system-wide element. Its "AXFocusedUIElement" is the focused element of the focused
// application, and its "AXFocusedApplication" that application's element.
AXUIElement AXUIElementCreateSystemWide();

// Reads `attribute` into `value`. A failure leaves `value` untouched: apiDisabled when the
// process is not trusted, attributeUnsupported or noValue when the element has no such value,
// cannotComplete after the messaging time-out when the application does not answer, or the
// failure the scenario set for that attribute.
AXError AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                      AXAttributeValue& value);
// Performs `action` ("AXPress") and returns its result; actionUnsupported when the element has no
// such action, apiDisabled when the process is not trusted.
AXError AXUIElementPerformAction(const AXUIElement& element, std::string_view action);
// How long calls to the element wait for its application. Set on an application element it holds
// for every element of that application, set on the system-wide element it is the default for all
// (6 s at start); 0 puts the default back. A negative time is an illegalArgument.
AXError AXUIElementSetMessagingTimeout(const AXUIElement& element, float timeoutInSeconds);
// The process id of the element's application; illegalArgument for the system-wide element.
AXError AXUIElementGetPid(const AXUIElement& element, pid_t& pid);

}  // namespace platform
