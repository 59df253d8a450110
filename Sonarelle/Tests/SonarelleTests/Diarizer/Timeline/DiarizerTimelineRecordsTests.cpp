/*
 * Pins down the small value types around the timeline: configuration, activity conversion,
 * segments, chunk results and the misalignment error. Expected numbers are often written as the
 * same single-precision expression the code should evaluate, so exact comparison is possible.
 * Other cases sit at boundaries, such as half frames, touching segments, zero lengths and indexes
 * outside a list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerActivityType.h"
#include "Diarizer/DiarizerTimeline/DiarizerChunkResult.h"
#include "Diarizer/DiarizerTimeline/DiarizerSegment.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineConfig.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineError.h"

namespace sonarelle {
namespace {

TEST(DiarizerTimelineConfigTests, AbsentOptionalsGiveOneSlotAndEightyMillisecondFrames) {
  const DiarizerTimelineConfig config;
  EXPECT_EQ(config.numSpeakers, 1);
  EXPECT_EQ(config.frameDurationSeconds, 0.08f);
  const DiarizerTimelineConfig bySeconds = DiarizerTimelineConfig::withSeconds(
      std::nullopt, std::nullopt, 0.5f, 0.5f, 0, 0, 0, 0, DiarizerActivityType::sigmoids,
      std::nullopt, true);
  EXPECT_EQ(bySeconds, config);
}

// Runs each value through the four setters and the segment factory, so all of them must round
// alike. For example, 0.2 / 0.08 is 2.5 and becomes 3, -0.2 becomes -3, and 0.11 / 0.08 is about
// 1.4 and becomes 1.
TEST(DiarizerTimelineConfigTests, SecondsRoundToFramesWithHalvesAwayFromZero) {
  struct Case {
    float seconds;
    std::int64_t frames;
  };
  // 0.04 s is exactly half a 0.08 s frame, so it separates away-from-zero from to-even rounding.
  const Case cases[] = {{0.2f, 3}, {-0.2f, -3}, {0.04f, 1}, {-0.04f, -1}, {0.0f, 0},
                        {0.11f, 1}, {0.8f, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    DiarizerTimelineConfig config;
    config.setOnsetPadSeconds(c.seconds);
    config.setOffsetPadSeconds(c.seconds);
    config.setMinDurationOn(c.seconds);
    config.setMinDurationOff(c.seconds);
    EXPECT_EQ(config.onsetPadFrames, c.frames);
    EXPECT_EQ(config.offsetPadFrames, c.frames);
    EXPECT_EQ(config.minFramesOn, c.frames);
    EXPECT_EQ(config.minFramesOff, c.frames);
    // Only the frame count is stored, so reading back gives the rounded time: 0.2 s returns as
    // about 0.24 s.
    EXPECT_EQ(config.onsetPadSeconds(), 0.08f * static_cast<float>(c.frames));
    EXPECT_EQ(DiarizerSegment::fromTimes(0, c.seconds, c.seconds, false, 0.08f, 0).startFrame,
              c.frames);
  }
}

TEST(DiarizerTimelineConfigTests, SecondsInitialiserFillsTheFourFrameFieldsInOrder) {
  // With frames of 0.1 s the four durations become 1, 2, 3 and 4, so any two swapped arguments
  // would show.
  const DiarizerTimelineConfig config = DiarizerTimelineConfig::withSeconds(
      2, 0.1f, 0.6f, 0.4f, 0.1f, 0.2f, 0.3f, 0.4f, DiarizerActivityType::logits, 7, false);
  EXPECT_EQ(config.numSpeakers, 2);
  EXPECT_EQ(config.onsetThreshold, 0.6f);
  EXPECT_EQ(config.offsetThreshold, 0.4f);
  EXPECT_EQ(config.onsetPadFrames, 1);
  EXPECT_EQ(config.offsetPadFrames, 2);
  EXPECT_EQ(config.minFramesOn, 3);
  EXPECT_EQ(config.minFramesOff, 4);
  EXPECT_EQ(config.activityType, DiarizerActivityType::logits);
  EXPECT_EQ(config.maxStoredFrames, 7);
  EXPECT_FALSE(config.storeSegments);
}

TEST(DiarizerTimelineConfigTests, SortformerDefaultIsTheDefaultForFourSlots) {
  const DiarizerTimelineConfig& config = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_EQ(config, DiarizerTimelineConfig::defaultConfig(4, 0.08f));
  // The addresses are equal, so repeated calls return one shared object rather than a fresh copy.
  EXPECT_EQ(&config, &DiarizerTimelineConfig::sortformerDefault());
  EXPECT_EQ(config.onsetThreshold, 0.5f);
  EXPECT_EQ(config.offsetThreshold, 0.5f);
  EXPECT_EQ(config.onsetPadFrames + config.offsetPadFrames + config.minFramesOn +
                config.minFramesOff,
            0);
  EXPECT_FALSE(config.maxStoredFrames.has_value());
  EXPECT_EQ(config.activityType, DiarizerActivityType::sigmoids);
  EXPECT_TRUE(config.storeSegments);
}

TEST(DiarizerActivityTypeTests, EvaluatesSigmoidsAndClampedLogits) {
  const auto logits = evaluationFunction(DiarizerActivityType::logits);
  const auto sigmoids = evaluationFunction(DiarizerActivityType::sigmoids);
  EXPECT_EQ(logits(0.5f), 0.0f);
  // The input is clamped to about 0.000001 before the logarithm, giving ln(0.000001) = -13.8155
  // instead of minus infinity. Negative inputs end at the same bound.
  EXPECT_NEAR(logits(0.0f), -13.8155f, 1e-3f);
  EXPECT_EQ(logits(-3.0f), logits(0.0f));
  EXPECT_EQ(logits(1.0f), std::log(0.999999f / (1.0f - 0.999999f)));
  // The tolerance is wide because 1 - 0.999999 in single precision is nearer 0.00000101, so the
  // upper limit is about 13.80 and not the exact mirror of the lower one.
  EXPECT_NEAR(logits(1.0f), 13.8f, 0.05f);
  EXPECT_EQ(logits(2.0f), logits(1.0f));
  // Between the bounds it is the plain log-odds: 0.9 / 0.1 = 9.
  EXPECT_NEAR(logits(0.9f), std::log(9.0f), 1e-5f);
  EXPECT_EQ(sigmoids(0.7f), 0.7f);
}

TEST(DiarizerSegmentTests, TimesAndLengthsInSinglePrecision) {
  const DiarizerSegment segment(3, 10, 35, true, 0.08f, 0.5f);
  EXPECT_EQ(segment.length(), 25);
  EXPECT_EQ(segment.startTime(), 0.08f * 10.0f);
  EXPECT_EQ(segment.endTime(), 0.08f * 35.0f);
  // The duration is the frame count times the frame length. Subtracting the two times instead
  // could round differently.
  EXPECT_EQ(segment.duration(), 0.08f * 25.0f);
  EXPECT_NEAR(segment.duration(), 2.0f, 1e-6f);
  EXPECT_EQ(segment.speakerLabel(), "Speaker 3");
  EXPECT_EQ(DiarizerSegment(0, 0, 1, false, 0.08f, 0).speakerLabel(), "Speaker 0");
}

TEST(DiarizerSegmentTests, TouchingSegmentsOverlap) {
  const DiarizerSegment a(0, 10, 20, true, 0.08f, 0);
  // A segment ending at frame 20 and one starting there count as overlapping, in either order. A
  // gap of one frame is enough to separate them.
  EXPECT_TRUE(a.overlaps(DiarizerSegment(0, 20, 30, true, 0.08f, 0)));
  EXPECT_TRUE(DiarizerSegment(0, 20, 30, true, 0.08f, 0).overlaps(a));
  EXPECT_FALSE(a.overlaps(DiarizerSegment(0, 21, 30, true, 0.08f, 0)));
  EXPECT_FALSE(DiarizerSegment(0, 21, 30, true, 0.08f, 0).overlaps(a));
}

TEST(DiarizerSegmentTests, AbsorbTakesTheUnionAndTheLengthWeightedActivity) {
  DiarizerSegment longer(1, 100, 130, true, 0.08f, 0.8f);
  const DiarizerSegment shorter(2, 0, 10, false, 0.04f, 0.4f);
  // The weights are the lengths before the union: (0.8 * 30 + 0.4 * 10) / 40 = 0.7. The gap
  // between frames 10 and 100 joins the new range but not the average. Slot, flag and frame
  // duration stay those of the absorbing segment.
  longer.absorb(shorter);
  EXPECT_FLOAT_EQ(longer.activity, 0.7f);
  EXPECT_EQ(longer.startFrame, 0);
  EXPECT_EQ(longer.endFrame, 130);
  EXPECT_EQ(longer.speakerIndex, 1);
  EXPECT_TRUE(longer.isFinalized);
  EXPECT_EQ(longer.frameDurationSeconds(), 0.08f);

  DiarizerSegment empty(0, 5, 5, true, 0.08f, 0.9f);
  // Both lengths are zero, so there is no weight to divide by; the activity becomes 0 rather than
  // NaN, and the range still grows to 5..7.
  empty.absorb(DiarizerSegment(0, 7, 7, true, 0.08f, 0.3f));
  EXPECT_EQ(empty.activity, 0.0f);
  EXPECT_EQ(empty.startFrame, 5);
  EXPECT_EQ(empty.endFrame, 7);
}

TEST(DiarizerSegmentTests, EqualityAndOrderUseFramesAndSlotOnly) {
  const DiarizerSegment a(1, 10, 20, true, 0.08f, 0.9f);
  // Differs from the first in id, flag, frame duration and activity, none of which takes part in
  // equality.
  const DiarizerSegment b(1, 10, 20, false, 0.04f, 0.1f);
  EXPECT_FALSE(a.id() == b.id());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, DiarizerSegment(2, 10, 20, true, 0.08f, 0.9f));

  std::vector<DiarizerSegment> segments = {
      DiarizerSegment(0, 5, 9, true, 0.08f, 0), DiarizerSegment(2, 3, 9, true, 0.08f, 0),
      DiarizerSegment(1, 3, 9, true, 0.08f, 0), DiarizerSegment(0, 3, 4, true, 0.08f, 0)};
  // Sorting goes by start frame, then end frame, then slot. The three segments starting at 3 need
  // all of these to get a fixed order.
  std::sort(segments.begin(), segments.end());
  const std::vector<std::array<std::int64_t, 3>> expected = {
      {3, 4, 0}, {3, 9, 1}, {3, 9, 2}, {5, 9, 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].startFrame, expected[i][0]);
    EXPECT_EQ(segments[i].endFrame, expected[i][1]);
    EXPECT_EQ(segments[i].speakerIndex, expected[i][2]);
  }
  EXPECT_TRUE(segments[1] < segments[2]);
  EXPECT_TRUE(segments[2] > segments[1]);
  EXPECT_TRUE(segments[1] <= b);
}

TEST(DiarizerChunkResultTests, ProbabilityReadsFrameMajorValuesAndGivesZeroOutside) {
  std::vector<float> finalized(12);
  for (std::size_t i = 0; i < finalized.size(); ++i) finalized[i] = static_cast<float>(i);
  // The values equal their own positions, so a result shows which element was read. The chunk
  // starts at frame 20 with four finalized frames and one tentative frame for three slots.
  const DiarizerChunkResult chunk(20, finalized, 4, {0.5f, 0.25f, 0.125f}, 1);
  // Frame 2 of slot 1 lies at 2 * 3 + 1 = 7.
  EXPECT_EQ(chunk.probability(1, 2, 3), 7.0f);
  EXPECT_EQ(chunk.probability(1, 4, 3), 0.0f);
  // Slot 3 has to be rejected by itself: position 0 * 3 + 3 exists in the list and would return
  // slot 0 of the next frame.
  EXPECT_EQ(chunk.probability(3, 0, 3), 0.0f);
  EXPECT_EQ(chunk.probability(-1, 0, 3), 0.0f);
  EXPECT_EQ(chunk.probability(0, -1, 3), 0.0f);
  EXPECT_EQ(chunk.tentativeProbability(2, 0, 3), 0.125f);
  EXPECT_EQ(chunk.tentativeProbability(0, 1, 3), 0.0f);
  // Tentative frames follow the finalized ones directly: 20 + 4 = 24.
  EXPECT_EQ(chunk.tentativeStartFrame(), 24);
  // Counts larger than the lists do not read past them.
  const DiarizerChunkResult inconsistent(0, {0.5f}, 3, {}, 2);
  // Frame 2 is within the stated count of three, but the list holds one value, so the list's size
  // has to be checked as well.
  EXPECT_EQ(inconsistent.probability(0, 2, 1), 0.0f);
  EXPECT_EQ(inconsistent.tentativeProbability(0, 1, 1), 0.0f);
}

TEST(DiarizerTimelineErrorTests, DescriptionsNameTheListAndBothCounts) {
  const DiarizerTimelineError finalized(
      DiarizerTimelineError::Kind::misalignedFinalizedPredictions, 37, 4);
  EXPECT_EQ(finalized.errorDescription(),
            "The number of finalized predictions (37) isn't a multiple of the speaker count (4).");
  const DiarizerTimelineError tentative(
      DiarizerTimelineError::Kind::misalignedTentativePredictions, 10, 4);
  EXPECT_EQ(tentative.errorDescription(),
            "The number of tentative predictions (10) isn't a multiple of the speaker count (4).");
  EXPECT_STREQ(tentative.what(), tentative.errorDescription().c_str());
  // The clone is read through the pointer it returns and must carry the same kind and counts,
  // which the description shows.
  EXPECT_EQ(tentative.clone()->errorDescription(), tentative.errorDescription());
}

}  // namespace
}  // namespace sonarelle
