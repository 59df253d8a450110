/*
 * Exercises the simulated accessibility tree through the AX calls a client makes, and uses the
 * model's own setters and counters to change it and to check what it recorded. The fixture loads
 * one desktop into the shared model before a test and resets it afterwards, so changes do not leak
 * into the next test. Time-outs are measured on the fixture's clock rather than in real time.
 * Notifications need an observer whose source is on the current run loop, and the tests run that
 * loop by hand to have them delivered.
 */
#include "Accessibility/SimulatedAccessibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/AutoAdvancingClock.h"
#include "Concurrency/MachineClock.h"
#include "Concurrency/RunLoop.h"
#include "Foundation/Error.h"

namespace {

using namespace std::chrono_literals;
using platform::AXAttributeValue;
using platform::AXError;
using platform::AXUIElement;
using platform::SimulatedAccessibility;

// A meeting application (pid 100) with a menu bar and a window, and a second one (pid 200).
constexpr const char* kDesktop = R"({
  "trusted": true,
  "focusedApplication": 100,
  "applications": [
    {"pid": 100, "role": "AXApplication", "focusedElement": "field",
     "menuBar": {"id": "menuBar", "role": "AXMenuBar", "children": [
       {"id": "participants", "role": "AXMenuItem", "title": "Participants",
        "attributes": {"AXMenuItemCmdChar": "U"},
        "actions": {"AXPress": {"addChildren": [{"to": "panel", "children": [
                                   {"identifier": "ZMHCTableItemType_PANELIST"}]}],
                                "setAttributes": [{"of": "panel", "attributes": {"AXTitle": "Open"}}]}}},
       {"id": "broken", "role": "AXMenuItem", "actions": {"AXPress": {"result": "cannotComplete"}}}]},
     "windows": [
       {"id": "window", "role": "AXWindow", "title": "Meeting", "domClassList": ["a", "b"],
        "children": [
          {"id": "field", "role": "AXTextField", "value": "abc",
           "attributes": {"AXSelectedTextRange": {"location": 3, "length": 0}, "AXSize": 5}},
          {"id": "panel", "role": "AXGroup", "description": "slow",
           "failures": {"AXTitle": "cannotComplete"}, "timeouts": ["AXDescription"]}]}]},
    {"pid": 200, "windows": [{"id": "other", "role": "AXWindow", "timeouts": ["AXTitle"]}]}]})";

class SimulatedAccessibilityTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the model loads and comes out after the model is reset, so the
    // model works on the test's clock for the whole test.
    platform::setMachineClock(clock_);
    model().load(kDesktop);
  }
  void TearDown() override {
    model().reset();
    platform::setMachineClock(nullptr);
  }

  static SimulatedAccessibility& model() { return SimulatedAccessibility::shared(); }
  // `id` must name an element of the loaded scenario, because the lookup result is dereferenced at
  // once.
  static AXUIElement element(const char* id) { return *model().element(id); }

  // Reads one attribute and checks the error code on the way. A mismatch is recorded but does not
  // stop the test, so the value is returned in either case; callers that expect an error ignore
  // it.
  static AXAttributeValue read(const AXUIElement& element, const char* attribute,
                               AXError expected = AXError::success) {
    AXAttributeValue value;
    EXPECT_EQ(platform::AXUIElementCopyAttributeValue(element, attribute, value), expected)
        << attribute;
    return value;
  }

  std::shared_ptr<platform::AutoAdvancingClock> clock_ =
      std::make_shared<platform::AutoAdvancingClock>();
};

