// PasteVerifier watches the target application while a paste is under way and notes evidence that
// the text landed: the selection changed anywhere in the application, or the value of the focused
// element or of an element inside it changed. Notifications arrive through the current run loop,
// so evidence is seen only while the waiting code runs that loop.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "Accessibility/AXObserver.h"
#include "Accessibility/AXUIElement.h"
#include "Concurrency/Clock.h"

namespace sablewick {

class PasteVerifier {
 public:
  // Shared with the observer callback, which runs only while the paste drives the run loop, so
  // neither needs a lock.
  struct State {
    std::optional<platform::AXUIElement> focusedElement;
    bool armed = false;
    bool consumed = false;
  };

  PasteVerifier() = default;
  // The observer holds the state's address.
  PasteVerifier(const PasteVerifier&) = delete;
  PasteVerifier& operator=(const PasteVerifier&) = delete;

  // Observes application `pid` for value and selection changes about `focusedElement`. Returns
  // whether it observes: false when the observer cannot be made or neither registration succeeds.
  bool start(pid_t pid, const platform::AXUIElement& focusedElement);
  // From now on, notifications count as evidence.
  void arm() { state_.armed = true; }
  // Runs the current run loop in slices of 0.01 s until evidence is seen (true) or `timeout` has
  // passed (whether evidence came at the last moment).
  bool waitForPasteEvidence(platform::Clock::Duration timeout);

 private:
  static void observerCallback(platform::AXObserver& observer,
                               const platform::AXUIElement& element,
                               const std::string& notification, void* refcon);

  State state_;
  std::shared_ptr<platform::AXObserver> observer_;
};

}  // namespace sablewick
