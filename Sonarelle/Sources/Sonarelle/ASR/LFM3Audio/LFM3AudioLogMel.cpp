/*
 * Turns audio samples into log-mel frames by two matrix products per batch. The constructor
 * computes the DFT basis and the mel filters once, and copies share them read-only. frames and
 * operator() differ only in how many frames they ask for; both go through compute, which cuts the
 * windows, takes the power spectrum, projects it to mel bins, applies the logarithm and places the
 * batch in the result. Work buffers are local to the call, which is what lets several threads
 * share one object.
 */
#include "ASR/LFM3Audio/LFM3AudioLogMel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

#include "Foundation/Precondition.h"
#include "Numerics/BLAS.h"
#include "Numerics/VDSP.h"
#include "Numerics/VForce.h"

namespace sonarelle {

namespace {

// Frames per batch: about 20 s of audio, a few megabytes of work buffers.
constexpr std::size_t kBatchFrames = 2048;
constexpr float kLogFloor = -12.0f;
constexpr float kLogScale = 0.25f;
constexpr float kLogOffset = 1.0f;

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelBreakHz = 1000.0;
// The linear part reaches this value at the break, 1000 × 3 / 200 = 15, so the two branches meet
// without a jump.
constexpr double kMelBreak = 15.0;
constexpr double kMelsPerLogHz = 14.54507850578556;  // 27 / ln 6.4
constexpr double kLogHzPerMel = 0.06875177742094912;  // ln 6.4 / 27

double hzToMel(double hz) {
  if (hz < kMelBreakHz) return hz * 3.0 / 200.0;
  return kMelBreak + std::log(hz / kMelBreakHz) * kMelsPerLogHz;
}

double melToHz(double mel) {
  if (mel < kMelBreak) return mel * 200.0 / 3.0;
  return kMelBreakHz * std::exp((mel - kMelBreak) * kLogHzPerMel);
}

std::vector<float> dftBasis() {
  constexpr int n = LFM3AudioLogMel::kWindow;
  constexpr int bins = LFM3AudioLogMel::kBins;
  std::vector<float> basis(static_cast<std::size_t>(2 * bins) * n);
  for (int j = 0; j < n; ++j) {
    // Dividing by n, not n − 1, makes the window periodic: it is 0 at j = 0, 1 at j = 200, and the
    // closing 0 would fall on sample 400.
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / n);
    for (int i = 0; i < bins; ++i) {
      // The product is reduced first so every angle stays within one turn.
      const double angle = 2.0 * std::numbers::pi * ((i * j) % n) / n;
      basis[static_cast<std::size_t>(i) * n + j] = static_cast<float>(window * std::cos(angle));
      basis[static_cast<std::size_t>(bins + i) * n + j] = static_cast<float>(-window * std::sin(angle));
    }
  }
  return basis;
}

std::vector<float> melFilters(int mels, int sampleRate) {
  constexpr int bins = LFM3AudioLogMel::kBins;
  const double top = sampleRate / 2.0;
  const double topMel = hzToMel(top);
  std::vector<double> edges(static_cast<std::size_t>(mels) + 2);
  // Evenly spaced on the mel scale, with two more points than filters, because neighbouring
  // triangles share edges: filter m spans points m to m + 2.
  for (int p = 0; p < mels + 2; ++p) edges[p] = melToHz(topMel * p / (mels + 1));
  std::vector<float> filters(static_cast<std::size_t>(mels) * bins);
  for (int m = 0; m < mels; ++m) {
    const double lower = edges[m];
    const double centre = edges[m + 1];
    const double upper = edges[m + 2];
    // This height gives the triangle an area of 1 over its width in Hz, so wide high-frequency
    // filters do not outweigh narrow low ones.
    const double norm = 2.0 / (upper - lower);
    for (int k = 0; k < bins; ++k) {
      const double f = top * k / (bins - 1);
      const double rising = (f - lower) / (centre - lower);
      const double falling = (upper - f) / (upper - centre);
      // Outside the triangle one of the slopes is negative, so the smaller one is clamped to 0.
      filters[static_cast<std::size_t>(m) * bins + k] =
          static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return filters;
}

}  // namespace

struct LFM3AudioLogMel::Tables {
  std::vector<float> basis = dftBasis();
  std::vector<float> filters = melFilters(kMelBins, kSampleRate);
};

LFM3AudioLogMel::LFM3AudioLogMel() : tables_(std::make_shared<const Tables>()) {}

const std::vector<float>& LFM3AudioLogMel::basis() const { return tables_->basis; }

const std::vector<float>& LFM3AudioLogMel::filters() const { return tables_->filters; }

LFM3AudioMelBuffer LFM3AudioLogMel::frames(const float* samples, std::size_t count) const {
  // The counts are unsigned, so a shorter input must leave here before the subtraction wraps. 560
  // samples give 160 / 160 + 1 = 2 frames.
  if (count < static_cast<std::size_t>(kWindow)) return {};
  return compute(samples, count, (count - kWindow) / kHop + 1);
}

LFM3AudioMelBuffer LFM3AudioLogMel::operator()(std::span<const float> samples) const {
  return compute(samples.data(), samples.size(), paddedFrameCount(samples.size()));
}

std::size_t LFM3AudioLogMel::paddedFrameCount(std::size_t count) {
  if (count <= static_cast<std::size_t>(kWindow)) return 1;
  // Rounds up to cover the last samples: 560 still give 2 frames, 561 give (161 + 159) / 160 + 1 =
  // 3.
  return (count - kWindow + kHop - 1) / kHop + 1;
}

LFM3AudioMelBuffer LFM3AudioLogMel::compute(const float* samples, std::size_t available,
                                            std::size_t frameCount) const {
  // Frame counts and matrix sizes are passed as int, so the total number of mel values must fit in
  // one.
  platform::precondition(frameCount <= static_cast<std::size_t>(INT_MAX) / kMelBins,
                         "too many mel frames for one buffer");
  LFM3AudioMelBuffer result;
  result.frames = static_cast<int>(frameCount);
  result.data.resize(static_cast<std::size_t>(kMelBins) * frameCount);
  if (frameCount == 0) return result;

  const std::size_t batch = std::min(kBatchFrames, frameCount);
  std::vector<float> frameRows(batch * kWindow);  // one frame per row
  std::vector<float> spectrum(2 * kBins * batch);
  std::vector<float> power(kBins * batch);
  std::vector<float> mel(kMelBins * batch);
  for (std::size_t first = 0; first < frameCount; first += batch) {
    const std::size_t count = std::min(batch, frameCount - first);
    const int n = static_cast<int>(count);
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t start = (first + t) * kHop;
      const std::size_t taken = start < available ? std::min<std::size_t>(kWindow, available - start) : 0;
      float* row = frameRows.data() + t * kWindow;
      std::copy(samples + start, samples + start + taken, row);
      // Pads the end of the recording and also clears what an earlier batch left in this row.
      std::fill(row + taken, row + kWindow, 0.0f);
    }
    // (2·bins × window) · (window × frames): real parts, then imaginary parts, of every bin.
    platform::sgemm(platform::Transpose::none, platform::Transpose::transpose, 2 * kBins, n, kWindow,
                    1.0f, tables_->basis.data(), kWindow, frameRows.data(), kWindow, 0.0f,
                    spectrum.data(), n);
    const float* real = spectrum.data();
    // The last batch may be smaller, and its matrices are packed to `count` columns, so the
    // imaginary half starts after bins × count values, not bins × batch.
    const float* imaginary = spectrum.data() + kBins * count;
    platform::vDSP_vmma(real, 1, real, 1, imaginary, 1, imaginary, 1, power.data(), 1, kBins * count);
    platform::sgemm(platform::Transpose::none, platform::Transpose::none, kMelBins, n, kBins, 1.0f,
                    tables_->filters.data(), kBins, power.data(), n, 0.0f, mel.data(), n);
    const std::size_t values = kMelBins * count;
    platform::vvlog10f(mel.data(), mel.data(), static_cast<int>(values));
    // The logarithm of a zero power is minus infinity; the floor turns it into −12, which the next
    // step maps to −12 × 0.25 + 1 = −2.
    platform::vDSP_vthr(mel.data(), 1, kLogFloor, mel.data(), 1, values);
    platform::vDSP_vsmsa(mel.data(), 1, kLogScale, kLogOffset, mel.data(), 1, values);
    // Rows are mel bins, so a batch fills columns `first` onwards of the result, stepping by its
    // full width from row to row.
    platform::vDSP_mmov(mel.data(), result.data.data() + first, count, kMelBins, count, frameCount);
  }
  return result;
}

}  // namespace sonarelle
