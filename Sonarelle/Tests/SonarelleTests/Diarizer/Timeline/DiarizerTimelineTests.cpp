#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineError.h"

namespace sonarelle {
namespace {

DiarizerTimelineConfig plainConfig(std::int64_t numSpeakers = 1) {
  return DiarizerTimelineConfig::defaultConfig(numSpeakers, 0.08f);
}

// Everything a caller can observe of a timeline's state, for before/after comparisons.
struct Observed {
  DiarizerTimeline::Snapshot snapshot;
  std::int64_t numFrames;

  explicit Observed(const DiarizerTimeline& timeline)
      : snapshot(timeline.takeSnapshot()), numFrames(timeline.numFrames()) {}

  bool operator==(const Observed& other) const {
    if (snapshot.finalizedPredictions != other.snapshot.finalizedPredictions ||
        snapshot.tentativePredictions != other.snapshot.tentativePredictions ||
        snapshot.numFinalizedFrames != other.snapshot.numFinalizedFrames ||
        snapshot.scratches != other.snapshot.scratches || numFrames != other.numFrames ||
        snapshot.speakers.size() != other.snapshot.speakers.size()) {
      return false;
    }
    for (const auto& [slot, speaker] : snapshot.speakers) {
      const auto it = other.snapshot.speakers.find(slot);
      if (it == other.snapshot.speakers.end() || it->second.name != speaker.name ||
          it->second.finalizedSegments != speaker.finalizedSegments ||
          it->second.tentativeSegments != speaker.tentativeSegments) {
        return false;
      }
    }
    return true;
  }
};

std::vector<std::array<std::int64_t, 2>> ranges(const std::vector<DiarizerSegment>& segments) {
  std::vector<std::array<std::int64_t, 2>> result;
  for (const DiarizerSegment& s : segments) result.push_back({s.startFrame, s.endFrame});
  return result;
}

using Ranges = std::vector<std::array<std::int64_t, 2>>;

TEST(DiarizerTimelineTests, EmptyFinalizedBlockLeavesCursorAndDetectorAlone) {
  DiarizerTimeline timeline(plainConfig());
  timeline.addPredictions({0.1f, 0.9f}, {});
  const auto before = timeline.takeSnapshot();
  const DiarizerTimelineUpdate update = timeline.addPredictions({}, {0.9f, 0.1f, 0.1f});
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
  EXPECT_EQ(timeline.numTentativeFrames(), 3);
  EXPECT_EQ(timeline.numFrames(), 5);
  EXPECT_EQ(timeline.takeSnapshot().scratches, before.scratches);
  EXPECT_EQ(ranges(update.tentativeSegments), (Ranges{{1, 3}}));
  EXPECT_EQ(update.chunkResult.startFrame, 2);
  EXPECT_EQ(update.chunkResult.tentativeFrameCount, 3);
}

TEST(DiarizerTimelineTests, MaxStoredFramesBoundsTheStoredPredictions) {
  struct Case {
    std::optional<std::int64_t> maxStoredFrames;
    std::vector<float> stored;
  };
  const std::vector<float> frames = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
  const Case cases[] = {{std::nullopt, frames}, {2, {0.3f, 0.4f}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxStoredFrames.value_or(-1));
    DiarizerTimelineConfig config = plainConfig();
    config.maxStoredFrames = c.maxStoredFrames;
    DiarizerTimeline timeline(config);
    timeline.addPredictions({frames[0], frames[1], frames[2]}, {0.7f});
    timeline.addPredictions({frames[3], frames[4]}, {0.6f, 0.8f});
    EXPECT_EQ(timeline.finalizedPredictions(), c.stored);
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    EXPECT_FLOAT_EQ(timeline.finalizedDuration(), 0.08f * 5);
    EXPECT_FLOAT_EQ(timeline.duration(), 0.08f * 7);
    const std::int64_t firstStored = 5 - static_cast<std::int64_t>(c.stored.size());
    for (std::int64_t frame = -1; frame <= 7; ++frame) {
      SCOPED_TRACE(frame);
      const float value = timeline.probability(0, frame);
      if (frame >= firstStored && frame < 5) {
        EXPECT_EQ(value, frames[static_cast<std::size_t>(frame)]);
      } else {
        EXPECT_TRUE(std::isnan(value));
      }
    }
    EXPECT_TRUE(std::isnan(timeline.probability(1, 4)));
    EXPECT_TRUE(std::isnan(timeline.probability(-1, 4)));
    EXPECT_EQ(timeline.tentativeProbability(0, 6), 0.8f);
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 4)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 7)));
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(1, 5)));

    timeline.finalize();
    const std::size_t keep = c.maxStoredFrames ? static_cast<std::size_t>(*c.maxStoredFrames) : 7;
    EXPECT_EQ(timeline.finalizedPredictions().size(), keep);
    if (keep > 0) {
      EXPECT_EQ(timeline.probability(0, 6), 0.8f);
    }
  }
}

