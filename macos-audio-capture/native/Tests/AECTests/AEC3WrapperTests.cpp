/*
 * Checks how the wrapper cuts 16-bit samples into 10 ms frames for the echo canceller and turns
 * the processed floats back into samples. Each test puts up a spy installation first, then creates
 * an instance, so that the spy stands in for the audio library and records what reaches it.
 * Samples go in through the capture or the reference call; the tests then compare the spy's
 * recorded frames with the input, and the caller's buffer, overwritten in place, with the expected
 * output. Counting sequences give neighbouring samples different values, so a lost or shifted
 * sample shows up.
 */
#include "AEC/AEC3Wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "SpyAudioProcessing.h"

namespace {

using sablewick::aec::AudioProcessing;
using sablewick::testing::SpyAudioProcessing;

// A 10 ms frame at this rate is 44100 / 100 = 441 samples, the frame length behind most of the
// counts below.
constexpr AEC3Config kEngine{44100, 1};

std::vector<int16_t> counting(int16_t first, std::size_t count) {
  std::vector<int16_t> samples(count);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// Dividing a 16-bit integer by 32768, a power of two, is exact in a float, so whole frames can be
// compared for equality without a tolerance.
std::vector<float> asFloats(const std::vector<int16_t>& samples) {
  std::vector<float> floats;
  for (int16_t sample : samples) floats.push_back(static_cast<float>(sample) / 32768.0f);
  return floats;
}

TEST(AEC3WrapperTests, FramesCaptureIn441SampleFramesAndLagsByWhatIsHeldBack) {
  SpyAudioProcessing::Installation installation;
  AEC3Instance* instance = aec3_create(kEngine, 0);
  ASSERT_NE(instance, nullptr);
  auto spy = installation.spy();
  // Processed frames come back negated, so processed output is told from input.
  spy->setTransform([](std::vector<float>& frame) {
    for (float& value : frame) value = -value;
  });

  // 300 samples do not fill a frame, so nothing reaches the spy and the caller gets silence
  // instead of its unprocessed input.
  std::vector<int16_t> first = counting(1, 300);
  aec3_process_capture(instance, first.data(), 300);
  EXPECT_EQ(first, std::vector<int16_t>(300, 0));
  EXPECT_TRUE(spy->captureFrames().empty());

  // 300 + 300 = 600 samples complete one frame of 441 and leave 159 waiting. The buffer has room
  // for the first 300 processed samples, -1 to -300.
  std::vector<int16_t> second = counting(301, 300);
  aec3_process_capture(instance, second.data(), 300);
  ASSERT_EQ(spy->captureFrames().size(), 1u);
  EXPECT_EQ(spy->captureFrames()[0], asFloats(counting(1, 441)));
  for (int i = 0; i < 300; ++i) EXPECT_EQ(second[i], -(i + 1)) << i;

  // 159 samples waited; 282 more complete the next frame exactly.
  std::vector<int16_t> third = counting(601, 282);
  aec3_process_capture(instance, third.data(), 282);
  ASSERT_EQ(spy->captureFrames().size(), 2u);
  EXPECT_EQ(spy->captureFrames()[1], asFloats(counting(442, 441)));
  // Output starts with the frame completed in this call: the second call ended at -300, this one
  // begins at -442.
  for (int i = 0; i < 282; ++i) EXPECT_EQ(third[i], -(442 + i)) << i;

  // Two frames in one call of 900: 882 processed samples, then 18 zeros; 18 wait.
  std::vector<int16_t> fourth = counting(1000, 900);
  aec3_process_capture(instance, fourth.data(), 900);
  EXPECT_EQ(spy->captureFrames().size(), 4u);
  EXPECT_EQ(fourth[881], -(1000 + 881));
  EXPECT_EQ(std::vector<int16_t>(fourth.begin() + 882, fourth.end()), std::vector<int16_t>(18, 0));
  EXPECT_TRUE(spy->processedInPlace());
  aec3_destroy(instance);
}

TEST(AEC3WrapperTests, FramesReferenceSamplesTheSameWay) {
  SpyAudioProcessing::Installation installation;
  AEC3Instance* instance = aec3_create(kEngine, 0);
  auto spy = installation.spy();
  // The values run from -300 to 299, so the first frame of 441 ends at 140 and 159 samples wait.
  // The later feed of 282 completes the second frame exactly.
  std::vector<int16_t> samples = counting(-300, 600);
  aec3_feed_reference(instance, samples.data(), 300);
  EXPECT_TRUE(spy->reverseFrames().empty());
  aec3_feed_reference(instance, samples.data() + 300, 300);
  ASSERT_EQ(spy->reverseFrames().size(), 1u);
  EXPECT_EQ(spy->reverseFrames()[0], asFloats(counting(-300, 441)));
  aec3_feed_reference(instance, samples.data(), 282);
  EXPECT_EQ(spy->reverseFrames().size(), 2u);
  EXPECT_TRUE(spy->captureFrames().empty());
  // Delays are passed on unchanged and in order; 0 is a value like any other, not a request to
  // skip the call.
  aec3_set_stream_delay_ms(instance, 7);
  aec3_set_stream_delay_ms(instance, 0);
  EXPECT_EQ(spy->delays(), (std::vector<int>{7, 0}));
  aec3_destroy(instance);
}

TEST(AEC3WrapperTests, ConvertsProcessedSamplesBackWithClampingAndTruncation) {
  struct Case {
    float processed;
    int16_t sample;
  };
  // Samples are scaled by 32768, cut towards zero and clamped: 0.0001 gives 3.2768 and so 3,
  // 0.00002 gives 0.655 and so 0 where rounding would give 1, and 1.2 gives 39321.6 and so 32767.
  // NaN has no integer value and has to come out as 0.
  const Case cases[] = {
      {1.2f, 32767},
      {-1.5f, -32768},
      {0.00002f, 0},
      {-0.00002f, 0},
      {0.5f, 16384},
      {-0.5f, -16384},
      {0.99999f, 32767},
      {-1.0f, -32768},
      {0.0001f, 3},
      {-0.0001f, -3},
      {std::numeric_limits<float>::infinity(), 32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  SpyAudioProcessing::Installation installation;
  AEC3Instance* instance = aec3_create(kEngine, 0);
  installation.spy()->setTransform([&](std::vector<float>& frame) {
    for (std::size_t i = 0; i < std::size(cases); ++i) frame[i] = cases[i].processed;
  });
  // The 16-bit range is lopsided: -32768 becomes exactly -1.0, while 32767 stays just below 1.0.
  // The spy's record holds these inputs, not the values the transform writes over them.
  std::vector<int16_t> samples = {-32768, 32767, 1, -1};
  samples.resize(441, 0);
  aec3_process_capture(instance, samples.data(), 441);
  std::vector<float> seen = installation.spy()->captureFrames()[0];
  EXPECT_EQ(seen[0], -1.0f);
  EXPECT_EQ(seen[1], 32767.0f / 32768.0f);
  EXPECT_EQ(seen[2], 1.0f / 32768.0f);
  EXPECT_EQ(seen[3], -1.0f / 32768.0f);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].processed);
    EXPECT_EQ(samples[i], cases[i].sample);
  }
  aec3_destroy(instance);
}

TEST(AEC3WrapperTests, MapsTheNoiseSuppressionLevel) {
  using Level = AudioProcessing::Config::NoiseSuppression::Level;
  struct Case {
    int32_t level;
    bool enabled;
    Level libraryLevel;
  };
  // Levels of 0 and below switch suppression off, and those above 3 count as 3. The library level
  // is checked even when suppression is off.
  const Case cases[] = {
      {-5, false, Level::kModerate}, {0, false, Level::kModerate}, {1, true, Level::kLow},
      {2, true, Level::kModerate},   {3, true, Level::kHigh},      {9, true, Level::kHigh},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.level);
    // A fresh installation for each case keeps the configuration count at one.
    SpyAudioProcessing::Installation installation;
    AEC3Instance* instance = aec3_create(kEngine, testCase.level);
    ASSERT_EQ(installation.configs().size(), 1u);
    AudioProcessing::Config config = installation.configs()[0];
    EXPECT_EQ(config.noise_suppression.enabled, testCase.enabled);
    EXPECT_EQ(config.noise_suppression.level, testCase.libraryLevel);
    EXPECT_TRUE(config.echo_canceller.enabled);
    EXPECT_FALSE(config.echo_canceller.mobile_mode);
    // High-pass filtering is asked for through the echo canceller, while the separate filter stays
    // off.
    EXPECT_TRUE(config.echo_canceller.enforce_high_pass_filtering);
    EXPECT_FALSE(config.high_pass_filter.enabled);
    aec3_destroy(instance);
  }
}

