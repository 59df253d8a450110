/*
 * Drives the simulated desktop with JSON scenarios and checks what the AppKit and CoreGraphics
 * style calls then report. A scenario supplies the pasteboard, timed events, applications, bundles
 * and window list, while focus and element values live in SimulatedAccessibility, so several tests
 * prepare both. The fixture installs an auto-advancing clock as the machine clock, and a test runs
 * the run loop up to a chosen time to let events arrive. Both simulations are shared by the whole
 * process, so the fixture resets them after each test.
 */
#include "Desktop/SimulatedDesktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Accessibility/SimulatedAccessibility.h"
#include "Concurrency/AutoAdvancingClock.h"
#include "Concurrency/MachineClock.h"
#include "Concurrency/RunLoop.h"
#include "Desktop/CGGeometry.h"
#include "Foundation/Error.h"

namespace {

using namespace std::chrono_literals;
using platform::NSPasteboard;
using platform::NSPasteboardItem;
using platform::NSRunningApplication;
using platform::NSWorkspace;
using platform::SimulatedAccessibility;
using platform::SimulatedDesktop;

class SimulatedDesktopTests : public ::testing::Test {
 protected:
  void SetUp() override { platform::setMachineClock(clock_); }
  void TearDown() override {
    SimulatedDesktop::shared().reset();
    SimulatedAccessibility::shared().reset();
    platform::setMachineClock(nullptr);
  }

  // Flattens the general pasteboard into one list per item, each holding pairs of type and data in
  // the order the item reports them, so that a single comparison checks item boundaries, type
  // order and data together. A type that is present but has no data gets a placeholder, which
  // keeps it distinct from a type that is absent.
  static std::vector<std::vector<std::pair<std::string, std::string>>> pasteboardContents() {
    std::vector<std::vector<std::pair<std::string, std::string>>> contents;
    for (const NSPasteboardItem& item : NSPasteboard::general().pasteboardItems()) {
      auto& entries = contents.emplace_back();
      for (const std::string& type : item.types()) {
        std::optional<platform::Data> data = item.dataForType(type);
        entries.emplace_back(type, data ? std::string(data->view()) : "<none>");
      }
    }
    return contents;
  }

  std::shared_ptr<platform::AutoAdvancingClock> clock_ =
      std::make_shared<platform::AutoAdvancingClock>();
};

TEST_F(SimulatedDesktopTests, PasteboardKeepsItemsApartWithTheirTypesInOrder) {
  SimulatedDesktop::shared().load(R"({"pasteboard": [
      [{"type": "public.utf8-plain-text", "data": "one"}],
      [{"type": "public.html", "data": "<b>two</b>"}, {"type": "public.promised"}]]})");
  using Contents = decltype(pasteboardContents());
  EXPECT_EQ(pasteboardContents(), (Contents{{{"public.utf8-plain-text", "one"}},
                                            {{"public.html", "<b>two</b>"},
                                             {"public.promised", "<none>"}}}));
  NSPasteboard& pasteboard = NSPasteboard::general();
  // The HTML is in the second item only, so the lookup by type has to search past the first item.
  EXPECT_EQ(pasteboard.stringForType("public.html"), "<b>two</b>");

  const long cleared = pasteboard.clearContents();
  EXPECT_TRUE(pasteboard.pasteboardItems().empty());
  EXPECT_TRUE(pasteboard.setString("text", platform::NSPasteboardTypeString));
  EXPECT_EQ(pasteboardContents(), (Contents{{{"public.utf8-plain-text", "text"}}}));

  // Declaring types starts new contents: the earlier text is gone, the count goes up by one, and a
  // type that was not declared is refused afterwards.
  EXPECT_EQ(pasteboard.declareTypes({"a", "b"}), cleared + 1);
  EXPECT_TRUE(pasteboard.setData(platform::Data("B"), "b"));
  EXPECT_FALSE(pasteboard.setData(platform::Data("C"), "c"));  // never declared
  EXPECT_EQ(pasteboardContents(), (Contents{{{"a", "<none>"}, {"b", "B"}}}));

  NSPasteboardItem first;
  first.setStringForType("x", "t1");
  NSPasteboardItem second;
  second.setStringForType("y", "t2");
  second.setStringForType("z", "t1");
  pasteboard.clearContents();
  pasteboard.writeObjects({first, second});
  EXPECT_EQ(pasteboardContents(), (Contents{{{"t1", "x"}}, {{"t2", "y"}, {"t1", "z"}}}));
  // Only declareTypes and the second clearContents added to the count. With cleared at 5, they
  // give 6 and 7, while setString, setData and writeObjects leave it alone.
  EXPECT_EQ(pasteboard.changeCount(), cleared + 2);
}

