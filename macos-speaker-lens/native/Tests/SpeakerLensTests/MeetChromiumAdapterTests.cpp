#include <gtest/gtest.h>

#include "SpeakerLens/MeetChromiumAdapter.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using test::meetRoster;

MeetChromiumAdapter adapter() {
  return MeetChromiumAdapter(MeetSnapshotParser({}, std::make_shared<platform::VirtualClock>()));
}

const ParsedMeetSnapshot kCollision = ParsedMeetSnapshot::blind("historicalIdentityCollision");

TEST(MeetChromiumAdapterTests, RefusesANameThatMayNowBelongToSomebodyElse) {
  {
    SCOPED_TRACE("one name leaves as another arrives");
    auto meet = adapter();
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "Bob"}, "Ada")).blindReason, std::nullopt);
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "Cy"}, "Ada")), kCollision);
    // Collided names stay collided; Ada alone is fine.
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "Cy"}, "Ada")), kCollision);
    EXPECT_EQ(meet.parse(meetRoster({"Ada"}, "Ada")).blindReason, std::nullopt);
  }
  {
    SCOPED_TRACE("a name leaves and comes back");
    auto meet = adapter();
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "Bob"}, "Ada")).blindReason, std::nullopt);
    EXPECT_EQ(meet.parse(meetRoster({"Ada"}, "Ada")).blindReason, std::nullopt);
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "bob"}, "Ada")), kCollision);
    meet.resetRecording();
    const auto accepted = meet.parse(meetRoster({"Ada", "Bob"}, "Ada"));
    EXPECT_EQ(accepted.blindReason, std::nullopt);
    EXPECT_EQ(accepted.participants.size(), 2u);
  }
  {
    SCOPED_TRACE("names only arriving are fine");
    auto meet = adapter();
    EXPECT_EQ(meet.parse(meetRoster({"Ada"}, "Ada")).blindReason, std::nullopt);
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "Bob", "Cy"}, "Bob")).blindReason, std::nullopt);
  }
}

TEST(MeetChromiumAdapterTests, ABlindResultLeavesTheHistoryAlone) {
  auto meet = adapter();
  EXPECT_EQ(meet.parse(meetRoster({"Ada", "Bob"}, "Ada")).blindReason, std::nullopt);
  // Had this roster been recorded, Bob would have left while Cy came.
  EXPECT_EQ(meet.parse(meetRoster({"Ada", "Cy"}, "nobody")),
            ParsedMeetSnapshot::blind("noActiveParticipant"));
  EXPECT_EQ(meet.parse(meetRoster({"Ada", "Bob"}, "Bob")).blindReason, std::nullopt);
}

}  // namespace
}  // namespace sablewick
