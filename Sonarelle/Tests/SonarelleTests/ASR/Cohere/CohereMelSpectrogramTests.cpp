/*
 * Checks the single-precision mel front end against a slow double-precision calculation of the
 * same features. Reference builds its own filter bank, window and direct DFT, and the tests run
 * the same audio through both and compare within small tolerances. Further tests pin what has
 * exact answers: transform size and window placement, frame counts, the normalisation of very
 * short or silent audio, padding to a fixed length, and the failures for unusable settings. Most
 * of them start from fixtureMelConfig and change only the fields under test.
 */
#include "ASR/Cohere/CohereMelSpectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "CohereFixtures.h"
#include "Foundation/Error.h"

namespace sonarelle {
namespace {

using Config = CohereMelSpectrogram::Config;
using Rows = std::vector<std::vector<float>>;

// The sample rate is fixed at 16 kHz: 8000 samples at 440 Hz are half a second, or 220 whole
// cycles.
std::vector<float> tone(int samples, double hertz, double amplitude = 0.5) {
  std::vector<float> audio(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    audio[static_cast<std::size_t>(i)] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hertz * i / 16000.0));
  }
  return audio;
}

// How the standard distribution maps engine output to floats may differ between libraries, so
// expected values are computed from the same samples and never written down as numbers.
std::vector<float> noise(int samples, unsigned seed = 3, float amplitude = 0.5f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> audio(static_cast<std::size_t>(samples));
  for (float& sample : audio) sample = uniform(engine);
  return audio;
}

// The front end written out in double precision, straight from its definition: a direct DFT,
// no matrix products, no shortcuts.
struct Reference {
  // The scale is linear below 1000 Hz at 200/3 Hz per mel, which puts 1000 Hz at 15, and
  // logarithmic above it with 27 mels for each factor of 6.4. So 6400 Hz is 15 + 27 = 42.
  static double hertzToMel(double f) { return f < 1000 ? f / (200.0 / 3) : 15 + std::log(f / 1000) / (std::log(6.4) / 27); }
  // The inverse of hertzToMel; it switches at 15 mels because that is where 1000 Hz lands, so the
  // two halves meet.
  static double melToHertz(double m) { return m >= 15 ? 1000 * std::exp((m - 15) * (std::log(6.4) / 27)) : m * (200.0 / 3); }

