#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SpeakerLens/SyntheticFixture.h"
#include "SpeakerLens/ZoomSnapshotParser.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using namespace std::chrono_literals;
using test::virtualClock;
using test::windowsFrom;

TEST(ZoomSnapshotParserTests, ReadsEveryFixture) {
  const ZoomSnapshotParser parser({}, virtualClock());
  test::expectFixtureResults("Zoom", [&](const test::FixtureCase& fixtureCase) {
    return parser.parse(fixtureCase.fixture.windowNodes(), fixtureCase.knownSelfName);
  });
}

TEST(ZoomSnapshotParserTests, PrefersThePanelsNameToTheRememberedOne) {
  const auto windows = windowsFrom(R"json({"windows":[{"children":[
      {"role":"AXTabGroup","description":"Ada, Audio, active speaker"},
      {"role":"AXTabGroup","description":"Grace, Audio"},
      {"identifier":"ZMHCTableItemType_PANELIST","children":[
        {"role":"AXStaticText","value":"Grace (me)"}]}]}]})json");
  const ZoomSnapshotParser parser({}, virtualClock());
  EXPECT_EQ(parser.detectedSelfName(windows), "Grace");

  const auto parsed = parser.parse(windows, "Ada");
  EXPECT_EQ(parsed.blindReason, std::nullopt);
  ASSERT_EQ(parsed.participants.size(), 2u);
  EXPECT_FALSE(parsed.participants[0].isSelf);
  EXPECT_TRUE(parsed.participants[1].isSelf);
}

// A tab group that names Ada while the tree is walked (its description is read when the tile walk
// charges and visits it and when the self-name search charges it) and no longer does when the
// tiles are read again.
class ChangingTile : public AXNode {
 public:
  std::optional<std::string> axRole() const override { return "AXTabGroup"; }
  std::optional<std::string> axTitle() const override { return std::nullopt; }
  std::optional<std::string> axValue() const override { return std::nullopt; }
  std::optional<std::string> axDescription() const override {
    return ++reads_ <= 3 ? "Ada, Computer audio unmuted, active speaker" : "active speaker";
  }
  std::optional<std::string> axIdentifier() const override { return std::nullopt; }
  std::vector<std::string> axDOMClassList() const override { return {}; }
  AXNodeList axChildren() const override { return {}; }

 private:
  mutable int reads_ = 0;
};

class WindowWithChangingTile : public SyntheticAXNode {
 public:
  AXNodeList axChildren() const override { return {tile_}; }

 private:
  std::shared_ptr<const AXNode> tile_ = std::make_shared<ChangingTile>();
};

TEST(ZoomSnapshotParserTests, ASpeakingTileThatLosesItsNameIsUnnamed) {
  const ZoomSnapshotParser parser({}, virtualClock());
  EXPECT_EQ(parser.parse({std::make_shared<WindowWithChangingTile>()}, "Me"),
            ParsedMeetSnapshot::blind("unnamedActiveParticipant"));
}

// Tiles in a window with `extra` more nodes after them.
std::string meetingWindow(int extra) {
  std::string json = R"({"title":"Meeting","children":[)"
                     R"({"role":"AXTabGroup","description":"Ada, Audio, active speaker"})";
  for (int index = 0; index < extra; ++index) json += R"(,{"role":"AXGroup"})";
  return json + "]}";
}

TEST(ZoomSnapshotParserTests, GivesEveryWindowItsOwnBudget) {
  MeetTraversalLimits limits;
  limits.maxNodes = 10;
  const ZoomSnapshotParser parser(limits, virtualClock());
  const std::string emptyWindow =
      R"({"title":"Chat","children":[)" + std::string(R"({},{},{},{})") + R"(,{},{},{},{})" + "]}";
  // 2 + 8 nodes in the first window, 1 + 8 in the second: each within 10.
  const auto apart = parser.parse(
      windowsFrom(R"({"windows":[)" + meetingWindow(8) + "," + emptyWindow + "]}"), "Me");
  EXPECT_EQ(apart.blindReason, std::nullopt);
  // 11 in one window.
  EXPECT_EQ(parser.parse(windowsFrom(R"({"windows":[)" + meetingWindow(9) + "]}"), "Me"),
            ParsedMeetSnapshot::blind("traversalLimit"));

  auto clock = virtualClock();
  limits = MeetTraversalLimits{};
  // The first window's walk reads children ten times before its last visit, the second's eight
  // times: 150 ms and 120 ms, each within its own 0.2 s though not together.
  const auto windows = windowsFrom(R"({"windows":[)" + meetingWindow(8) + "," + emptyWindow + "]}");
  EXPECT_EQ(ZoomSnapshotParser(limits, clock)
                .parse(test::slowWindows(windows, clock, 15ms), "Me")
                .blindReason,
            std::nullopt);
  EXPECT_EQ(ZoomSnapshotParser(limits, clock).parse(test::slowWindows(windows, clock, 25ms), "Me"),
            ParsedMeetSnapshot::blind("timeout"));
}

TEST(ZoomSnapshotParserTests, ReportsTheByteLimitOnlyWithinDepthAndNodes) {
  // The window's title (7 bytes) and the tile (10 + 26): 43 bytes over two visits.
  const auto windows = windowsFrom(R"({"windows":[)" + meetingWindow(0) + "]}");
  MeetTraversalLimits limits;
  limits.maxBytes = 43;
  EXPECT_EQ(ZoomSnapshotParser(limits, virtualClock()).parse(windows, "Me").blindReason,
            std::nullopt);
  limits.maxBytes = 42;
  EXPECT_EQ(ZoomSnapshotParser(limits, virtualClock()).parse(windows, "Me"),
            ParsedMeetSnapshot::blind("byteLimit"));
  // Past the node limit on the same visit: the node limit is named.
  limits.maxNodes = 1;
  EXPECT_EQ(ZoomSnapshotParser(limits, virtualClock()).parse(windows, "Me"),
            ParsedMeetSnapshot::blind("traversalLimit"));
}

TEST(ZoomSnapshotParserTests, RefusesMoreTilesThanParticipants) {
  MeetTraversalLimits limits;
  limits.maxParticipants = 1;
  const auto windows = windowsFrom(R"({"windows":[{"children":[
      {"role":"AXTabGroup","description":"Ada, Audio, active speaker"},
      {"role":"AXTabGroup","description":"Grace, Audio"}]}]})");
  EXPECT_EQ(ZoomSnapshotParser(limits, virtualClock()).parse(windows, "Me"),
            ParsedMeetSnapshot::blind("participantLimit"));
}

}  // namespace
}  // namespace sablewick
