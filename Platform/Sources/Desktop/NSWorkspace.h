// The workspace: which applications run and which one is frontmost. The frontmost application is
// the one with keyboard focus, which the accessibility side of the simulated machine keeps
// (SimulatedAccessibility::focusedApplication), so both always agree.
#pragma once

#include <memory>
#include <vector>

#include "Desktop/NSRunningApplication.h"

namespace platform {

class NSWorkspace {
 public:
  static NSWorkspace& shared();

  // The running applications, in the scenario's order.
  std::vector<std::shared_ptr<NSRunningApplication>> runningApplications() const;
  // The frontmost application, or null when there is none or it is not a listed application.
  std::shared_ptr<NSRunningApplication> frontmostApplication() const;

 private:
  NSWorkspace() = default;
};

}  // namespace platform
