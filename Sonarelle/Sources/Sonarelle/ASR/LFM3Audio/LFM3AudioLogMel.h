// LFM3AudioLogMel is the recogniser's log-mel front end: 128-bin frames of 16 kHz mono audio,
// one every 10 ms, each from a 25 ms periodic-Hann window. The spectrum is one dense matrix
// product with a precomputed windowed DFT basis, the mel projection a second one over a
// Slaney-scale filter bank, and each mel power x becomes max(log10 x, −12) × 0.25 + 1 (so
// silence is −2). Long inputs are worked through in batches of frames, so working memory stays
// bounded whatever the length.
//
// Built once; copies share the basis and filters. Every member is const and may be called from
// several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"

namespace sonarelle {

class LFM3AudioLogMel {
 public:
  static constexpr int kSampleRate = 16000;  // Hz
  static constexpr int kWindow = 400;        // samples per frame and DFT length (25 ms)
  static constexpr int kHop = 160;           // samples between frame starts (10 ms)
  static constexpr int kBins = kWindow / 2 + 1;  // 0 … 8,000 Hz in steps of 40 Hz
  static constexpr int kMelBins = LFM3AudioMelBuffer::kMelBins;

  LFM3AudioLogMel();

  // The windowed DFT basis, (2 × kBins) × kWindow row-major: cosine rows for the real parts,
  // then negated sine rows for the imaginary parts.
  const std::vector<float>& basis() const;
  // The mel filter bank, kMelBins × kBins row-major: row m holds bin m's weight per frequency.
  const std::vector<float>& filters() const;

  // frames is every frame that fits whole in the `count` samples, frame t covering samples
  // 160t ..< 160t + 400 (no padding): none below 400 samples.
  LFM3AudioMelBuffer frames(const float* samples, std::size_t count) const;

  // The frames of a whole recording, end-padded with zeros to the next frame boundary: an empty
  // or short recording gives one frame, 401 samples give two.
  LFM3AudioMelBuffer operator()(std::span<const float> samples) const;

  // The number of frames operator() gives for `count` samples.
  static std::size_t paddedFrameCount(std::size_t count);

 private:
  struct Tables;

  // `frameCount` frames from `samples`, reading zeros past the first `available`.
  LFM3AudioMelBuffer compute(const float* samples, std::size_t available,
                             std::size_t frameCount) const;

  std::shared_ptr<const Tables> tables_;
};

}  // namespace sonarelle
