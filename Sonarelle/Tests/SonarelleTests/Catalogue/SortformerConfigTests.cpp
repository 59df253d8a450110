/*
 * Pins down SortformerConfig by value: what the constructor clamps, which numbers the presets
 * hold, and when two configurations can share a model. The clamp test builds its rows through a
 * helper so that the constructor runs on each, while later tests start from a preset and assign
 * fields, which skips the clamps. Expected numbers are literals, not recomputed from the
 * configuration, so a change to a preset's geometry or to a clamp shows up here as a failure. The
 * tests share no state and can run in any order.
 */
#include "Diarizer/Sortformer/SortformerConfig.h"

#include <gtest/gtest.h>

namespace sonarelle {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// The contexts stay at 1 and 7 frames and the silence threshold at 0.2, so a row varies just the
// five values that the clamps read.
SortformerConfig make(int chunkLen, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                      int spkcacheSilFramesPerSpk) {
  return SortformerConfig(Variant::fastV2, ModelPrecision::fp16, chunkLen, 1, 7, fifoLen,
                          spkcacheLen, spkcacheUpdatePeriod, 0.2f, spkcacheSilFramesPerSpk);
}

TEST(SortformerConfigTests, InitialiserClampsTheGeometry) {
  struct Row {
    const char* label;
    SortformerConfig config;
    int chunkLen;
    int spkcacheLen;
    int spkcacheUpdatePeriod;
  };
  // The expected cache floors fit 4 speakers × (silence slots + 1): 4 × (3 + 1) = 16 and 4 × (0 +
  // 1) = 4. The period is held between the chunk length and FIFO plus chunk, so with a chunk of 6
  // and a FIFO of 40, 500 becomes 46 and 2 becomes 6. An empty FIFO makes both bounds equal.
  const Row rows[] = {
      {"chunkLen 0", make(0, 40, 188, 31, 3), 1, 188, 31},
      {"chunkLen -3", make(-3, 40, 188, 31, 3), 1, 188, 31},
      {"cache below the silence slots", make(6, 40, 10, 31, 3), 6, 16, 31},
      {"no silence slots, tiny cache", make(6, 40, 2, 31, 0), 6, 4, 31},
      {"period above FIFO plus chunk", make(6, 40, 188, 500, 3), 6, 188, 46},
      {"period below the chunk", make(6, 40, 188, 2, 3), 6, 188, 6},
      {"empty FIFO", make(6, 0, 188, 31, 3), 6, 188, 6},
      // The clamped chunk length feeds the period clamp.
      {"period after chunk clamp", make(0, 0, 188, 31, 3), 1, 188, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.config.chunkLen, row.chunkLen);
    EXPECT_EQ(row.config.spkcacheLen, row.spkcacheLen);
    EXPECT_EQ(row.config.spkcacheUpdatePeriod, row.spkcacheUpdatePeriod);
  }
}

TEST(SortformerConfigTests, AssignmentsBypassTheClamps) {
  SortformerConfig config = SortformerConfig::fastV2();
  // Both values lie below what the constructor lets through: 1 for the chunk and, with three
  // silence slots, 16 for the cache. Code that edits fields after construction has to keep the
  // geometry valid itself.
  config.chunkLen = 0;
  config.spkcacheLen = 2;
  EXPECT_EQ(config.chunkLen, 0);
  EXPECT_EQ(config.spkcacheLen, 2);
  EXPECT_EQ(SortformerConfig::fastV2().chunkLen, 6) << "presets are copies";
}

TEST(SortformerConfigTests, PresetsKeepTheDefaultsOutsideTheirGeometry) {
  const SortformerConfig presets[] = {
      SortformerConfig::default_(),      SortformerConfig::fastV2(),
      SortformerConfig::fastV2_1(),      SortformerConfig::balancedV2(),
      SortformerConfig::balancedV2_1(),  SortformerConfig::highContextV2(),
      SortformerConfig::highContextV2_1(), SortformerConfig::efficientV2_1(),
  };
  for (const SortformerConfig& config : presets) {
    SCOPED_TRACE(config.modelVariant()->name());
    EXPECT_EQ(config.precision, ModelPrecision::fp16);
    EXPECT_EQ(config.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(config.debugMode);
    EXPECT_FLOAT_EQ(config.silenceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(config.predScoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(config.scoresBoostLatest, 0.05f);
    EXPECT_FLOAT_EQ(config.strongBoostRate, 0.75f);
    EXPECT_FLOAT_EQ(config.weakBoostRate, 1.5f);
    EXPECT_FLOAT_EQ(config.minPosScoresRate, 0.5f);
    // Compared exactly, unlike the rates above, which may differ by a few units in the last place.
    EXPECT_EQ(config.frameDurationSeconds(), 0.08f);
  }
  EXPECT_EQ(SortformerConfig::numSpeakers, 4);
  EXPECT_EQ(SortformerConfig::preEncoderDims, 512);
  EXPECT_EQ(SortformerConfig::maxIndex, 99999);
}

TEST(SortformerConfigTests, DefaultIsFastV2_1AndFastV2DiffersOnlyInItsVariant) {
  EXPECT_EQ(SortformerConfig::default_(), SortformerConfig::fastV2_1());
  SortformerConfig fastV2 = SortformerConfig::fastV2();
  EXPECT_NE(fastV2, SortformerConfig::fastV2_1());
  // Passing just the variant and precision leaves the geometry to the constructor's defaults, so
  // this ties those defaults to the preset's numbers.
  EXPECT_EQ(fastV2, SortformerConfig(Variant::fastV2, ModelPrecision::fp16));
  EXPECT_EQ(SortformerConfig(Variant::fastV2_1, ModelPrecision::fp16), SortformerConfig::fastV2_1());
}

TEST(SortformerConfigTests, DerivedFrameCounts) {
  // Mel frames are 8 × (chunk + left context + right context), here 8 × (6 + 1 + 7) = 112. Core
  // frames leave the contexts out: 8 × 6 = 48.
  EXPECT_EQ(SortformerConfig::fastV2().chunkMelFrames(), 112);
  EXPECT_EQ(SortformerConfig::balancedV2_1().chunkMelFrames(), 112);
  EXPECT_EQ(SortformerConfig::efficientV2_1().chunkMelFrames(), 264);
  EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
  EXPECT_EQ(SortformerConfig::fastV2().coreFrames(), 48);
  EXPECT_EQ(SortformerConfig::highContextV2_1().coreFrames(), 2720);
}

TEST(SortformerConfigTests, CompatibilityComparesOnlyTheModelInputShapes) {
  const SortformerConfig fast = SortformerConfig::fastV2();
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::efficientV2_1()));
  // The FIFO length sets these two apart: the next test makes a balanced configuration fit fastV2
  // by setting it to 40.
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::balancedV2()));
  EXPECT_TRUE(SortformerConfig::highContextV2().isCompatible(SortformerConfig::highContextV2_1()));