TEST(DiarizerTimelineTests, MisalignedListsAreRefusedWithoutAnyChange) {
  struct Case {
    std::string name;
    std::function<void(DiarizerTimeline&)> call;
    DiarizerTimelineError::Kind kind;
    std::int64_t count;
    std::string text;
  };
  const std::vector<float> aligned = {0.9f, 0.1f};
  const std::vector<float> seven(7, 0.9f);
  const std::vector<float> three(3, 0.9f);
  const std::string finalizedText =
      "The number of finalized predictions (7) isn't a multiple of the speaker count (2).";
  const std::string tentativeText =
      "The number of tentative predictions (3) isn't a multiple of the speaker count (2).";
  const auto finalizedKind = DiarizerTimelineError::Kind::misalignedFinalizedPredictions;
  const auto tentativeKind = DiarizerTimelineError::Kind::misalignedTentativePredictions;
  const std::vector<Case> cases = {
      {"addPredictions, finalized", [&](auto& t) { t.addPredictions(seven, three); },
       finalizedKind, 7, finalizedText},
      {"addPredictions, tentative", [&](auto& t) { t.addPredictions(aligned, three); },
       tentativeKind, 3, tentativeText},
      {"addChunk", [&](auto& t) { t.addChunk(DiarizerChunkResult(2, seven, 3, {}, 0)); },
       finalizedKind, 7, finalizedText},
      {"rebuild", [&](auto& t) { t.rebuild(aligned, three, false, true); }, tentativeKind, 3,
       tentativeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerTimeline timeline(plainConfig(2));
    timeline.addPredictions({0.9f, 0.1f, 0.9f, 0.1f}, {0.9f, 0.9f});
    timeline.upsertSpeaker("Named", 1);
    const Observed before(timeline);
    try {
      c.call(timeline);
      ADD_FAILURE() << "no error";
    } catch (const DiarizerTimelineError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.count(), c.count);
      EXPECT_EQ(error.speakerCount(), 2);
      EXPECT_EQ(error.errorDescription(), c.text);
    }
    EXPECT_TRUE(Observed(timeline) == before);
    timeline.addPredictions(aligned, {});  // the lock was released
  }
  EXPECT_THROW(DiarizerTimeline(seven, plainConfig(2), true), DiarizerTimelineError);
  DiarizerTimeline noSlots(plainConfig(0));
  EXPECT_THROW(noSlots.addPredictions({0.5f}, {}), DiarizerTimelineError);
  EXPECT_EQ(noSlots.addPredictions({}, {}).finalizedSegments.size(), 0u);
  EXPECT_EQ(noSlots.upsertSpeaker("A", std::nullopt), nullptr);
}

TEST(DiarizerTimelineTests, FinalizeMovesTheTrailingSegmentAndStreamsContinue) {
  DiarizerTimeline timeline(plainConfig());
  timeline.addPredictions({0.1f, 0.9f}, {0.9f, 0.9f});
  timeline.finalize();
  const auto track = timeline.speakers().at(0);
  ASSERT_EQ(track->finalizedSegmentCount(), 1);
  const DiarizerSegment moved = track->finalizedSegments()[0];
  EXPECT_EQ(ranges({moved}), (Ranges{{1, 4}}));
  EXPECT_FALSE(moved.isFinalized);
  EXPECT_EQ(track->tentativeSegmentCount(), 0);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.1f, 0.9f, 0.9f, 0.9f}));

  // The detector still holds the run opened at frame 1; new frames are numbered from 4.
  const DiarizerTimelineUpdate next = timeline.addPredictions({0.9f, 0.1f}, {});
  EXPECT_EQ(ranges(next.finalizedSegments), (Ranges{{1, 5}}));
  EXPECT_EQ(next.chunkResult.startFrame, 4);
  EXPECT_EQ(track->finalizedSegmentCount(), 2);
}

