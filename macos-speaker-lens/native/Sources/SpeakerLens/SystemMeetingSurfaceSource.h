// SystemMeetingSurfaceSource resolves the caller's targets against the running system: the
// workspace's running applications, the process table for their parents, and their windows read
// through Accessibility. Without Accessibility trust it queries nothing and reports exactly that.
//
// For a Zoom meeting whose participant list is closed it opens the list by pressing Zoom's
// participants menu item, so the roster becomes readable: at most once per resolution, and at most
// five times in all for one Zoom process, whether the presses succeed or not; never again after one
// succeeded.
//
// One instance lives as long as its reader; resolve() runs on the reader's queue.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Accessibility/AXUIElement.h"
#include "Foundation/URL.h"
#include "SpeakerLens/MeetingSurfaceSource.h"

namespace sablewick {

class SystemMeetingSurfaceSource : public MeetingSurfaceSource {
 public:
  // Every application element waits this long for its application.
  static constexpr float kMessagingTimeout = 0.2f;
  // Bounds of each search for Zoom's meeting, roster and menu item.
  static constexpr int kSearchMaxNodes = 1000;
  static constexpr int kSearchMaxDepth = 12;
  static constexpr int kMaxParticipantPanelAttempts = 5;

  // Trusted: one surface per target and matching running application, in target order and
  // then the workspace's order. Untrusted: no surfaces.
  MeetingSurfaceResolution resolve(const std::vector<MeetingSpeakerTarget>& targets) override;

  // Presses Zoom's participants menu item when `windows` show a meeting but no roster, within
  // the limits above. Any failure ends the request silently; its attempt stays counted.
  void requestZoomParticipantPanelIfNeeded(const platform::AXUIElement& application,
                                           std::int32_t processIdentifier,
                                           const std::vector<platform::AXUIElement>& windows);

 private:
  // Guards the two fields below; never held across an Accessibility call.
  std::mutex participantPanelLock_;
  std::map<std::int32_t, int> participantPanelAttempts_;
  std::set<std::int32_t> participantPanelRequested_;
};

// The short version string ("CFBundleShortVersionString", localized when the bundle has a
// localized value) of the application bundle at `location`; none when the bundle cannot be opened
// or the value is not a string.
std::optional<std::string> bundleVersion(const platform::URL& location);

}  // namespace sablewick
