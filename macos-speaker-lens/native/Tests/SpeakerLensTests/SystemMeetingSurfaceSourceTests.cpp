/*
 * Runs the system surface source against a simulated desktop and a simulated accessibility tree,
 * both loaded from JSON. A resolution checks trust, lists the running applications, matches them
 * to targets, finds each engine's version and collects the windows, pressing Zoom's participants
 * item when the roster is closed. The helpers it builds on, the engine lookup, the bounded search
 * and the live element nodes, are also tested directly. Both models and the machine clock are
 * shared state, so the fixture installs or resets them around each test.
 */
#include "SpeakerLens/SystemMeetingSurfaceSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Accessibility/AXAttributeReads.h"
#include "Accessibility/SimulatedAccessibility.h"
#include "Concurrency/AutoAdvancingClock.h"
#include "Concurrency/MachineClock.h"
#include "Desktop/SimulatedDesktop.h"
#include "SpeakerLens/BoundedAXSearch.h"
#include "SpeakerLens/AXElementNode.h"
#include "SpeakerLens/BlindReason.h"
#include "SpeakerLens/MeetSpeakerReader.h"
#include "SpeakerLens/MeetingProcessDescriptor.h"
#include "SpeakerLens/ZoomAdapter.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using namespace std::chrono_literals;
using platform::AXUIElement;
using platform::copyString;
using platform::SimulatedAccessibility;
using platform::SimulatedDesktop;

const MeetingSpeakerTarget kShimTarget{MeetingSpeakerAdapter::meetChromium,
                                       "com.google.Chrome.app.meet", "com.google.Chrome", {}};
// The listed version matters when nothing can be queried: the blind snapshots of an untrusted poll
// report it.
const MeetingSpeakerTarget kZoomTarget{MeetingSpeakerAdapter::zoom, "us.zoom.xos", "us.zoom.xos",
                                       {"6.4.0"}};

// Chrome (100) runs a Meet app shim (200) through a helper (150); a second shim (400) has no
// parent on record, and Zoom (300) is running with its bundle.
const char* const kDesktop = R"({
  "applications": [
    {"bundleIdentifier": "com.google.Chrome", "pid": 100, "parentPid": 1,
     "bundlePath": "/Applications/Chrome.app"},
    {"bundleIdentifier": "com.google.Chrome.app.meet", "pid": 200, "parentPid": 150,
     "bundlePath": "/Applications/Meet.app"},
    {"bundleIdentifier": "com.google.Chrome.helper", "pid": 150, "parentPid": 100},
    {"pid": 160, "parentPid": 100},
    {"bundleIdentifier": "us.zoom.xos", "pid": 300, "parentPid": 1,
     "bundlePath": "/Applications/zoom.us.app"},
    {"bundleIdentifier": "com.google.Chrome.app.meet", "pid": 400,
     "bundlePath": "/Applications/Meet.app"}],
  "bundles": [
    {"path": "/Applications/Chrome.app", "info": {"CFBundleShortVersionString": "130.0"}},
    {"path": "/Applications/Meet.app", "info": {"CFBundleShortVersionString": "1.0"}},
    {"path": "/Applications/zoom.us.app", "info": {"CFBundleShortVersionString": "6.3.9"},
     "localizedInfo": {"CFBundleShortVersionString": "6.4.0"}}]})";

const char* const kZoomTiles =
    R"({"role": "AXTabGroup",
        "description": "Ada Lovelace, COMPUTER AUDIO unmuted, Active Speaker"},
      {"role": "AXTabGroup", "description": "Grace Hopper, Computer audio muted"})";

// Zoom's home window (which lists a roster row, so reading it would hide the closed panel), a
// meeting window holding `meeting` (two tiles and no roster by default), and a menu bar with two
// items that open the panel. `press` is the items' "AXPress" object.
std::string zoomAccessibility(const std::string& press, const std::string& meeting = kZoomTiles) {
  // The "id" values are handles for model.element() and for "to" in a press effect. One item can
  // be recognised by its identifier, the other by its padded title and its command key; both get
  // the same press result.
  return R"({"trusted": true, "applications": [
    {"pid": 200, "windows": [{"id": "shimWindow", "role": "AXWindow", "title": "Meet"}]},
    {"pid": 400, "windows": [{"role": "AXWindow"}]},
    {"pid": 300,
     "menuBar": {"role": "AXMenuBar", "children": [
       {"role": "AXMenuBarItem", "title": "View", "children": [
         {"id": "byIdentifier", "role": "AXMenuItem", "identifier": "onManageParticipants:",
          "actions": {"AXPress": )" + press + R"(}},
         {"id": "byTitle", "role": "AXMenuItem", "title": " Participants ",
          "attributes": {"AXMenuItemCmdChar": "U"}, "actions": {"AXPress": )" + press + R"(}}]}]},
     "windows": [
       {"role": "AXWindow", "title": "Zoom Workplace", "children": [
         {"identifier": "ZMHCTableItemType_PANELIST"}]},
       {"id": "meeting", "role": "AXWindow", "title": "Zoom Meeting", "children": [
         )" + meeting + "]}]}]}";
}

