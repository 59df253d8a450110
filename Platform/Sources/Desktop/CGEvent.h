// Keyboard events made and posted as if typed, such as the Command-V that pastes. In the
// simulated desktop a posted Command-V key-down makes the frontmost application paste the
// clipboard's text into its focused element, as that application's scenario says
// (SimulatedDesktop.h).
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

using CGKeyCode = std::uint16_t;
using CGEventFlags = std::uint64_t;

namespace CGEventFlag {
inline constexpr CGEventFlags maskCommand = 0x100000;
}

// Where an event enters the event stream; the HID tap is where the keyboard's own events enter.
enum class CGEventTapLocation { hidEventTap, sessionEventTap, annotatedSessionEventTap };

struct CGEvent {
  CGKeyCode keyCode = 0;
  bool keyDown = false;
  CGEventFlags flags = 0;
};

// A keyboard event for `virtualKey`, made without an event source; null when the system cannot
// make one (the scenario's "keyboardEventsFail").
std::shared_ptr<CGEvent> CGEventCreateKeyboardEvent(CGKeyCode virtualKey, bool keyDown);
void CGEventSetFlags(CGEvent& event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, const CGEvent& event);

}  // namespace platform
