/*
 * Checks the log-mel front end, from the tables it multiplies by to the frames it gives for whole
 * recordings and for streams. Frames are 400 samples long and start 160 samples apart; one entry
 * point gives whole frames only, while the call operator also pads the end of a recording.
 * Double-precision formulas and a direct DFT serve as references for the values. The stream tests
 * then compare joined pieces with the frames of the whole recording, which rests on the buffer's
 * append and columns, tested at the end.
 */
#include "ASR/LFM3Audio/LFM3AudioLogMel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"
#include "ASR/LFM3Audio/LFM3AudioMelStream.h"
#include "LFM3AudioReferences.h"

namespace sonarelle {
namespace {

constexpr int kMels = 128;
// A real transform of 400 samples has 400 / 2 + 1 = 201 distinct bins.
constexpr int kBins = 201;

// The seed fixes the engine's sequence, so a failing case can be run again with the same samples.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (float& sample : samples) sample = value(engine);
  return samples;
}

// Band m occupies `frames` consecutive values, so the stride is the buffer's own frame count and
// changes when buffers are joined.
float at(const LFM3AudioMelBuffer& buffer, int m, int t) { return buffer.data[m * buffer.frames + t]; }

LFM3AudioMelBuffer joined(const std::vector<LFM3AudioMelBuffer>& pieces) {
  LFM3AudioMelBuffer all;
  for (const auto& piece : pieces) all.append(piece);
  return all;
}

// The ASSERTs leave only this helper, not the calling test. They must come first, because the loop
// indexes both buffers by the size of one.
void expectNear(const LFM3AudioMelBuffer& actual, const LFM3AudioMelBuffer& expected, float tolerance) {
  ASSERT_EQ(actual.frames, expected.frames);
  ASSERT_EQ(actual.data.size(), expected.data.size());
  float largest = 0;
  for (std::size_t i = 0; i < actual.data.size(); ++i) {
    largest = std::max(largest, std::fabs(actual.data[i] - expected.data[i]));
  }
  EXPECT_LE(largest, tolerance);
}

TEST(LFM3AudioLogMelTests, FrameCountsOfBareAndPaddedAudio) {
  const LFM3AudioLogMel mel;
  const std::vector<float> samples = noise(561, 1);
  struct Case {
    std::size_t count;
    int frames;   // whole frames only
    int padded;   // a whole recording
  };
  // Whole frames are 1 + (count - 400) / 160 rounded down, or 0 below 400 samples; padding rounds
  // up instead and gives at least 1. So 561 samples make 2 whole frames, and the one sample beyond
  // 560 adds a third when padded.
  const Case cases[] = {{0, 0, 1}, {399, 0, 1}, {400, 1, 1}, {401, 1, 2}, {560, 2, 2}, {561, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const LFM3AudioMelBuffer bare = mel.frames(samples.data(), c.count);
    EXPECT_EQ(bare.frames, c.frames);
    EXPECT_EQ(bare.data.size(), std::size_t(kMels) * c.frames);
    const LFM3AudioMelBuffer whole = mel(std::span<const float>(samples.data(), c.count));
    EXPECT_EQ(whole.frames, c.padded);
    EXPECT_EQ(whole.data.size(), std::size_t(kMels) * c.padded);
  }
}

TEST(LFM3AudioLogMelTests, SilenceIsMinusTwoEverywhere) {
  const LFM3AudioLogMel mel;
  const LFM3AudioMelBuffer empty = mel(std::span<const float>());
  // Even an empty recording gives one padded frame, with all 128 bands at the floor.
  EXPECT_EQ(empty.data, std::vector<float>(kMels, -2.0f));
  const std::vector<float> silence(16000, 0.0f);
  const LFM3AudioMelBuffer quiet = mel(silence);
  // (16000 - 400) / 160 = 97.5 rounds up to 98, plus the first frame.
  EXPECT_EQ(quiet.frames, 99);
  EXPECT_TRUE(std::all_of(quiet.data.begin(), quiet.data.end(), [](float v) { return v == -2.0f; }));
}

// The basis has 402 rows of 400: the windowed cosines of the 201 bins, then their windowed sines
// with the sign reversed, which is why the second check adds where the first subtracts.
TEST(LFM3AudioLogMelTests, BasisAndFiltersFollowTheirFormulas) {
  const LFM3AudioLogMel mel;
  ASSERT_EQ(mel.basis().size(), 402u * 400u);
  ASSERT_EQ(mel.filters().size(), std::size_t(kMels) * kBins);
  double largest = 0;
  for (int i = 0; i < kBins; ++i) {
    for (int j = 0; j < 400; ++j) {
      const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 400);
      // Taking the product modulo 400 keeps the angle within one turn without changing its cosine
      // or sine: 200 * 399 = 79800 leaves 200, which is half a turn.
      const double angle = 2 * std::numbers::pi * ((i * j) % 400) / 400;
      largest = std::max(largest, std::fabs(mel.basis()[i * 400 + j] - window * std::cos(angle)));
      largest = std::max(largest, std::fabs(mel.basis()[(201 + i) * 400 + j] + window * std::sin(angle)));
    }
  }
  EXPECT_LE(largest, 6e-8);
  const std::vector<double> filters = testing::melFilterBank();
  largest = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    // The error is relative, but the divisor never falls below 1e-3, so zero entries of the bank
    // do not divide by zero and must match to 1e-9.
    largest = std::max(largest, std::fabs(mel.filters()[i] - filters[i]) / std::max(filters[i], 1e-3));
  }
  EXPECT_LE(largest, 1e-6);
  // Copies share the tables.
  const LFM3AudioLogMel copy = mel;
  // Equal addresses, not just equal values: copying the object does not build the tables again.
  EXPECT_EQ(copy.basis().data(), mel.basis().data());
}

