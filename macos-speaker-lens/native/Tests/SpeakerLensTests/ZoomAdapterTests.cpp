/*
 * Checks what the Zoom adapter carries from one poll to the next: the name of the local user,
 * learned from a participants panel, and the rosters seen earlier. Each test feeds one adapter a
 * sequence of polls, so the order of the parse calls is part of the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "SpeakerLens/ZoomAdapter.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using test::windowsFrom;

ZoomAdapter adapter() { return ZoomAdapter(ZoomSnapshotParser({}, test::virtualClock())); }

// Builds two tiles, Ada then Grace. A speaker matching neither leaves no active tile, and an empty
// panelRow leaves the panel out.
AXNodeList meeting(const std::string& speaker, const std::string& panelRow = "") {
  std::string json = R"({"windows":[{"children":[)"
                     R"({"role":"AXTabGroup","description":"Ada, Audio)" +
                     std::string(speaker == "Ada" ? ", active speaker" : "") +
                     R"("},)"
                     R"({"role":"AXTabGroup","description":"Grace, Audio)" +
                     std::string(speaker == "Grace" ? ", active speaker" : "") + R"("})";
  if (!panelRow.empty()) {
    json += R"(,{"identifier":"ZMHCTableItemType_PANELIST","children":[)"
            R"({"role":"AXStaticText","value":")" +
            panelRow + R"("}]})";
  }
  return windowsFrom(json + "]}]}");
}

TEST(ZoomAdapterTests, RemembersTheLocalUserUntilReset) {
  auto zoom = adapter();
  // With no panel seen so far, nobody can be told to be the local user.
  EXPECT_EQ(zoom.parse(meeting("Ada")), ParsedMeetSnapshot::blind("selfIdentityUnknown"));

  const auto withPanel = zoom.parse(meeting("Ada", "Grace (me)"));
  EXPECT_EQ(withPanel.blindReason, std::nullopt);
  EXPECT_TRUE(withPanel.participants[1].isSelf);

  // The panel closed: the remembered name still tells the local user.
  const auto selfSpeaking = zoom.parse(meeting("Grace"));
  // The reason is set but the roster is kept, unlike a plain blind result.
  EXPECT_EQ(selfSpeaking.blindReason, "activeParticipantIsSelf");
  ASSERT_EQ(selfSpeaking.participants.size(), 2u);
  EXPECT_TRUE(selfSpeaking.participants[1].isSelf);

  // A panel naming somebody else as "me" replaces the remembered name.
  const auto replaced = zoom.parse(meeting("Grace", "Ada (Host, me)"));
  // Ada is now the local user, so Grace speaking is no longer the user's own voice.
  EXPECT_EQ(replaced.blindReason, std::nullopt);
  EXPECT_TRUE(replaced.participants[0].isSelf);

  zoom.resetRecording();
  EXPECT_EQ(zoom.parse(meeting("Ada")), ParsedMeetSnapshot::blind("selfIdentityUnknown"));
}

TEST(ZoomAdapterTests, ChecksRostersAgainstEarlierPolls) {
  auto zoom = adapter();
  // The panel's "Me" matches neither tile, so the local user is known and later polls get past
  // that check.
  EXPECT_EQ(zoom.parse(meeting("Ada", "Me (me)")).blindReason, std::nullopt);
  const auto adaAlone = zoom.parse(windowsFrom(
      R"({"windows":[{"children":[{"role":"AXTabGroup","description":"Ada, Audio, active speaker"}]}]})"));
  EXPECT_EQ(adaAlone.blindReason, std::nullopt);
  // Grace left: a blind roster that brings her back is dropped, a fresh one collides.
  EXPECT_EQ(zoom.parse(meeting("nobody")), ParsedMeetSnapshot::blind("noActiveParticipant"));
  EXPECT_EQ(zoom.parse(meeting("Ada")), ParsedMeetSnapshot::blind("historicalIdentityCollision"));
}

}  // namespace
}  // namespace sablewick
