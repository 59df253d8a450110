/*
 * Computes the encoder's mel input for one window. The front end yields frame-major values, which
 * are brought to a fixed frame count, normalised in place over the valid frames and then
 * transposed into the bin-major array the model takes. The valid frame count travels beside the
 * array, so that padding can be told from audio.
 */
#include "ASR/Parakeet/Unified/UnifiedMelExtractor.h"

#include <algorithm>
#include <cmath>

#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

UnifiedMelExtractor UnifiedMelExtractor::make(int melFeatures, std::int64_t windowSamples) {
  auto mel = std::make_shared<AudioMelSpectrogram>(16000, melFeatures, 512, kHopLength, 400,
                                                   AudioMelSpectrogram::defaultPreemph, 1, 5.9604645e-8f,
                                                   AudioMelSpectrogram::LogFloorMode::additive, false);
  return UnifiedMelExtractor(std::move(mel), melFeatures, windowSamples);
}

// The extra frame comes from centred padding: a window of 16000 samples gives 16000 / 160 + 1 =
// 101 frames.
UnifiedMelExtractor::UnifiedMelExtractor(std::shared_ptr<AudioMelSpectrogram> mel, int nMels,
                                         std::int64_t windowSamples)
    : mel_(std::move(mel)),
      nMels_(nMels),
      windowSamples_(windowSamples),
      totalFrames_(static_cast<int>(windowSamples / kHopLength + 1)) {}

std::pair<std::shared_ptr<platform::MLMultiArray>, std::shared_ptr<platform::MLMultiArray>>
UnifiedMelExtractor::features(std::span<const float> window, std::int64_t validCount) const {
  AudioMelSpectrogram::FlatResult flat = mel_->computeFlatTransposed(
      window, 0.0f, AudioMelSpectrogram::PaddingMode::center, totalFrames_);
  // A full window of 16000 samples counts 100 valid frames of 101, and 8000 real samples count 50.
  // A negative count is taken as 0, and the minimum is found in 64 bits before narrowing to int.
  const int validFrames =
      static_cast<int>(std::min<std::int64_t>(totalFrames_, std::max<std::int64_t>(validCount, 0) / kHopLength));
  // The loops below index totalFrames_ × nMels_ values, so the buffer must have exactly that size
  // whatever the front end returned.
  flat.mel.resize(static_cast<std::size_t>(totalFrames_) * static_cast<std::size_t>(nMels_), 0.0f);
  normalizePerFeature(flat.mel, nMels_, totalFrames_, validFrames);

  auto mel = platform::MLMultiArray::make({1, nMels_, totalFrames_}, platform::MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(mel->dataPointer());
  for (int m = 0; m < nMels_; ++m) {
    float* row = out + static_cast<std::ptrdiff_t>(m) * totalFrames_;
    // With 80 bins and 101 frames, bin 5 of frame 2 is read at 2 × 80 + 5 = 165 and written at 5 ×
    // 101 + 2 = 507.
    for (int t = 0; t < totalFrames_; ++t) row[t] = flat.mel[static_cast<std::size_t>(t) * nMels_ + m];
  }
  return {std::move(mel), int32Scalar(validFrames)};
}

void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& values, int nMels, int frames,
                                              int validFrames) {
  // Without valid frames there is no mean to take, and dividing by a zero count would spread NaN.
  if (validFrames <= 0) {
    std::fill(values.begin(), values.end(), 0.0f);
    return;
  }
  const auto at = [&](int t, int m) -> float& {
    return values[static_cast<std::size_t>(t) * static_cast<std::size_t>(nMels) + static_cast<std::size_t>(m)];
  };
  const float count = static_cast<float>(validFrames);
  // Sample variance divides by n - 1; a single frame divides by 1 instead of 0. Values 1 and 3
  // have mean 2, squares 2 and divisor 1, so they become about -0.707 and 0.707.
  const float divisor = validFrames > 1 ? static_cast<float>(validFrames - 1) : 1.0f;
  for (int m = 0; m < nMels; ++m) {
    float sum = 0;
    for (int t = 0; t < validFrames; ++t) sum += at(t, m);
    const float mean = sum / count;
    float squares = 0;
    for (int t = 0; t < validFrames; ++t) {
      const float d = at(t, m) - mean;
      squares += d * d;
    }
    // The small term keeps a constant bin from dividing zero by zero; its frames come out as 0.
    const float deviation = std::sqrt(squares / divisor) + 0.00001f;
    for (int t = 0; t < validFrames; ++t) at(t, m) = (at(t, m) - mean) / deviation;
    for (int t = validFrames; t < frames; ++t) at(t, m) = 0.0f;
  }
}

}  // namespace sonarelle
