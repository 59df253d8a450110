/*
 * Makes keyboard events as plain values and hands posted ones to the simulated desktop; flags have
 * to be set before posting, since the desktop reads them then.
 */
#include "Desktop/CGEvent.h"

#include "Desktop/SimulatedDesktop.h"

namespace platform {

std::shared_ptr<CGEvent> CGEventCreateKeyboardEvent(CGKeyCode virtualKey, bool keyDown) {
  if (SimulatedDesktop::shared().keyboardEventsFail()) return nullptr;
  return std::make_shared<CGEvent>(CGEvent{virtualKey, keyDown, 0});
}

void CGEventSetFlags(CGEvent& event, CGEventFlags flags) { event.flags = flags; }

void CGEventPost(CGEventTapLocation tap, const CGEvent& event) {
  SimulatedDesktop::shared().post(tap, event);
}

}  // namespace platform