TEST_F(SimulatedDesktopTests, ScenarioEventsReachTheMonitorsAtTheirTimes) {
  SimulatedDesktop& desktop = SimulatedDesktop::shared();
  const auto start = clock_->now();
  desktop.load(R"({"events": [{"at": 0.1, "flags": 8388608}, {"at": 0.2, "frontmost": 7},
                              {"at": 0.3, "flags": 0, "local": true}, {"at": 0.4, "flags": 1}]})");
  std::vector<std::pair<std::chrono::nanoseconds, std::uint64_t>> global;
  std::vector<std::uint64_t> local;
  auto globalMonitor = platform::NSEvent::addGlobalMonitorForEvents(
      platform::NSEventMaskFlagsChanged, [&](const platform::NSEvent& event) {
        global.emplace_back(clock_->now() - start, event.modifierFlags());
      });
  auto localMonitor = platform::NSEvent::addLocalMonitorForEvents(
      platform::NSEventMaskFlagsChanged, [&](const platform::NSEvent& event) {
        local.push_back(event.modifierFlags());
        return std::optional<platform::NSEvent>(event);
      });

  // Stops between the events at 0.3 and 0.4 seconds, so the last one is still pending when the
  // results are compared.
  platform::RunLoop::main().runUntil(start + 350ms);
  // 8388608 is 0x800000. The event at 0.3 is marked local and reaches the local monitor alone, and
  // the unmarked one at 0.1 reaches the global monitor alone.
  EXPECT_EQ(global, (decltype(global){{100ms, 0x800000}}));
  EXPECT_EQ(local, std::vector<std::uint64_t>{0});
  EXPECT_EQ(SimulatedAccessibility::shared().focusedApplication(), 7);

  platform::NSEvent::removeMonitor(globalMonitor);
  platform::NSEvent::removeMonitor(localMonitor);
  // The event at 0.4 comes due in this stretch, but the removed global monitor must not see it.
  platform::RunLoop::main().runUntil(start + 1s);
  EXPECT_EQ(global.size(), 1u);

  // A new machine drops the events of the old one that have not come yet.
  desktop.load(R"({"events": [{"at": 0.1, "frontmost": 8}]})");
  desktop.load("{}");
  // Runs past the time at which the dropped event would have moved the focus to 8. That 7 remains
  // also shows that loading a desktop scenario leaves the accessibility focus untouched.
  platform::RunLoop::main().runUntil(clock_->now() + 1s);
  EXPECT_EQ(SimulatedAccessibility::shared().focusedApplication(), 7);
}

