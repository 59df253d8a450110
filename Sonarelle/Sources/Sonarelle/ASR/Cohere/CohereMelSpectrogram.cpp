/*
 * Turns audio samples into a normalised log-mel spectrogram, stored as one row per mel band and
 * one column per frame. The constructor prepares what the frames share: the padded window, the
 * transform, the mel filter and each band's range of nonzero bins. compute then takes each frame
 * through pre-emphasis, windowing, the transform and the filter, and afterwards applies the
 * logarithm and normalises each band over the valid frames. padOrTruncate is a separate last step
 * that fits the result to a fixed number of columns.
 */
#include "ASR/Cohere/CohereMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>
#include <utility>

#include "Foundation/Error.h"
#include "Foundation/Precondition.h"
#include "Numerics/RealFFT.h"
#include "Numerics/VDSP.h"

namespace sonarelle {
namespace {

// Slaney's scale: linear below 1 kHz, logarithmic above.
constexpr float kHertzPerMel = 66.666664f;
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
constexpr float kBreakHertz = 1000.0f;
// 1000 / 66.666664 is 15, so the linear and the logarithmic part meet at this point without a
// jump.
constexpr float kBreakMel = 15.0f;

float hertzToMel(float hertz) {
  if (hertz < kBreakHertz) return hertz / kHertzPerMel;
  return kBreakMel + std::log(hertz / kBreakHertz) / kLogStep;
}

// The inverse of hertzToMel, switching branch at the same point: 15 mel gives 1000 Hz, and 42 mel
// gives 6400 Hz.
float melToHertz(float mel) {
  if (mel >= kBreakMel) return kBreakHertz * std::exp((mel - kBreakMel) * kLogStep);
  return mel * kHertzPerMel;
}

// Rounds up to a power of two: 400 gives 512, and 512 stays 512.
int fftSize(int winLength) {
  if (winLength < 2) return 1;
  int size = 1;
  while (size < winLength) size *= 2;
  return size;
}

// The magnitude of one bin raised to `power`; `squared` is re² + im².
float spectrumValue(float squared, float power) {
  // Powers 2 and 1 are answered directly, which spares the square root or the call to pow for each
  // bin.
  if (power == 2.0f) return squared;
  const float magnitude = std::sqrt(squared);
  if (power == 1.0f) return magnitude;
  return std::pow(magnitude, power);
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config)
    : config_(config), nFFT_(0) {
  platform::precondition(config_.hopLength > 0, "CohereMelSpectrogram: hopLength must be positive");
  platform::precondition(config_.nMels >= 0, "CohereMelSpectrogram: nMels must not be negative");
  // Beyond 2^30 the doubling in fftSize would overflow an int before reaching the window length.
  platform::precondition(config_.winLength <= (1 << 30), "CohereMelSpectrogram: winLength too large");
  nFFT_ = fftSize(config_.winLength);
  fftSetup_ = platform::RealFFT::make(static_cast<std::size_t>(nFFT_));
  if (!fftSetup_) {
    throw platform::Error("Sonarelle.CohereMelSpectrogram", 1,
                          "vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
  }

  paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  // Centres the window in the transform buffer. A window of 400 in 512 starts at 56 and leaves 56
  // zeros on either side.
  const int offset = (nFFT_ - config_.winLength) / 2;
  const float denominator = static_cast<float>(config_.winLength - 1);
  for (int i = 0; i < config_.winLength; ++i) {
    // Dividing by the length minus one makes a symmetric Hann window, with zero at the first and
    // the last sample.
    const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / denominator;
    paddedWindow_[static_cast<std::size_t>(offset + i)] = 0.5f * (1.0f - std::cos(angle));
  }

  melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
  for (const std::vector<float>& row : melFilter_) {
    const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
    const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; }).base();
    // Each filter row needs an entry, even one without weights, because compute uses the same
    // index for both lists. For an all-zero row the two searches cross, and the empty range makes
    // its dot product zero.
    bandBins_.push_back(first < last ? BinRange{static_cast<std::size_t>(first - row.begin()),
                                                static_cast<std::size_t>(last - first)}
                                     : BinRange{0, 0});
  }
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

// Builds overlapping triangles from nMels + 2 edges spaced evenly in mel: band m rises from edge m
// to edge m + 1 and falls to edge m + 2.
std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT,
                                                                       int nMels, float fMin,
                                                                       float fMax) {
  const int bins = nFFT / 2 + 1;
  std::vector<float> binHertz(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) {
    // At 16000 Hz and 512 points the bins lie 31.25 Hz apart, and the last one, 256, is at 8000
    // Hz.
    binHertz[static_cast<std::size_t>(k)] =
        static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  }

  const float melLow = hertzToMel(fMin);
  const float melHigh = hertzToMel(fMax);
  std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
  for (int i = 0; i < nMels + 2; ++i) {
    const float mel = melLow + static_cast<float>(i) * (melHigh - melLow) / static_cast<float>(nMels + 1);
    edges[static_cast<std::size_t>(i)] = melToHertz(mel);
  }

  std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (int m = 0; m < nMels; ++m) {
    const float left = edges[static_cast<std::size_t>(m)];
    const float centre = edges[static_cast<std::size_t>(m) + 1];
    const float right = edges[static_cast<std::size_t>(m) + 2];
    const float width = right - left;
    // A triangle of height 1 has area width / 2, so this factor gives each band unit area in
    // hertz. A width of 200 Hz gives 0.01. The fixed value avoids dividing by a vanishing width.
    const float area = width <= 1e-10f ? 2e10f : 2.0f / width;
    std::vector<float>& row = filter[static_cast<std::size_t>(m)];
    for (int k = 0; k < bins; ++k) {
      const float f = binHertz[static_cast<std::size_t>(k)];
      if (f < left || f > right) continue;
      // The lower limit on each divisor keeps a triangle with coinciding edges from dividing by
      // zero.
      const float weight = f <= centre ? (f - left) / std::max(centre - left, 1e-10f)
                                       : (right - f) / std::max(right - centre, 1e-10f);
      row[static_cast<std::size_t>(k)] = weight * area;
    }
  }
  return filter;
}

int CohereMelSpectrogram::validFrameCount(long samples) const {
  // Counts whole hops only: 16000 samples at a hop of 160 give 100, and 159 samples give 0.
  return static_cast<int>(std::max(samples, 0L) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const long n = static_cast<long>(audio.size());
  const int hop = config_.hopLength;
  const int nMels = config_.nMels;
  const int bins = nFFT_ / 2 + 1;
  const long half = nFFT_ / 2;
  // One more than the valid count, so 16000 samples give 101 columns. Empty audio still yields one
  // column, which ends up all zeros.
  const int frames = static_cast<int>(n / hop) + 1;
  const int valid = validFrameCount(n);
  const bool preemphasise = config_.preemph != 0.0f && n >= 2;

  // Sample `i` of the pre-emphasised signal inside its zero padding, without copying the audio.
  auto sample = [&](long i) -> float {
    // Indices outside the audio read as silence, which supplies the padding at both ends. The
    // first sample has no predecessor and is left unfiltered.
    if (i < 0 || i >= n) return 0.0f;
    const float x = audio[static_cast<std::size_t>(i)];
    if (!preemphasise || i == 0) return x;
    return x - config_.preemph * audio[static_cast<std::size_t>(i - 1)];
  };

  Output output;
  output.validFrames = valid;
  output.mel.assign(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));

  std::vector<float> frame(static_cast<std::size_t>(nFFT_));
  std::vector<float> real(static_cast<std::size_t>(bins));
  std::vector<float> imaginary(static_cast<std::size_t>(bins));
  std::vector<float> spectrum(static_cast<std::size_t>(bins));
  for (int t = 0; t < frames; ++t) {
    // Centres frame t on sample t * hop. With 512 points and a hop of 160, frame 0 starts at -256
    // and frame 2 at 64.
    const long start = static_cast<long>(t) * hop - half;
    for (int p = 0; p < nFFT_; ++p) frame[static_cast<std::size_t>(p)] = sample(start + p);
    platform::vDSP_vmul(frame.data(), 1, paddedWindow_.data(), 1, frame.data(), 1, frame.size());
    fftSetup_->forward(frame.data(), real.data(), imaginary.data());
    for (int k = 0; k < bins; ++k) {
      const float re = real[static_cast<std::size_t>(k)];
      const float im = imaginary[static_cast<std::size_t>(k)];
      // DC and Nyquist are real.
      const bool realBin = k == 0 || k == bins - 1;
      spectrum[static_cast<std::size_t>(k)] =
          spectrumValue(realBin ? re * re : re * re + im * im, config_.magPower);
    }
    // Only the bins under a band's triangle carry weight; the zeros elsewhere add nothing.
    for (int m = 0; m < nMels; ++m) {
      const BinRange range = bandBins_[static_cast<std::size_t>(m)];
      output.mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = platform::vDSP_dotpr(
          melFilter_[static_cast<std::size_t>(m)].data() + range.first, 1, spectrum.data() + range.first, 1,
          range.count);
    }
  }
  for (std::vector<float>& row : output.mel) {
    // The guard is added before the logarithm so that a band without energy doesn't give minus
    // infinity when the guard is positive.
    for (float& value : row) value = std::log(value + config_.logZeroGuard);
  }

  // The variance divides by valid - 1, so a single valid frame can't be normalised and keeps its
  // plain log value.
  if (valid > 1) {
    std::vector<float> centred(static_cast<std::size_t>(valid));
    for (std::vector<float>& row : output.mel) {
      const std::size_t length = centred.size();
      // Sums of values taken relative to the row's first one: a row of equal values then has a
      // mean and spread of exactly zero, and rounding stays small for every other row.
      platform::vDSP_vsadd(row.data(), 1, -row[0], centred.data(), 1, length);
      const float mean = platform::vDSP_sve(centred.data(), 1, length) / static_cast<float>(valid);
      platform::vDSP_vsadd(centred.data(), 1, -mean, centred.data(), 1, length);
      // The unbiased variance: V − 1 frames of freedom.
      float deviation = std::sqrt(platform::vDSP_svesq(centred.data(), 1, length) /
                                  static_cast<float>(valid - 1));
      // A spread that isn't finite is treated as zero, leaving only the epsilon as divisor.
      if (!std::isfinite(deviation)) deviation = 0.0f;
      const float divisor = deviation + config_.cmvnEpsilon;
      // For two valid values 1 and 3 the centred pair is -1 and 1 and the deviation is about
      // 1.414, so the row becomes roughly -0.707 and 0.707, apart from the epsilon.
      for (std::size_t t = 0; t < length; ++t) row[t] = centred[t] / divisor;
    }
  }
  // The frames past the audio (the last one always covers only padding) carry nothing.
  for (std::vector<float>& row : output.mel) std::fill(row.begin() + valid, row.end(), 0.0f);
  return output;
}

CohereMelSpectrogram::PaddedFeatures CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int validFrames, int fixedFrames) {
  platform::precondition(fixedFrames >= 0, "padOrTruncate: fixedFrames must not be negative");
  if (mel.empty()) return {std::move(mel), 0};
  // The reported length never exceeds the fixed width: 100 valid frames in 3500 columns stay 100,
  // and 4000 become 3500.
  const int featureLength = std::min(fixedFrames, validFrames);
  const std::size_t fixed = static_cast<std::size_t>(fixedFrames);
  // The first row's width decides for all rows whether to cut or to pad, so the rows are expected
  // to be equally long.
  const std::size_t current = mel.front().size();
  if (current > fixed) {
    for (std::vector<float>& row : mel) row.resize(std::min(row.size(), fixed));
  } else if (current < fixed) {
    for (std::vector<float>& row : mel) row.resize(row.size() + (fixed - current), 0.0f);
  }
  return {std::move(mel), featureLength};
}

}  // namespace sonarelle
