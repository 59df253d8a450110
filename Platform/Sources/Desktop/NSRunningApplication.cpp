/*
 * Finds and activates applications through the simulated desktop; each lookup scans a fresh copy
 * of its list and counts as a workspace query even when nothing matches.
 */
#include "Desktop/NSRunningApplication.h"

#include "Desktop/SimulatedDesktop.h"

namespace platform {

bool NSRunningApplication::activate() { return SimulatedDesktop::shared().activate(*this); }

std::vector<std::shared_ptr<NSRunningApplication>>
NSRunningApplication::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
  std::vector<std::shared_ptr<NSRunningApplication>> matching;
  for (auto& application : SimulatedDesktop::shared().runningApplications()) {
    // An application without a bundle identifier does not match even an empty argument, since an
    // empty optional never equals a string.
    if (application->bundleIdentifier_ == bundleIdentifier) matching.push_back(application);
  }
  return matching;
}

std::shared_ptr<NSRunningApplication> NSRunningApplication::runningApplicationWithProcessIdentifier(
    pid_t pid) {
  for (auto& application : SimulatedDesktop::shared().runningApplications()) {
    if (application->pid_ == pid) return application;
  }
  return nullptr;
}

}  // namespace platform