TEST(DiarizerTimelineTests, CompleteRebuildEqualsOneBlockThenFinalize) {
  const DiarizerTimelineConfig config(2, 0.08f, 0.5f, 0.5f, 1, 1, 1, 2);
  // Slot 0 speaks twice, slot 1 runs into the end of the lists.
  const std::vector<float> finalized = {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,
                                        0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f};
  const std::vector<float> tentative = {0.1f, 0.9f, 0.1f, 0.9f};
  for (const bool withTentative : {false, true}) {
    SCOPED_TRACE(withTentative);
    const std::vector<float> look = withTentative ? tentative : std::vector<float>{};
    DiarizerTimeline streamed(config);
    const DiarizerTimelineUpdate streamedUpdate = streamed.addPredictions(finalized, look);
    streamed.finalize();

    DiarizerTimeline rebuilt(config);
    rebuilt.addPredictions({0.9f, 0.9f}, {});
    rebuilt.upsertSpeaker("Gone", 1);
    const DiarizerTimelineUpdate update = rebuilt.rebuild(finalized, look, false, true);
    const DiarizerTimeline constructed(finalized, look, config, true);

    EXPECT_EQ(update.finalizedSegments, streamedUpdate.finalizedSegments);
    EXPECT_EQ(update.tentativeSegments, streamedUpdate.tentativeSegments);
    EXPECT_FALSE(update.tentativeSegments.empty());
    EXPECT_EQ(update.chunkResult.startFrame, 0);
    EXPECT_EQ(update.chunkResult.finalizedFrameCount, 8);
    const DiarizerTimeline* const timelines[] = {&rebuilt, &constructed};
    for (const DiarizerTimeline* timeline : timelines) {
      EXPECT_TRUE(Observed(*timeline) == Observed(streamed));
      for (const auto& [slot, track] : timeline->speakers()) {
        EXPECT_FALSE(track->name().has_value());
        EXPECT_EQ(track->tentativeSegmentCount(), 0);
      }
    }
  }
  const DiarizerTimeline all(finalized, config, true);
  EXPECT_TRUE(Observed(all) == Observed(DiarizerTimeline(finalized, {}, config, true)));
}

TEST(DiarizerTimelineTests, RebuildWithoutCompletionKeepsTentativeAndTrims) {
  DiarizerTimelineConfig config = plainConfig();
  config.maxStoredFrames = 1;
  DiarizerTimeline timeline(config);
  timeline.upsertSpeaker("Kept", 0);
  const DiarizerTimelineUpdate update = timeline.rebuild({0.9f, 0.1f, 0.9f}, {0.9f}, true, false);
  EXPECT_EQ(ranges(update.finalizedSegments), (Ranges{{0, 1}}));
  EXPECT_EQ(ranges(update.tentativeSegments), (Ranges{{2, 4}}));
  EXPECT_EQ(timeline.finalizedPredictions(), (std::vector<float>{0.9f}));
  EXPECT_EQ(timeline.numTentativeFrames(), 1);
  const auto track = timeline.speakers().at(0);
  EXPECT_EQ(track->name(), "Kept");
  EXPECT_EQ(track->tentativeSegmentCount(), 1);
}

TEST(DiarizerTimelineTests, WithoutStoredSegmentsOnlyTheUpdateCarriesThem) {
  DiarizerTimelineConfig config = plainConfig();
  config.storeSegments = false;
  DiarizerTimeline timeline(config);
  const DiarizerTimelineUpdate update = timeline.addPredictions({0.9f, 0.1f, 0.1f}, {0.9f});
  EXPECT_EQ(ranges(update.finalizedSegments), (Ranges{{0, 1}}));
  EXPECT_EQ(ranges(update.tentativeSegments), (Ranges{{3, 4}}));
  EXPECT_TRUE(timeline.speakers().empty());
  EXPECT_FALSE(timeline.hasSegments());

  DiarizerTimeline storing(plainConfig());
  storing.addPredictions({0.9f, 0.1f}, {});
  const DiarizerTimeline restored(storing.takeSnapshot(), config);
  EXPECT_TRUE(restored.speakers().empty());
  EXPECT_EQ(restored.numFinalizedFrames(), 2);
}

TEST(DiarizerTimelineTests, UpsertByNameChoosesTheLowestFreeSlot) {
  DiarizerTimeline timeline(plainConfig(4));
  const auto zero = timeline.upsertSpeaker("A", 0);
  timeline.upsertSpeaker(std::nullopt, 2);
  const auto one = timeline.upsertSpeaker("B", std::nullopt);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->index(), 1);
  EXPECT_EQ(timeline.upsertSpeaker("C", std::nullopt)->index(), 3);
  EXPECT_EQ(timeline.upsertSpeaker("D", std::nullopt), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker("E", 5), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker("E", -1), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker("E", 4), nullptr);
  EXPECT_EQ(timeline.speakers().size(), 4u);

  // An occupied slot keeps its track and takes the new name, none included.
  EXPECT_EQ(timeline.upsertSpeaker("Renamed", 0), zero);
  EXPECT_EQ(zero->name(), "Renamed");
  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0), zero);
  EXPECT_FALSE(zero->name().has_value());
}

