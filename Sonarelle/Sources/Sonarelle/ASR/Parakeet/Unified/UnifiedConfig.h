// UnifiedConfig is the geometry of one unified model set: the streaming encoder's left context,
// chunk and right look-ahead in encoder frames, the audio rate and frame size, the mel bins, the
// prediction network's shape, the blank id, the greedy symbol limit, and whether merging offline
// windows realigns seam timing. An immutable value; the derived sizes are integer arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ASR/Parakeet/Unified/UnifiedModelFamily.h"

namespace sonarelle {

class UnifiedConfig {
 public:
  // An absent `blankIdx` takes family.blankIdx(). Preconditions: sampleRate and frameSamples
  // positive, frame counts not negative, and every derived size within 64 bits.
  UnifiedConfig(int leftFrames, int chunkFrames, int rightFrames, int sampleRate, int frameSamples,
                int melFeatures, int decoderLayers, int decoderHidden, std::optional<int> blankIdx,
                int maxSymbolsPerFrame, bool seamTimingRealignment, UnifiedModelFamily family);

  const UnifiedModelFamily& family() const { return family_; }
  int leftFrames() const { return leftFrames_; }    // encoder frames
  int chunkFrames() const { return chunkFrames_; }  // encoder frames decoded per step
  int rightFrames() const { return rightFrames_; }  // encoder frames of look-ahead
  int sampleRate() const { return sampleRate_; }    // samples per second
  int frameSamples() const { return frameSamples_; }  // samples per encoder frame
  int melFeatures() const { return melFeatures_; }
  int decoderLayers() const { return decoderLayers_; }
  int decoderHidden() const { return decoderHidden_; }
  int blankIdx() const { return blankIdx_; }
  int maxSymbolsPerFrame() const { return maxSymbolsPerFrame_; }
  bool seamTimingRealignment() const { return seamTimingRealignment_; }

  // "<left>_<chunk>_<right>", for example "70_13_13".
  std::string contextSuffix() const;
  // (left + chunk + right) × frameSamples: the audio one streaming encoder call sees.
  std::int64_t windowSamples() const;
  std::int64_t chunkSamples() const;  // chunk × frameSamples
  std::int64_t rightSamples() const;  // right × frameSamples
  // (chunk + right) × frameSamples × 1000 / sampleRate, truncated.
  std::int64_t latencyMs() const;

  friend bool operator==(const UnifiedConfig&, const UnifiedConfig&) = default;

 private:
  UnifiedModelFamily family_;
  int leftFrames_;
  int chunkFrames_;
  int rightFrames_;
  int sampleRate_;
  int frameSamples_;
  int melFeatures_;
  int decoderLayers_;
  int decoderHidden_;
  int blankIdx_;
  int maxSymbolsPerFrame_;
  bool seamTimingRealignment_;
};

}  // namespace sonarelle
