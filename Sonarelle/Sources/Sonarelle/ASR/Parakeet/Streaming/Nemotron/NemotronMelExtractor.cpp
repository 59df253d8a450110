/*
 * Turns one chunk of samples into encoder input: make fixes the spectrogram settings, and
 * melSpectrogram computes frame-major features and transposes them into a new band-major array.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

NemotronMelExtractor NemotronMelExtractor::make(int melFeatures) {
  auto mel = std::make_shared<AudioMelSpectrogram>(
      /*sampleRate=*/16000, melFeatures, /*nFFT=*/512, /*hopLength=*/160, /*winLength=*/400,
      /*preemph=*/0.97f, /*padTo=*/1, /*logFloor=*/5.9604645e-8f,
      AudioMelSpectrogram::LogFloorMode::additive, /*windowPeriodic=*/false);
  return NemotronMelExtractor{std::move(mel), melFeatures, 160};
}

std::shared_ptr<platform::MLMultiArray> NemotronMelExtractor::melSpectrogram(
    const std::vector<float>& samples) const {
  const AudioMelSpectrogram::FlatResult features =
      mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const int frames = features.numFrames;
  auto array = platform::MLMultiArray::make({1, nMels, frames}, platform::MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(array->dataPointer());
  const float* in = features.mel.data();
  for (int t = 0; t < frames; ++t) {
    for (int b = 0; b < nMels; ++b) {
      // With 128 bands and 57 frames, band 2 of frame 3 moves from in[3 × 128 + 2] = in[386] to
      // out[2 × 57 + 3] = out[117]. The index assumes the array is contiguous.
      out[static_cast<std::size_t>(b) * frames + t] = in[static_cast<std::size_t>(t) * nMels + b];
    }
  }
  return array;
}

}  // namespace sonarelle
