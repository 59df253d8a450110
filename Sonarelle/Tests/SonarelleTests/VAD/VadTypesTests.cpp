// The voice activity records: segmentation limits and their error, the derived negative
// threshold, sample conversions and the small value types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "VAD/VadError.h"
#include "VAD/VadSegment.h"
#include "VAD/VadSegmentationConfig.h"
#include "VAD/VadState.h"
#include "VAD/VadStreamEvent.h"
#include "VAD/VadStreamState.h"

namespace sonarelle {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The nine values of the default configuration, one of them changed by `change`.
struct Values {
  // These must stay equal to the configuration's own defaults, which the first test below
  // compares.
  double minSpeech = 0.15, minSilence = 0.75, maxSpeech = 14.0, padding = 0.1;
  float split = 0.3f;
  std::optional<float> negative;
  float offset = 0.15f;
  double minSilenceAtMax = 0.098;

  // Goes through the checking constructor, so a value outside its limits throws here. The last
  // argument is fixed at true, which leaves eight values for a case to change.
  VadSegmentationConfig make() const {
    return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, split, negative, offset,
                                 minSilenceAtMax, true);
  }
};

// Maximum speech must be above 0 and may be infinite, while the other durations and the offset may
// not be negative. The two thresholds accept 0 or 1 at the edge but nothing above 1, and NaN is
// refused where it is tried. The message names the field and prints its value, with 1.0001f shown
// as 1.0001 rather than its longer double expansion.
TEST(VadSegmentationConfigTests, TheInitialiserChecksEveryLimit) {
  struct Case {
    std::string name;
    std::function<void(Values&)> change;
    std::string refusal;  // empty: accepted
  };
  const std::string invalid = "Invalid VAD segmentation setting ";
  const std::vector<Case> cases = {
      {"defaults", [](Values&) {}, ""},
      {"max speech 0", [](Values& v) { v.maxSpeech = 0; }, invalid + "maxSpeechDuration: 0.0"},
      {"max speech infinite", [](Values& v) { v.maxSpeech = kInfinity; }, ""},
      {"min speech 0", [](Values& v) { v.minSpeech = 0; }, ""},
      {"min speech below 0", [](Values& v) { v.minSpeech = -0.5; }, invalid + "minSpeechDuration: -0.5"},
      {"padding 0", [](Values& v) { v.padding = 0; }, ""},
      {"padding NaN", [](Values& v) { v.padding = kNaN; }, invalid + "speechPadding: nan"},
      {"min silence below 0", [](Values& v) { v.minSilence = -1; }, invalid + "minSilenceDuration: -1.0"},
      {"split threshold 1", [](Values& v) { v.split = 1; }, ""},
      {"split threshold 1.0001", [](Values& v) { v.split = 1.0001f; }, invalid + "silenceThresholdForSplit: 1.0001"},
      {"split threshold NaN", [](Values& v) { v.split = NAN; }, invalid + "silenceThresholdForSplit: nan"},
      {"negative threshold 1.5", [](Values& v) { v.negative = 1.5f; }, invalid + "negativeThreshold: 1.5"},
      {"negative threshold 0", [](Values& v) { v.negative = 0.0f; }, ""},
      {"offset below 0", [](Values& v) { v.offset = -0.25f; }, invalid + "negativeThresholdOffset: -0.25"},
      {"min silence at max speech NaN", [](Values& v) { v.minSilenceAtMax = kNaN; },
       invalid + "minSilenceAtMaxSpeech: nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values values;
    c.change(values);
    try {
      const VadSegmentationConfig config = values.make();
      // Reached only when nothing was thrown, so a case that expects a refusal fails here. An
      // accepted case that throws fails in the handler, where its text is not empty.
      EXPECT_EQ(c.refusal, "");
      EXPECT_EQ(config.maxSpeechDuration, values.maxSpeech);
    } catch (const VadSegmentationConfigError& error) {
      EXPECT_EQ(error.errorDescription(), c.refusal);
    }
  }
  EXPECT_EQ(Values().make(), VadSegmentationConfig::default_());
  EXPECT_EQ(VadSegmentationConfig(), VadSegmentationConfig::default_());
}

TEST(VadSegmentationConfigTests, TheNegativeThresholdFollowsTheBaseUnlessSet) {
  const VadSegmentationConfig defaults;
  // 0.85 less the 0.15 offset. The subtraction rounds in float, hence the tolerant comparison.
  EXPECT_FLOAT_EQ(defaults.effectiveNegativeThreshold(0.85f), 0.70f);
  // The result is not allowed below 0.01: 0.1 - 0.15 would be negative. In float, 0.16 - 0.15
  // comes out just under 0.01, so it is raised to exactly that value too.
  EXPECT_EQ(defaults.effectiveNegativeThreshold(0.1f), 0.01f);
  EXPECT_EQ(defaults.effectiveNegativeThreshold(0.16f), 0.01f);
  VadSegmentationConfig fixed;
  fixed.negativeThreshold = 0.4f;
  // A set value is returned as it is, even for a base of 0, where it lies above the base.
  for (float base : {0.0f, 0.5f, 0.85f, 1.0f}) EXPECT_EQ(fixed.effectiveNegativeThreshold(base), 0.4f);
}

// Seconds times 16,000 are cut toward zero: 1.00005 s is 16,000.8 and gives 16,000, and -0.00009 s
// is -1.44 and gives -1, where rounding down would give -2. NaN becomes 0, and values too large
// for the type stop at its limits.
TEST(VadSegmentTests, SampleConversionsTruncateAndSaturate) {
  struct Case {
    double start, end;
    std::int64_t startSample, endSample, count;
  };
  // The count is the difference of the two converted samples, not the converted duration: the
  // first case gives 16,000, though 0.99995 s alone would give 15,999. It may be negative when the
  // end precedes the start. From kMin to 0 the true difference is one more than kMax, so the
  // subtraction has to saturate as well.
  const std::vector<Case> cases = {
      {1.00005, 2.0, 16000, 32000, 16000},
      {0.5, 0.25, 8000, 4000, -4000},
      {-0.00009, 0.00009, -1, 1, 2},
      {kNaN, kInfinity, 0, kMax, kMax},
      {-kInfinity, 1e300, kMin, kMax, kMax},
      {-kInfinity, 0, kMin, 0, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " .. " << c.end);
    const VadSegment segment(c.start, c.end);
    EXPECT_EQ(segment.startSample(16000), c.startSample);
    EXPECT_EQ(segment.endSample(16000), c.endSample);
    EXPECT_EQ(segment.sampleCount(16000), c.count);
  }
  EXPECT_DOUBLE_EQ(VadSegment(1.5, 4.0).duration(), 2.5);
}

TEST(VadRecordTests, StatesEventsAndErrorsHoldWhatTheyAreGiven) {
  const VadState initial = VadState::initial();
  EXPECT_EQ(initial.hiddenState(), std::vector<float>(128, 0));
  EXPECT_EQ(initial.cellState(), std::vector<float>(128, 0));
  EXPECT_EQ(initial.context(), std::vector<float>(64, 0));
  EXPECT_EQ(VadStreamState::initial(), VadStreamState(initial, false, std::nullopt, 0));

  const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 5696, 0.4};
  EXPECT_TRUE(end.isEnd());
  EXPECT_FALSE(end.isStart());
  const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 0, std::nullopt};
  EXPECT_TRUE(start.isStart());
  EXPECT_FALSE(start.isEnd());
  // Kinds must hash and compare by value: the start kind is inserted twice and kept once, which
  // leaves two entries.
  const std::unordered_set<VadStreamEvent::Kind> kinds = {start.kind, end.kind, start.kind};
  EXPECT_EQ(kinds.size(), 2u);

  // A processing failure carries its detail into the text, while the two kinds below have fixed
  // descriptions.
  EXPECT_EQ(VadError::modelProcessingFailed("No VAD output").errorDescription(), "Model processing failed: No VAD output");
  EXPECT_EQ(VadError(VadError::Kind::notInitialized).errorDescription(), "VAD system not initialized");
  EXPECT_EQ(VadError(VadError::Kind::modelLoadingFailed).errorDescription(), "Failed to load VAD model");
}

}  // namespace
}  // namespace sonarelle
