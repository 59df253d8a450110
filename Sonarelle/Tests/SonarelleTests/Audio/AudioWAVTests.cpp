/*
 * Checks the bytes that AudioWAV::data builds from float samples, a sample rate and a normalise
 * flag. The header is compared whole or field by field through u32. The body is decoded by
 * samplesOf and compared as 16-bit values.
 */
#include "Shared/AudioWAV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace sonarelle {
namespace {

std::uint32_t u32(const platform::Data& data, std::size_t at) {
  // The top byte is widened to unsigned first, because a byte of 0x80 or more shifted by 24 would
  // reach the sign bit of int.
  return data.data()[at] | data.data()[at + 1] << 8 | data.data()[at + 2] << 16 |
         static_cast<std::uint32_t>(data.data()[at + 3]) << 24;
}

std::vector<std::int16_t> samplesOf(const platform::Data& data) {
  std::vector<std::int16_t> samples;
  for (std::size_t at = 44; at + 1 < data.size(); at += 2) {
    samples.push_back(static_cast<std::int16_t>(data.data()[at] | data.data()[at + 1] << 8));
  }
  return samples;
}

TEST(AudioWAVTests, EmptyInputIsExactlyTheHeader) {
  const platform::Data data = AudioWAV::data({}, 16000, true);
  const std::uint8_t expected[44] = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
      2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  ASSERT_EQ(data.size(), 44u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()),
            std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
}

TEST(AudioWAVTests, SizesFollowTheSamples) {
  const platform::Data data = AudioWAV::data({0.0f, 0.0f, 0.0f}, 22050.7, false);
  EXPECT_EQ(data.size(), 50u);
  EXPECT_EQ(u32(data, 4), 42u);
  EXPECT_EQ(u32(data, 24), 22050u);
  // 22050.7 doubled is 44101.4, cut to 44101; doubling the already truncated rate would give
  // 44100.
  EXPECT_EQ(u32(data, 28), 44101u);  // the integer part of the doubled rate
  EXPECT_EQ(u32(data, 40), 6u);
}

TEST(AudioWAVTests, MapsSamplesByTruncationWithoutReachingMinus32768) {
  const float nan = std::nanf("");
  const platform::Data data =
      AudioWAV::data({1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, nan}, 16000, false);
  // Full scale is 32767, so 0.5 gives 16383.5 and is cut towards zero to 16383, and -0.5 to
  // -16383.
  EXPECT_EQ(samplesOf(data),
            (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32767, -32767, 0, 32767}));
}

TEST(AudioWAVTests, NormalisesByThePeak) {
  // The peak 0.25 scales to 1.0, so -0.125 becomes -0.5.
  EXPECT_EQ(samplesOf(AudioWAV::data({0.25f, -0.125f}, 16000, true)),
            (std::vector<std::int16_t>{32767, -16383}));
  EXPECT_EQ(samplesOf(AudioWAV::data({0.25f}, 16000, false)), (std::vector<std::int16_t>{8191}));
  EXPECT_EQ(samplesOf(AudioWAV::data({0.0f, 0.0f}, 16000, true)), (std::vector<std::int16_t>{0, 0}));
}

}  // namespace
}  // namespace sonarelle
