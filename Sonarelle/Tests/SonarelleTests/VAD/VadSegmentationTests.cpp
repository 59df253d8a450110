// Offline speech segmentation: scripted chunk probabilities through segmentSpeech (no model),
// and the sample forms on the fixture model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VAD/SpeechRangeDetection.h"
#include "VAD/VadManager.h"
#include "VadTestSupport.h"

namespace sonarelle::testing {
namespace {

using Range = std::pair<std::int64_t, std::int64_t>;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The flag follows 0.85, but segmentSpeech goes by the probability: with a negative threshold of
// 0.4, a 0.6 chunk opens speech although its flag is false.
std::vector<VadResult> scripted(const std::vector<float>& probabilities) {
  std::vector<VadResult> results;
  for (float p : probabilities) results.emplace_back(p, p >= 0.85f, 0.0, VadState::initial());
  return results;
}

// Sixty speech chunks, with `changes` applied as (chunk, probability).
std::vector<float> sixtyChunks(const std::vector<std::pair<int, float>>& changes = {}) {
  // At 4,096 samples a chunk, sixty chunks make 245,760 samples. That is more than one segment may
  // hold, so these cases expect two ranges.
  std::vector<float> probabilities(60, 1.0f);
  for (const auto& [chunk, p] : changes) probabilities[static_cast<std::size_t>(chunk)] = p;
  return probabilities;
}

// Segments hold seconds, so the sample index has to be recovered by rounding. Truncating could
// lose a sample, as 8,011 / 16,000 does.
std::vector<Range> samplesOf(const std::vector<VadSegment>& segments) {
  std::vector<Range> ranges;
  for (const VadSegment& segment : segments) {
    ranges.emplace_back(std::llround(segment.startTime() * 16000), std::llround(segment.endTime() * 16000));
  }
  return ranges;
}

// Both settings are run on audio whose one weak silence is chunk 20, where they must agree on the
// cut.
VadSegmentationConfig withSplitFallback(bool useLongest) {
  VadSegmentationConfig config;
  config.useMaxPossibleSilenceAtMaxSpeech = useLongest;
  return config;
}

// Expected ranges are chunk index times 4,096, widened by 1,600 samples of padding on each side
// and held within 0 and totalSamples. In the short burst, chunk 2 covers 8,192 to 12,288 and
// becomes 6,592 to 13,888.
TEST(VadSegmentationTests, ChunkProbabilitiesBecomePaddedSegments) {
  struct Case {
    std::string name;
    std::vector<float> probabilities;
    std::int64_t totalSamples;
    VadSegmentationConfig config;
    std::vector<Range> expected;
  };
  // Speech is cut at chunk 53, which leaves a gap from 217,088 to 221,184. Full padding from both
  // sides would overlap, so the segments meet at the midpoint, 219,136.
  VadSegmentationConfig widePadding;
  widePadding.speechPadding = 0.2;  // 3,200 samples: a 4,096-sample gap is narrower than twice that
  VadSegmentationConfig fixedNegative;
  fixedNegative.negativeThreshold = 0.4f;  // speech from 0.55
  // Without a pause, the cut falls at chunk 53, the first to start (217,088) past the 216,704
  // limit, and speech resumes at chunk 54. A recorded silence moves the cut back: chunk 20 starts
  // at 81,920, which gives an end of 83,520 and a new start of 86,016 - 1,600 = 84,416. A silence
  // under the 0.3 split threshold beats a longer one above it, so chunks 30 and 31 win over 40 to
  // 42.
  const std::vector<Case> cases = {
      {"one short burst", {0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 40960, {}, {{6592, 13888}}},
      {"speech running to the end", {0, 1, 1}, 12288, {}, {{2496, 12288}}},
      {"audio shorter than its chunks", {0, 1, 1}, 9000, {}, {{2496, 9000}}},
      {"a one-chunk pause is too short", {1, 1, 0, 1, 1, 0, 0, 0, 0}, 36864, {}, {{0, 22080}}},
      {"over-long speech without a pause", sixtyChunks(), 245760, {}, {{0, 218688}, {219584, 245760}}},
      {"split at the recorded silence", sixtyChunks({{20, 0.1f}}), 245760, {}, {{0, 83520}, {84416, 245760}}},
      {"a weak silence is still the longest", sixtyChunks({{20, 0.5f}}), 245760, withSplitFallback(true),
       {{0, 83520}, {84416, 245760}}},
      {"a weak silence is still the last", sixtyChunks({{20, 0.5f}}), 245760, withSplitFallback(false),
       {{0, 83520}, {84416, 245760}}},
      {"the longest good silence wins", sixtyChunks({{10, 0.1f}, {30, 0.2f}, {31, 0.2f}, {40, 0.5f}, {41, 0.5f}, {42, 0.5f}}),
       245760, {}, {{0, 124480}, {129472, 245760}}},
      {"speech resumed after the split meets silence",
       sixtyChunks({{20, 0.1f}, {53, 0.1f}, {54, 0.1f}, {55, 0.1f}, {56, 0.1f}, {57, 0.1f}, {58, 0.1f}, {59, 0.1f}}),
       245760, {}, {{0, 83520}, {84416, 218688}}},
      {"a narrow gap is shared", sixtyChunks(), 245760, widePadding, {{0, 219136}, {219136, 245760}}},
      {"a set negative threshold fixes the speech threshold",
       {0.6f, 0.5f, 0.5f, 0.5f, 0.3f, 0.3f, 0.3f, 0.3f}, 32768, fixedNegative, {{0, 17984}}},
      {"without it 0.6 is no speech", {0.6f, 0.5f, 0.5f, 0.5f, 0.3f, 0.3f, 0.3f, 0.3f}, 32768, {}, {}},
      {"speech shorter than the minimum", {0, 1, 0, 0, 0, 0}, 24576, [] {
         VadSegmentationConfig c;
         // 0.3 s is 4,800 samples, more than the 4,096 of the one speech chunk. Length counts
         // before padding, since the padded 7,296 would pass.
         c.minSpeechDuration = 0.3;
         return c;
       }(), {}},
      {"no results", {}, 40960, {}, {}},
      {"no samples", {1, 1}, 0, {}, {}},
      {"negative samples", {1, 1}, -5, {}, {}},
  };
  VadManager manager(cpuConfig(), std::shared_ptr<platform::MLModel>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(samplesOf(manager.segmentSpeech(scripted(c.probabilities), c.totalSamples, c.config)), c.expected);
  }
}

// Fields are assigned after construction, so the constructor's checks don't run and segmentation
// itself must cope with the values. NaN padding counts as 0, huge padding widens to the whole
// audio, and negative infinite padding leaves no segment.
TEST(VadSegmentationTests, SettingsSetOutsideTheirLimitsSaturate) {
  struct Case {
    std::string name;
    std::function<void(VadSegmentationConfig&)> change;
    std::vector<Range> expected;
  };
  const std::vector<Case> cases = {
      {"unlimited speech", [](auto& c) { c.maxSpeechDuration = kInfinity; }, {{6592, 13888}}},
      {"huge padding", [](auto& c) { c.speechPadding = 1e300; }, {{0, 40960}}},
      {"NaN padding", [](auto& c) { c.speechPadding = std::numeric_limits<double>::quiet_NaN(); }, {{8192, 12288}}},
      {"negative infinite padding", [](auto& c) { c.speechPadding = -kInfinity; }, {}},
      {"huge minimum speech", [](auto& c) { c.minSpeechDuration = 1e30; }, {}},
  };
  VadManager manager(cpuConfig(), std::shared_ptr<platform::MLModel>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VadSegmentationConfig config;
    c.change(config);
    EXPECT_EQ(samplesOf(manager.segmentSpeech(scripted({0, 0, 1, 0, 0, 0, 0, 0, 0, 0}), 40960, config)), c.expected);
  }
  const SpeechRangeDetection::SampleCounts counts = SpeechRangeDetection::SampleCounts::of({});
  EXPECT_EQ(counts.minSpeech, 2400);
  EXPECT_EQ(counts.padding, 1600);
  // 14 s is 224,000 samples, less one chunk (4,096) and padding on both sides (3,200).
  EXPECT_EQ(counts.maxSpeech, 216704);
  EXPECT_EQ(counts.minSilence, 12000);
  EXPECT_EQ(counts.minSilenceAtMaxSpeech, 1568);
}

TEST(VadSegmentationTests, SamplesAreSegmentedAndSlicedThroughTheModel) {
  platform::testing::TemporaryDirectory folder;
  VadManager manager(cpuConfig(), recurrentFixture(folder));
  std::vector<float> samples = chunkAudio({0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  // The small ripple makes neighbouring samples differ, so a slice that starts one sample off
  // fails the comparison below.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += static_cast<float>(i % 7) * 1e-3f;
  EXPECT_EQ(samplesOf(manager.segmentSpeech(samples, {})), (std::vector<Range>{{6592, 13888}}));
  const std::vector<std::vector<float>> slices = manager.segmentSpeechAudio(samples, {});
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0], std::vector<float>(samples.begin() + 6592, samples.begin() + 13888));

  // 8,011 / 16,000 s times 16,000 truncates to 8,010: the slice still ends at the last sample.
  const std::vector<float> tail(samples.begin() + 4096, samples.begin() + 4096 + 8011);
  // The tail holds one silent chunk and 3,915 samples of speech. The start is 4,096 - 1,600 =
  // 2,496, and the end stops at the audio's length because no silence closes the speech.
  ASSERT_EQ(samplesOf(manager.segmentSpeech(tail, {})), (std::vector<Range>{{2496, 8011}}));
  const std::vector<std::vector<float>> tailSlices = manager.segmentSpeechAudio(tail, {});
  ASSERT_EQ(tailSlices.size(), 1u);
  EXPECT_EQ(tailSlices[0], std::vector<float>(tail.begin() + 2496, tail.end()));
  EXPECT_TRUE(manager.segmentSpeechAudio({}, {}).empty());
}

}  // namespace
}  // namespace sonarelle::testing
