/*
 * Holds the checked parameters of a unified model and derives sample counts, latency and a name
 * suffix from them. The constructor rejects values that would break the later arithmetic, so the
 * derived getters compute without checks of their own.
 */
#include "ASR/Parakeet/Unified/UnifiedConfig.h"

#include <limits>

#include "Foundation/Precondition.h"

namespace sonarelle {

UnifiedConfig::UnifiedConfig(int leftFrames, int chunkFrames, int rightFrames, int sampleRate,
                             int frameSamples, int melFeatures, int decoderLayers, int decoderHidden,
                             std::optional<int> blankIdx, int maxSymbolsPerFrame,
                             bool seamTimingRealignment, UnifiedModelFamily family)
    : family_(family),
      leftFrames_(leftFrames),
      chunkFrames_(chunkFrames),
      rightFrames_(rightFrames),
      sampleRate_(sampleRate),
      frameSamples_(frameSamples),
      melFeatures_(melFeatures),
      decoderLayers_(decoderLayers),
      decoderHidden_(decoderHidden),
      blankIdx_(blankIdx ? *blankIdx : family.blankIdx()),
      maxSymbolsPerFrame_(maxSymbolsPerFrame),
      seamTimingRealignment_(seamTimingRealignment) {
  // Both values serve as divisors, the rate in latencyMs() and the frame size in
  // UnifiedBatchLayout.
  platform::precondition(sampleRate > 0 && frameSamples > 0, "a unified configuration needs a rate and a frame size");
  platform::precondition(leftFrames >= 0 && chunkFrames >= 0 && rightFrames >= 0,
                         "the frame counts of a unified configuration cannot be negative");
  // The latency multiplies by 1000 before dividing, so that product bounds every derived size.
  platform::precondition((static_cast<double>(leftFrames) + chunkFrames + rightFrames) * frameSamples * 1000.0 <
                             static_cast<double>(std::numeric_limits<std::int64_t>::max()),
                         "the derived sizes of a unified configuration must fit in 64 bits");
}

// Joins left, chunk and right in that order: 56, 8 and 4 give "56_8_4".
std::string UnifiedConfig::contextSuffix() const {
  std::string suffix = std::to_string(leftFrames_);
  suffix += "_";
  suffix += std::to_string(chunkFrames_);
  suffix += "_";
  suffix += std::to_string(rightFrames_);
  return suffix;
}

std::int64_t UnifiedConfig::windowSamples() const {
  return (static_cast<std::int64_t>(leftFrames_) + chunkFrames_ + rightFrames_) * frameSamples_;
}

std::int64_t UnifiedConfig::chunkSamples() const {
  return static_cast<std::int64_t>(chunkFrames_) * frameSamples_;
}

std::int64_t UnifiedConfig::rightSamples() const {
  return static_cast<std::int64_t>(rightFrames_) * frameSamples_;
}

std::int64_t UnifiedConfig::latencyMs() const {
  // Left context is past audio and adds no delay. With 8 chunk and 4 right frames of 1,280 samples
  // at 16 kHz the result is 960 ms; multiplying before dividing preserves precision.
  return (static_cast<std::int64_t>(chunkFrames_) + rightFrames_) * frameSamples_ * 1000 / sampleRate_;
}

}  // namespace sonarelle
