/*
 * Checks how the offline diarization configuration validates itself, computes sample counts and
 * builds changed copies. Tests typically take the default configuration, change a few fields and
 * look at the result. validationError turns the exception from validate() into an optional, so
 * passing and failing cases can share one table. Validation stops at the first failure, so
 * messages are compared word for word, and a change to a check's text or position shows up here.
 * Further tests cover the error descriptions, the preset values, the flat constructor with its
 * accessor views, and the speaker builders.
 */
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace {

using sonarelle::OfflineDiarizationError;
using sonarelle::OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;
using SkipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The error validate() throws, or nothing when it passes.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
  // Other exception types are not caught, so an unexpected one escapes and fails the test instead
  // of being taken for a validation result.
  try {
    config.validate();
    return std::nullopt;
  } catch (const OfflineDiarizationError& error) {
    return error;
  }
}

// Cases start from the defaults, so a number in a message that the case did not set is a default
// value: with Fa at 0 the text still shows Fb=0.8. Edge values are paired with values beyond them,
// such as batch 32 passing and 33 failing, to pin down which limits are inclusive.
TEST(OfflineDiarizerConfigTests, ValidateReportsTheFirstFailingCheckWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    std::optional<Kind> kind;  // none: passes
    std::string message;
  };
  // Floating-point values appear in messages with at least one fraction digit, so 0 becomes 0.0,
  // while integers stay plain, as in got 33. The offset case with 0.7f expects 0.7, whereas that
  // float widened to double would print as 0.69999998 and further digits.
  const Case cases[] = {
      {"defaults", [](auto&) {}, std::nullopt, ""},
      {"threshold exactly 2", [](auto& c) { c.clustering.threshold = 2; }, std::nullopt, ""},
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, 2], got 0.0"},
      {"threshold above 2", [](auto& c) { c.clustering.threshold = 2.5; },
       Kind::invalidConfiguration, "clustering.threshold must be within (0, 2], got 2.5"},
      {"threshold NaN", [](auto& c) { c.clustering.threshold = kNaN; },
       Kind::invalidConfiguration, "clustering.threshold must be within (0, 2], got nan"},
      {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"Fb negative", [](auto& c) { c.clustering.warmStartFb = -1; },
       Kind::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-1.0)"},
      {"window 0", [](auto& c) { c.segmentation.windowDurationSeconds = 0; },
       Kind::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got 0.0"},
      {"sample rate 0", [](auto& c) { c.segmentation.sampleRate = 0; },
       Kind::invalidConfiguration, "sampleRate must be positive"},
      {"step ratio exactly 1", [](auto& c) { c.segmentation.stepRatio = 1; }, std::nullopt, ""},
      {"step ratio 0", [](auto& c) { c.segmentation.stepRatio = 0; },
       Kind::invalidConfiguration, "segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"step ratio 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; },
       Kind::invalidConfiguration, "segmentation.stepRatio must be within (0, 1], got 1.5"},
      {"segmentation batch 32", [](auto& c) { c.segmentation.batchSize = 32; }, std::nullopt, ""},
      {"segmentation batch 33", [](auto& c) { c.segmentation.batchSize = 33; },
       Kind::invalidBatchSize,
       "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
       "got 33"},
      {"segmentation batch 0", [](auto& c) { c.segmentation.batchSize = 0; },
       Kind::invalidBatchSize,
       "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
       "got 0"},
      {"embedding batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be > 0"},
      {"embedding batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"VBx iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
       "maxVBxIterations must be > 0, got 0"},
      {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0; },
       Kind::invalidConfiguration, "convergenceTolerance must be positive"},
      {"min segment negative", [](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
       Kind::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
      {"min gap negative", [](auto& c) { c.postProcessing.minGapDurationSeconds = -1; },
       Kind::invalidConfiguration, "minGapDuration must be >= 0"},
      {"zero-vote duration negative", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; },
       Kind::invalidConfiguration, "zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
      {"min duration on negative", [](auto& c) { c.segmentation.minDurationOn = -1; },
       Kind::invalidConfiguration, "segmentation.minDurationOn must be >= 0"},
      {"min duration off negative", [](auto& c) { c.segmentation.minDurationOff = -1; },
       Kind::invalidConfiguration, "segmentation.minDurationOff must be >= 0"},
      {"durations all 0",
       [](auto& c) {
         // Zero is the lowest permitted value for these five durations, unlike the window
         // duration, which must be above zero.
         c.segmentation.minDurationOn = c.segmentation.minDurationOff = 0;
         c.postProcessing.minGapDurationSeconds = c.zeroVoteReembed.minDurationSeconds = 0;
         c.embedding.minSegmentDurationSeconds = 0;
       },
       std::nullopt, ""},
      {"onset above 1", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
       Kind::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"onset 0.4, offset 0.5",
       [](auto& c) {
         // An offset of 0.5 lies inside [0, 1] but above the lowered onset of 0.4, so it fails
         // because its upper limit is the onset and not 1.
         c.segmentation.speechOnsetThreshold = 0.4f;
         c.segmentation.speechOffsetThreshold = 0.5f;
       },
       Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
      {"offset written in single precision",
       [](auto& c) { c.segmentation.speechOffsetThreshold = 0.7f; }, Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.7"},
      {"onset 1, offset 0",
       [](auto& c) {
         c.segmentation.speechOnsetThreshold = 1.0f;
         c.segmentation.speechOffsetThreshold = 0.0f;
       },
       std::nullopt, ""},
      {"threshold before batch size",
       [](auto& c) {
         // Both settings are out of range, but the threshold is checked first, so the kind is
         // invalidConfiguration and not invalidBatchSize.
         c.clustering.threshold = 3;
         c.segmentation.batchSize = 99;
       },
       Kind::invalidConfiguration, "clustering.threshold must be within (0, 2], got 3.0"},
      {"speaker bounds pass", [](auto& c) { c = c.withSpeakers(2, 4); }, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for every case keeps one case's change from leaking into the next.
    OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
    c.change(config);
    const std::optional<OfflineDiarizationError> error = validationError(config);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(error.has_value(), c.kind.has_value());
    // Passing cases end here, so their empty message is not compared.
    if (!error) continue;
    EXPECT_EQ(error->kind(), *c.kind);
    EXPECT_EQ(error->message(), c.message);
  }
}

// Walks down the chain of checks: validate() must report the current entry's message, then that
// entry's mend repairs the setting, and the next round must reach the following check. Moving a
// check inside validate() breaks this test even when each check still works by itself.
TEST(OfflineDiarizerConfigTests, ChecksRunInTheirFixedOrder) {
  // Every setting broken at once; mending them one at a time in check order reveals the next.
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  // The mend functions capture s and config by reference, so they edit the very object that the
  // loop validates.
  auto& s = config.segmentation;
  // The message expected while this is the first setting still broken, and the repair that lets
  // validation get past it.
  struct Check {
    std::string message;
    std::function<void()> mend;
  };
  // The embedding batch size has two checks and so two entries: 0 fails the lower limit, its mend
  // to 64 passes that but fails the upper limit, and 32 satisfies both.
  const Check checks[] = {
      {"clustering.threshold must be within (0, 2], got -1.0",
       [&] { config.clustering.threshold = 0.6; }},
      {"clustering warm-start Fa/Fb must be positive (Fa=-1.0, Fb=0.0)",
       [&] { config.clustering.warmStartFa = config.clustering.warmStartFb = 0.5; }},
      {"segmentation.windowDurationSeconds must be positive, got -10.0",
       [&] { s.windowDurationSeconds = 10; }},
      {"sampleRate must be positive", [&] { s.sampleRate = 16000; }},
      {"segmentation.stepRatio must be within (0, 1], got 2.0", [&] { s.stepRatio = 0.2; }},
      {"segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
       "got -3",
       [&] { s.batchSize = 32; }},
      {"embeddingBatchSize must be > 0", [&] { config.embedding.batchSize = 64; }},
      {"embeddingBatchSize must be <= 32 to fit PLDA batch limits",
       [&] { config.embedding.batchSize = 32; }},
      {"maxVBxIterations must be > 0, got -1", [&] { config.vbx.maxIterations = 20; }},
      {"convergenceTolerance must be positive", [&] { config.vbx.convergenceTolerance = 1e-4; }},
      {"embedding.minSegmentDuration must be >= 0",
       [&] { config.embedding.minSegmentDurationSeconds = 1; }},
      {"minGapDuration must be >= 0", [&] { config.postProcessing.minGapDurationSeconds = 0; }},
      {"zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25",
       [&] { config.zeroVoteReembed.minDurationSeconds = 0; }},
      {"segmentation.minDurationOn must be >= 0", [&] { s.minDurationOn = 0; }},
      {"segmentation.minDurationOff must be >= 0", [&] { s.minDurationOff = 0; }},
      {"speechOnsetThreshold must be within [0, 1], got -0.25",
       [&] { s.speechOnsetThreshold = 0.5f; }},
      {"speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.75",
       [&] { s.speechOffsetThreshold = 0.5f; }},
  };
  config.clustering.threshold = -1;
  config.clustering.warmStartFa = -1;
  config.clustering.warmStartFb = 0;
  s.windowDurationSeconds = -10;
  s.sampleRate = 0;
  s.stepRatio = 2;
  s.batchSize = -3;
  config.embedding.batchSize = 0;
  config.vbx.maxIterations = -1;
  config.vbx.convergenceTolerance = -1;
  config.embedding.minSegmentDurationSeconds = -1;
  config.postProcessing.minGapDurationSeconds = -1;
  config.zeroVoteReembed.minDurationSeconds = -0.25;
  s.minDurationOn = -1;
  s.minDurationOff = -1;
  s.speechOnsetThreshold = -0.25f;
  // 0.75 stays above the onset after that is mended to 0.5, so the offset check, the last in the
  // chain, still has something to report.
  s.speechOffsetThreshold = 0.75f;
  for (const Check& check : checks) {
    SCOPED_TRACE(check.message);
    const std::optional<OfflineDiarizationError> error = validationError(config);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), check.message);
    check.mend();
  }
  // With the last entry mended nothing is left to report, which also shows that the table covers
  // the settings broken above.
  EXPECT_FALSE(validationError(config).has_value());
}

// The kinds in the table each have their own prefix, joined to the message by a colon and a space;
// the error for missing speech has a fixed text and takes no message.
TEST(OfflineDiarizerConfigTests, ErrorDescriptionsAreThePrefixAndTheMessage) {
  struct Case {
    Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {Kind::modelNotLoaded, "Model not loaded: x"},
      {Kind::invalidConfiguration, "Invalid configuration: x"},
      {Kind::invalidBatchSize, "Invalid batch size: x"},
      {Kind::processingFailed, "Processing failed: x"},
      {Kind::exportFailed, "Failed to export data: x"},
      {Kind::invalidSpan, "Invalid span: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OfflineDiarizationError(c.kind, "x").errorDescription(), c.description);
  }
  EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().errorDescription(),
            "No speech detected in audio");
  // Uses an error thrown by validate() itself, so the prefix and a formatted value are seen
  // together.
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.segmentation.stepRatio = 1.5;
  EXPECT_EQ(validationError(config)->errorDescription(),
            "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5");
}

// Spells out the default values, because other tests build on them: the validation table relies on
// Fb being 0.8, for instance. Equality is exact, so a default must be the same number as the
// literal here, to the last bit.
TEST(OfflineDiarizerConfigTests, DefaultCombinesThePresets) {
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 10.0);
  EXPECT_EQ(config.segmentation.sampleRate, 16000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.2);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.5f);
  EXPECT_EQ(config.segmentation.batchSize, 32);
  EXPECT_EQ(config.embedding.batchSize, 32);
  EXPECT_TRUE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 1.0);
  EXPECT_EQ(config.embedding.skipStrategy, SkipStrategy::none());
  EXPECT_EQ(config.clustering.threshold, 0.6);
  EXPECT_EQ(config.clustering.warmStartFa, 0.07);
  EXPECT_EQ(config.clustering.warmStartFb, 0.8);
  // An optional converts to true when it holds a value, so this demands that none of the three
  // speaker limits is set.
  EXPECT_FALSE(config.clustering.minSpeakers || config.clustering.maxSpeakers ||
               config.clustering.numSpeakers);
  EXPECT_TRUE(config.clustering.constrainedAssignment);
  EXPECT_EQ(config.vbx.maxIterations, 20);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
  EXPECT_FALSE(config.postProcessing.exclusiveSegments);
  EXPECT_FALSE(config.zeroVoteReembed.enabled);
  EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
  EXPECT_FALSE(config.export_.embeddingsPath);
  EXPECT_FALSE(config.exposeChunkEmbeddings);
  // 10 s at 16000 samples per second is 160000 samples, and a step of 0.2 of that is 32000, or 2
  // s.
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
}

