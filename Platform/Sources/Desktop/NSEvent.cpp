#include "Desktop/NSEvent.h"

#include <utility>

#include "Desktop/SimulatedDesktop.h"

namespace platform {

std::shared_ptr<NSEventMonitor> NSEvent::addGlobalMonitorForEvents(
    NSEventMask mask, std::function<void(const NSEvent&)> handler) {
  return SimulatedDesktop::shared().addMonitor(mask, false, std::move(handler));
}

std::shared_ptr<NSEventMonitor> NSEvent::addLocalMonitorForEvents(
    NSEventMask mask, std::function<std::optional<NSEvent>(const NSEvent&)> handler) {
  // The event a local handler passes on has nowhere further to go in the simulated application.
  return SimulatedDesktop::shared().addMonitor(
      mask, true, [handler = std::move(handler)](const NSEvent& event) { handler(event); });
}

void NSEvent::removeMonitor(const std::shared_ptr<NSEventMonitor>& monitor) {
  SimulatedDesktop::shared().removeMonitor(monitor);
}

}  // namespace platform
