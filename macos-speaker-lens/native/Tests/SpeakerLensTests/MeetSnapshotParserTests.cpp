#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SpeakerLens/MeetSnapshotParser.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using namespace std::chrono_literals;
using test::oneWindow;
using test::virtualClock;
using test::windowsFrom;

std::string namedTile(const std::string& name, bool speaking = false) {
  return std::string(R"({"domClassList":["dkjMxf")") + (speaking ? R"(,"kssMZb")" : "") +
         R"(],"children":[{"role":"AXStaticText","value":")" + name + R"("}]})";
}

std::string tiles(int count) {
  std::string json;
  for (int index = 0; index < count; ++index) {
    if (index > 0) json += ",";
    json += namedTile(std::string("P").append(std::to_string(index)), index == 0);
  }
  return json;
}

TEST(MeetSnapshotParserTests, ReadsEveryFixture) {
  const MeetSnapshotParser parser({}, virtualClock());
  test::expectFixtureResults("Meet", [&](const test::FixtureCase& fixtureCase) {
    return parser.parse(fixtureCase.fixture.windowNodes());
  });
}

TEST(MeetSnapshotParserTests, RefusesMoreTilesThanParticipantsBeforeReadingNames) {
  const MeetSnapshotParser parser({}, virtualClock());
  const auto full = parser.parse(windowsFrom(oneWindow(tiles(200))));
  EXPECT_EQ(full.blindReason, std::nullopt);
  EXPECT_EQ(full.participants.size(), 200u);

  // The extra tile's only text is ambiguous, which a parse reading names would report.
  const auto tooMany =
      parser.parse(windowsFrom(oneWindow(tiles(200) + "," + namedTile("https://x"))));
  EXPECT_EQ(tooMany, ParsedMeetSnapshot::blind("participantLimit"));
}

TEST(MeetSnapshotParserTests, AcceptsNamesUpTo512Bytes) {
  std::string name512;
  for (int index = 0; index < 256; ++index) name512 += "\u00e9";  // two bytes each
  const MeetSnapshotParser parser({}, virtualClock());

  const auto accepted = parser.parse(windowsFrom(oneWindow(namedTile(name512, true))));
  ASSERT_EQ(accepted.participants.size(), 1u);
  EXPECT_EQ(accepted.participants[0].displayName, name512);

  const auto refused = parser.parse(windowsFrom(oneWindow(namedTile(name512 + "a", true))));
  EXPECT_EQ(refused, ParsedMeetSnapshot::blind("ambiguousParticipantName"));
}

// A window and one tile whose text carries the speaking class. The walk over the window visits
// 3 nodes; the tile's own record, the search below it and the name walk visit 4 more.
const std::string kSpeakerBelowTile =
    R"({"domClassList":["dkjMxf"],"children":[)"
    R"({"role":"AXStaticText","value":"Ada","domClassList":["kssMZb"]}]})";

TEST(MeetSnapshotParserTests, ChargesEveryRepeatedVisitToTheNodeLimit) {
  const auto windows = windowsFrom(oneWindow(kSpeakerBelowTile));
  MeetTraversalLimits limits;
  limits.maxNodes = 7;
  EXPECT_EQ(MeetSnapshotParser(limits, virtualClock()).parse(windows).blindReason, std::nullopt);
  limits.maxNodes = 6;
  EXPECT_EQ(MeetSnapshotParser(limits, virtualClock()).parse(windows),
            ParsedMeetSnapshot::blind("traversalLimit"));
}

TEST(MeetSnapshotParserTests, ChargesTheTextOfEveryVisitToTheByteLimit) {
  // Window 8 bytes, tile 6, text 21 (role, value, class): 8 + 3 * 6 + 3 * 21 = 89.
  const auto windows = windowsFrom(oneWindow(kSpeakerBelowTile));
  MeetTraversalLimits limits;
  limits.maxBytes = 89;
  EXPECT_EQ(MeetSnapshotParser(limits, virtualClock()).parse(windows).blindReason, std::nullopt);
  limits.maxBytes = 88;
  EXPECT_EQ(MeetSnapshotParser(limits, virtualClock()).parse(windows),
            ParsedMeetSnapshot::blind("byteLimit"));
}

TEST(MeetSnapshotParserTests, VisitsNodesDownToTheDepthLimit) {
  // The tile's text sits `depth` levels below the window.
  auto windowWithTextAt = [](int depth) {
    std::string json = namedTile("Ada", true);
    for (int level = 2; level < depth; ++level) {
      json = R"({"role":"AXGroup","children":[)" + json + "]}";
    }
    return windowsFrom(oneWindow(json));
  };
  const MeetSnapshotParser parser({}, virtualClock());
  EXPECT_EQ(parser.parse(windowWithTextAt(40)).blindReason, std::nullopt);
  EXPECT_EQ(parser.parse(windowWithTextAt(41)), ParsedMeetSnapshot::blind("traversalLimit"));
}

TEST(MeetSnapshotParserTests, EndsAtTheDeadlineOfTheWholeParse) {
  auto clock = virtualClock();
  const auto windows = windowsFrom(oneWindow(kSpeakerBelowTile));
  MeetTraversalLimits limits;
  limits.timeout = 240ms;
  // Every read of a node's children takes one step; the last visit comes after six of them.
  EXPECT_EQ(
      MeetSnapshotParser(limits, clock).parse(test::slowWindows(windows, clock, 39ms)).blindReason,
      std::nullopt);
  EXPECT_EQ(MeetSnapshotParser(limits, clock).parse(test::slowWindows(windows, clock, 40ms)),
            ParsedMeetSnapshot::blind("timeout"));

  limits.timeout = 0ms;
  EXPECT_EQ(MeetSnapshotParser(limits, clock).parse(windows), ParsedMeetSnapshot::blind("timeout"));
  // Past the byte limit and the deadline at once: the byte limit is named.
  limits.maxBytes = 0;
  EXPECT_EQ(MeetSnapshotParser(limits, clock).parse(windows),
            ParsedMeetSnapshot::blind("byteLimit"));
}

}  // namespace
}  // namespace sablewick
