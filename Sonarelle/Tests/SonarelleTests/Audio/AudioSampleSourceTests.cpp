/*
 * Checks that an in-memory source and disk-backed ones behave alike through the AudioSampleSource
 * interface. A helper builds the same samples as a float array, as raw float bytes and as 16-bit
 * PCM behind a data offset, and one table of copy ranges runs against all three. Two further tests
 * fix the exact PCM scaling and how a byte count becomes a sample count.
 */
#include "Shared/AudioSampleSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Shared/ArrayAudioSampleSource.h"
#include "Shared/DiskBackedAudioSampleSource.h"

namespace sonarelle {
namespace {

// Lies outside the -0.5 to 0.5 range of the samples, so a leftover marker can't pass for a copied
// value.
constexpr float kUntouched = 99.0f;

// The same five samples, 0.5 × [-2 .. 2] / 2 = -0.5, -0.25, 0, 0.25, 0.5, in all three encodings.
std::vector<std::unique_ptr<AudioSampleSource>> sources() {
  const std::vector<float> samples = {-0.5f, -0.25f, 0.0f, 0.25f, 0.5f};
  std::vector<std::uint8_t> floatBytes(samples.size() * 4);
  std::memcpy(floatBytes.data(), samples.data(), floatBytes.size());
  // Two bytes of something else before the 16-bit samples: dataOffset 2.
  std::vector<std::uint8_t> pcmBytes = {0xAB, 0xCD};
  for (float s : samples) {
    // Scaling by 32768 gives -0.5 as -16384, whose bits are 0xC000 and go out low byte first as
    // 0x00, 0xC0. The unsigned cast keeps those bits and avoids sign extension in the shift.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32768));
    pcmBytes.push_back(static_cast<std::uint8_t>(v));
    pcmBytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  std::vector<std::unique_ptr<AudioSampleSource>> all;
  all.push_back(std::make_unique<ArrayAudioSampleSource>(samples));
  all.push_back(std::make_unique<DiskBackedAudioSampleSource>(
      platform::Data(floatBytes), platform::URL::fileURL("/nonexistent/source.raw")));
  all.push_back(std::make_unique<DiskBackedAudioSampleSource>(
      platform::Data(pcmBytes), DiskBackedAudioSampleSource::Encoding::pcm16(2), std::nullopt, 5));
  return all;
}

TEST(AudioSampleSourceTests, CopySamplesWritesOnlyTheRangeItServes) {
  struct Case {
    std::int64_t offset;
    std::int64_t count;
    std::vector<float> expected;  // the 6-entry destination afterwards
  };
  const float u = kUntouched;
  const Case cases[] = {
      {0, 5, {-0.5f, -0.25f, 0.0f, 0.25f, 0.5f, u}},
      {1, 2, {-0.25f, 0.0f, u, u, u, u}},
      {-3, 4, {-0.5f, -0.25f, 0.0f, 0.25f, u, u}},  // the offset clamps, the count stays
      {3, 10, {0.25f, 0.5f, u, u, u, u}},
      {5, 1, {u, u, u, u, u, u}},
      {7, 1, {u, u, u, u, u, u}},
      {0, 0, {u, u, u, u, u, u}},
      {0, -2, {u, u, u, u, u, u}},
  };
  const auto all = sources();
  for (std::size_t s = 0; s < all.size(); ++s) {
    EXPECT_EQ(all[s]->sampleCount(), 5);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "source " << s << ", offset " << c.offset << ", count "
                                        << c.count);
      // One entry longer than the source, so even a full copy leaves a marker that would reveal a
      // write past the end.
      std::vector<float> destination(6, kUntouched);
      all[s]->copySamples(destination.data(), c.offset, c.count);
      EXPECT_EQ(destination, c.expected);
    }
  }
}

TEST(AudioSampleSourceTests, Pcm16ScalesByExactlyOneOver32768) {
  // Little-endian -32768, 32767 and 1. Dividing these by a power of two is exact in a float, so
  // the comparisons need no tolerance.
  const std::vector<std::uint8_t> bytes = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00};
  const DiskBackedAudioSampleSource source(platform::Data(bytes),
                                           DiskBackedAudioSampleSource::Encoding::pcm16(0),
                                           std::nullopt, 3);
  float samples[3];
  source.copySamples(samples, 0, 3);
  EXPECT_EQ(samples[0], -1.0f);
  EXPECT_EQ(samples[1], 0.999969482421875f);
  EXPECT_EQ(samples[2], 0.000030517578125f);
}

TEST(AudioSampleSourceTests, Float32SourceCountsWholeSamplesOfItsBytes) {
  // 11 / 4 leaves 2 whole floats; the 3 spare bytes must not add a sample.
  const DiskBackedAudioSampleSource source(platform::Data(std::vector<std::uint8_t>(11)),
                                           platform::URL::fileURL("/tmp/x.raw"));
  EXPECT_EQ(source.sampleCount(), 2);
  EXPECT_TRUE(source.temporaryFileURL.has_value());
  EXPECT_EQ(source.encoding, DiskBackedAudioSampleSource::Encoding::float32());
}

}  // namespace
}  // namespace sonarelle