// The raw string needs the json delimiter because its text contains a parenthesis followed by a
// quote after "Me", which would end a plain R"( literal. The effect adds the roster to the element
// whose id is "meeting".
const char* const kOpensRoster = R"json({"addChildren": [{"to": "meeting", "children": [
    {"role": "AXGroup", "title": "Participants", "children": [
      {"identifier": "ZMHCTableItemType_PANELIST", "children": [
        {"role": "AXStaticText", "value": "Grace Hopper (Me)"}]}]}]}]})json";

// Gives each test a fresh source and clock, and clears the shared models afterwards so that
// elements and counts don't leak into the next test.
class SystemMeetingSurfaceSourceTests : public ::testing::Test {
 protected:
  // The clock must be installed before a test resolves anything, since waits on unresponsive
  // applications are measured on it.
  void SetUp() override { platform::setMachineClock(clock_); }
  void TearDown() override {
    SimulatedDesktop::shared().reset();
    SimulatedAccessibility::shared().reset();
    platform::setMachineClock(nullptr);
  }

  // Replaces both models, so a test may call it again for each table row; press counts then start
  // from zero.
  static void load(const std::string& accessibility, const char* desktop = kDesktop) {
    SimulatedDesktop::shared().load(desktop);
    SimulatedAccessibility::shared().load(accessibility);
  }
  // Adds up both menu items, so a second press is noticed whichever item it hits. Both ids must
  // exist in the loaded tree, as the lookups are dereferenced unchecked.
  static std::size_t presses() {
    auto& model = SimulatedAccessibility::shared();
    return model.actionCount(*model.element("byIdentifier"), "AXPress") +
           model.actionCount(*model.element("byTitle"), "AXPress");
  }

  std::shared_ptr<platform::AutoAdvancingClock> clock_ =
      std::make_shared<platform::AutoAdvancingClock>();
  // Constructed before SetUp runs. Tests that count presses over several rows make their own
  // source instead, because the attempts used up are remembered per source.
  SystemMeetingSurfaceSource source_;
};

TEST_F(SystemMeetingSurfaceSourceTests, UntrustedQueriesNothingAndTheReaderReportsItBlind) {
  load(R"({"trusted": false, "applications": [{"pid": 300, "windows": [{"role": "AXWindow"}]}]})");
  const MeetingSurfaceResolution resolution = source_.resolve({kZoomTarget, kShimTarget});
  EXPECT_FALSE(resolution.accessibilityTrusted);
  EXPECT_TRUE(resolution.surfaces.empty());

  auto clock = test::virtualClock();
  auto reader = std::make_shared<MeetSpeakerReader>(
      std::make_shared<SystemMeetingSurfaceSource>(), MeetSnapshotParser({}, clock), 250ms, clock);
  std::vector<MeetingSpeakerSnapshot> snapshots;
  // The first poll runs as due work and the second after the 250ms interval, which gives the two
  // snapshots expected below.
  reader->start({"session", "reader", {kZoomTarget, kShimTarget}},
                [&](const MeetingSpeakerSnapshot& snapshot) { snapshots.push_back(snapshot); });
  clock->runDueWork();
  clock->advance(250ms);
  // Stops polling while the vector the callback writes to still exists: snapshots is declared
  // after reader and so is destroyed first.
  reader->stop();
  ASSERT_EQ(snapshots.size(), 2u);
  for (const auto& snapshot : snapshots) {
    EXPECT_EQ(snapshot.blindReason, BlindReason::accessibilityDenied);
    // Without surfaces there is nothing to describe, so the adapter and version come from the
    // first target, Zoom, and not from the shim.
    EXPECT_EQ(snapshot.adapter, MeetingSpeakerAdapter::zoom);
    EXPECT_EQ(snapshot.engineVersion, "6.4.0");
    EXPECT_TRUE(snapshot.participants.empty());
  }
  // These counts cover the direct resolve and both polls: trust is checked before any application
  // or window is looked up.
  EXPECT_EQ(SimulatedDesktop::shared().workspaceQueryCount(), 0u);
  EXPECT_EQ(SimulatedAccessibility::shared().attributeReadCount("AXWindows"), 0u);
}

