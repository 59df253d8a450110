/*
 * Checks log-mel features in two ways: against values worked out separately, such as frame counts,
 * triangle weights and a plain DFT, and against other calls of the same class over the same audio.
 * The calls must agree bit for bit whether frames are computed whole, in blocks or in pieces. Flat
 * results are indexed as frame × bands + band in the transposed layout and as band × frames +
 * frame in the other. Most input is noise from a fixed seed, so a failure repeats.
 */
#include "Shared/AudioMelSpectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "MediaIOTestSupport/AudioFixtures.h"

namespace sonarelle {
namespace {

using Mode = AudioMelSpectrogram::PaddingMode;
namespace fixtures = platform::testing;

// This is what a frame without energy gives in each band under the default additive floor: ln(0 +
// floor).
constexpr float kLogOfDefaultFloor = -16.635532f;  // ln 2^-24

std::vector<float> noise(std::size_t count) {
  std::vector<float> samples(count);
  // The seed is fixed, so equal lengths give equal signals and a shorter signal is the beginning
  // of a longer one.
  std::uint32_t state = 12345;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly and give values from -0.5 up to, but not including,
    // 0.5. The low bits of such a generator repeat quickly, so they are shifted out.
    s = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return samples;
}

TEST(AudioMelSpectrogramTests, FrameCountsInBothPaddingModes) {
  AudioMelSpectrogram mel;
  struct Case {
    std::size_t samples;
    Mode mode;
    int frames;  // 0: the single zero frame
  };
  // Centred counts are n / 160 + 1 for non-empty input. The pre-padded counts fit (n − 512) / 160
  // + 1 with division truncating toward zero: 353 samples give 0 + 1 = 1, 352 give -1 + 1 = 0, and
  // 672 give 1 + 1 = 2.
  const Case cases[] = {
      {16000, Mode::center, 101}, {1, Mode::center, 1},     {0, Mode::center, 0},
      {512, Mode::prePadded, 1},  {400, Mode::prePadded, 1}, {353, Mode::prePadded, 1},
      {352, Mode::prePadded, 0},  {672, Mode::prePadded, 2}, {0, Mode::prePadded, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples << " samples, mode " << static_cast<int>(c.mode));
    const auto result = mel.computeFlatTransposed(noise(c.samples), 0, c.mode);
    EXPECT_EQ(result.melLength, c.frames);
    // Without any real frame the result still holds one frame of zeros, so melLength, not
    // numFrames, tells whether there was audio.
    EXPECT_EQ(result.numFrames, std::max(1, c.frames));
    ASSERT_EQ(result.mel.size(), 128u * std::max(1, c.frames));
    if (c.frames == 0) {
      EXPECT_TRUE(std::all_of(result.mel.begin(), result.mel.end(), [](float v) { return v == 0; }));
    }
  }
  EXPECT_EQ(mel.computeFlat({}).melLength, 0);
  EXPECT_EQ(mel.computeFlat({}).mel, std::vector<float>(128, 0.0f));
}

TEST(AudioMelSpectrogramTests, PadToRoundsUpWithZeroFrames) {
  // The last argument rounds the frame count up to a multiple of 8, which turns 101 into 104.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 8);
  const auto result = mel.computeFlat(noise(16000));
  EXPECT_EQ(result.melLength, 101);
  EXPECT_EQ(result.numFrames, 104);
  ASSERT_EQ(result.mel.size(), 128u * 104);
  for (int b = 0; b < 128; ++b) {
    // Bands are 104 apart, the padded count, not 101. The padding is plain zero rather than the
    // log of the floor.
    for (int t = 101; t < 104; ++t) ASSERT_EQ(result.mel[b * 104 + t], 0.0f) << b << "," << t;
    ASSERT_NE(result.mel[b * 104 + 100], 0.0f);
  }
  // A multiple of 0 means no padding.
  EXPECT_EQ(AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 0).computeFlat(noise(16000)).numFrames, 101);
}

TEST(AudioMelSpectrogramTests, BandMajorIsTheTransposeOfFrameMajor) {
  AudioMelSpectrogram mel;
  const auto audio = noise(8000);
  // A carried sample other than zero makes the comparison cover that path in both layouts as well.
  const auto bands = mel.computeFlat(audio, 0.25f);
  const auto frames = mel.computeFlatTransposed(audio, 0.25f);
  ASSERT_EQ(bands.melLength, frames.melLength);
  ASSERT_EQ(bands.mel.size(), frames.mel.size());
  const int n = bands.numFrames;
  for (int b = 0; b < 128; ++b) {
    for (int t = 0; t < n; ++t) ASSERT_EQ(bands.mel[b * n + t], frames.mel[t * 128 + b]) << b << "," << t;
  }
}

TEST(AudioMelSpectrogramTests, ExpectedFrameCountCutsOrExtendsWithTheFloor) {
  AudioMelSpectrogram mel;
  const auto audio = noise(16000);
  const auto full = mel.computeFlatTransposed(audio, 0, Mode::center);
  const auto five = mel.computeFlatTransposed(audio, 0, Mode::center, 5);
  EXPECT_EQ(five.melLength, 5);
  ASSERT_EQ(five.mel.size(), 5u * 128);
  // Asking for fewer frames must only cut the list, leaving the values of the first five
  // untouched.
  EXPECT_TRUE(std::equal(five.mel.begin(), five.mel.end(), full.mel.begin()));

  const auto longer = mel.computeFlatTransposed(audio, 0, Mode::center, 110);
  ASSERT_EQ(longer.mel.size(), 110u * 128);
  // Frame t reads samples from t × 160 − 200 on: from frame 102 on there are none, and from
  // frame 103 on the frame starts past the padded signal.
  for (int t = 102; t < 110; ++t) {
    for (int b = 0; b < 128; ++b) ASSERT_FLOAT_EQ(longer.mel[t * 128 + b], kLogOfDefaultFloor);
  }
  // Frame 101 starts at 101 × 160 − 200 = 15960 and still covers the last 40 samples, though the
  // default count ends with frame 100.
  EXPECT_GT(longer.mel[101 * 128], kLogOfDefaultFloor);
}

TEST(AudioMelSpectrogramTests, PreemphasisCarriesTheLastSample) {
  AudioMelSpectrogram mel;
  const auto audio = noise(4000);
  const auto fresh = mel.computeFlat(audio, 0);
  const auto carried = mel.computeFlat(audio, 0.5f);
  // In this layout index t is band 0 of frame t. The carried value alters only sample 0, which the
  // first centred frame covers; frame 10 starts at 10 × 160 − 200 = 1400.
  EXPECT_NE(fresh.mel[0], carried.mel[0]);  // the first frame sees the carried sample
  EXPECT_EQ(fresh.mel[10], carried.mel[10]);  // later frames do not

  // Without pre-emphasis the transposed form uses the samples as they are.
  AudioMelSpectrogram plain(16000, 128, 512, 160, 400, 0.0f);
  // With a coefficient of 0 the carried sample is multiplied away, so 0.9 and 0 must give
  // identical features.
  EXPECT_EQ(plain.computeFlatTransposed(audio, 0.9f).mel, plain.computeFlatTransposed(audio, 0).mel);
}

TEST(AudioMelSpectrogramTests, HannWindowsAreSymmetricOrPeriodic) {
  const auto symmetric = AudioMelSpectrogram().getHannWindow();
  ASSERT_EQ(symmetric.size(), 400u);
  EXPECT_EQ(symmetric.front(), 0.0f);
  EXPECT_EQ(symmetric.back(), 0.0f);
  // The symmetric form divides by 399, so its peak lies midway between samples 199 and 200 and
  // both have the same value.
  EXPECT_EQ(symmetric[199], symmetric[200]);
  const auto periodic =
      AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, true)
          .getHannWindow();
  EXPECT_EQ(periodic.front(), 0.0f);
  // The periodic form divides by 400, which puts the peak exactly on sample 200.
  EXPECT_EQ(periodic[200], 1.0f);
  for (std::size_t i : {1u, 57u, 123u, 399u}) {
    SCOPED_TRACE(i);
    // The factor is given by its bits and the product is formed before the division, because the
    // next comparison is exact and another rounding would fail it.
    const float c = std::bit_cast<float>(0x40C90FDAu);
    EXPECT_EQ(symmetric[i], (1.0f - std::cos((static_cast<float>(i) * c) / 399.0f)) * 0.5f);
    EXPECT_NEAR(periodic[i], 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(i) / 400)), 2e-7);
  }
}

