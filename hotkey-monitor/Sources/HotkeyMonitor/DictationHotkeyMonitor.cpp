/*
 * Turns flags-changed events into "start" and "stop" lines by comparing each event's modifiers
 * with the required set and remembering whether the chord was held. runMonitor owns the monitor,
 * starts it, and then stays in the application's run loop until SIGTERM leads to stop and
 * terminate. The held state and the event monitors are touched on the main thread, which is why
 * the signal handler hops there first.
 */
#include "HotkeyMonitor/DictationHotkeyMonitor.h"

#include <csignal>
#include <optional>
#include <string>

#include "Concurrency/DispatchQueue.h"
#include "Concurrency/DispatchSourceSignal.h"
#include "Concurrency/RunLoop.h"
#include "Desktop/NSApplication.h"
#include "Desktop/NSWorkspace.h"
#include "HotkeyMonitor/OutputLine.h"

namespace sablewick {

namespace {

using platform::NSEvent;

std::string startLine() {
  std::shared_ptr<platform::NSRunningApplication> frontmost =
      platform::NSWorkspace::shared().frontmostApplication();
  // A missing application, a missing identifier and an empty one all give the bare word, so no
  // line ends in a dangling space.
  if (!frontmost || !frontmost->bundleIdentifier() || frontmost->bundleIdentifier()->empty()) {
    return "start";
  }
  return "start " + *frontmost->bundleIdentifier();
}

}  // namespace

void DictationHotkeyMonitor::start() {
  platform::NSApplication::shared().setActivationPolicy(
      platform::NSApplicationActivationPolicy::prohibited);
  // The object keeps the monitor handles, so handlers that held it strongly could keep it alive in
  // a cycle.
  std::weak_ptr<DictationHotkeyMonitor> weakMonitor = weak_from_this();
  globalMonitor_ = NSEvent::addGlobalMonitorForEvents(
      platform::NSEventMaskFlagsChanged, [weakMonitor](const NSEvent& event) {
        if (auto monitor = weakMonitor.lock()) monitor->handleFlagsChanged(event);
      });
  localMonitor_ = NSEvent::addLocalMonitorForEvents(
      platform::NSEventMaskFlagsChanged, [weakMonitor](const NSEvent& event) {
        if (auto monitor = weakMonitor.lock()) monitor->handleFlagsChanged(event);
        // A local monitor can swallow an event by returning nothing; handing it back lets the
        // application process it as usual.
        return std::optional<NSEvent>(event);
      });
}

void DictationHotkeyMonitor::stop() {
  if (globalMonitor_) NSEvent::removeMonitor(globalMonitor_);
  if (localMonitor_) NSEvent::removeMonitor(localMonitor_);
  globalMonitor_ = nullptr;
  localMonitor_ = nullptr;
}

void DictationHotkeyMonitor::handleFlagsChanged(const NSEvent& event) {
  const platform::NSEventModifierFlags flags =
      event.modifierFlags() & platform::NSEventModifierFlag::deviceIndependentFlagsMask;
  // With control and option required, holding control, option and shift still matches, because
  // shift is masked out before the comparison.
  const bool chordHeld = (flags & requiredFlags_) == requiredFlags_;
  // Only a change of state prints: further modifier events while the chord stays held give no
  // second "start".
  if (chordHeld && !isHoldingAllModifiers_) {
    isHoldingAllModifiers_ = true;
    writeOutputLine(startLine());
    return;
  }
  if (!chordHeld && isHoldingAllModifiers_) {
    isHoldingAllModifiers_ = false;
    writeOutputLine("stop");
  }
}

void runMonitor(platform::NSEventModifierFlags shortcut) {
  platform::NSApplication& application = platform::NSApplication::shared();
  auto monitor = std::make_shared<DictationHotkeyMonitor>(shortcut);
  monitor->start();

  // The signal source delivers on a queue of its own; the handler moves over to the main run
  // loop, so that it runs on the main thread like everything else here.
  auto signalQueue = std::make_shared<platform::DispatchQueue>("sablewick-hotkey-monitor.signals");
  platform::DispatchSourceSignal termination(SIGTERM, signalQueue);
  // The default action of SIGTERM would end the process at once; the dispatch source still sees
  // the signal when it is ignored.
  std::signal(SIGTERM, SIG_IGN);
  termination.setEventHandler([monitor] {
    platform::RunLoop::main().perform([monitor] {
      monitor->stop();
      platform::NSApplication::shared().terminate();
    });
  });
  termination.resume();
  application.run();
  termination.cancel();
}

}  // namespace sablewick