  // Each band is a triangle over three neighbouring edges, rising from the first to the second and
  // falling to the third, so adjacent bands overlap by half.
  static std::vector<std::vector<double>> filter(const Config& c, int nFFT) {
    const int bins = nFFT / 2 + 1;
    std::vector<double> edges;
    const double low = hertzToMel(c.fMin), high = hertzToMel(c.fMax);
    // 128 bands need 130 edges and so 129 equal mel steps. From 0 to 8000 Hz a step is about 0.351
    // mel, or 23.4 Hz in the linear part.
    for (int i = 0; i < c.nMels + 2; ++i) edges.push_back(melToHertz(low + i * (high - low) / (c.nMels + 1)));
    std::vector<std::vector<double>> bank(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(bins)));
    for (int m = 0; m < c.nMels; ++m) {
      const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
      for (int k = 0; k < bins; ++k) {
        // The centre frequency of bin k: at 16 kHz and 512 points bins are 31.25 Hz apart, and bin
        // 256 is 8000 Hz.
        const double f = static_cast<double>(c.sampleRate) * k / nFFT;
        double w = 0;
        if (f >= left && f <= right) w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
        // A peak height of 2 / (right - left) gives every triangle an area of one, so wide high
        // bands do not outweigh narrow low ones.
        bank[m][k] = w * 2 / (right - left);
      }
    }
    return bank;
  }

  // Features of `audio`, normalised as the front end normalises them.
  static std::vector<std::vector<double>> features(const std::vector<float>& audio, const Config& c, int nFFT) {
    const int n = static_cast<int>(audio.size());
    std::vector<double> y(audio.begin(), audio.end());
    if (c.preemph != 0 && n >= 2) {
      // Reads from `audio`, not from `y`, so each step uses the unfiltered neighbour. The first
      // sample has none and stays as it is: {1, 1} becomes {1, 0.03} at 0.97.
      for (int i = n - 1; i >= 1; --i) y[i] = audio[i] - static_cast<double>(c.preemph) * audio[i - 1];
    }
    // Half a transform of zeros on each side centres frame t on sample t * hopLength and keeps the
    // last frame inside the buffer.
    std::vector<double> padded(static_cast<std::size_t>(n + nFFT), 0.0);
    std::copy(y.begin(), y.end(), padded.begin() + nFFT / 2);
    std::vector<double> window(static_cast<std::size_t>(nFFT), 0.0);
    for (int i = 0; i < c.winLength; ++i) {
      // The window sits in the middle of the transform, at offset 56 for 400 in 512. Dividing by
      // winLength - 1 brings both ends to zero.
      window[(nFFT - c.winLength) / 2 + i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / (c.winLength - 1)));
    }
    const auto bank = filter(c, nFFT);
    // 8000 samples at hop 160 give 51 frames, of which 50 are valid.
    const int frames = n / c.hopLength + 1, valid = n / c.hopLength;
    std::vector<std::vector<double>> mel(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(frames)));
    for (int t = 0; t < frames; ++t) {
      std::vector<double> spectrum(static_cast<std::size_t>(nFFT / 2 + 1));
      for (int k = 0; k <= nFFT / 2; ++k) {
        std::complex<double> sum = 0;
        for (int j = 0; j < nFFT; ++j) {
          sum += padded[t * c.hopLength + j] * window[j] * std::polar(1.0, -2 * std::numbers::pi * j * k / nFFT);
        }
        // An exponent of 2 gives the power spectrum, 1 the magnitude spectrum.
        spectrum[k] = std::pow(std::abs(sum), static_cast<double>(c.magPower));
      }
      for (int m = 0; m < c.nMels; ++m) {
        double energy = 0;
        for (int k = 0; k <= nFFT / 2; ++k) energy += bank[m][k] * spectrum[k];
        // The guard keeps the logarithm finite: a band without energy becomes ln(2^-24), about
        // -16.64.
        mel[m][t] = std::log(energy + c.logZeroGuard);
      }
    }
    for (auto& row : mel) {
      // With one valid frame the divisor valid - 1 would be zero, so the row keeps its log
      // energies.
      if (valid > 1) {
        double mean = 0, variance = 0;
        for (int t = 0; t < valid; ++t) mean += row[t] / valid;
        for (int t = 0; t < valid; ++t) variance += (row[t] - mean) * (row[t] - mean) / (valid - 1);
        // The epsilon is added to the standard deviation, so a constant row divides zero by 1e-5
        // and not by zero.
        for (int t = 0; t < valid; ++t) row[t] = (row[t] - mean) / (std::sqrt(variance) + c.cmvnEpsilon);
      }
      // Frames from `valid` on are cleared after the statistics, which they never entered.
      for (int t = std::max(valid, 0); t < frames; ++t) row[t] = 0;
    }
    return mel;
  }
};

TEST(CohereMelSpectrogramTests, FFTSizeAndWindowPlacementFollowTheWindowLength) {
  struct Row {
    int winLength;
    int nFFT;
    int offset;
  };
  // The transform is the next power of two that holds the window. For 513 the spare 511 samples
  // split unevenly: the offset rounds down to 255, leaving 256 zeros behind the window.
  for (const Row& row : {Row{400, 512, 56}, Row{512, 512, 0}, Row{513, 1024, 255}}) {
    SCOPED_TRACE(row.winLength);
    Config config = testing::fixtureMelConfig();
    config.winLength = row.winLength;
    const CohereMelSpectrogram mel(config);
    EXPECT_EQ(mel.nFFT(), row.nFFT);
    const std::vector<float>& window = mel.paddedWindow();
    ASSERT_EQ(window.size(), static_cast<std::size_t>(row.nFFT));
    // Symmetric Hann: zero at both ends of the window, one in the middle (odd lengths) and
    // zeros around it.
    EXPECT_TRUE(std::all_of(window.begin(), window.begin() + row.offset, [](float w) { return w == 0; }));
    EXPECT_EQ(window[static_cast<std::size_t>(row.offset)], 0.0f);
    // The first sample is exactly zero because cos(0) is exact; the last one goes through a
    // rounded 2π and gets a tolerance.
    EXPECT_NEAR(window[static_cast<std::size_t>(row.offset + row.winLength - 1)], 0.0f, 1e-6);
    EXPECT_TRUE(std::all_of(window.begin() + row.offset + row.winLength, window.end(), [](float w) { return w == 0; }));
    if (row.winLength % 2 == 1) {
      EXPECT_EQ(window[static_cast<std::size_t>(row.offset + row.winLength / 2)], 1.0f);
    }
    // At length 400 this sample is about 6.2e-5, well above the tolerance, so a window placed one
    // sample off would be noticed.
    EXPECT_NEAR(window[static_cast<std::size_t>(row.offset + 1)],
                0.5 * (1 - std::cos(2 * std::numbers::pi / (row.winLength - 1))), 1e-6);
  }
}