// The Slaney-scale triangle weights in double precision.
double slaneyWeight(int band, int bin, int nMels, int nFFT, double rate) {
  // The scale is linear up to 1000 Hz, at 200/3 Hz per mel, so 1000 Hz is mel 15 and both branches
  // meet there; above it the scale is logarithmic.
  auto mel = [](double f) { return f >= 1000 ? std::log(f / 1000) / (std::log(6.4) / 27) + 15 : f / (200.0 / 3); };
  auto hz = [](double m) { return m >= 15 ? std::exp((m - 15) * (std::log(6.4) / 27)) * 1000 : m * (200.0 / 3); };
  const double top = mel(rate / 2);
  // The band edges are nMels + 2 points spaced evenly in mel from 0 to half the rate. Neighbouring
  // bands share them: one band's centre is the next band's left edge.
  const double left = hz(top * band / (nMels + 1));
  const double centre = hz(top * (band + 1) / (nMels + 1));
  const double right = hz(top * (band + 2) / (nMels + 1));
  const double f = rate * bin / nFFT;
  // A triangle of this height has an area of 1, so wide bands at high frequencies do not outweigh
  // narrow ones.
  const double norm = 2 / (right - left);
  if (f >= left && f < centre) return norm * (f - left) / (centre - left);
  if (f >= centre && f <= right) return norm * (right - f) / (right - centre);
  return 0;
}