TEST_F(SystemMeetingSurfaceSourceTests, FindsEachTargetsApplicationsAndTheirEngineVersions) {
  load(zoomAccessibility(R"({"result": "cannotComplete"})"));
  const MeetingSurfaceResolution resolution =
      source_.resolve({kShimTarget, kZoomTarget, kShimTarget});
  EXPECT_TRUE(resolution.accessibilityTrusted);
  // All three targets are matched against a single listing of the running applications.
  EXPECT_EQ(SimulatedDesktop::shared().workspaceQueryCount(), 1u);

  struct Expected {
    MeetingSpeakerAdapter adapter;
    std::int32_t pid;
    std::string engineVersion;
    std::vector<std::string> windowTitles;
  };
  // The shim's engine is its grandparent, Chrome; the second shim's parent is unknown; Zoom's
  // localized version counts and its home window is left out. A target listed twice gives its
  // surfaces twice.
  const std::vector<Expected> expected = {
      {MeetingSpeakerAdapter::meetChromium, 200, "130.0", {"Meet"}},
      {MeetingSpeakerAdapter::meetChromium, 400, "", {}},
      {MeetingSpeakerAdapter::zoom, 300, "6.4.0", {"Zoom Meeting"}},
      {MeetingSpeakerAdapter::meetChromium, 200, "130.0", {"Meet"}},
      {MeetingSpeakerAdapter::meetChromium, 400, "", {}},
  };
  ASSERT_EQ(resolution.surfaces.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const ResolvedMeetingSurface& surface = *resolution.surfaces[i];
    EXPECT_EQ(surface.adapter, expected[i].adapter);
    EXPECT_EQ(surface.processIdentifier, expected[i].pid);
    EXPECT_EQ(surface.engineVersion, expected[i].engineVersion);
    std::vector<std::string> titles;
    // An untitled window would show up as "-". Pid 400 has one in the model, so its empty list
    // means that a surface without a known engine carries no windows.
    for (const auto& window : surface.windows) titles.push_back(window->axTitle().value_or("-"));
    EXPECT_EQ(titles, expected[i].windowTitles);
  }
  const ResolvedMeetingSurface& shim = *resolution.surfaces[0];
  EXPECT_EQ(shim.sourceBundleId, "com.google.Chrome.app.meet");
  EXPECT_EQ(shim.engineBundleId, "com.google.Chrome");
}

