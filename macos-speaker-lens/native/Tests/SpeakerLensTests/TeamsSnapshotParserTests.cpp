#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SpeakerLens/TeamsSnapshotParser.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using namespace std::chrono_literals;
using test::oneWindow;
using test::virtualClock;
using test::windowsFrom;

std::string menuTile(const std::string& title, bool speaking) {
  return R"({"role":"AXMenuItem","title":")" + title + R"(","description":")" + title +
         R"(","domClassList":[")" + (speaking ? "vdi-frame-occlusion" : "vdi-occlusion") + R"("]})";
}

TEST(TeamsSnapshotParserTests, ReadsEveryFixture) {
  const TeamsSnapshotParser parser({}, virtualClock());
  test::expectFixtureResults("Teams", [&](const test::FixtureCase& fixtureCase) {
    return parser.parse(fixtureCase.fixture.windowNodes());
  });
}

TEST(TeamsSnapshotParserTests, RefusesAddressesAndMeetingCodesAsNames) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"ada@example.com", false},
      {"www.example.com", false},
      {"WWW.Example.com", false},
      {"https:\\/\\/example.com", false},
      {"teams.microsoft.com\\/l\\/meetup-join", false},
      {"Teams.Live.com\\/meet", false},
      {"abc-defg-hij", false},
      {"Call ABC-DEFG-HIJ now", false},
      {"abcd-defg-hij", true},
      {"abc-defg-hij2", true},
      {"teams.microsoft.com", true},
      {"Ada Lovelace-Byron", true},
  };
  const TeamsSnapshotParser parser({}, virtualClock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed =
        parser.parse(windowsFrom(oneWindow(menuTile("Ada", true) + "," + menuTile(c.name, false))));
    if (c.accepted) {
      EXPECT_EQ(parsed.blindReason, std::nullopt);
      EXPECT_EQ(parsed.participants.size(), 2u);
    } else {
      EXPECT_EQ(parsed, ParsedMeetSnapshot::blind("unnamedParticipant"));
    }
  }
}

TEST(TeamsSnapshotParserTests, ChargesRolesPerVisitAndOtherTextsWhenRead) {
  // A long title on a node that is no tile is never read, so it costs nothing.
  const std::string unreadTitle =
      R"({"role":"AXGroup","title":")" + std::string(500, 'x') + R"("})";
  const auto windows = windowsFrom(oneWindow(unreadTitle + "," + menuTile("Ada", true)));
  // Roles in the tile walk: "AXWindow" 8, "AXGroup" 7, "AXMenuItem" 10. Then three class searches
  // over the tile (two to find the gallery, one for the speaker), each charging its role and its
  // class "vdi-frame-occlusion" (19); then the description and the title ("Ada") once each.
  const std::int64_t bytes = 8 + 7 + 10 + 3 * (10 + 19) + 3 + 3;
  MeetTraversalLimits limits;
  limits.maxBytes = bytes;
  EXPECT_EQ(TeamsSnapshotParser(limits, virtualClock()).parse(windows).blindReason, std::nullopt);
  limits.maxBytes = bytes - 1;
  EXPECT_EQ(TeamsSnapshotParser(limits, virtualClock()).parse(windows),
            ParsedMeetSnapshot::blind("byteLimit"));
}

TEST(TeamsSnapshotParserTests, EndsAtNodeDepthAndTimeLimits) {
  const auto windows = windowsFrom(oneWindow(menuTile("Ada", true)));
  MeetTraversalLimits limits;
  // Visits: the window and the tile, then the tile in each of its three class searches.
  limits.maxNodes = 5;
  EXPECT_EQ(TeamsSnapshotParser(limits, virtualClock()).parse(windows).blindReason, std::nullopt);
  limits.maxNodes = 4;
  EXPECT_EQ(TeamsSnapshotParser(limits, virtualClock()).parse(windows),
            ParsedMeetSnapshot::blind("traversalLimit"));

  limits = MeetTraversalLimits{};
  limits.maxDepth = 0;
  EXPECT_EQ(TeamsSnapshotParser(limits, virtualClock()).parse(windows),
            ParsedMeetSnapshot::blind("traversalLimit"));

  // The reader gives Teams a second; one slow tree read after another passes it.
  auto clock = virtualClock();
  limits = MeetTraversalLimits{};
  limits.timeout = 1s;
  EXPECT_EQ(TeamsSnapshotParser(limits, clock)
                .parse(test::slowWindows(windows, clock, 150ms))
                .blindReason,
            std::nullopt);
  EXPECT_EQ(TeamsSnapshotParser(limits, clock).parse(test::slowWindows(windows, clock, 300ms)),
            ParsedMeetSnapshot::blind("timeout"));
}

TEST(TeamsSnapshotParserTests, RefusesMoreTilesThanParticipants) {
  MeetTraversalLimits limits;
  limits.maxParticipants = 2;
  const TeamsSnapshotParser parser(limits, virtualClock());
  const std::string two = menuTile("Ada", true) + "," + menuTile("Grace", false);
  EXPECT_EQ(parser.parse(windowsFrom(oneWindow(two))).blindReason, std::nullopt);
  EXPECT_EQ(parser.parse(windowsFrom(oneWindow(two + "," + menuTile("Alan", false)))),
            ParsedMeetSnapshot::blind("participantLimit"));
}

}  // namespace
}  // namespace sablewick
