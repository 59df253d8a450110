// AudioValidation checks whether samples are usable audio and whether an embedding is usable.
// Both checks are pure and never fail; they report through their results.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace sonarelle {

struct AudioValidationResult {
  bool isValid;                     // no issues
  float durationSeconds;            // sample count / 16,000
  std::vector<std::string> issues;  // in the order the checks run
};

struct AudioValidation {
  // validateAudio checks 16 kHz samples for at least 1 s of audio, any samples at all, and an
  // RMS level of at least 0.01.
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // validateEmbedding is true for a non-empty embedding of finite values whose norm exceeds 0.1.
  bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace sonarelle
