/*
 * Holds the window settings in seconds, turns them into sample counts and checks that a window
 * fits the model. The constructors only store what they are given, so validate() has to run before
 * the values are relied on; startStreaming() does this. It compares the sum from windowSamples(),
 * which converts each part through samples(), with the maximum. The applying() overloads return
 * changed copies, so the shared presets can serve as a starting point.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cmath>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds,
                                               double rightContextSeconds,
                                               double minContextForConfirmation,
                                               double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig,
                                               std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

// The NaN test is needed because std::min would hand a NaN first argument straight back. A chunk
// of 1.5 s gives a hypothesis chunk of 0.75 s, and one of 11 s gives 1.0 s.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration,
                             std::isnan(chunkDuration / 2) ? 1.0 : std::min(chunkDuration / 2, 1.0),
                             2.0, 2.0, 10.0, confirmationThreshold) {}

// Takes its arguments in the opposite order to the constructor it calls. Both are doubles, so a
// swap would compile unnoticed.
SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration,
                                                      double confirmationThreshold) {
  return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::default_() {
  // 2 + 11 + 2 seconds make exactly 240,000 samples, the most validate() accepts, so lengthening
  // any of the three parts makes it throw.
  static const SlidingWindowAsrConfig config(11.0, 2.0, 2.0, 2.0, 10.0, 0.85);
  return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
  static const SlidingWindowAsrConfig config(11.0, 1.0, 2.0, 2.0, 10.0, 0.8);
  return config;
}

std::int64_t SlidingWindowAsrConfig::samples(double seconds) {
  // Up to this size a double holds every whole number exactly, and three such counts still fit in
  // 64 bits, so the sum in windowSamples() cannot overflow.
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  const double count = seconds * sampleRate;
  // Must come before the clamp, which lets NaN through; converting NaN to an integer is undefined.
  if (std::isnan(count)) return 0;
  return static_cast<std::int64_t>(std::clamp(count, -kLimit, kLimit));
}

// Each part is truncated on its own, so the sum can be smaller than the truncated total: three
// parts of 1.44 samples count as 3, not 4.
std::int64_t SlidingWindowAsrConfig::windowSamples() const {
  return samples(leftContextSeconds) + samples(chunkSeconds) + samples(rightContextSeconds);
}

void SlidingWindowAsrConfig::validate() const {
  // With 2 s contexts a 12 s chunk needs 256,000 samples and is refused.
  const std::int64_t window = windowSamples();
  if (window <= maxWindowSamples) return;
  using platform::NumberFormatting::description;
  throw SlidingWindowAsrError::invalidConfiguration(
      "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
      description(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
      std::to_string(window) + " samples) exceeds the model's maximum input of " +
      description(static_cast<double>(maxWindowSamples) / sampleRate) + "s (" +
      std::to_string(maxWindowSamples) + " samples at 16 kHz)");
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  // Everything this configuration does not set keeps the recogniser's defaults.
  return ASRConfig(sampleRate, tdtConfig.value_or(TdtConfig::default_()));
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& newTdtConfig) const {
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = newTdtConfig;
  return copy;
}

// Passing nullopt removes the language hint from the copy.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> newLanguage) const {
  SlidingWindowAsrConfig copy = *this;
  copy.language = newLanguage;
  return copy;
}

}  // namespace sonarelle