TEST_F(SimulatedAccessibilityTests, AnswersAttributesAndTheTreeAroundAnElement) {
  AXUIElement application = platform::AXUIElementCreateApplication(100);
  EXPECT_TRUE(application == platform::AXUIElementCreateApplication(100));
  EXPECT_FALSE(application == platform::AXUIElementCreateApplication(200));

  EXPECT_EQ(*read(application, "AXRole").stringValue(), "AXApplication");
  // Kept in a named local because the array reference on the next line must not outlive the value
  // it was taken from.
  const AXAttributeValue childrenValue = read(application, "AXChildren");
  const AXAttributeValue::Array& children = *childrenValue.arrayValue();
  // ASSERT rather than EXPECT, since the indexing below needs both entries. AXChildren lists the
  // menu bar and then the window, which makes two, while AXWindows further down holds the window
  // alone.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(*children[0].elementValue() == element("menuBar"));
  EXPECT_TRUE(*children[1].elementValue() == element("window"));
  EXPECT_EQ(read(application, "AXWindows").arrayValue()->size(), 1u);
  EXPECT_TRUE(*read(application, "AXMenuBar").elementValue() == element("menuBar"));
  EXPECT_TRUE(*read(element("window"), "AXParent").elementValue() == application);
  EXPECT_TRUE(*read(element("field"), "AXParent").elementValue() == element("window"));
  // The application is the root of its tree, so it has no parent to report.
  read(application, "AXParent", AXError::noValue);

  AXUIElement field = element("field");
  EXPECT_EQ(*read(field, "AXValue").stringValue(), "abc");
  // The JSON object with a location and a length comes back as a range. Location 3 with length 0
  // is an empty selection behind the three characters of "abc".
  EXPECT_EQ(read(field, "AXSelectedTextRange").rangeValue(), (platform::CFRange{3, 0}));
  EXPECT_EQ(read(field, "AXSize").numberValue(), 5.0);
  // An accessor of the wrong type answers null instead of converting: AXSize was given as the
  // number 5, so it has no string.
  EXPECT_EQ(read(field, "AXSize").stringValue(), nullptr);
  // An element without children answers success with an empty array, unlike the missing title on
  // the next line, which is noValue.
  EXPECT_EQ(read(field, "AXChildren").arrayValue()->size(), 0u);
  read(field, "AXTitle", AXError::noValue);
  const AXAttributeValue classList = read(element("window"), "AXDOMClassList");
  const AXAttributeValue::Array& classes = *classList.arrayValue();
  EXPECT_EQ(*classes[1].stringValue(), "b");

  pid_t pid = 0;
  EXPECT_EQ(platform::AXUIElementGetPid(field, pid), AXError::success);
  EXPECT_EQ(pid, 100);
  EXPECT_EQ(model().identifier(field), "field");
  // The count goes by attribute name. Only one read above asked for AXValue, and the reads of the
  // field's other attributes do not add to it.
  EXPECT_EQ(model().attributeReadCount("AXValue"), 1u);
}

TEST_F(SimulatedAccessibilityTests, SystemWideFocusFollowsTheFocusedApplication) {
  AXUIElement systemWide = platform::AXUIElementCreateSystemWide();
  // The answer takes two steps: the focused application is pid 100, and that application's
  // focusedElement is "field".
  EXPECT_TRUE(*read(systemWide, "AXFocusedUIElement").elementValue() == element("field"));
  EXPECT_TRUE(*read(systemWide, "AXFocusedApplication").elementValue() ==
              platform::AXUIElementCreateApplication(100));
  pid_t pid = 0;
  // The system-wide element belongs to no single process, so asking for its pid is an error.
  EXPECT_EQ(platform::AXUIElementGetPid(systemWide, pid), AXError::illegalArgument);

  model().setFocusedApplication(200);  // it has no focused element
  read(systemWide, "AXFocusedUIElement", AXError::noValue);
  model().setFocusedApplication(std::nullopt);
  read(systemWide, "AXFocusedApplication", AXError::noValue);
}

// Switching trust off refuses reads and actions alike, but the model's own functions keep working,
// which is how the test still finds its elements.
TEST_F(SimulatedAccessibilityTests, WithoutTrustEveryCallIsRefusedAndPromptsAreCounted) {
  model().setTrusted(false);
  read(element("field"), "AXValue", AXError::apiDisabled);
  EXPECT_EQ(platform::AXUIElementPerformAction(element("participants"), "AXPress"),
            AXError::apiDisabled);
  EXPECT_FALSE(platform::AXIsProcessTrusted());
  EXPECT_FALSE(platform::AXIsProcessTrustedWithOptions({.prompt = true}));
  EXPECT_FALSE(platform::AXIsProcessTrustedWithOptions({}));
  // Of the three trust queries above only one asked for a prompt, so the count is 1.
  EXPECT_EQ(model().trustPromptCount(), 1u);
  model().setTrusted(true);
  EXPECT_TRUE(platform::AXIsProcessTrustedWithOptions({.prompt = true}));
  // Asking for a prompt while already trusted shows none, so the count stays at 1.
  EXPECT_EQ(model().trustPromptCount(), 1u);
}

