/*
 * Breaks preconditions of the timeline's configuration, segment, speaker and timeline types, and
 * expects the process to stop with "Precondition failed". Valid objects are built in the test
 * body, and just the breaking statement sits inside the death assertion. Because the child runs
 * the test again up to that assertion, the set-up before it has to succeed there too.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"
#include "Diarizer/DiarizerTimeline/DiarizerSpeaker.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"

namespace sonarelle {
namespace {

// Broken preconditions stop the process with a message instead of building a record from a
// value without a frame count, corrupting a timeline or hanging on a lock.
class DiarizerPreconditionDeathTest : public testing::Test {
 protected:
  // The sanitizers run helper threads, so the child re-executes instead of only forking.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

DiarizerTimelineConfig config(std::int64_t numSpeakers) {
  return DiarizerTimelineConfig::defaultConfig(numSpeakers, 0.08f);
}

TEST_F(DiarizerPreconditionDeathTest, SecondsWithoutAFrameCount) {
  // The zero is the frame duration. Dividing the 0.1 s onset pad by it gives infinity, which has
  // no integer frame count.
  EXPECT_DEATH(DiarizerTimelineConfig::withSeconds(1, 0.0f, 0.5f, 0.5f, 0.1f, 0, 0, 0,
                                                   DiarizerActivityType::sigmoids,
                                                   std::nullopt, true),
               "Precondition failed");
  DiarizerTimelineConfig setter = config(1);
  EXPECT_DEATH(setter.setMinDurationOff(std::numeric_limits<float>::infinity()),
               "Precondition failed");
  // NaN passes through the division by the frame duration, so no start frame exists for it.
  EXPECT_DEATH(DiarizerSegment::fromTimes(0, std::numeric_limits<float>::quiet_NaN(), 1.0f,
                                          false, 0.08f, 0),
               "Precondition failed");
  // The end time is finite, but 1e30 / 0.08 is about 1.25e31 frames, far above the largest 64-bit
  // integer of about 9.2e18.
  EXPECT_DEATH(DiarizerSegment::fromTimes(0, 0, 1e30f, false, 0.08f, 0), "Precondition failed");
}

TEST_F(DiarizerPreconditionDeathTest, ClosureThatReentersItsTrack) {
  DiarizerSpeaker speaker(platform::UUID::random(), 0);
  // The predicate of popLastIf runs only when there is a segment to offer. Without this one, the
  // first assertion would never re-enter the track.
  speaker.appendFinalized(DiarizerSegment(0, 0, 1, true, 0.08f, 0.5f));
  EXPECT_DEATH(speaker.popLastIf([&](const DiarizerSegment&) { return speaker.hasSegments(); }),
               "Precondition failed");
  EXPECT_DEATH(speaker.modifyTentativeSegments([&](auto&) { speaker.name(); }),
               "Precondition failed");
}

TEST_F(DiarizerPreconditionDeathTest, TimelineConfigurationsAndSnapshotsThatDoNotFit) {
  EXPECT_DEATH(DiarizerTimeline(config(-1)), "Precondition failed");
  DiarizerTimelineConfig negative = config(1);
  negative.maxStoredFrames = -1;
  // Braces are needed here: with parentheses the statement would declare a new variable called
  // negative instead of building a timeline from the configuration.
  EXPECT_DEATH(DiarizerTimeline{negative}, "Precondition failed");

  DiarizerTimeline timeline(config(2));
  // A snapshot for three slots cannot go into a two-slot timeline, neither by rolling back nor by
  // building a new timeline from it.
  const auto otherSlots = DiarizerTimeline(config(3)).takeSnapshot();
  EXPECT_DEATH(timeline.rollback(otherSlots, false), "Precondition failed");
  EXPECT_DEATH(DiarizerTimeline(otherSlots, config(2)), "Precondition failed");
}

TEST_F(DiarizerPreconditionDeathTest, PredicateThatCallsItsTimeline) {
  DiarizerTimeline timeline(config(2));
  // The predicate is given speakers, so the timeline needs one for the closure to be called at
  // all.
  timeline.upsertSpeaker("A", 0);
  EXPECT_DEATH(timeline.resetKeepingSpeakersWhere(
                   [&](const DiarizerSpeaker&) { return timeline.hasSegments(); }),
               "Precondition failed");
}

}  // namespace
}  // namespace sonarelle