TEST(OfflineDiarizerConfigTests, SampleCountsTruncateAndStepAtLeastOne) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  // 0.00001 s at 16000 samples per second is 0.16 samples, which truncates to 0. The step is
  // raised to 1, because a schedule that moves by 0 would not advance.
  config.segmentation.windowDurationSeconds = 0.00001;
  EXPECT_EQ(config.samplesPerWindow(), 0);
  EXPECT_EQ(config.samplesPerStep(), 1);
  // 15999.84 samples truncate to 15999 where rounding would give 16000, and half of that is cut
  // down to 7999.
  config.segmentation.windowDurationSeconds = 0.99999;
  config.segmentation.stepRatio = 0.5;
  EXPECT_EQ(config.samplesPerWindow(), 15999);
  EXPECT_EQ(config.samplesPerStep(), 7999);
  // Out of range products stay defined.
  config.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
  // Converting an infinite or NaN double to an integer is undefined in C++, so these values cannot
  // simply be cast: infinity is held at the largest int64 and NaN becomes 0.
  EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<std::int64_t>::max());
  config.segmentation.windowDurationSeconds = kNaN;
  EXPECT_EQ(config.samplesPerWindow(), 0);
}

TEST(OfflineDiarizerConfigTests, FlatInitialiserAndViewsReachTheNestedFields) {
  // The arguments are positional and several share a type, so neighbours are given different
  // values; a swapped pair would land in the wrong fields and show up below.
  OfflineDiarizerConfig config(0.5, 0.1, 0.9, 8.0, 8000, 0.25, 16, false,
                               SkipStrategy::maskSimilarity(0.8f), 0.5, 0.2, true, 0.6f, 0.4f,
                               0.1, 0.2, 10, 0.001, std::string("/tmp/e.json"));
  EXPECT_EQ(config.clustering.threshold, 0.5);
  EXPECT_EQ(config.clustering.warmStartFa, 0.1);
  EXPECT_EQ(config.clustering.warmStartFb, 0.9);
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 8.0);
  EXPECT_EQ(config.segmentation.sampleRate, 8000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.25);
  EXPECT_EQ(config.embedding.batchSize, 16);
  EXPECT_FALSE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.skipStrategy.maskSimilarityThreshold(), 0.8f);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.5);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
  EXPECT_TRUE(config.postProcessing.exclusiveSegments);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
  EXPECT_EQ(config.segmentation.minDurationOn, 0.1);
  EXPECT_EQ(config.segmentation.minDurationOff, 0.2);
  EXPECT_EQ(config.vbx.maxIterations, 10);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.001);
  EXPECT_EQ(config.export_.embeddingsPath, "/tmp/e.json");
  // The fields it does not take.
  EXPECT_EQ(config.segmentation.batchSize, 32);
  EXPECT_TRUE(config.clustering.constrainedAssignment);
  EXPECT_EQ(config.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
  EXPECT_FALSE(config.exposeChunkEmbeddings);

  // Each view reads and writes one nested field.
  config.Fa() = 0.3;
  config.minGapDuration() = 0.7;
  config.embeddingExportPath() = std::nullopt;
  config.speechOffsetThreshold() = 0.1f;
  EXPECT_EQ(config.clustering.warmStartFa, 0.3);
  EXPECT_EQ(config.clustering.warmStartFb, 0.9);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.7);
  EXPECT_FALSE(config.export_.embeddingsPath);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.1f);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
  // A const reference can call just const members, so this checks that the views can also be read
  // without write access.
  const OfflineDiarizerConfig& view = config;
  EXPECT_EQ(view.maxVBxIterations(), 10);
  EXPECT_EQ(view.segmentationStepRatio(), 0.25);
}

