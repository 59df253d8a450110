#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SpeakerLens/TeamsAdapter.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using test::oneWindow;
using test::windowsFrom;

TeamsAdapter adapter() { return TeamsAdapter(TeamsSnapshotParser({}, test::virtualClock())); }

AXNodeList gallery(const std::vector<std::string>& names, const std::string& speaker) {
  std::string tiles;
  for (const auto& name : names) {
    if (!tiles.empty()) tiles += ",";
    tiles += R"({"role":"AXMenuItem","title":")" + name + R"(","description":")" + name +
             R"(","domClassList":[")" +
             (name == speaker ? "vdi-frame-occlusion" : "vdi-occlusion") + R"("]})";
  }
  return windowsFrom(oneWindow(tiles));
}

AXNodeList compact(const std::string& speaker) {
  return windowsFrom(R"({"windows":[{"role":"AXSystemDialog","children":[)"
                     R"({"role":"AXDocumentNote","value":")" +
                     speaker + R"("}]}]})");
}

TEST(TeamsAdapterTests, DropsABlindRosterThatDoesNotFitTheHistory) {
  auto teams = adapter();
  EXPECT_EQ(teams.parse(gallery({"Ada", "Bob"}, "Ada")).blindReason, std::nullopt);
  EXPECT_EQ(teams.parse(gallery({"Ada"}, "Ada")).blindReason, std::nullopt);

  // Matches the current names exactly: kept.
  const auto kept = teams.parse(gallery({"Ada"}, "nobody"));
  EXPECT_EQ(kept.blindReason, "noActiveParticipant");
  EXPECT_EQ(kept.participants.size(), 1u);

  // Holds Bob, who left earlier: the roster goes, the reason stays.
  EXPECT_EQ(teams.parse(gallery({"Ada", "Bob"}, "nobody")),
            ParsedMeetSnapshot::blind("noActiveParticipant"));
  // Nothing was recorded by the blind polls: Ada alone is still current.
  EXPECT_EQ(teams.parse(gallery({"Ada"}, "Ada")).blindReason, std::nullopt);

  // Someone left and someone came, though no name had departed or collided before: dropped.
  auto other = adapter();
  EXPECT_EQ(other.parse(gallery({"Ada", "Bob"}, "Ada")).blindReason, std::nullopt);
  EXPECT_EQ(other.parse(gallery({"Ada", "Cy"}, "nobody")),
            ParsedMeetSnapshot::blind("noActiveParticipant"));
}

TEST(TeamsAdapterTests, CompactSpeakersTakingTurnsCollide) {
  auto teams = adapter();
  const auto first = teams.parse(compact("Ada"));
  EXPECT_EQ(first.blindReason, std::nullopt);
  EXPECT_TRUE(first.rosterIncomplete);
  EXPECT_EQ(teams.parse(compact("Grace")),
            ParsedMeetSnapshot::blind("historicalIdentityCollision"));
  teams.resetRecording();
  EXPECT_EQ(teams.parse(compact("Grace")).blindReason, std::nullopt);
}

}  // namespace
}  // namespace sablewick
