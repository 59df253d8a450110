// A running application of the simulated desktop, as the workspace lists it: bundle identifier,
// process id, bundle location and whether it has terminated. The objects stay the same for the
// life of the scenario, so a terminated application keeps answering with isTerminated().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/URL.h"

namespace platform {

class NSRunningApplication {
 public:
  // What the application does with a Command-V posted while it is frontmost.
  enum class PasteBehavior {
    ignore,                     // nothing
    insert,                     // puts the clipboard's text into its focused element and posts
                                // "AXValueChanged" about that element
    insertWithoutNotification,  // the same without the notification
  };

  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  pid_t processIdentifier() const { return pid_; }
  const std::optional<URL>& bundleURL() const { return bundleURL_; }
  bool isTerminated() const { return terminated_.load(); }

  // Asks to bring the application to the front, with no options. The simulated application comes
  // to the front unless its scenario says it does not, or it has terminated; returns whether it
  // did.
  bool activate();

  // The listed applications whose bundle identifier is `bundleIdentifier`, in list order.
  static std::vector<std::shared_ptr<NSRunningApplication>> runningApplicationsWithBundleIdentifier(
      std::string_view bundleIdentifier);
  // The listed application with process id `pid`, or null.
  static std::shared_ptr<NSRunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

 private:
  friend class SimulatedDesktop;
  NSRunningApplication() = default;

  std::optional<std::string> bundleIdentifier_;
  pid_t pid_ = 0;
  std::optional<URL> bundleURL_;
  std::optional<pid_t> parentPid_;
  bool activates_ = true;
  PasteBehavior pasteBehavior_ = PasteBehavior::ignore;
  std::atomic<bool> terminated_{false};
};

}  // namespace platform
