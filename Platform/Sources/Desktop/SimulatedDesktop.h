// SimulatedDesktop is the desktop side of the simulated machine: the running applications and
// their bundles, the general pasteboard, the keyboard and modifier events, the window list, and
// what each application does with a pasted Command-V. The workspace, pasteboard, event, keyboard,
// window-list, bundle and process-table calls of this module answer from the shared instance; the
// frontmost application is the accessibility side's focused application.
//
// The shared instance loads the scenario member "desktop" (Foundation/Scenario.h) on first use;
// without one it is empty. Tests load the same JSON in-process with load(). docs/scenario-file.md
// describes the format:
//
//   {"applications": [{"bundleIdentifier": "com.example.notes", "pid": 501, "paste": "insert"}],
//    "pasteboard": [[{"type": "public.utf8-plain-text", "data": "copied"}]],
//    "events": [{"at": 0.1, "flags": 8388608}, {"at": 0.2, "flags": 0}],
//    "windowList": [{"kCGWindowOwnerName": "Finder", "kCGWindowLayer": 0}]}
//
// The events are timers on the main run loop, at their "at" seconds after the load on the machine
// clock, and reach the event monitors while the main thread runs that loop. Every operation is
// safe from any thread; monitor handlers run outside the lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Desktop/Bundle.h"
#include "Desktop/CGEvent.h"
#include "Desktop/CGWindowList.h"
#include "Desktop/NSEvent.h"
#include "Desktop/NSPasteboard.h"
#include "Desktop/NSRunningApplication.h"
#include "Desktop/NSWorkspace.h"
#include "Desktop/ProcessTable.h"

namespace platform {

class SimulatedDesktop {
 public:
  struct PostedKeyboardEvent {
    CGEventTapLocation tap;
    CGEvent event;
  };

  static SimulatedDesktop& shared();

  // Replaces the machine by the one `json` describes and schedules its events. Throws
  // platform::Error when it does not follow the format. Events of the replaced machine that have
  // not fired never will; event monitors stay registered.
  void load(std::string_view json);
  void reset() { load("{}"); }

  // Delivers a flags-changed event with `flags` to the global monitors (the local ones when
  // `local` is set) now, on the calling thread.
  void postFlagsChanged(NSEventModifierFlags flags, bool local = false);
  void setTerminated(pid_t pid, bool terminated);

  // The keyboard events posted so far, in order.
  std::vector<PostedKeyboardEvent> postedKeyboardEvents() const;
  // How often the running applications were asked for (listed, looked up or the frontmost one).
  std::size_t workspaceQueryCount() const;

 private:
  friend class NSEvent;
  friend class NSPasteboard;
  friend class NSRunningApplication;
  friend class NSWorkspace;
  friend class Bundle;
  friend std::shared_ptr<CGEvent> CGEventCreateKeyboardEvent(CGKeyCode, bool);
  friend void CGEventPost(CGEventTapLocation, const CGEvent&);
  friend std::optional<PropertyList> CGWindowListCopyWindowInfo(CGWindowListOption, CGWindowID);
  friend std::optional<pid_t> ProcessTable::parentProcessIdentifier(pid_t);

  struct Machine;
  class ScenarioReader;

  SimulatedDesktop();

  // Workspace.
  std::vector<std::shared_ptr<NSRunningApplication>> runningApplications();
  std::shared_ptr<NSRunningApplication> frontmostApplication();
  bool activate(NSRunningApplication& application);
  std::optional<Bundle> bundleAt(const URL& url);
  std::optional<pid_t> parentProcessIdentifier(pid_t pid);

  // Pasteboard; every change is journaled.
  std::vector<NSPasteboardItem> pasteboardItems() const;
  long changePasteboard(const std::function<bool(std::vector<NSPasteboardItem>&)>& change,
                        bool countsAsChange, bool* succeeded = nullptr);
  long pasteboardChangeCount() const;

  // Events.
  std::shared_ptr<NSEventMonitor> addMonitor(
      NSEventMask mask, bool local, std::function<void(const NSEvent&)> handler);
  void removeMonitor(const std::shared_ptr<NSEventMonitor>& monitor);
  bool keyboardEventsFail() const;
  void post(CGEventTapLocation tap, const CGEvent& event);
  void pasteIntoFrontmostApplication();
  std::optional<PropertyList> windowList(CGWindowListOption option);

  void scheduleEvents(std::uint64_t generation);

  mutable std::mutex mutex_;
  std::unique_ptr<Machine> machine_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<NSEventMonitor>> monitors_;
};

}  // namespace platform