TEST_F(SimulatedDesktopTests, CommandVMakesTheFrontmostApplicationPasteIntoItsFocusedElement) {
  // The accessibility tree is loaded once, before the loop, and survives the desktop loads inside
  // it. The selection covers five characters from offset 6, so world is what a paste replaces in
  // hello world.
  SimulatedAccessibility::shared().load(R"({"trusted": true, "focusedApplication": 1,
      "applications": [{"pid": 1, "focusedElement": "f", "windows": [{"children": [
          {"id": "f", "value": "hello world",
           "attributes": {"AXSelectedTextRange": {"location": 6, "length": 5}}}]}]}]})");
  struct Row {
    const char* behavior;
    std::string value;
    bool notified;
  };
  const std::vector<Row> rows = {
      {"insert", "hello there", true},
      {"insertWithoutNotification", "hello there", false},
      {"ignore", "hello world", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behavior);
    // Each load replaces the desktop state, so the keyboard event posted in the row before is
    // forgotten and the count of one below holds in every row.
    SimulatedDesktop::shared().load(std::string(R"({"applications": [{"pid": 1, "paste": ")") +
                                    row.behavior + R"("}]})");
    platform::AXUIElement field = *SimulatedAccessibility::shared().element("f");
    // Earlier rows may have changed the text and the selection, so both are put back, and this
    // happens before the observer of this row exists.
    SimulatedAccessibility::shared().setAttributeValue(field, "AXValue",
                                                       platform::AXAttributeValue::string("hello world"));
    SimulatedAccessibility::shared().setAttributeValue(
        field, "AXSelectedTextRange", platform::AXAttributeValue::range({6, 5}));
    NSPasteboard::general().clearContents();
    NSPasteboard::general().setString("there", platform::NSPasteboardTypeString);

    // The callback captures nothing and gets a null context, so it can reach the flag only because
    // the flag is static. A static is initialised once, so it has to be cleared for each row.
    static bool notified;
    notified = false;
    std::shared_ptr<platform::AXObserver> observer;
    platform::AXObserverCreate(
        1, [](platform::AXObserver&, const platform::AXUIElement&, const std::string&, void*) {
          notified = true;
        },
        observer);
    platform::AXObserverAddNotification(*observer, platform::AXUIElementCreateApplication(1),
                                        "AXValueChanged", nullptr);
    platform::RunLoop::current().addSource(platform::AXObserverGetRunLoopSource(*observer));

    std::shared_ptr<platform::CGEvent> keyDown = platform::CGEventCreateKeyboardEvent(9, true);
    platform::CGEventSetFlags(*keyDown, platform::CGEventFlag::maskCommand);
    platform::CGEventPost(platform::CGEventTapLocation::hidEventTap, *keyDown);
    platform::RunLoop::current().runUntil(clock_->now() + 10ms);

    EXPECT_EQ(*SimulatedAccessibility::shared().attributeValue(field, "AXValue")->stringValue(),
              row.value);
    EXPECT_EQ(notified, row.notified);
    ASSERT_EQ(SimulatedDesktop::shared().postedKeyboardEvents().size(), 1u);
    EXPECT_EQ(SimulatedDesktop::shared().postedKeyboardEvents()[0].event.flags,
              platform::CGEventFlag::maskCommand);
  }
  SimulatedDesktop::shared().load(R"({"keyboardEventsFail": true})");
  EXPECT_EQ(platform::CGEventCreateKeyboardEvent(9, true), nullptr);
}

TEST_F(SimulatedDesktopTests, WorkspaceListsApplicationsAndActivatesThem) {
  // The frontmost application is whichever one has the accessibility focus, so it is set there;
  // loading the desktop does not disturb it.
  SimulatedAccessibility::shared().setFocusedApplication(10);
  SimulatedDesktop::shared().load(R"({"applications": [
      {"bundleIdentifier": "com.example.a", "pid": 10, "bundlePath": "/Applications/A.app"},
      {"bundleIdentifier": "com.example.b", "pid": 20, "activates": false},
      {"bundleIdentifier": "com.example.b", "pid": 30, "terminated": true},
      {"pid": 40, "parentPid": 20}]})");
  std::vector<std::shared_ptr<NSRunningApplication>> all = NSWorkspace::shared().runningApplications();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->bundleURL()->path(), "/Applications/A.app");
  EXPECT_FALSE(all[3]->bundleIdentifier().has_value());
  auto matching = NSRunningApplication::runningApplicationsWithBundleIdentifier("com.example.b");
  ASSERT_EQ(matching.size(), 2u);
  EXPECT_TRUE(matching[1]->isTerminated());
  // Pointers are compared here, so the workspace has to hand out the same object for a process
  // each time.
  EXPECT_EQ(NSWorkspace::shared().frontmostApplication(), all[0]);

  // Activation is refused for pid 20, whose scenario says activates is false, and for pid 30,
  // which has terminated. Pid 40 says nothing about either and can be activated.
  EXPECT_FALSE(matching[0]->activate());
  EXPECT_FALSE(matching[1]->activate());
  EXPECT_TRUE(all[3]->activate());
  EXPECT_EQ(NSWorkspace::shared().frontmostApplication(), all[3]);
  EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(20), matching[0]);
  EXPECT_EQ(NSRunningApplication::runningApplicationWithProcessIdentifier(99), nullptr);
  // Six lookups so far: runningApplications, the bundle identifier search, two
  // frontmostApplication calls and two process identifier searches, of which the one for 99 counts
  // although it finds nothing. The calls to activate and isTerminated do not count.
  EXPECT_EQ(SimulatedDesktop::shared().workspaceQueryCount(), 6u);

  SimulatedDesktop::shared().setTerminated(10, true);
  EXPECT_TRUE(all[0]->isTerminated());
  EXPECT_EQ(platform::ProcessTable::parentProcessIdentifier(40), 20);
  EXPECT_EQ(platform::ProcessTable::parentProcessIdentifier(10), std::nullopt);
}

