/*
 * Takes one snapshot of the running applications, describes those that have a bundle identifier,
 * then matches the targets against it and wraps the windows of each match as nodes. For Zoom it
 * first drops home windows and may press a menu item, which needs the raw elements and so comes
 * before the wrapping. Attempt counts and the set of processes already pressed outlast a call;
 * both are keyed by process identifier and share one lock.
 */
#include "SpeakerLens/SystemMeetingSurfaceSource.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>

#include "Accessibility/AXAttributeReads.h"
#include "Accessibility/AXTrust.h"
#include "Desktop/Bundle.h"
#include "Desktop/NSRunningApplication.h"
#include "Desktop/NSWorkspace.h"
#include "Desktop/ProcessTable.h"
#include "SpeakerLens/AXElementNode.h"
#include "SpeakerLens/BoundedAXSearch.h"
#include "SpeakerLens/CharacterText.h"
#include "SpeakerLens/MeetingProcessDescriptor.h"
#include "SpeakerLens/ZoomParticipantsMenuItem.h"
#include "SpeakerLens/ZoomWindowFilter.h"

namespace sablewick {
namespace {

using platform::AXUIElement;
using platform::copyElement;
using platform::copyElements;
using platform::copyString;
using Predicate = bool (*)(const AXUIElement&);

std::optional<AXUIElement> search(const std::vector<AXUIElement>& roots, Predicate matches) {
  return boundedAXSearch(roots, SystemMeetingSurfaceSource::kSearchMaxNodes,
                         SystemMeetingSurfaceSource::kSearchMaxDepth, matches);
}

// A meeting's video tiles describe their audio ("Ada, Computer audio muted, ...").
bool zoomMeetingIsVisible(const AXUIElement& element) {
  // A missing attribute is an empty optional, which equals no literal, so an element without a
  // role fails here. The description is read only for tab groups.
  if (copyString("AXRole", element) != "AXTabGroup") return false;
  const std::optional<std::string> description = copyString("AXDescription", element);
  return description && CharacterText::firstIndexIgnoringCase(*description, ", Computer audio");
}

bool zoomParticipantRosterIsVisible(const AXUIElement& element) {
  return copyString("AXIdentifier", element) == "ZMHCTableItemType_PANELIST";
}

// All four attributes are read for each element tested, since they are arguments evaluated before
// the match is decided.
bool zoomParticipantsMenuItem(const AXUIElement& element) {
  return ZoomParticipantsMenuItem::matches(
      copyString("AXRole", element), copyString("AXTitle", element),
      copyString("AXIdentifier", element), copyString("AXMenuItemCmdChar", element));
}

MeetingProcessDescriptor describe(const platform::NSRunningApplication& application) {
  MeetingProcessDescriptor process;
  process.processIdentifier = application.processIdentifier();
  // A parent that cannot be determined is recorded as 0.
  process.parentProcessIdentifier =
      platform::ProcessTable::parentProcessIdentifier(application.processIdentifier()).value_or(0);
  process.bundleIdentifier = application.bundleIdentifier().value_or("");
  if (const auto& location = application.bundleURL()) {
    // An unreadable version becomes an empty string here, so the descriptor no longer tells it
    // from an empty one.
    process.version = bundleVersion(*location).value_or("");
  }
  return process;
}

}  // namespace

MeetingSurfaceResolution SystemMeetingSurfaceSource::resolve(
    const std::vector<MeetingSpeakerTarget>& targets) {
  MeetingSurfaceResolution resolution;
  if (!platform::AXIsProcessTrusted()) return resolution;
  resolution.accessibilityTrusted = true;

  // One look at the workspace and the process table serves every target.
  const auto applications = platform::NSWorkspace::shared().runningApplications();
  // Holds all applications with a bundle identifier, not just the targets' own, because the engine
  // lookup below searches the whole list.
  std::vector<MeetingProcessDescriptor> processes;
  for (const auto& application : applications) {
    if (application->bundleIdentifier()) processes.push_back(describe(*application));
  }

  for (const MeetingSpeakerTarget& target : targets) {
    for (const auto& application : applications) {
      if (application->bundleIdentifier() != target.sourceBundleId) continue;
      const std::int32_t pid = application->processIdentifier();
      auto surface = std::make_shared<ResolvedMeetingSurface>();
      surface->adapter = target.adapter;
      surface->sourceBundleId = target.sourceBundleId;
      surface->engineBundleId = target.engineBundleId;
      surface->processIdentifier = pid;

      // The descriptors come from the same `applications` list, filtered only by having a bundle
      // identifier, so a matched application is found here.
      auto source = std::find_if(processes.begin(), processes.end(), [pid](const auto& process) {
        return process.processIdentifier == pid;
      });
      assert(source != processes.end() && "an application with a bundle id has a descriptor");
      const std::optional<MeetingProcessDescriptor> engine =
          resolveMeetingEngineProcess(*source, target.engineBundleId, processes);
      if (!engine) {
        // The surface is still reported, without engine version or windows, so the result shows
        // that the application was running.
        resolution.surfaces.push_back(std::move(surface));
        continue;
      }
      surface->engineVersion = engine->version;

      const AXUIElement element = platform::AXUIElementCreateApplication(pid);
      // Must precede the window request, so that an application that does not answer holds it up
      // only briefly.
      platform::AXUIElementSetMessagingTimeout(element, kMessagingTimeout);
      std::vector<AXUIElement> windows = copyElements("AXWindows", element);
      if (target.adapter == MeetingSpeakerAdapter::zoom) {
        // Done before the meeting search, so neither that search nor the reported surface sees a
        // home window.
        std::erase_if(windows, [](const AXUIElement& window) {
          return ZoomWindowFilter::isHomeWindow(copyString("AXTitle", window));
        });
        // Must run before the loop below moves the elements out of `windows`. The list was copied
        // before the press, so a roster that opens as a new window can appear only in a later
        // resolution.
        requestZoomParticipantPanelIfNeeded(element, pid, windows);
      }
      for (auto& window : windows) {
        surface->windows.push_back(std::make_shared<AXElementNode>(std::move(window)));
      }
      resolution.surfaces.push_back(std::move(surface));
    }
  }
  return resolution;
}

void SystemMeetingSurfaceSource::requestZoomParticipantPanelIfNeeded(
    const AXUIElement& application, std::int32_t processIdentifier,
    const std::vector<AXUIElement>& windows) {
  // Without a visible meeting nothing is pressed and no attempt is used up.
  if (!search(windows, zoomMeetingIsVisible)) return;
  if (search(windows, zoomParticipantRosterIsVisible)) return;
  {
    std::lock_guard guard(participantPanelLock_);
    if (participantPanelRequested_.contains(processIdentifier)) return;
    // A process seen for the first time gets a count of 0. Checking and counting under one lock
    // keeps two callers from sharing the last attempt: calls that find 0 to 4 go on and leave 1 to
    // 5, and a call that finds 5 returns.
    int& attempts = participantPanelAttempts_[processIdentifier];
    if (attempts >= kMaxParticipantPanelAttempts) return;
    ++attempts;
  }
  const std::optional<AXUIElement> menuBar = copyElement("AXMenuBar", application);
  if (!menuBar) return;
  const std::optional<AXUIElement> item = search({*menuBar}, zoomParticipantsMenuItem);
  if (!item) return;
  if (platform::AXUIElementPerformAction(*item, "AXPress") != platform::AXError::success) return;
  // Success is only the reply to the press. From here on the process returns early above, so
  // closing the list later does not lead to another press.
  std::lock_guard guard(participantPanelLock_);
  participantPanelRequested_.insert(processIdentifier);
}

std::optional<std::string> bundleVersion(const platform::URL& location) {
  const std::optional<platform::Bundle> bundle = platform::Bundle::withURL(location);
  if (!bundle) return std::nullopt;
  const auto value = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (!value || !value->stringValue()) return std::nullopt;
  return *value->stringValue();
}

}  // namespace sablewick
