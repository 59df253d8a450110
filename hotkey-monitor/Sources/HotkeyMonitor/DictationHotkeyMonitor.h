// DictationHotkeyMonitor watches the modifier keys and reports on standard output when the
// dictation chord becomes fully held ("start <bundle id of the frontmost application>", or
// "start" alone) and when a key of it is let go after that ("stop"). Other modifiers held at the
// same time do not matter. It runs on the main thread, fed by the main run loop.
#pragma once

#include <memory>

#include "Desktop/NSEvent.h"

namespace sablewick {

class DictationHotkeyMonitor : public std::enable_shared_from_this<DictationHotkeyMonitor> {
 public:
  explicit DictationHotkeyMonitor(platform::NSEventModifierFlags requiredFlags)
      : requiredFlags_(requiredFlags) {}

  // Makes the application one without Dock icon or menu bar and registers the global and the
  // local flags-changed monitors. The object must be owned by a shared_ptr.
  void start();
  // Removes both monitors. Prints nothing, even while the chord is held.
  void stop();
  void handleFlagsChanged(const platform::NSEvent& event);

 private:
  std::shared_ptr<platform::NSEventMonitor> globalMonitor_;
  std::shared_ptr<platform::NSEventMonitor> localMonitor_;
  bool isHoldingAllModifiers_ = false;
  platform::NSEventModifierFlags requiredFlags_;
};

// Runs the chord monitor for `shortcut` until SIGTERM; returns when the application has ended.
void runMonitor(platform::NSEventModifierFlags shortcut);

}  // namespace sablewick