TEST_F(SimulatedAccessibilityTests, FailingReadsAndReadsThatRunIntoTheMessagingTimeOut) {
  AXUIElement panel = element("panel");
  // A failure belongs to one attribute: AXTitle fails, yet AXRole on the same element still
  // answers.
  read(panel, "AXTitle", AXError::cannotComplete);
  EXPECT_EQ(*read(panel, "AXRole").stringValue(), "AXGroup");

  // A time-out set on the application element holds for its elements.
  platform::AXUIElementSetMessagingTimeout(platform::AXUIElementCreateApplication(100), 0.2f);
  auto start = clock_->now();
  read(panel, "AXDescription", AXError::cannotComplete);
  // The read waits out the whole time-out before it fails, so the clock moves by exactly the 0.2 s
  // set on the application, although the call was made on the panel.
  EXPECT_EQ(clock_->now() - start, 200ms);

  // Elsewhere the default of 6 s holds, until the system-wide element sets another.
  start = clock_->now();
  // This element belongs to pid 200, so the 0.2 s set for pid 100 does not reach it.
  read(element("other"), "AXTitle", AXError::cannotComplete);
  EXPECT_EQ(clock_->now() - start, 6s);
  platform::AXUIElementSetMessagingTimeout(platform::AXUIElementCreateSystemWide(), 1.0f);
  start = clock_->now();
  read(element("other"), "AXTitle", AXError::cannotComplete);
  EXPECT_EQ(clock_->now() - start, 1s);
  // A negative time-out is refused.
  EXPECT_EQ(platform::AXUIElementSetMessagingTimeout(panel, -1.0f), AXError::illegalArgument);

  // Lifting the time-out uncovers the description the scenario gave, "slow". Lifting the error on
  // AXTitle uncovers nothing, because the panel has no title of its own, so that read ends in
  // noValue.
  model().setAttributeTimesOut(panel, "AXDescription", false);
  model().setAttributeError(panel, "AXTitle", std::nullopt);
  EXPECT_EQ(*read(panel, "AXDescription").stringValue(), "slow");
  read(panel, "AXTitle", AXError::noValue);
}

TEST_F(SimulatedAccessibilityTests, ActionsAreCountedAndApplyTheirEffects) {
  AXUIElement item = element("participants");
  EXPECT_EQ(platform::AXUIElementPerformAction(item, "AXPress"), AXError::success);
  // The scenario attaches two effects to this press: a new row under the panel and a title for it.
  // Both are read back from the panel, not from the pressed item.
  const AXAttributeValue panelChildren = read(element("panel"), "AXChildren");
  const AXAttributeValue::Array& rows = *panelChildren.arrayValue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*read(*rows[0].elementValue(), "AXIdentifier").stringValue(),
            "ZMHCTableItemType_PANELIST");
  // A child added by an action is linked both ways: the panel lists it, and its parent is the
  // panel.
  EXPECT_TRUE(*read(*rows[0].elementValue(), "AXParent").elementValue() == element("panel"));
  // The action has already set the title to "Open", but the scenario's failure for AXTitle still
  // hides it. The failure has to be lifted before the new value can be read.
  model().setAttributeError(element("panel"), "AXTitle", std::nullopt);
  EXPECT_EQ(*read(element("panel"), "AXTitle").stringValue(), "Open");

  EXPECT_EQ(platform::AXUIElementPerformAction(element("broken"), "AXPress"),
            AXError::cannotComplete);
  // The field defines no actions, which gives actionUnsupported, while "broken" has the action and
  // reports the result the scenario chose.
  EXPECT_EQ(platform::AXUIElementPerformAction(element("field"), "AXPress"),
            AXError::actionUnsupported);
  EXPECT_EQ(model().actionCount(item, "AXPress"), 1u);
  // A press that fails is still counted.
  EXPECT_EQ(model().actionCount(element("broken"), "AXPress"), 1u);

  int pressed = 0;
  // The handler runs even though the action is set to report failure, so a test can combine a side
  // effect with an error.
  model().setAction(element("field"), "AXConfirm", AXError::failure, [&] { ++pressed; });
  EXPECT_EQ(platform::AXUIElementPerformAction(element("field"), "AXConfirm"), AXError::failure);
  EXPECT_EQ(pressed, 1);
}

