/*
 * Answers which applications run and which is frontmost by asking the simulated desktop each time;
 * both calls raise the desktop's query count.
 */
#include "Desktop/NSWorkspace.h"

#include "Desktop/SimulatedDesktop.h"

namespace platform {

NSWorkspace& NSWorkspace::shared() {
  static NSWorkspace workspace;
  return workspace;
}

std::vector<std::shared_ptr<NSRunningApplication>> NSWorkspace::runningApplications() const {
  return SimulatedDesktop::shared().runningApplications();
}

std::shared_ptr<NSRunningApplication> NSWorkspace::frontmostApplication() const {
  return SimulatedDesktop::shared().frontmostApplication();
}

}  // namespace platform
