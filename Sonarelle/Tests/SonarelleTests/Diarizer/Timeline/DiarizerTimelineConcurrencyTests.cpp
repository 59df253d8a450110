/*
 * Runs one writer against readers and a renamer on the same timeline and compares the outcome with
 * a run of the same writer sequence alone. The blocks come from a fixed seed, so both runs see
 * identical input. Readers count inconsistent states in an atomic, which is checked after all
 * threads have joined. Names and ids may differ between the runs, so only predictions and segments
 * are compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"

namespace sonarelle {
namespace {

constexpr std::int64_t kSlots = 3;

struct Block {
  std::vector<float> finalized;
  std::vector<float> tentative;
};

std::vector<Block> makeBlocks() {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> probability(0.0f, 1.0f);
  std::vector<Block> blocks(300);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    blocks[b].finalized.resize(8 * kSlots);
    // The look-ahead cycles through 0, 1 and 2 frames, so blocks without tentative frames occur
    // too.
    blocks[b].tentative.resize((b % 3) * kSlots);
    for (float& value : blocks[b].finalized) value = probability(random);
    for (float& value : blocks[b].tentative) value = probability(random);
  }
  return blocks;
}

// The writer's sequence: blocks, with slot changes in between. Segment outcomes depend only on
// it, not on what readers and renamers do meanwhile.
void feed(DiarizerTimeline& timeline, const std::vector<Block>& blocks) {
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    timeline.addPredictions(blocks[b].finalized, blocks[b].tentative);
    const std::int64_t slot = static_cast<std::int64_t>(b) % kSlots;
    if (b % 7 == 0) timeline.upsertSpeaker("Named", slot);
    if (b % 11 == 0) {
      // The replacement gets a random id, which does not upset the later comparison because
      // segment equality ignores ids.
      auto replacement = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), slot);
      timeline.upsertSpeaker(replacement, slot, true);
    }
    // The snapshot is taken immediately before it is restored and no other thread adds frames, so
    // the finalized frame count never moves backwards for a reader.
    if (b % 13 == 0) timeline.rollback(timeline.takeSnapshot(), true);
    if (b % 17 == 0) timeline.removeSpeaker(slot, false);
  }
  timeline.finalize();
}

std::vector<DiarizerSegment> allSegments(const DiarizerTimeline& timeline) {
  std::vector<DiarizerSegment> segments;
  for (const auto& [slot, track] : timeline.speakers()) {
    for (const DiarizerSegment& s : track->finalizedSegments()) segments.push_back(s);
    for (const DiarizerSegment& s : track->tentativeSegments()) segments.push_back(s);
  }
  return segments;
}

TEST(DiarizerTimelineConcurrencyTests, ReadersAndRenamersRunWhileBlocksAreAdded) {
  const std::vector<Block> blocks = makeBlocks();
  DiarizerTimeline sequential(DiarizerTimelineConfig::defaultConfig(kSlots, 0.08f));
  feed(sequential, blocks);

  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(kSlots, 0.08f));
  std::atomic<bool> done = false;
  std::atomic<int> badReads = 0;
  // Each snapshot has to be consistent in itself: both lists hold whole frames, and the finalized
  // count is no lower than in this reader's previous snapshot.
  const auto reader = [&] {
    std::int64_t lastCursor = 0;
    while (!done.load()) {
      const DiarizerTimeline::Snapshot snapshot = timeline.takeSnapshot();
      if (snapshot.finalizedPredictions.size() % kSlots != 0 ||
          snapshot.tentativePredictions.size() % kSlots != 0 ||
          snapshot.numFinalizedFrames < lastCursor) {
        ++badReads;
      }
      lastCursor = snapshot.numFinalizedFrames;
      // Until the first frame is finalized this asks for frame -1. The results of these reads are
      // discarded; they are made to compete for the locks.
      timeline.probability(0, lastCursor - 1);
      timeline.hasSegments();
      timeline.duration();
      for (const auto& [slot, track] : timeline.speakers()) {
        for (const DiarizerSegment& s : track->finalizedSegments()) {
          if (s.endFrame <= s.startFrame) ++badReads;
        }
        track->tentativeSegments();
        track->lastSegment();
        track->speechDuration();
        track->description();
      }
    }
  };
  const auto renamer = [&] {
    while (!done.load()) {
      for (const auto& [slot, track] : timeline.speakers()) {
        track->rename("Renamed");
        track->modifyName([](auto& name) { name = name.value_or("") + "!"; });
        // Reserving changes the capacity but not the contents, so the renamer exercises the
        // tentative list without affecting the expected segments.
        track->modifyTentativeSegments([](auto& list) { list.reserve(list.size() + 1); });
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  threads.emplace_back(renamer);
  // The writer is the test's own thread. The flag must be set after it and before the joins, as
  // the other loops end only on that flag.
  feed(timeline, blocks);
  done = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(timeline.finalizedPredictions(), sequential.finalizedPredictions());
  EXPECT_EQ(allSegments(timeline), allSegments(sequential));
  // Guards against two empty lists passing the comparison above.
  EXPECT_FALSE(allSegments(timeline).empty());
}

}  // namespace
}  // namespace sonarelle
