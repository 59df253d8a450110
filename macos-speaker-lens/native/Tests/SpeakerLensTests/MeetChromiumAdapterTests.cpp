/*
 * Feeds the adapter one roster after another and checks when the names it remembers make it refuse
 * the next one. The history lives in the adapter between parse calls, so the order of calls within
 * a block matters, and each block starts with a fresh adapter. resetRecording clears that history,
 * also while another thread is parsing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SpeakerLens/MeetChromiumAdapter.h"
#include "SpeakerLensTestSupport.h"

namespace sablewick {
namespace {

using test::meetRoster;

MeetChromiumAdapter adapter() {
  return MeetChromiumAdapter(MeetSnapshotParser({}, test::virtualClock()));
}

// Compared as a whole snapshot, so a refusal must carry nothing beyond the blind reason.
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
    // Bob left one roster earlier, and "bob" still counts as his return: names are matched without
    // regard to case.
    EXPECT_EQ(meet.parse(meetRoster({"Ada", "bob"}, "Ada")), kCollision);
    // With the history gone, the same return is an ordinary first roster.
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

// The reader polls on its queue while a recording may start on any thread.
TEST(MeetChromiumAdapterTests, ResetsFromAnotherThreadNeverInterleaveWithAParse) {
  auto meet = adapter();
  // The roster is the same on every poll, so it must be accepted whether or not a reset came just
  // before.
  const auto windows = meetRoster({"Ada", "Bob"}, "Ada");
  std::atomic<bool> done = false;
  std::thread resets([&] {
    while (!done) meet.resetRecording();
  });
  int refused = 0;
  for (int poll = 0; poll < 200; ++poll) {
    if (meet.parse(windows).blindReason) ++refused;
  }
  // Must precede the join, since the other thread loops until it sees this flag.
  done = true;
  resets.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace sablewick