// What one registration heard. The two vectors grow together, so the same index in both belongs to
// the same callback.
struct Heard {
  std::vector<std::string> notifications;
  std::vector<AXUIElement> elements;
};

// Observer callback that records into the Heard passed as `refcon`, which must outlive the
// registration. It takes no lock and relies on being called from the thread that runs the loop.
void remember(platform::AXObserver&, const AXUIElement& element, const std::string& notification,
              void* refcon) {
  auto& heard = *static_cast<Heard*>(refcon);
  heard.notifications.push_back(notification);
  heard.elements.push_back(element);
}

TEST_F(SimulatedAccessibilityTests, ObserversHearNotificationsOnlyWhileTheRunLoopRuns) {
  std::shared_ptr<platform::AXObserver> observer;
  ASSERT_EQ(platform::AXObserverCreate(100, &remember, observer), AXError::success);
  Heard onApplication;
  Heard onWindow;
  AXUIElement application = platform::AXUIElementCreateApplication(100);
  EXPECT_EQ(platform::AXObserverAddNotification(*observer, application, "AXValueChanged",
                                                &onApplication),
            AXError::success);
  EXPECT_EQ(platform::AXObserverAddNotification(*observer, element("window"), "AXValueChanged",
                                                &onWindow),
            AXError::success);
  // The same element and notification cannot be registered twice on one observer.
  EXPECT_EQ(platform::AXObserverAddNotification(*observer, application, "AXValueChanged",
                                                &onApplication),
            AXError::notificationAlreadyRegistered);
  // The observer was created for pid 100, and "other" belongs to pid 200.
  EXPECT_EQ(platform::AXObserverAddNotification(*observer, element("other"), "AXValueChanged",
                                                &onApplication),
            AXError::illegalArgument);
  // Delivery goes through this source, so it must be on the loop before the loop is run below.
  platform::RunLoop::current().addSource(platform::AXObserverGetRunLoopSource(*observer));

  model().postNotification(element("field"), "AXValueChanged");
  // Nobody registered for AXTitleChanged, so of these two posts only the first is heard.
  model().postNotification(element("field"), "AXTitleChanged");
  EXPECT_TRUE(onApplication.notifications.empty());  // not before the loop runs
  EXPECT_TRUE(platform::RunLoop::current().runUntil(clock_->now() + 10ms));
  EXPECT_EQ(onApplication.notifications, std::vector<std::string>{"AXValueChanged"});
  // The callback gets the element the notification is about, not the application it was registered
  // on. This is how one registration on the application covers the elements below it.
  EXPECT_TRUE(onApplication.elements[0] == element("field"));
  EXPECT_TRUE(onWindow.notifications.empty());  // about an element inside the window, not it

  model().postNotification(element("window"), "AXValueChanged");
  platform::RunLoop::current().runUntil(clock_->now() + 10ms);
  EXPECT_EQ(onWindow.notifications.size(), 1u);

  observer.reset();
  model().postNotification(element("field"), "AXValueChanged");
  platform::RunLoop::current().runUntil(clock_->now() + 10ms);
  // The two are the field's first change and the window's change, which the application's
  // registration heard as well. The third post came after the observer was released and is not
  // delivered.
  EXPECT_EQ(onApplication.notifications.size(), 2u);
}

// One thread changes and posts, another reads and presses, and the test's own thread delivers the
// notifications. The values read are not checked, because they depend on how the threads
// interleave; only the totals are fixed.
TEST_F(SimulatedAccessibilityTests, ReadsChangesAndNotificationsFromSeveralThreadsAtOnce) {
  std::shared_ptr<platform::AXObserver> observer;
  ASSERT_EQ(platform::AXObserverCreate(100, &remember, observer), AXError::success);
  Heard heard;
  platform::AXObserverAddNotification(*observer, platform::AXUIElementCreateApplication(100),
                                      "AXValueChanged", &heard);
  platform::RunLoop::current().addSource(platform::AXObserverGetRunLoopSource(*observer));
  constexpr int kRounds = 200;
  std::atomic<int> finished = 0;
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      model().setAttributeValue(element("field"), "AXValue",
                                AXAttributeValue::string(std::to_string(round)));
      model().postNotification(element("field"), "AXValueChanged");
    }
    // Raised after the last post, so once the loop below sees 2, all notifications have been
    // posted and one more run can deliver what is left.
    ++finished;
  });
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      AXAttributeValue value;
      platform::AXUIElementCopyAttributeValue(element("field"), "AXValue", value);
      // Each press also adds a row to the panel, so the tree grows while the writer changes the
      // field.
      platform::AXUIElementPerformAction(element("participants"), "AXPress");
    }
    ++finished;
  });
  while (finished < 2) platform::RunLoop::current().runUntil(clock_->now() + 10ms);
  writer.join();
  reader.join();
  platform::RunLoop::current().runUntil(clock_->now() + 10ms);  // what came last
  // One callback per post: 200 rounds give 200 notifications, with none dropped or merged even
  // when several are waiting.
  EXPECT_EQ(heard.notifications.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(model().actionCount(element("participants"), "AXPress"), static_cast<std::size_t>(kRounds));
}