TEST_F(SystemMeetingSurfaceSourceTests, EngineIsTheSourceOrItsNearestAncestorWithTheEngineBundle) {
  // The arguments are pid, parent pid, bundle and version, in the descriptor's own order.
  auto process = [](std::int32_t pid, std::int32_t parent, std::string bundle,
                    std::string version) {
    return MeetingProcessDescriptor{pid, parent, std::move(bundle), std::move(version)};
  };
  const auto shim = process(200, 150, "app.meet", "1.0");
  struct Case {
    const char* name;
    MeetingProcessDescriptor source;
    std::vector<MeetingProcessDescriptor> others;
    std::optional<std::int32_t> engine;
  };
  // The nearest process with the engine bundle decides, even when it has no version: the search
  // does not go on to pid 100. The cycle 200, 150, 120, 150 must end without a result, and pids 1
  // and 0 are refused even where a listed process with the right bundle has them.
  const std::vector<Case> cases = {
      {"the source itself", process(100, 1, "browser", "130.0"), {}, 100},
      {"the source without a version", process(100, 1, "browser", ""), {}, std::nullopt},
      {"the parent", process(200, 100, "app.meet", "1.0"), {process(100, 1, "browser", "130")},
       100},
      {"the grandparent", shim,
       {process(150, 100, "helper", "130"), process(100, 1, "browser", "130")}, 100},
      {"the nearest of two", shim,
       {process(150, 100, "browser", "131"), process(100, 1, "browser", "130")}, 150},
      {"an engine ancestor without a version", shim,
       {process(150, 100, "browser", ""), process(100, 1, "browser", "130")}, std::nullopt},
      {"a cycle", shim,
       {process(150, 120, "helper", "1"), process(120, 150, "helper", "1")}, std::nullopt},
      {"a parent that is its own parent", shim, {process(150, 150, "helper", "1")}, std::nullopt},
      {"the chain reaches pid 1", shim,
       {process(150, 1, "helper", "1"), process(1, 0, "browser", "130")}, std::nullopt},
      {"an unknown parent", process(200, 0, "app.meet", "1.0"),
       {process(0, 0, "browser", "130")}, std::nullopt},
      {"a parent that is no listed application", shim, {process(100, 1, "browser", "130")},
       std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<MeetingProcessDescriptor> processes = row.others;
    // The source goes in last, so the lookup can't depend on parents being listed after their
    // children.
    processes.push_back(row.source);
    const auto engine = resolveMeetingEngineProcess(row.source, "browser", processes);
    // Reduces the descriptor to its pid, so that a missing engine and a wrong one both show up in
    // a plain comparison.
    EXPECT_EQ(engine ? std::optional(engine->processIdentifier) : std::nullopt, row.engine);
  }
}

TEST_F(SystemMeetingSurfaceSourceTests, PressesZoomsParticipantsItemOncePerResolutionFiveInAll) {
  struct Case {
    const char* name;
    std::string press;
    int resolutions;
    std::size_t presses;
  };
  // A successful press is final, even if no roster appears, so three resolutions give one press. A
  // failing press is retried on each later resolution until five are spent; the last three of the
  // eight press nothing.
  const std::vector<Case> cases = {
      {"the press opens the roster", kOpensRoster, 3, 1},
      {"the press succeeds without effect", "{}", 3, 1},
      {"the press fails", R"({"result": "cannotComplete"})", 8, 5},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    load(zoomAccessibility(row.press));
    // A new source per row starts with its full number of attempts.
    SystemMeetingSurfaceSource source;
    std::size_t afterFirst = 0;
    for (int i = 0; i < row.resolutions; ++i) {
      source.resolve({kZoomTarget});
      // Two items match, but one resolution may press only one of them, hence exactly 1 after the
      // first pass.
      if (i == 0) afterFirst = presses();
    }
    EXPECT_EQ(afterFirst, 1u);
    EXPECT_EQ(presses(), row.presses);
  }

  // The roster the press opened is read in the same poll.
  load(zoomAccessibility(kOpensRoster));
  // source_ has not resolved anything in this test yet, so its press is still available.
  const auto resolution = source_.resolve({kZoomTarget});
  ASSERT_EQ(resolution.surfaces.size(), 1u);
  ZoomAdapter adapter(ZoomSnapshotParser({}, test::virtualClock()));
  const ParsedMeetSnapshot parsed = adapter.parse(resolution.surfaces[0]->windows);
  // The streamed message is evaluated only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(parsed.blindReason) << *parsed.blindReason;
  ASSERT_EQ(parsed.participants.size(), 2u);
  // Ada's tile carries "Active Speaker". Grace is known as the local user only from the "(Me)" row
  // that the press added.
  EXPECT_TRUE(parsed.participants[0].active);
  EXPECT_TRUE(parsed.participants[1].isSelf);

  // Nothing is pressed without a visible meeting, or with the roster already open.
  const std::string rosterOpen = kZoomTiles + std::string(R"(, {"children": [
      {"identifier": "ZMHCTableItemType_PANELIST"}]})");
  // In the first entry Ada has the tile role without computer audio and Grace has computer audio
  // without the tile role, so neither passes for a visible meeting. The second has real tiles, but
  // a roster row as well.
  const std::vector<std::string> noPress = {
      R"({"role": "AXTabGroup", "description": "Ada Lovelace, Phone audio"},
         {"role": "AXGroup", "description": "Grace Hopper, Computer audio muted"})",
      rosterOpen};
  for (const std::string& meeting : noPress) {
    SCOPED_TRACE(meeting);
    // This press would succeed, so a count of zero shows that none was tried.
    load(zoomAccessibility("{}", meeting));
    SystemMeetingSurfaceSource source;
    source.resolve({kZoomTarget});
    EXPECT_EQ(presses(), 0u);
  }
}