TEST(AudioMelSpectrogramTests, FilterbankRowsAreSlaneyTrianglesWithAreaNormalisation) {
  const AudioMelSpectrogram mel;
  const auto& filterbank = mel.getFilterbank();
  ASSERT_EQ(filterbank.size(), 128u);
  ASSERT_EQ(filterbank[0].size(), 257u);
  EXPECT_EQ(filterbank[0][0], 0.0f);
  // Band 0 spans 0 to about 46.8 Hz with its centre at 23.4 Hz. Bin 1 at 31.25 Hz falls on the
  // right slope and gets about 0.0284; bin 2 at 62.5 Hz is already outside, which leaves one
  // weight that is not zero.
  EXPECT_NEAR(filterbank[0][1], 0.0284, 0.0001);
  EXPECT_EQ(std::count_if(filterbank[0].begin(), filterbank[0].end(), [](float w) { return w != 0; }), 1);
  for (int band : {0, 40, 127}) {
    for (int bin = 0; bin < 257; ++bin) {
      ASSERT_NEAR(filterbank[band][bin], slaneyWeight(band, bin, 128, 512, 16000), 2e-6)
          << "band " << band << ", bin " << bin;
    }
  }
}

TEST(AudioMelSpectrogramTests, PowerSpectrumMatchesANaiveDoubleDFT) {
  // With one band per DFT bin the features are ln(|X[k]|² + floor) of the windowed frame.
  const int nFFT = 512;
  const int bins = nFFT / 2 + 1;
  std::vector<float> identity(bins * bins, 0.0f);
  // The filterbank is passed flat, row by row, with one row of 257 weights per band.
  for (int k = 0; k < bins; ++k) identity[k * bins + k] = 1;
  // Pre-emphasis is off so that the reference below can work on the raw samples.
  AudioMelSpectrogram mel(16000, bins, nFFT, 160, 400, 0.0f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt, identity);
  const auto audio = noise(nFFT);
  const auto result = mel.computeFlatTransposed(audio, 0, Mode::prePadded);
  ASSERT_EQ(result.melLength, 1);

  const auto& window = mel.getHannWindow();
  std::vector<double> frame(nFFT, 0.0);
  // The 400-sample window sits in the middle of the 512-sample frame, (512 − 400) / 2 = 56 from
  // each side.
  for (int j = 0; j < 400; ++j) frame[56 + j] = double{audio[56 + j]} * window[j];
  for (int k = 0; k < bins; ++k) {
    std::complex<double> sum = 0;
    for (int n = 0; n < nFFT; ++n) sum += frame[n] * std::polar(1.0, -2 * std::numbers::pi * k * n / nFFT);
    const double expected = std::norm(sum);
    // Taking the exponential and subtracting the floor undoes the logarithm and recovers the
    // power.
    const double actual = std::exp(double{result.mel[k]}) - 5.9604645e-8;
    // The relative part allows for float error carried through the logarithm, and the absolute
    // part for bins whose power is almost zero.
    ASSERT_NEAR(actual, expected, 1e-4 * expected + 1e-5) << "bin " << k;
  }
}

