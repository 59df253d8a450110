/*
 * Registers an accessibility observer with the target application and lets its callback set a flag
 * that the waiting loop polls. The calls belong in the order start, arm, waitForPasteEvidence: the
 * callback discards what arrives before arming. The flag is never reset, so one verifier serves
 * one paste.
 */
#include "HotkeyMonitor/PasteVerifier.h"

#include <chrono>

#include "Accessibility/AXAttributeReads.h"
#include "Concurrency/MachineClock.h"
#include "Concurrency/RunLoop.h"

namespace sablewick {

namespace {

using namespace std::chrono_literals;

constexpr platform::Clock::Duration kRunLoopSlice = 10ms;
// The notified element and 19 of its ancestors.
constexpr int kMaximumComparedElements = 20;

}  // namespace

bool PasteVerifier::start(pid_t pid, const platform::AXUIElement& focusedElement) {
  // Set before registering, because the callback ignores notifications while there is no element
  // to compare with.
  state_.focusedElement = focusedElement;
  std::shared_ptr<platform::AXObserver> observer;
  if (platform::AXObserverCreate(pid, &PasteVerifier::observerCallback, observer) !=
      platform::AXError::success) {
    return false;
  }
  const platform::AXUIElement application = platform::AXUIElementCreateApplication(pid);
  bool registered = false;
  for (const char* notification : {"AXValueChanged", "AXSelectedTextChanged"}) {
    // `|=` does not short-circuit, so the second notification is requested even when the first
    // succeeded; either one is enough to observe.
    registered |= platform::AXObserverAddNotification(*observer, application, notification,
                                                      &state_) == platform::AXError::success;
  }
  if (!registered) return false;
  // Without its source on the run loop the observer would deliver nothing; keeping it in
  // `observer_` holds it beyond this function.
  platform::RunLoop::current().addSource(platform::AXObserverGetRunLoopSource(*observer));
  observer_ = std::move(observer);
  return true;
}

bool PasteVerifier::waitForPasteEvidence(platform::Clock::Duration timeout) {
  std::shared_ptr<platform::Clock> clock = platform::machineClock();
  const platform::Clock::Instant deadline = platform::Clock::deadlineAfter(clock->now(), timeout);
  while (clock->now() < deadline) {
    if (state_.consumed) return true;
    platform::RunLoop::current().runUntil(platform::Clock::deadlineAfter(clock->now(), kRunLoopSlice));
  }
  return state_.consumed;
}

void PasteVerifier::observerCallback(platform::AXObserver& /*observer*/,
                                     const platform::AXUIElement& element,
                                     const std::string& notification, void* refcon) {
  State& state = *static_cast<State*>(refcon);
  if (!state.armed || state.consumed || !state.focusedElement) return;
  // A selection change counts without looking at `element`, so no walk up the tree is needed.
  if (notification == "AXSelectedTextChanged") {
    state.consumed = true;
    return;
  }
  std::optional<platform::AXUIElement> current = element;
  // Climbs from the changed element towards the root: for a text node in a group in the focused
  // area, the third comparison matches. A missing parent ends the climb, and the limit bounds the
  // number of attribute reads in a deep tree.
  for (int compared = 0; current && compared < kMaximumComparedElements; ++compared) {
    if (*current == *state.focusedElement) {
      state.consumed = true;
      return;
    }
    current = copyElement("AXParent", *current);
  }
}

}  // namespace sablewick