TEST_F(SimulatedAccessibilityTests, ObserverFailuresComeFromTheScenario) {
  model().load(R"({"trusted": true, "applications": [
      {"pid": 1, "observerCreationFails": true},
      {"pid": 2, "failingNotifications": ["AXSelectedTextChanged"]}]})");
  std::shared_ptr<platform::AXObserver> observer;
  EXPECT_EQ(platform::AXObserverCreate(1, &remember, observer), AXError::failure);
  // A failed creation leaves the caller's pointer empty.
  EXPECT_EQ(observer, nullptr);
  ASSERT_EQ(platform::AXObserverCreate(2, &remember, observer), AXError::success);
  AXUIElement application = platform::AXUIElementCreateApplication(2);
  EXPECT_EQ(platform::AXObserverAddNotification(*observer, application, "AXSelectedTextChanged",
                                                nullptr),
            AXError::failure);
  // Only the listed notification fails; another one on the same application registers. The null
  // refcon does no harm here because nothing is posted, so the callback never runs.
  EXPECT_EQ(platform::AXObserverAddNotification(*observer, application, "AXValueChanged", nullptr),
            AXError::success);
}

TEST_F(SimulatedAccessibilityTests, RefusesMalformedScenarios) {
  // In order: a top level that is no object, a wrong type for trust, a missing pid, a repeated
  // pid, a repeated id, an unknown member, a title that is no string, a null attribute value and
  // an unknown error name.
  const std::vector<const char*> scenarios = {
      "[]",
      R"({"trusted": "yes"})",
      R"({"applications": [{"windows": []}]})",
      R"({"applications": [{"pid": 1}, {"pid": 1}]})",
      R"({"applications": [{"pid": 1, "windows": [{"id": "a"}, {"id": "a"}]}]})",
      R"({"applications": [{"pid": 1, "windows": [{"rolle": "AXWindow"}]}]})",
      R"({"applications": [{"pid": 1, "windows": [{"title": 3}]}]})",
      R"({"applications": [{"pid": 1, "windows": [{"attributes": {"AXValue": null}}]}]})",
      R"({"applications": [{"pid": 1, "windows": [{"failures": {"AXValue": "oops"}}]}]})",
  };
  for (const char* scenario : scenarios) {
    SCOPED_TRACE(scenario);
    EXPECT_THROW(model().load(scenario), platform::Error);
  }
}

// Reading a tree recurses once per level, so the depth is bounded before the tree is read: a
// 20,000-deep chain is refused with a message instead of overflowing the stack.
TEST_F(SimulatedAccessibilityTests, TreesDeeperThanTheNestingLimitAreRefused) {
  // Each level opens an object and an array, so it adds two to the nesting. The surrounding text
  // adds four, so chain(250) nests 2 * 250 + 4 = 504 deep, just under the limit of 512, and
  // chain(20000) nests 40,004 deep.
  auto chain = [](int levels) {
    std::string opening;
    std::string closing;
    for (int level = 0; level < levels; ++level) {
      opening += R"({"role": "AXGroup", "children": [)";
      closing += "]}";
    }
    return R"({"applications": [{"pid": 1, "windows": [)" + opening + closing + "]}]}";
  };
  EXPECT_NO_THROW(model().load(chain(250)));
  // Caught by hand because EXPECT_THROW would check only the type, and the message matters here.
  try {
    model().load(chain(20000));
    ADD_FAILURE() << "a 20,000-deep tree loaded";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.errorDescription(),
              "accessibility scenario: nests arrays or objects more than 512 levels deep");
  }
}

}  // namespace