TEST(AudioMelSpectrogramTests, SimpleComputeWindowsFromTheFrameStart) {
  AudioMelSpectrogram mel;
  EXPECT_EQ(mel.compute(std::vector<float>(300, 0.1f)).melLength, 1);  // (300 − 400) / 160 truncates to 0
  // (100 − 400) / 160 truncates to -1, which gives no frame.
  EXPECT_EQ(mel.compute(std::vector<float>(100, 0.1f)).melLength, 0);
  EXPECT_EQ(mel.compute({}).melLength, 0);
  const auto audio = fixtures::tone(1000, 16000, 16000, 0.5);
  const auto result = mel.compute(audio);
  // 15600 / 160 truncates to 97, so 98 frames are expected.
  ASSERT_EQ(result.melLength, (16000 - 400) / 160 + 1);
  // This form is nested as one batch, then bands, then frames.
  ASSERT_EQ(result.mel.size(), 1u);
  ASSERT_EQ(result.mel[0].size(), 128u);
  // The band whose triangle peaks nearest 1 kHz carries the most energy.
  std::vector<float> frame0;
  for (const auto& band : result.mel[0]) frame0.push_back(band[0]);
  const auto loudest = std::max_element(frame0.begin(), frame0.end()) - frame0.begin();
  const auto& filterbank = mel.getFilterbank();
  const auto peakBin = [&](std::size_t band) {
    return std::max_element(filterbank[band].begin(), filterbank[band].end()) - filterbank[band].begin();
  };
  // Bins are 16000 / 512 = 31.25 Hz apart, so 1000 Hz is bin 32. One bin of slack allows for a
  // triangle that peaks beside it.
  EXPECT_NEAR(static_cast<double>(peakBin(static_cast<std::size_t>(loudest))), 1000.0 / 31.25, 1.0);
}