TEST(OfflineDiarizerConfigTests, SpeakerBuildersReturnChangedCopies) {
  OfflineDiarizerConfig base = OfflineDiarizerConfig::default_();
  // Set on the base so that the exact count below has an old bound to clear, and so that the base
  // can be shown to keep it.
  base.clustering.minSpeakers = 2;
  const OfflineDiarizerConfig exactly = base.withSpeakers(3);
  EXPECT_EQ(exactly.clustering.numSpeakers, 3);
  EXPECT_FALSE(exactly.clustering.minSpeakers);
  EXPECT_FALSE(exactly.clustering.maxSpeakers);
  EXPECT_EQ(base.clustering.minSpeakers, 2);

  // Starts from the config with an exact count of 3: giving bounds clears that count, so the two
  // forms do not remain set together. An absent minimum leaves that bound empty.
  const OfflineDiarizerConfig bounded = exactly.withSpeakers(std::nullopt, 4);
  EXPECT_FALSE(bounded.clustering.numSpeakers);
  EXPECT_FALSE(bounded.clustering.minSpeakers);
  EXPECT_EQ(bounded.clustering.maxSpeakers, 4);
  // A minimum above the maximum is passed on unchecked.
  EXPECT_EQ(base.withSpeakers(5, 2).clustering.minSpeakers, 5);
}

}  // namespace