TEST(LFM3AudioLogMelTests, AToneMatchesADirectDFT) {
  const LFM3AudioLogMel mel;
  std::vector<float> tone(4000);
  for (std::size_t n = 0; n < tone.size(); ++n) {
    tone[n] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * n / 16000.0));
  }
  const LFM3AudioMelBuffer frames = mel.frames(tone.data(), tone.size());
  // (4000 - 400) / 160 = 22.5, so 22 further whole frames follow the first.
  ASSERT_EQ(frames.frames, 23);
  const std::vector<double> filters = testing::melFilterBank();
  // Undoes the scaling value = 1 + log10(power) / 4. The silence value of -2, for example, goes
  // back to a power of 1e-12.
  const auto power = [](double value) { return std::pow(10.0, (value - 1.0) / 0.25); };
  for (int t : {0, 11, 22}) {
    SCOPED_TRACE(t);
    const std::vector<double> reference = testing::directLogMelFrame(tone.data() + 160 * t, filters);
    const int loudest = static_cast<int>(std::max_element(reference.begin(), reference.end()) - reference.begin());
    const double peak = power(reference[loudest]);
    double largestLog = 0, largestPower = 0;
    for (int m = 0; m < kMels; ++m) {
      const double ours = at(frames, m, t);
      // Bands that carry the tone agree in the log; all agree as powers to single precision's
      // rounding of the spectrum (a band at a spectral null is rounding noise in the log).
      if (power(reference[m]) >= 1e-6 * peak) largestLog = std::max(largestLog, std::fabs(ours - reference[m]));
      // Dividing by the peak makes this error relative to the loudest band, so quiet bands are
      // held to an absolute limit.
      largestPower = std::max(largestPower, std::fabs(power(ours) - power(reference[m])) / peak);
    }
    EXPECT_LE(largestLog, 1e-5);
    EXPECT_LE(largestPower, 2e-6);
    // 440 Hz lies inside the loudest band.
    EXPECT_LT(testing::melBandEdges()[loudest], 440);
    // Band m rises from edge m and falls to zero at edge m + 2, so the tone must lie between these
    // two.
    EXPECT_GT(testing::melBandEdges()[loudest + 2], 440);
  }
}

TEST(LFM3AudioLogMelTests, BatchesOfLongInputsJoinSeamlessly) {
  const LFM3AudioLogMel mel;
  // 2,100 frames: one batch of 2,048 and one of 52.
  const std::vector<float> samples = noise(400 + 2099 * 160, 2);
  const LFM3AudioMelBuffer all = mel.frames(samples.data(), samples.size());
  ASSERT_EQ(all.frames, 2100);
  // Starting at frame 2040 puts the batch boundary at 2048 inside the compared stretch, 8 columns
  // in, while the 60 tail frames are computed in one batch.
  const std::size_t first = 2040;
  const LFM3AudioMelBuffer tail = mel.frames(samples.data() + first * 160, samples.size() - first * 160);
  expectNear(all.columns(static_cast<int>(first), all.frames), tail, 1e-5f);
  const LFM3AudioMelBuffer head = mel.frames(samples.data(), 400 + 9 * 160);
  expectNear(all.columns(0, 10), head, 1e-5f);
}