TEST(DiarizerTimelineTests, UpsertByNameLeavesTheDetectorRunning) {
  DiarizerTimeline timeline(plainConfig());
  timeline.addPredictions({0.9f}, {});
  const auto named = timeline.upsertSpeaker("Ann", 0);
  timeline.addPredictions({0.9f, 0.1f}, {});
  EXPECT_EQ(ranges(named->finalizedSegments()), (Ranges{{0, 2}}));
}

TEST(DiarizerTimelineTests, RemovingASpeakerLetsTheSlotMakeANewTrack) {
  DiarizerTimeline timeline(plainConfig(2));
  timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
  const auto first = timeline.speakers().at(1);
  EXPECT_EQ(timeline.removeSpeaker(1, false), first);
  EXPECT_EQ(timeline.removeSpeaker(1, false), nullptr);
  EXPECT_EQ(timeline.removeSpeaker(2, false), nullptr);
  timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
  const auto second = timeline.speakers().at(1);
  EXPECT_FALSE(second->id() == first->id());
  EXPECT_FALSE(second->name().has_value());
  EXPECT_EQ(ranges(second->finalizedSegments()), (Ranges{{2, 3}}));
  EXPECT_EQ(first->finalizedSegmentCount(), 1);
}

TEST(DiarizerTimelineTests, RemovingAnEmptySlotCanClearItsRun) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    DiarizerTimeline timeline(plainConfig(2));
    timeline.addPredictions({0.1f, 0.9f}, {});
    timeline.removeSpeaker(1, false);
    EXPECT_EQ(timeline.removeSpeaker(1, clear), nullptr);
    EXPECT_EQ(timeline.takeSnapshot().scratches[1].speaking, !clear);
    EXPECT_EQ(timeline.takeSnapshot().scratches[1] == DiarizerTimeline::SegmentScratch(), clear);
  }
}

TEST(DiarizerTimelineTests, UpsertingATrackCanTakeOverTheOpenRun) {
  for (const bool transfer : {true, false}) {
    SCOPED_TRACE(transfer);
    DiarizerTimeline timeline(plainConfig(2));
    // Slot 1 opens a run at frame 10 of 12; two look-ahead frames give the trailing [10, 14).
    std::vector<float> block(24, 0.1f);
    block[10 * 2 + 1] = 0.9f;
    block[11 * 2 + 1] = 0.9f;
    timeline.addPredictions(block, {0.1f, 0.9f, 0.1f, 0.9f});
    const auto old = timeline.speakers().at(1);
    ASSERT_EQ(ranges(old->tentativeSegments()), (Ranges{{10, 14}}));

    auto replacement = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 7, "New");
    EXPECT_EQ(timeline.upsertSpeaker(replacement, 1, transfer), replacement);
    EXPECT_EQ(replacement->index(), 1);
    EXPECT_EQ(timeline.speakers().at(1), replacement);
    EXPECT_EQ(old->tentativeSegmentCount(), transfer ? 0 : 1);
    EXPECT_EQ(ranges(replacement->tentativeSegments()),
              transfer ? (Ranges{{10, 14}}) : (Ranges{}));

    // The next block continues the run for the new track, or starts a new run.
    const DiarizerTimelineUpdate next = timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
    EXPECT_EQ(ranges(next.finalizedSegments), transfer ? (Ranges{{10, 13}}) : (Ranges{{12, 13}}));
    EXPECT_EQ(ranges(replacement->finalizedSegments()), ranges(next.finalizedSegments));
    EXPECT_EQ(old->segmentCount(), transfer ? 0 : 1);
  }
}

TEST(DiarizerTimelineTests, UpsertingATrackWithoutIndexTakesAFreeSlot) {
  DiarizerTimeline timeline(plainConfig(2));
  timeline.upsertSpeaker("A", 0);
  auto speaker = std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 9);
  EXPECT_EQ(timeline.upsertSpeaker(speaker, std::nullopt, false), speaker);
  EXPECT_EQ(speaker->index(), 1);
  EXPECT_EQ(timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>(platform::UUID::random(), 0),
                                   std::nullopt, false),
            nullptr);
  EXPECT_EQ(timeline.upsertSpeaker(speaker, 2, false), nullptr);
}