TEST_F(SystemMeetingSurfaceSourceTests, BoundedSearchTestsAtMostItsNodeCountAndExpandsToItsDepth) {
  // A window with 1,100 children, and a chain 13 levels deep.
  std::string children;
  for (int i = 0; i < 1100; ++i) {
    if (i > 0) children += ",";
    children += R"({"identifier": "wide)" + std::to_string(i) + R"("})";
  }
  // Built from the inside out: each pass wraps the chain so far in its parent, ending with deep1
  // directly under the root.
  std::string chain = R"({"identifier": "deep13"})";
  for (int depth = 12; depth >= 1; --depth) {
    chain = R"({"identifier": "deep)" + std::to_string(depth) + R"(", "children": [)" + chain +
            "]}";
  }
  load(R"({"trusted": true, "applications": [{"pid": 500, "windows": [
        {"id": "wide", "children": [)" + children + R"(]},
        {"id": "deep", "children": [)" + chain + "]}]}]}");
  auto& model = SimulatedAccessibility::shared();
  const AXUIElement wide = *model.element("wide");
  const AXUIElement deep = *model.element("deep");

  struct Case {
    const char* name;
    AXUIElement root;
    std::string wanted;
    int maxNodes;
    bool found;
    int tested;
  };
  // The root is tested first, then its children from the last: the 1,000th test is wide101.
  const std::vector<Case> cases = {
      {"the 1,000th test", wide, "wide101", 1000, true, 1000},
      {"beyond 1,000 tests", wide, "wide100", 1000, false, 1000},
      {"nothing matches", wide, "none", 1000, false, 1000},
      {"tested at the deepest level", deep, "deep12", 1000, true, 13},
      {"below the deepest level", deep, "deep13", 1000, false, 13},
      {"a negative count", wide, "wide1099", -1, false, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    int tested = 0;
    // Counts its own calls, which gives the number of nodes tested whether or not one matches.
    auto wanted = [&](const AXUIElement& element) {
      ++tested;
      return copyString("AXIdentifier", element) == row.wanted;
    };
    const auto found = boundedAXSearch({row.root}, row.maxNodes, 12, wanted);
    EXPECT_EQ(found.has_value(), row.found);
    if (found) {
      EXPECT_EQ(copyString("AXIdentifier", *found), row.wanted);
    }
    EXPECT_EQ(tested, row.tested);
  }
}

TEST_F(SystemMeetingSurfaceSourceTests, ElementNodesReadTheLiveElementEveryTime) {
  load(R"({"trusted": true, "applications": [{"pid": 600, "windows": [
      {"id": "spaced", "attributes": {"AXDOMClassList": " tile  speaking ", "AXValue": 42}},
      {"id": "listed", "domClassList": ["tile", "speaking"], "value": "x",
       "failures": {"AXRole": "cannotComplete"}},
      {"id": "mixed", "role": "AXGroup", "attributes": {"AXDOMClassList": ["tile", 7],
                                                        "AXChildren": [1, 2]}}]}]})");
  auto& model = SimulatedAccessibility::shared();
  auto node = [&](const char* id) { return AXElementNode(*model.element(id)); };
  using Names = std::vector<std::string>;
  // A class list given as one string is split at spaces, and the doubled space yields no empty
  // name.
  EXPECT_EQ(node("spaced").axDOMClassList(), (Names{"tile", "speaking"}));
  // The value is the number 42; a value that is not a string reads as absent.
  EXPECT_EQ(node("spaced").axValue(), std::nullopt);
  EXPECT_EQ(node("listed").axDOMClassList(), (Names{"tile", "speaking"}));
  EXPECT_EQ(node("listed").axRole(), std::nullopt);
  // One entry that isn't a string voids the whole list, so "tile" is not kept. Children that
  // aren't elements are dropped likewise.
  EXPECT_EQ(node("mixed").axDOMClassList(), Names{});
  EXPECT_TRUE(node("mixed").axChildren().empty());

  // One node is kept across the change below, so the second read shows that it caches nothing.
  const AXElementNode listed = node("listed");
  EXPECT_EQ(listed.axValue(), "x");
  model.setAttributeValue(*model.element("listed"), "AXValue",
                          platform::AXAttributeValue::string("y"));
  EXPECT_EQ(listed.axValue(), "y");
}

TEST_F(SystemMeetingSurfaceSourceTests, ApplicationsAnswerWithinTheirMessagingTimeout) {
  std::string accessibility = zoomAccessibility("{}");
  const std::string title = R"("title": "Zoom Meeting",)";
  // Marks only the meeting window's title as timing out. If the text were not found, replace would
  // throw std::out_of_range and the test would fail visibly.
  accessibility.replace(accessibility.find(title), title.size(),
                        title + R"( "timeouts": ["AXTitle"],)");
  load(accessibility);
  const auto before = clock_->now();
  const auto resolution = source_.resolve({kZoomTarget});
  // Exactly one wait of 200ms passes on the simulated clock, so the title that timed out is not
  // asked for a second time in this resolution.
  EXPECT_EQ(clock_->now() - before, 200ms);
  // The window whose title did not come stays.
  ASSERT_EQ(resolution.surfaces.size(), 1u);
  EXPECT_EQ(resolution.surfaces[0]->windows.size(), 1u);
}

}  // namespace
}  // namespace sablewick
