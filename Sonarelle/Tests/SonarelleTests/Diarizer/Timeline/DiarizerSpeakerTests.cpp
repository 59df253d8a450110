/*
 * Checks a single speaker track: its identity, name and slot, and its two segment lists, finalized
 * and tentative. Tests fill the lists directly and then read them back through counts, durations,
 * pops and snapshots. Several of them deliberately use segments out of time order or with a
 * contradicting flag, to show that list membership and position decide the result. The last test
 * changes one track from several threads.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerSpeaker.h"

namespace sonarelle {
namespace {

// The slot is fixed at 2 although several tests add these segments to tracks with another index; a
// track keeps the segment's own slot number.
DiarizerSegment segment(std::int64_t start, std::int64_t end, bool finalized = true) {
  return DiarizerSegment(2, start, end, finalized, 0.08f, 0.5f);
}

// Reduces a list to its start frames, so that an expectation shows both membership and order.
std::vector<std::int64_t> starts(const std::vector<DiarizerSegment>& segments) {
  std::vector<std::int64_t> result;
  for (const DiarizerSegment& s : segments) result.push_back(s.startFrame);
  return result;
}

TEST(DiarizerSpeakerTests, TrackFromSnapshotHasANewIdAndTheSameContents) {
  DiarizerSpeaker original(platform::UUID::random(), 2, "Ann");
  original.appendFinalized(segment(0, 10));
  original.appendTentative(segment(20, 25, false));
  const DiarizerSpeaker copy(original.takeSnapshot());
  EXPECT_FALSE(copy.id() == original.id());
  EXPECT_EQ(copy.name(), "Ann");
  EXPECT_EQ(copy.index(), 2);
  EXPECT_EQ(copy.finalizedSegments(), original.finalizedSegments());
  EXPECT_EQ(copy.tentativeSegments(), original.tentativeSegments());
  // Segment equality looks at frames and slot only, so the ids need their own check: the copied
  // track gets a new id while its segments keep theirs.
  EXPECT_TRUE(copy.finalizedSegments()[0].id() == original.finalizedSegments()[0].id());
}

TEST(DiarizerSpeakerTests, DescriptionIsTheNameOrTheSlot) {
  DiarizerSpeaker speaker(platform::UUID::random(), 2);
  EXPECT_EQ(speaker.description(), "Speaker 2");
  speaker.rename("Bo");
  EXPECT_EQ(speaker.description(), "Bo");
  speaker.rename(std::nullopt);
  EXPECT_EQ(speaker.description(), "Speaker 2");
  // The fallback text follows the current slot, so it changes with reassign.
  speaker.reassign(5);
  EXPECT_EQ(speaker.description(), "Speaker 5");
}

TEST(DiarizerSpeakerTests, LastSegmentAndPopLastPreferTheTentativeList) {
  DiarizerSpeaker speaker(platform::UUID::random(), 0);
  EXPECT_FALSE(speaker.lastSegment().has_value());
  EXPECT_FALSE(speaker.popLast().has_value());
  speaker.appendTentative(segment(5, 8, false));
  // The finalized segment starts later, at 30, yet the tentative one at 5 is returned first. The
  // choice goes by list, not by time.
  speaker.appendFinalized(segment(30, 40));
  EXPECT_EQ(speaker.lastSegment()->startFrame, 5);
  EXPECT_EQ(speaker.popLast()->startFrame, 5);
  EXPECT_EQ(speaker.lastSegment()->startFrame, 30);
  EXPECT_EQ(speaker.popLast()->startFrame, 30);
  EXPECT_FALSE(speaker.hasSegments());

  speaker.appendTentative(segment(1, 2, false));
  speaker.appendFinalized(segment(3, 4));
  // Passing true turns to the finalized list although a tentative segment exists.
  EXPECT_EQ(speaker.popLast(true)->startFrame, 3);
  EXPECT_FALSE(speaker.popLastFinalized().has_value());
  EXPECT_EQ(speaker.popLastTentative()->startFrame, 1);
}

TEST(DiarizerSpeakerTests, PopLastIfRemovesOnlyWhatThePredicateAccepts) {
  DiarizerSpeaker speaker(platform::UUID::random(), 0);
  int calls = 0;
  // The closure would accept anything, so the counter staying at zero shows that an empty track
  // does not call it.
  EXPECT_FALSE(speaker.popLastIf([&](const DiarizerSegment&) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);

  speaker.appendFinalized(segment(0, 4));
  speaker.appendTentative(segment(6, 9, false));
  EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
  // An exception from the predicate reaches the caller before anything is removed. The calls after
  // it would block if the lock were still held.
  EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool {
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(speaker.segmentCount(), 2);  // nothing removed, and the lock was released
  const auto taken = speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame >= 6; });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->startFrame, 6);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  EXPECT_EQ(speaker.finalizedSegmentCount(), 1);
}

TEST(DiarizerSpeakerTests, AppendFollowsTheFlagAndTheExplicitFormsIgnoreIt) {
  DiarizerSpeaker speaker(platform::UUID::random(), 0);
  speaker.append(segment(0, 1, false));
  speaker.append(segment(1, 2, true));
  // The flag contradicts the list on purpose: the explicit forms place the segment where they say
  // and leave its flag unchanged.
  speaker.appendFinalized(segment(2, 3, false));
  speaker.appendTentative(segment(3, 4, true));
  EXPECT_EQ(starts(speaker.finalizedSegments()), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(starts(speaker.tentativeSegments()), (std::vector<std::int64_t>{0, 3}));
  EXPECT_FALSE(speaker.finalizedSegments()[1].isFinalized);

  speaker.finalize();
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  // Finalizing appends the tentative segments behind the finalized ones without sorting, so starts
  // 1, 2 are followed by 0, 3. The moved segments keep their old flags.
  EXPECT_EQ(starts(speaker.finalizedSegments()), (std::vector<std::int64_t>{1, 2, 0, 3}));
  EXPECT_FALSE(speaker.finalizedSegments()[2].isFinalized);
  speaker.reset();
  EXPECT_FALSE(speaker.hasSegments());
}

TEST(DiarizerSpeakerTests, SpeechDurationAndFramesSumBothLists) {
  DiarizerSpeaker speaker(platform::UUID::random(), 0);
  speaker.appendFinalized(segment(0, 10));
  speaker.appendTentative(segment(20, 25, false));
  EXPECT_EQ(speaker.finalizedSpeechDuration(), 0.08f * 10.0f);
  EXPECT_EQ(speaker.tentativeSpeechDuration(), 0.08f * 5.0f);
  // The comparison is exact, so the total has to be the sum of the two per-list products in single
  // precision. Another order of the arithmetic could differ in the last bit.
  EXPECT_EQ(speaker.speechDuration(), 0.08f * 10.0f + 0.08f * 5.0f);
  EXPECT_NEAR(speaker.speechDuration(), 1.2f, 1e-6f);
  EXPECT_EQ(speaker.numSpeechFrames(), 15);
  EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 10);
  EXPECT_EQ(speaker.numTentativeSpeechFrames(), 5);
}

TEST(DiarizerSpeakerTests, RollbackRestoresContentsAndKeepsIdAndOptionallyName) {
  DiarizerSpeaker speaker(platform::UUID::random(), 1, "Old");
  speaker.appendFinalized(segment(0, 3));
  const DiarizerSpeaker::Snapshot snapshot = speaker.takeSnapshot();
  const platform::UUID id = speaker.id();
  speaker.rename("New");
  speaker.reassign(3);
  speaker.appendTentative(segment(5, 6, false));

  // True keeps the current name, while slot and segments return to the snapshot: index 3 becomes 1
  // again and the tentative segment disappears.
  speaker.rollback(snapshot, true);
  EXPECT_EQ(speaker.name(), "New");
  EXPECT_EQ(speaker.index(), 1);
  EXPECT_EQ(speaker.segmentCount(), 1);
  EXPECT_TRUE(speaker.id() == id);
  // The same snapshot is used a second time, so a rollback must not use it up.
  speaker.rollback(snapshot, false);
  EXPECT_EQ(speaker.name(), "Old");
}

// Each round changes both lists, the index and the name by reading and writing in place. If the
// lock did not cover the whole closure, two threads could start from the same value and one change
// would vanish, leaving a total below 4 * 500 = 2000.
TEST(DiarizerSpeakerTests, InPlaceModificationsFromManyThreadsAreNeverLost) {
  DiarizerSpeaker speaker(platform::UUID::random(), 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        speaker.modifyFinalizedSegments([&](auto& list) { list.push_back(segment(i, i + 1)); });
        speaker.modifyTentativeSegments(
            [&](auto& list) { list.push_back(segment(i, i + 1, false)); });
        speaker.modifyIndex([](std::int64_t& index) { ++index; });
        // One character per round makes the name's length a counter.
        speaker.modifyName([](auto& name) { name = name.value_or("") + "x"; });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(speaker.finalizedSegmentCount(), kThreads * kRounds);
  EXPECT_EQ(speaker.tentativeSegmentCount(), kThreads * kRounds);
  EXPECT_EQ(speaker.index(), kThreads * kRounds);
  EXPECT_EQ(speaker.name()->size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace sonarelle
