// UnifiedMelExtractor turns one zero-padded window of 16 kHz samples into the unified encoder's
// input: log-mel frames (hop 160) normalised per mel bin over the window's valid frames, with
// zeros for the padding frames. Immutable once made; copies share the mel front end, and one
// extractor serves one recogniser at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Shared/AudioMelSpectrogram.h"

namespace platform {
class MLMultiArray;
}

namespace sonarelle {

class UnifiedMelExtractor {
 public:
  static constexpr int kHopLength = 160;

  // The unified front end (FFT 512, symmetric Hann window of 400, 0–8000 Hz, pre-emphasis 0.97,
  // additive log floor 2^-24) for windows of `windowSamples` samples.
  static UnifiedMelExtractor make(int melFeatures, std::int64_t windowSamples);

  UnifiedMelExtractor(std::shared_ptr<AudioMelSpectrogram> mel, int nMels, std::int64_t windowSamples);

  // features: `window` holds windowSamples() samples of which the first `validCount` are real.
  // Returns a Float32 [1, nMels, totalFrames] array (bin-major) and an Int32 [1] array holding
  // the valid frames, min(totalFrames, validCount / 160).
  std::pair<std::shared_ptr<platform::MLMultiArray>, std::shared_ptr<platform::MLMultiArray>>
  features(std::span<const float> window, std::int64_t validCount) const;

  const std::shared_ptr<AudioMelSpectrogram>& mel() const { return mel_; }
  int nMels() const { return nMels_; }
  int hopLength() const { return kHopLength; }
  std::int64_t windowSamples() const { return windowSamples_; }
  int totalFrames() const { return totalFrames_; }  // windowSamples / 160 + 1

  // Normalises each bin of frame-major `values` (totalFrames × nMels) to zero mean and unit
  // deviation (plus 1e-5) over the first `validFrames` frames, and zeroes the frames after them.
  static void normalizePerFeature(std::vector<float>& values, int nMels, int frames, int validFrames);

 private:
  std::shared_ptr<AudioMelSpectrogram> mel_;
  int nMels_;
  std::int64_t windowSamples_;
  int totalFrames_;
};

}  // namespace sonarelle
