// SlidingWindowAsrConfig sets up the sliding-window recogniser: each window is a centre of
// chunkSeconds with leftContextSeconds of audio before it and rightContextSeconds after it;
// windows advance by the centre. It also holds the confirmation rule and the TDT settings and
// language hint of the decodes. Durations become samples at 16 kHz, truncated toward zero.
#pragma once

#include <cstdint>
#include <optional>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.h"
#include "Shared/TokenLanguageFilter.h"

namespace sonarelle {

struct SlidingWindowAsrConfig {
  static constexpr int sampleRate = 16000;
  // The TDT model's longest input.
  static constexpr std::int64_t maxWindowSamples = 240000;

  SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                         double leftContextSeconds, double rightContextSeconds,
                         double minContextForConfirmation, double confirmationThreshold,
                         std::optional<TdtConfig> tdtConfig = std::nullopt,
                         std::optional<Language> language = std::nullopt);
  // chunkDuration as the centre, min(chunkDuration / 2, 1.0) as the hypothesis chunk (1.0 when
  // that is not a number), 2 s contexts, 10 s before confirmation. Not validated.
  SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // 11 s centres with 2 s contexts (15 s windows), built once: thresholds 0.85 and 0.8,
  // hypothesis chunks 2 s and 1 s.
  static const SlidingWindowAsrConfig& default_();
  static const SlidingWindowAsrConfig& streaming();

  // seconds × 16,000 truncated; a duration that is not finite or beyond ±2^53 samples
  // saturates there (NaN gives 0), so the arithmetic below stays defined.
  static std::int64_t samples(double seconds);
  // samples(left) + samples(chunk) + samples(right).
  std::int64_t windowSamples() const;
  // Throws SlidingWindowAsrError::invalidConfiguration when the window exceeds 240,000 samples;
  // 240,000 itself passes. Nothing else is checked here.
  void validate() const;

  // The settings of the TDT manager the recogniser drives; the language is not among them.
  ASRConfig asrConfig() const;

  SlidingWindowAsrConfig applying(const TdtConfig& newTdtConfig) const;
  SlidingWindowAsrConfig applying(std::optional<Language> newLanguage) const;

  double chunkSeconds;
  double hypothesisChunkSeconds;  // carried; the recogniser does not read it
  double leftContextSeconds;
  double rightContextSeconds;
  double minContextForConfirmation;  // seconds of audio received before text can be confirmed
  double confirmationThreshold;      // least window confidence for confirmation
  std::optional<TdtConfig> tdtConfig;
  std::optional<Language> language;
};

}  // namespace sonarelle