TEST(AEC3WrapperTests, IgnoresNullInstancesNullSamplesAndNonPositiveCounts) {
  SpyAudioProcessing::Installation installation;
  AEC3Instance* instance = aec3_create(kEngine, 0);
  // A full frame of 441 is used so that a call wrongly let through would reach the spy at once
  // instead of waiting unseen for more samples.
  std::vector<int16_t> samples = counting(5, 441);
  const std::vector<int16_t> original = samples;
  for (int32_t count : {0, -1, -441}) {
    aec3_process_capture(instance, samples.data(), count);
    aec3_feed_reference(instance, samples.data(), count);
  }
  aec3_process_capture(instance, nullptr, 441);
  aec3_feed_reference(instance, nullptr, 441);
  aec3_process_capture(nullptr, samples.data(), 441);
  aec3_feed_reference(nullptr, samples.data(), 441);
  aec3_set_stream_delay_ms(nullptr, 5);
  aec3_destroy(nullptr);
  EXPECT_EQ(samples, original);
  EXPECT_TRUE(installation.spy()->captureFrames().empty());
  EXPECT_TRUE(installation.spy()->reverseFrames().empty());
  EXPECT_TRUE(installation.spy()->delays().empty());
  aec3_destroy(instance);
}

TEST(AEC3WrapperTests, CreationFailsWithoutAnInstanceOrForFormatsItCannotFrame) {
  {
    // The inner scope ends the failing installation before the working one is set up.
    SpyAudioProcessing::Installation failing(/*fail=*/true);
    EXPECT_EQ(aec3_create(kEngine, 0), nullptr);
  }
  SpyAudioProcessing::Installation installation;
  // One channel is framed; a rate below 100 Hz has no 10 ms frame.
  EXPECT_EQ(aec3_create({44100, 2}, 0), nullptr);
  EXPECT_EQ(aec3_create({44100, 0}, 0), nullptr);
  EXPECT_EQ(aec3_create({99, 1}, 0), nullptr);
  // The frame length follows the rate: 16000 / 100 = 160 samples, so one call of 160 yields one
  // frame.
  AEC3Instance* instance = aec3_create({16000, 1}, 0);
  ASSERT_NE(instance, nullptr);
  std::vector<int16_t> samples(160, 100);
  aec3_process_capture(instance, samples.data(), 160);
  EXPECT_EQ(installation.spy()->captureFrames()[0].size(), 160u);
  aec3_destroy(instance);
}

}  // namespace