// Both lengths are expected to end at a transform size of 1, the n named in the message, and to
// throw from the constructor. ADD_FAILURE, unlike FAIL, lets the second length run even if the
// first one constructs.
TEST(CohereMelSpectrogramTests, AWindowTooShortForAnFFTFailsConstruction) {
  for (int winLength : {1, 0}) {
    SCOPED_TRACE(winLength);
    Config config = testing::fixtureMelConfig();
    config.winLength = winLength;
    try {
      CohereMelSpectrogram mel(config);
      ADD_FAILURE() << "constructed";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.errorDescription(), "vDSP.FFT setup failed for n=1");
    }
  }
}

// These violations end the process instead of throwing, so each statement runs in a child process
// and its error output is matched against the text.
TEST(CohereMelSpectrogramDeathTests, AHopBelowOneAndANegativeFrameCountArePreconditions) {
  Config config = testing::fixtureMelConfig();
  config.hopLength = 0;
  EXPECT_DEATH(CohereMelSpectrogram{config}, "hopLength must be positive");
  EXPECT_DEATH(CohereMelSpectrogram::padOrTruncate({{1.0f}}, 1, -1), "fixedFrames must not be negative");
}

TEST(CohereMelSpectrogramTests, FilterBankIsTheSlaneyBankWithAreaNormalisation) {
  const Config config = testing::fixtureMelConfig();
  const CohereMelSpectrogram mel(config);
  const auto reference = Reference::filter(config, 512);
  const Rows& bank = mel.melFilter();
  ASSERT_EQ(bank.size(), 128u);
  for (std::size_t m = 0; m < bank.size(); ++m) {
    // A 512-point transform of real input has 512 / 2 + 1 = 257 distinct bins.
    ASSERT_EQ(bank[m].size(), 257u);
    for (std::size_t k = 0; k < bank[m].size(); ++k) {
      ASSERT_NEAR(bank[m][k], reference[m][k], 1e-6) << "band " << m << " bin " << k;
    }
  }
}