TEST(LFM3AudioLogMelTests, StreamsGiveTheFramesOfTheWholeRecording) {
  const LFM3AudioLogMel mel;
  // The counts cover no audio at all, less than one frame, and two longer recordings whose last
  // frame needs padding.
  for (std::size_t count : {std::size_t(0), std::size_t(250), std::size_t(19751), std::size_t(20000)}) {
    SCOPED_TRACE(count);
    const std::vector<float> samples = noise(count, 3);
    const LFM3AudioMelBuffer whole = mel(samples);

    LFM3AudioMelStream steady(mel);
    std::vector<LFM3AudioMelBuffer> pieces;
    for (std::size_t start = 0; start < count; start += 100) {
      pieces.push_back(steady.push(std::span(samples).subspan(start, std::min<std::size_t>(100, count - start)), false));
    }
    // Read before the final push, which raises the counter itself.
    const std::int64_t beforeFinal = steady.emittedFrames;
    pieces.push_back(steady.push({}, true));
    // The final push gives only the frames that needed padding.
    EXPECT_EQ(pieces.back().frames, whole.frames - beforeFinal);
    EXPECT_LE(pieces.back().frames, 3);
    expectNear(joined(pieces), whole, 1e-5f);
    EXPECT_TRUE(steady.finished);
    EXPECT_TRUE(steady.pending.empty());

    std::mt19937 engine(static_cast<unsigned>(count));
    LFM3AudioMelStream ragged(mel);
    pieces.clear();
    std::size_t start = 0;
    while (start < count) {
      // A size of 0 is possible, so empty pushes in the middle of a stream are covered as well.
      const std::size_t size = std::min(count - start, std::uniform_int_distribution<std::size_t>(0, 900)(engine));
      // The last piece carries the final flag only when its size is odd. Otherwise the stream is
      // closed below by an empty final push, so both ways of ending are allowed for.
      const bool last = start + size == count && size % 2 == 1;
      pieces.push_back(ragged.push(std::span(samples).subspan(start, size), last));
      start += size;
      if (last) break;
    }
    if (!ragged.finished) pieces.push_back(ragged.push({}, true));
    expectNear(joined(pieces), whole, 1e-5f);
    EXPECT_EQ(ragged.totalSamples, static_cast<std::int64_t>(count));
  }
}

TEST(LFM3AudioLogMelTests, AFinishedStreamGivesNothingMore) {
  const LFM3AudioLogMel mel;
  const std::vector<float> samples = noise(560, 4);
  LFM3AudioMelStream stream(mel);
  EXPECT_EQ(stream.push(samples, false).frames, 2);
  // 560 samples make two frames in all, both emitted: the final push has nothing to add.
  EXPECT_EQ(stream.push({}, true).frames, 0);
  EXPECT_TRUE(stream.finished);
  EXPECT_EQ(stream.push(samples, false).frames, 0);
  EXPECT_EQ(stream.push(samples, true).frames, 0);
  // Samples pushed after the end are dropped without being counted: the total stays at the 560 of
  // the first push.
  EXPECT_EQ(stream.totalSamples, 560);
  EXPECT_EQ(stream.emittedFrames, 2);
}

TEST(LFM3AudioMelBufferTests, AppendJoinsRowsAndColumnsCutThem) {
  const auto buffer = [](int frames, float base) {
    LFM3AudioMelBuffer made;
    made.frames = frames;
    for (int m = 0; m < kMels; ++m) {
      for (int t = 0; t < frames; ++t) made.data.push_back(base + m * 10 + t);
    }
    return made;
  };
  // Frames 2 and 3 long are joined, so every band's row grows from 2 to 5 values and the new ones
  // have to go in at the end of each row, not at the end of the data. The half steps in the second
  // buffer's values show which piece a column came from.
  LFM3AudioMelBuffer joined = buffer(2, 0);
  joined.append(buffer(3, 0.5f));
  joined.append(LFM3AudioMelBuffer{});
  ASSERT_EQ(joined.frames, 5);
  for (int m : {0, 1, 127}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(std::vector<float>(joined.data.begin() + m * 5, joined.data.begin() + m * 5 + 5),
              (std::vector<float>{m * 10.0f, m * 10 + 1.0f, m * 10 + 0.5f, m * 10 + 1.5f, m * 10 + 2.5f}));
  }
  const LFM3AudioMelBuffer middle = joined.columns(1, 4);
  EXPECT_EQ(middle.frames, 3);
  EXPECT_EQ(at(middle, 127, 0), at(joined, 127, 1));
  EXPECT_EQ(at(middle, 127, 2), at(joined, 127, 3));
  // An empty range is allowed even at the very end, and it equals a default buffer.
  EXPECT_EQ(joined.columns(5, 5), LFM3AudioMelBuffer{});
  LFM3AudioMelBuffer empty;
  empty.append(middle);
  EXPECT_EQ(empty, middle);
}

TEST(LFM3AudioMelBufferDeathTests, ColumnsMustLieInsideTheBuffer) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LFM3AudioMelBuffer buffer;
  buffer.frames = 2;
  buffer.data.assign(kMels * 2, 0.0f);
  // The first range ends past the 2 frames; the second lies within them but runs backwards.
  EXPECT_DEATH(buffer.columns(1, 3), "Precondition failed");
  EXPECT_DEATH(buffer.columns(2, 1), "Precondition failed");
}

}  // namespace
}  // namespace sonarelle