TEST(AudioMelSpectrogramTests, EveryConfigurationTheEnginesUse) {
  using Floor = AudioMelSpectrogram::LogFloorMode;
  // 17920 samples are exactly 112 hops, so a centred call gives 113 frames. The cases with 121,
  // 100 or 108 frames ask for a fixed count instead.
  const auto tone = fixtures::tone(700, 16000, 17920, 0.3);
  std::vector<float> melWindow(400);
  for (int i = 0; i < 400; ++i) melWindow[i] = 0.5f - 0.5f * std::cos(2 * std::numbers::pi_v<float> * i / 400);
  const AudioMelSpectrogram defaults;
  std::vector<float> melFilterbank;
  // The nested rows are flattened in band order, the shape in which the constructor takes a
  // supplied filterbank.
  for (const auto& row : defaults.getFilterbank()) melFilterbank.insert(melFilterbank.end(), row.begin(), row.end());
  struct Case {
    const char* user;
    std::function<std::unique_ptr<AudioMelSpectrogram>()> make;
    std::function<AudioMelSpectrogram::FlatResult(AudioMelSpectrogram&, std::span<const float>)> run;
    int bands;
    int frames;
  };
  const std::span<const float> audio(tone);
  const Case cases[] = {
      {"end-of-utterance recogniser", [] { return std::make_unique<AudioMelSpectrogram>(); },
       [](auto& m, auto a) { return m.computeFlat(a, 0); }, 128, 113},
      {"Nemotron streaming, 80 bands", [] { return std::make_unique<AudioMelSpectrogram>(16000, 80); },
       [](auto& m, auto a) { return m.computeFlatTransposed(a, 0, Mode::center); }, 80, 113},
      {"unified recogniser, fixed frames", [] { return std::make_unique<AudioMelSpectrogram>(16000, 128); },
       [](auto& m, auto a) { return m.computeFlatTransposed(a, 0, Mode::center, 121); }, 128, 121},
      {"Nemotron lite, model window and filterbank",
       [&] {
         return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                                      Floor::additive, false, melWindow, melFilterbank);
       },
       [](auto& m, auto a) { return m.computeFlatTransposed(a, 0, Mode::center, static_cast<int>(a.size()) / 160 + 1); },
       128, 113},
      {"Sortformer streaming", [] { return std::make_unique<AudioMelSpectrogram>(); },
       [](auto& m, auto a) { return m.computeFlatTransposed(a, 0.125f, Mode::prePadded, 100); }, 128, 100},
      {"Sortformer and Nemotron 3 whole file", [] { return std::make_unique<AudioMelSpectrogram>(); },
       [](auto& m, auto a) { return m.computeFlatTransposed(a, 0); }, 128, 113},
      {"Nemotron 3 streaming, caller's pre-emphasis",
       [] { return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.0f); },
       [](auto& m, auto a) { return m.computeFlatTransposed(a, 0, Mode::prePadded, 108); }, 128, 108},
      {"LS-EEND, 8 kHz metadata",
       [] {
         return std::make_unique<AudioMelSpectrogram>(8000, 23, 256, 80, 200, 0.0f, 1, 1e-10f, Floor::clamped, true);
       },
       [](auto& m, auto a) { return m.computeFlatTransposed(a.subspan(1000, 8000), 0, Mode::prePadded); }, 23,
       (8000 - 256) / 80 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto mel = c.make();
    const auto result = c.run(*mel, audio);
    EXPECT_EQ(result.melLength, c.frames);
    EXPECT_EQ(result.numFrames, c.frames);
    ASSERT_EQ(result.mel.size(), static_cast<std::size_t>(c.bands * c.frames));
    // The floor keeps the logarithm finite for bands without energy, where ln 0 would be minus
    // infinity.
    EXPECT_TRUE(std::all_of(result.mel.begin(), result.mel.end(), [](float v) { return std::isfinite(v); }));
  }
  // The clamped floor: a silent frame is exactly ln(1e-10) in every band.
  AudioMelSpectrogram clamped(8000, 23, 256, 80, 200, 0.0f, 1, 1e-10f, Floor::clamped, true);
  const auto silent = clamped.computeFlatTransposed(std::vector<float>(256, 0.0f), 0, Mode::prePadded);
  EXPECT_EQ(silent.mel, std::vector<float>(23, std::log(1e-10f)));
}

}  // namespace
}  // namespace sonarelle