TEST(CohereMelSpectrogramTests, FeaturesMatchADoublePrecisionReference) {
  struct Row {
    const char* name;
    std::vector<float> audio;
    float magPower;
    float preemph;
  };
  // The tone sits on a faint noise floor, so that no band holds only the rounding noise of a
  // single-precision FFT (which a magnitude spectrum lifts above the log guard).
  std::vector<float> toneOnFloor = tone(8000, 440);
  const std::vector<float> floor = noise(8000, 5, 0.01f);
  for (std::size_t i = 0; i < toneOnFloor.size(); ++i) toneOnFloor[i] += floor[i];
  const std::vector<Row> rows = {
      {"tone, power", toneOnFloor, 2, 0.97f},
      {"tone, magnitude", toneOnFloor, 1, 0.97f},
      {"noise, power, no pre-emphasis", noise(8000), 2, 0},
      {"noise, magnitude", noise(8000), 1, 0.97f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = testing::fixtureMelConfig();
    config.magPower = row.magPower;
    config.preemph = row.preemph;
    const CohereMelSpectrogram mel(config);
    const CohereMelSpectrogram::Output output = mel.compute(row.audio);
    // 512 is the transform size the front end picks for the window of 400; the reference has to be
    // told.
    const auto reference = Reference::features(row.audio, config, 512);
    EXPECT_EQ(output.validFrames, 50);
    ASSERT_EQ(output.mel.size(), 128u);
    double worst = 0;
    for (std::size_t m = 0; m < 128; ++m) {
      ASSERT_EQ(output.mel[m].size(), 51u);
      // Tracks the largest deviation over all bands and frames, so a failure reports one number
      // and not thousands. Frame 50 is included and is zero in the reference.
      for (std::size_t t = 0; t < 51; ++t) worst = std::max(worst, std::abs(output.mel[m][t] - reference[m][t]));
    }
    EXPECT_LT(worst, 2e-3);
  }
}

TEST(CohereMelSpectrogramTests, FrameCountsAndNormalisationFollowTheValidFrames) {
  const CohereMelSpectrogram mel(testing::fixtureMelConfig());
  struct Row {
    int samples;
    std::size_t frames;
    int valid;
  };
  // A frame becomes valid with each full hop: 159 samples have none, 160 have one. There is one
  // frame more than that in every row, even for empty audio.
  for (const Row& row : {Row{0, 1, 0}, Row{159, 1, 0}, Row{160, 2, 1}, Row{320, 3, 2}, Row{560000, 3501, 3500}}) {
    SCOPED_TRACE(row.samples);
    const CohereMelSpectrogram::Output output = mel.compute(noise(row.samples));
    EXPECT_EQ(output.validFrames, row.valid);
    EXPECT_EQ(mel.validFrameCount(row.samples), row.valid);
    ASSERT_EQ(output.mel.size(), 128u);
    for (const std::vector<float>& values : output.mel) {
      ASSERT_EQ(values.size(), row.frames);
      // The frames from V on, the last one always among them, are zero.
      for (std::size_t t = static_cast<std::size_t>(row.valid); t < row.frames; ++t) ASSERT_EQ(values[t], 0.0f);
    }
  }
  // A negative sample count yields no frames, not a negative number.
  EXPECT_EQ(mel.validFrameCount(-5), 0);

  // Two valid frames normalise with the divisor V − 1 = 1, so neither exceeds 1/√2 of the spread
  // (the biased divisor would reach 1).
  const std::vector<float> pair = noise(320);
  const CohereMelSpectrogram::Output two = mel.compute(pair);
  const auto twoReference = Reference::features(pair, testing::fixtureMelConfig(), 512);
  for (std::size_t m = 0; m < 128; ++m) {
    // Example: log energies 1 and 3 have mean 2 and variance (1 + 1) / 1 = 2, so they become
    // -0.707 and 0.707.
    EXPECT_LE(std::abs(two.mel[m][0]), std::sqrt(0.5) + 1e-6);
    EXPECT_NEAR(two.mel[m][0], twoReference[m][0], 2e-3);
    EXPECT_NEAR(two.mel[m][1], twoReference[m][1], 2e-3);
  }

  // One valid frame is not normalised: it keeps its log-mel energies.
  const std::vector<float> audio = noise(200);
  const CohereMelSpectrogram::Output one = mel.compute(audio);
  const auto reference = Reference::features(audio, testing::fixtureMelConfig(), 512);
  // These are raw log energies and not values of unit spread, so the tolerance scales with the
  // reference.
  for (std::size_t m = 0; m < 128; ++m) EXPECT_NEAR(one.mel[m][0], reference[m][0], 1e-3 * std::abs(reference[m][0]));
}

// Equality with zero is exact on purpose: the epsilon of 1e-5 would magnify a rounding error in
// the mean 100,000 times.
TEST(CohereMelSpectrogramTests, ARowOfEqualValuesNormalisesToZero) {
  const CohereMelSpectrogram mel(testing::fixtureMelConfig());
  const CohereMelSpectrogram::Output silent = mel.compute(std::vector<float>(1600, 0.0f));
  for (const std::vector<float>& values : silent.mel) {
    for (float value : values) ASSERT_EQ(value, 0.0f);
  }
}

TEST(CohereMelSpectrogramTests, PadOrTruncateBringsEveryRowToTheFixedLength) {
  struct Row {
    const char* name;
    Rows mel;
    int validFrames;
    int fixedFrames;
    Rows expected;
    int featureLength;
  };
  // The feature length is the smaller of the valid and the fixed frame count, as "cut" shows with
  // 3 and 2. Without any rows it is 0, whatever count was passed.
  const std::vector<Row> rows = {
      {"cut", {{1, 2, 3, 4}, {5, 6, 7, 8}}, 3, 2, {{1, 2}, {5, 6}}, 2},
      {"pad", {{1, 2}, {3, 4}}, 2, 4, {{1, 2, 0, 0}, {3, 4, 0, 0}}, 2},
      {"equal", {{1, 2, 3}}, 2, 3, {{1, 2, 3}}, 2},
      {"empty", {}, 5, 3, {}, 0},
      {"no valid frames", {{0}}, 0, 3, {{0, 0, 0}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CohereMelSpectrogram::PaddedFeatures padded =
        CohereMelSpectrogram::padOrTruncate(row.mel, row.validFrames, row.fixedFrames);
    EXPECT_EQ(padded.mel, row.expected);
    EXPECT_EQ(padded.featureLength, row.featureLength);
  }

  // 35 s of audio: the last, zero frame is cut and every real frame counts.
  const CohereMelSpectrogram mel(testing::fixtureMelConfig());
  // 560000 samples give 3501 frames, one more than the 3500 asked for.
  CohereMelSpectrogram::Output full = mel.compute(noise(560000));
  const CohereMelSpectrogram::PaddedFeatures padded =
      CohereMelSpectrogram::padOrTruncate(std::move(full.mel), full.validFrames, 3500);
  EXPECT_EQ(padded.featureLength, 3500);
  EXPECT_EQ(padded.mel[127].size(), 3500u);
}

}  // namespace
}  // namespace sonarelle