TEST_F(SimulatedDesktopTests, BundlesAnswerFromTheirLocalizedInformationFirst) {
  // The path is given with a trailing slash and asked for without one; both must name the same
  // bundle.
  SimulatedDesktop::shared().load(R"({"bundles": [{"path": "/Applications/A.app/",
      "info": {"CFBundleShortVersionString": "1.0", "CFBundleVersion": 7},
      "localizedInfo": {"CFBundleShortVersionString": "1.0 de"}}]})");
  std::optional<platform::Bundle> bundle =
      platform::Bundle::withURL(platform::URL::fileURL("/Applications/A.app", true));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle->objectForInfoDictionaryKey("CFBundleShortVersionString")->stringValue(),
            "1.0 de");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleVersion")->integerValue(), 7);
  EXPECT_FALSE(bundle->objectForInfoDictionaryKey("CFBundleName"));
  EXPECT_FALSE(platform::Bundle::withURL(platform::URL::fileURL("/Applications/B.app", true)));
}

TEST_F(SimulatedDesktopTests, WindowListFiltersAndReadsRectangles) {
  SimulatedDesktop::shared().load(R"({"windowList": [
      {"kCGWindowOwnerName": "Dock", "kCGWindowLayer": -2147483603, "kCGWindowIsOnscreen": true},
      {"kCGWindowOwnerName": "Hidden", "kCGWindowLayer": 0},
      {"kCGWindowOwnerName": "Shown", "kCGWindowLayer": 0, "kCGWindowIsOnscreen": true,
       "kCGWindowBounds": {"X": 1, "Y": 2.5, "Width": -30, "Height": 40}},
      "not a window"]})");
  auto owners = [](const std::optional<platform::PropertyList>& list) {
    std::vector<std::string> names;
    for (const platform::PropertyList& window : *list->arrayValue()) {
      const platform::PropertyList* owner = window.valueForKey(platform::kCGWindowOwnerName);
      names.push_back(owner ? *owner->stringValue() : "?");
    }
    return names;
  };
  EXPECT_EQ(owners(platform::CGWindowListCopyWindowInfo(platform::kCGWindowListOptionAll, 0)),
            (std::vector<std::string>{"Dock", "Hidden", "Shown", "?"}));
  // Hidden is dropped for not being on screen. Dock is on screen, so it is the desktop element
  // option that removes it, and the plain string passes through both filters.
  std::optional<platform::PropertyList> shown = platform::CGWindowListCopyWindowInfo(
      platform::kCGWindowListOptionOnScreenOnly | platform::kCGWindowListExcludeDesktopElements, 0);
  EXPECT_EQ(owners(shown), (std::vector<std::string>{"Shown", "?"}));

  platform::CGRect rect;
  const platform::PropertyList& window = (*shown->arrayValue())[0];
  ASSERT_TRUE(platform::CGRectMakeWithDictionaryRepresentation(
      *window.valueForKey(platform::kCGWindowBounds), rect));
  EXPECT_EQ(rect.origin.y, 2.5);
  EXPECT_EQ(rect.width(), 30);
  // The window dictionary itself has no X, Y, Width or Height at its top level, so it does not
  // convert to a rectangle.
  EXPECT_FALSE(platform::CGRectMakeWithDictionaryRepresentation(window, rect));

  SimulatedDesktop::shared().load(R"({"windowList": null})");
  EXPECT_FALSE(platform::CGWindowListCopyWindowInfo(platform::kCGWindowListOptionAll, 0));
}

TEST_F(SimulatedDesktopTests, RefusesMalformedScenarios) {
  // In order: an application without a pid, a duplicate pid, an unknown paste behavior, an event
  // that does nothing, a negative time, a pasteboard item that is not a list, a null window and an
  // unknown top-level key.
  const std::vector<const char*> scenarios = {
      R"({"applications": [{"bundleIdentifier": "a"}]})",
      R"({"applications": [{"pid": 1}, {"pid": 1}]})",
      R"({"applications": [{"pid": 1, "paste": "sometimes"}]})",
      R"({"events": [{"at": 1}]})",
      R"({"events": [{"at": -1, "flags": 0}]})",
      R"({"pasteboard": [{"type": "t"}]})",
      R"({"windowList": [null]})",
      R"({"windows": []})",
  };
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    EXPECT_THROW(SimulatedDesktop::shared().load(scenario), platform::Error);
  }
}

}  // namespace