namespace sonarelle {
namespace {

// Block-wise computation must equal the whole-file result bit for bit. Samples on both sides of a
// block border therefore have to reach the frames that overlap it, and pre-emphasis needs the
// sample before the border.
TEST(AudioMelSpectrogramTests, BlocksGiveTheWholeRecordingsFramesExactly) {
  struct Case {
    const char* label;
    std::function<std::unique_ptr<AudioMelSpectrogram>()> make;
    std::size_t samples;
    int blockFrames;
  };
  const auto defaults = [] { return std::make_unique<AudioMelSpectrogram>(); };
  // 15888 samples give 100 frames, exactly four blocks of 25. 12345 samples give 78 frames padded
  // to 80, with a short last block. In the final case the transform of 1024 is longer than the 900
  // samples of audio.
  const Case cases[] = {
      {"one frame", defaults, 1, 4},
      {"blocks of one frame", defaults, 4000, 1},
      {"blocks of 7 frames", defaults, 16000, 7},
      {"blocks that end on the last frame", defaults, 16000 - 112, 25},
      {"one block for everything", defaults, 16000, 1000},
      {"blocks of 0 frames count as 1", defaults, 1600, 0},
      {"no pre-emphasis, padded to 8",
       [] { return std::make_unique<AudioMelSpectrogram>(16000, 80, 512, 160, 400, 0.0f, 8); },
       12345, 9},
      {"window as long as the transform, short hop",
       [] { return std::make_unique<AudioMelSpectrogram>(8000, 23, 256, 80, 256); }, 5000, 3},
      {"transform much longer than the window",
       [] { return std::make_unique<AudioMelSpectrogram>(16000, 40, 1024, 100, 200); }, 900, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<float> audio = noise(c.samples);
    auto mel = c.make();
    const auto whole = mel->computeFlatTransposed(audio, 0, Mode::center);
    const auto blocks = mel->computeFlatTransposedInBlocks(audio, c.blockFrames);
    EXPECT_EQ(blocks.melLength, whole.melLength);
    EXPECT_EQ(blocks.numFrames, whole.numFrames);
    EXPECT_EQ(blocks.mel, whole.mel);
  }
  AudioMelSpectrogram mel;
  // Empty audio gives the same single zero frame as the whole-file call.
  EXPECT_EQ(mel.computeFlatTransposedInBlocks({}, 10).mel, std::vector<float>(128, 0.0f));
  EXPECT_EQ(mel.computeFlatTransposedInBlocks({}, 10).melLength, 0);
}

// Long calls share their frames out among threads: every frame, in both layouts, must be the one
// a short call over its own samples gives.
TEST(AudioMelSpectrogramTests, LongCallsGiveTheFramesOfShortCalls) {
  // Pre-emphasis is off because a piece that starts in mid-signal would otherwise lack the sample
  // before it, and its first frame would differ.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.0f);
  const std::vector<float> audio = noise(160 * 3000 + 77);
  const auto transposed = mel.computeFlatTransposed(audio, 0);
  const auto flat = mel.computeFlat(audio, 0);
  const int frames = transposed.melLength;
  ASSERT_EQ(frames, 3002);
  ASSERT_EQ(flat.numFrames, frames);
  // Half a transform of zeros on each side rebuilds the centred padding by hand, so frame t starts
  // at sample t × 160 of the padded signal.
  std::vector<float> padded(256, 0.0f);
  padded.insert(padded.end(), audio.begin(), audio.end());
  padded.resize(padded.size() + 256, 0.0f);
  constexpr int kPiece = 250;
  for (int first = 0; first < frames; first += kPiece) {
    const int count = std::min(kPiece, frames - first);
    const std::size_t begin = static_cast<std::size_t>(first) * 160;
    // Frames overlap, so 250 frames span 249 × 160 + 512 = 40352 samples. The minimum keeps the
    // last piece inside the padded signal.
    const std::size_t size = std::min(padded.size() - begin, static_cast<std::size_t>(count - 1) * 160 + 512);
    // The piece already contains its padding, so it is passed as pre-padded, with the count fixed
    // to that of the piece.
    const auto piece = mel.computeFlatTransposed(std::span<const float>(padded).subspan(begin, size), 0,
                                                 Mode::prePadded, count);
    for (int t = 0; t < count; ++t) {
      for (int b = 0; b < 128; ++b) {
        const float expected = piece.mel[static_cast<std::size_t>(t * 128 + b)];
        const auto frame = static_cast<std::size_t>(first + t);
        ASSERT_EQ(transposed.mel[frame * 128 + static_cast<std::size_t>(b)], expected) << "frame " << frame;
        // Here the stride is the total number of frames, so the band comes first and the frame is
        // added.
        ASSERT_EQ(flat.mel[static_cast<std::size_t>(b) * static_cast<std::size_t>(frames) + frame], expected)
            << "frame " << frame;
      }
    }
  }
}

}  // namespace
}  // namespace sonarelle