TEST(DiarizerTimelineTests, RollbackRestoresStateAndKeepsOrRemovesLaterTracks) {
  for (const bool keeping : {false, true}) {
    SCOPED_TRACE(keeping);
    DiarizerTimeline timeline(plainConfig(2));
    timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f}, {0.9f, 0.1f});
    timeline.upsertSpeaker("Before", 0);
    const DiarizerTimeline::Snapshot snapshot = timeline.takeSnapshot();
    const Observed atSnapshot(timeline);
    const auto zero = timeline.speakers().at(0);

    timeline.upsertSpeaker("After", 0);
    timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f}, {});
    const auto later = timeline.speakers().at(1);
    ASSERT_TRUE(later->hasSegments());

    timeline.rollback(snapshot, keeping);
    EXPECT_EQ(timeline.speakers().at(0), zero);
    EXPECT_EQ(zero->name(), keeping ? "After" : "Before");
    EXPECT_EQ(ranges(zero->finalizedSegments()), (Ranges{{0, 1}}));
    EXPECT_EQ(ranges(zero->tentativeSegments()), (Ranges{{2, 3}}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 2);
    EXPECT_EQ(timeline.takeSnapshot().scratches, snapshot.scratches);
    EXPECT_EQ(timeline.speakers().contains(1), keeping);
    if (keeping) {
      EXPECT_EQ(ranges(later->finalizedSegments()), (Ranges{{2, 3}}));
    } else {
      EXPECT_TRUE(Observed(timeline) == atSnapshot);
    }
  }
}

TEST(DiarizerTimelineTests, RollbackDoesNotRecreateRemovedTracks) {
  DiarizerTimeline timeline(plainConfig());
  timeline.addPredictions({0.9f, 0.1f}, {});
  const auto snapshot = timeline.takeSnapshot();
  timeline.removeSpeaker(0, false);
  timeline.rollback(snapshot, false);
  EXPECT_TRUE(timeline.speakers().empty());
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
}

TEST(DiarizerTimelineTests, RestoredTimelineHasNewTracksWithTheSameContents) {
  const DiarizerTimelineConfig config = plainConfig(2);
  DiarizerTimeline original(config);
  original.addPredictions({0.9f, 0.1f, 0.1f, 0.9f}, {0.1f, 0.9f});
  original.upsertSpeaker("Ann", 0);
  const DiarizerTimeline restored(
      DiarizerTimeline::ConfiguredSnapshot{config, original.takeSnapshot()});
  EXPECT_TRUE(Observed(restored) == Observed(original));
  for (const auto& [slot, track] : restored.speakers()) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(track->id() == original.speakers().at(slot)->id());
  }
  EXPECT_EQ(restored.config(), config);
}

TEST(DiarizerTimelineTests, ResetsKeepAllNoneOrTheChosenTracks) {
  DiarizerTimeline timeline(plainConfig(3));
  timeline.upsertSpeaker("Named", 2);
  timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0.1f, 0.9f, 0.1f});
  const auto speakers = timeline.speakers();
  ASSERT_EQ(speakers.size(), 3u);

  int calls = 0;
  timeline.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) {
    ++calls;
    return speaker.hasSegments();  // sees the segments before they are cleared
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(timeline.speakers().size(), 2u);
  EXPECT_FALSE(timeline.speakers().contains(2));
  EXPECT_FALSE(timeline.hasSegments());
  EXPECT_EQ(timeline.numFrames(), 0);
  EXPECT_TRUE(timeline.finalizedPredictions().empty());
  EXPECT_EQ(timeline.takeSnapshot().scratches,
            std::vector<DiarizerTimeline::SegmentScratch>(3));

  timeline.addPredictions({0.1f, 0.9f, 0.1f}, {});
  timeline.reset(true);
  EXPECT_EQ(timeline.speakers().at(1), speakers.at(1));
  EXPECT_FALSE(timeline.hasSegments());
  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineTests, CallerHoldingTheLockUsesTheUnlockedOperations) {
  DiarizerTimeline timeline(plainConfig());
  {
    std::lock_guard<DiarizerLock> guard(timeline.lock());
    timeline._addChunkUnlocked(DiarizerChunkResult(0, {0.9f, 0.9f}, 2, {0.1f}, 1));
    timeline._finalizeUnlocked();
  }
  EXPECT_EQ(ranges(timeline.speakers().at(0)->finalizedSegments()), (Ranges{{0, 2}}));
  {
    std::lock_guard<DiarizerLock> guard(timeline.lock());
    timeline._resetUnlocked(true);
  }
  EXPECT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.numFrames(), 0);
}

}  // namespace
}  // namespace sonarelle
