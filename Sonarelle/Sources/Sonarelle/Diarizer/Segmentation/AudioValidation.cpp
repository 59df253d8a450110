/*
 * Turns simple measurements of samples or an embedding into a verdict. The audio check collects
 * every issue it finds and derives validity from that list, while the embedding check stops at the
 * first failed condition.
 */
#include "Diarizer/Segmentation/AudioValidation.h"

#include <algorithm>
#include <cmath>

#include "Numerics/VDSP.h"

namespace sonarelle {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result{true, static_cast<float>(samples.size()) / 16000.0f, {}};
  if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.push_back("No audio data");
  const float rms = platform::vDSP_rmsqv(samples.data(), 1, samples.size());
  if (rms < 0.01f) result.issues.push_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
  if (embedding.empty()) return false;
  // The norm test alone would accept an infinite value, because an infinite norm also exceeds 0.1.
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
    return false;
  }
  return std::sqrt(platform::vDSP_svesq(embedding.data(), 1, embedding.size())) > 0.1f;
}

}  // namespace sonarelle
