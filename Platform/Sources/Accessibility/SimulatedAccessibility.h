// SimulatedAccessibility is the accessibility side of the simulated machine: which applications
// expose which element trees, where keyboard focus is, whether this process is trusted, which
// reads fail or hang, what actions do, and which observers hear which notifications. The AX*
// functions (AXUIElement.h, AXObserver.h, AXTrust.h) answer from the shared instance.
//
// The shared instance loads the scenario member "accessibility" (Foundation/Scenario.h) on first
// use; without one it is empty and untrusted. Tests load the same JSON in-process with load(), or
// change single facts with the setters below. docs/scenario-file.md describes the format:
//
//   {"trusted": true, "focusedApplication": 501,
//    "applications": [{"pid": 501, "focusedElement": "field",
//                      "windows": [{"role": "AXWindow", "children": [
//                          {"id": "field", "role": "AXTextField", "value": "abc",
//                           "attributes": {"AXSelectedTextRange": {"location": 3, "length": 0}}}]}]}]}
//
// Every operation is safe from any thread. Action effects and observer callbacks run outside the
// lock, so they may call back into the model.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Accessibility/AXAttributeValue.h"
#include "Accessibility/AXError.h"
#include "Accessibility/AXObserver.h"
#include "Accessibility/AXTrust.h"
#include "Accessibility/AXUIElement.h"
#include "Concurrency/Clock.h"

namespace platform {

class SimulatedAccessibility {
 public:
  static SimulatedAccessibility& shared();

  // Replaces everything by the machine `json` describes. Throws platform::Error when it does not
  // follow the format. Counters start again at 0; observers of the old machine hear nothing more.
  void load(std::string_view json);
  // An empty, untrusted machine.
  void reset() { load("{}"); }

  // --- Trust ---
  void setTrusted(bool trusted);
  // How often the process asked the system to prompt for trust.
  std::size_t trustPromptCount() const;

  // --- Elements ---
  // The element the scenario gave `id`, or none.
  std::optional<AXUIElement> element(std::string_view id) const;
  // The scenario id of `element`; "" when it has none.
  std::string identifier(const AXUIElement& element) const;
  // The application whose focused element the system-wide element reports; none at start.
  std::optional<pid_t> focusedApplication() const;
  void setFocusedApplication(std::optional<pid_t> pid);
  // The focused element of application `pid`, or none.
  std::optional<AXUIElement> focusedElement(pid_t pid) const;

  // What `attribute` of `element` holds, as its application sees it: without trust checks,
  // failures or time-outs, and without counting as a read. Derived attributes (children, parent,
  // windows, menu bar, focus) included.
  std::optional<AXAttributeValue> attributeValue(const AXUIElement& element,
                                                 std::string_view attribute) const;
  // Sets `attribute`; a set value hides the derived one ("AXChildren" set to a string). Nothing
  // removes the value set before and uncovers the derived one again.
  void setAttributeValue(const AXUIElement& element, std::string_view attribute,
                         std::optional<AXAttributeValue> value);
  // Makes reads of `attribute` fail with `error`; nothing lets them succeed again.
  void setAttributeError(const AXUIElement& element, std::string_view attribute,
                         std::optional<AXError> error);
  // Makes reads of `attribute` hang until the messaging time-out, then fail with cannotComplete.
  void setAttributeTimesOut(const AXUIElement& element, std::string_view attribute, bool timesOut);
  // Appends the elements described by `json` (an array of element objects) to the children of
  // `parent`. Throws platform::Error on a malformed description.
  void addChildren(const AXUIElement& parent, std::string_view json);
  // Gives `element` the action `action`: performing it runs `effect` (outside the lock) and
  // returns `result`.
  void setAction(const AXUIElement& element, std::string_view action, AXError result,
                 std::function<void()> effect = {});
  // How often `action` was performed on `element`, whatever its result.
  std::size_t actionCount(const AXUIElement& element, std::string_view action) const;
  // How often `attribute` was read through AXUIElementCopyAttributeValue, on any element.
  std::size_t attributeReadCount(std::string_view attribute) const;

  // Posts `notification` about `element` as its application would: every observer of that
  // application registered for it (on the application element, or on `element` itself) gets it
  // through its run-loop source.
  void postNotification(const AXUIElement& element, std::string_view notification);

 private:
  friend AXUIElement AXUIElementCreateApplication(pid_t pid);
  friend AXUIElement AXUIElementCreateSystemWide();
  friend AXError AXUIElementCopyAttributeValue(const AXUIElement&, std::string_view,
                                               AXAttributeValue&);
  friend AXError AXUIElementPerformAction(const AXUIElement&, std::string_view);
  friend AXError AXUIElementSetMessagingTimeout(const AXUIElement&, float);
  friend AXError AXUIElementGetPid(const AXUIElement&, pid_t&);
  friend bool AXIsProcessTrusted();
  friend bool AXIsProcessTrustedWithOptions(AXTrustedCheckOptions);
  friend AXError AXObserverCreate(pid_t, AXObserverCallback, std::shared_ptr<AXObserver>&);
  friend AXError AXObserverAddNotification(AXObserver&, const AXUIElement&, std::string_view,
                                           void*);

  struct Machine;
  class ScenarioReader;
  using ElementState = detail::AXElementState;

  SimulatedAccessibility();

  // The element the scenario gave `id`; throws platform::Error when there is none.
  AXUIElement requiredElement(std::string_view id) const;
  AXUIElement applicationElement(pid_t pid);
  AXUIElement systemWideElement();
  AXError copyAttributeValue(const AXUIElement& element, std::string_view attribute,
                             AXAttributeValue& value);
  AXError performAction(const AXUIElement& element, std::string_view action);
  AXError setMessagingTimeout(const AXUIElement& element, float seconds);
  AXError processIdentifier(const AXUIElement& element, pid_t& pid) const;
  bool isTrusted(bool prompt);
  AXError createObserver(pid_t pid, AXObserverCallback callback,
                         std::shared_ptr<AXObserver>& observer);
  AXError addNotification(AXObserver& observer, const AXUIElement& element,
                          std::string_view notification, void* refcon);

  // With `mutex_` held.
  std::optional<AXAttributeValue> valueLocked(const ElementState& element,
                                              std::string_view attribute) const;
  Clock::Duration messagingTimeoutLocked(const ElementState& element) const;

  mutable std::mutex mutex_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace platform