  SortformerConfig resplit = fast;  // 7/0/7 spans the same 14 frames as 6/1/7
  resplit.chunkLen = 7;
  resplit.chunkLeftContext = 0;
  resplit.precision = ModelPrecision::palettized;
  resplit.spkcacheUpdatePeriod = 5;
  resplit.silenceThreshold = 0.9f;
  EXPECT_TRUE(fast.isCompatible(resplit));
  SortformerConfig otherCache = fast;
  // One frame more is enough to fail, as the cache length has to match exactly.
  otherCache.spkcacheLen = 189;
  EXPECT_FALSE(fast.isCompatible(otherCache));
}

TEST(SortformerConfigTests, VariantCompatibilityReadsItsPreset) {
  SortformerConfig tuned = SortformerConfig::balancedV2();
  tuned.spkcacheUpdatePeriod = 10;
  tuned.predScoreThreshold = 0.5f;
  EXPECT_TRUE(Variant(Variant::balancedV2).isCompatible(tuned));
  EXPECT_TRUE(Variant(Variant::balancedV2_1).isCompatible(tuned));

  SortformerConfig resplit = SortformerConfig::efficientV2_1();  // (25+1+7) × 8 = 264
  resplit.chunkLen = 24;
  resplit.chunkRightContext = 8;
  EXPECT_TRUE(Variant(Variant::efficientV2_1).isCompatible(resplit));

  // The same object moves from one preset to another: a FIFO of 40 loses balancedV2 and gains
  // fastV2, and the shorter cache below then loses fastV2 too.
  tuned.fifoLen = 40;
  EXPECT_FALSE(Variant(Variant::balancedV2).isCompatible(tuned));
  EXPECT_TRUE(Variant(Variant::fastV2).isCompatible(tuned));
  tuned.spkcacheLen = 100;
  EXPECT_FALSE(Variant(Variant::fastV2).isCompatible(tuned));
}

TEST(SortformerConfigTests, EachVariantsDefaultConfigurationIsItsPreset) {
  for (Variant variant : Variant::allCases()) {
    SCOPED_TRACE(variant.name());
    SortformerConfig config = variant.defaultConfiguration();
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(config.modelVariant().has_value());
    EXPECT_EQ(*config.modelVariant(), variant);
  }
  EXPECT_EQ(Variant(Variant::highContextV2).defaultConfiguration(),
            SortformerConfig::highContextV2());
}

}  // namespace
}  // namespace sonarelle
