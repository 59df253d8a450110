#include "Diarizer/Sortformer/SortformerConfig.h"

#include <algorithm>

namespace sonarelle {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// The presets differ only in their variant and geometry; everything else keeps its default.
SortformerConfig preset(Variant variant, int chunkLen, int chunkRightContext, int fifoLen,
                        int spkcacheUpdatePeriod) {
  return SortformerConfig(variant, ModelPrecision::fp16, chunkLen, /*chunkLeftContext=*/1,
                          chunkRightContext, fifoLen, /*spkcacheLen=*/188, spkcacheUpdatePeriod);
}

}  // namespace

SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, ModelPrecision precision,
                                   int chunkLen, int chunkLeftContext, int chunkRightContext,
                                   int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                                   float silenceThreshold, int spkcacheSilFramesPerSpk,
                                   float predScoreThreshold, float scoresBoostLatest,
                                   float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
    : precision(precision),
      chunkLen(std::max(1, chunkLen)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      // The cache must hold one speech frame and every speaker's silence slots.
      spkcacheLen(std::max(spkcacheLen, numSpeakers * (spkcacheSilFramesPerSpk + 1))),
      spkcacheUpdatePeriod(
          std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + this->chunkLen))),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate),
      modelVariant_(modelVariant) {}

SortformerConfig SortformerConfig::default_() { return fastV2_1(); }

SortformerConfig SortformerConfig::fastV2() {
  static const SortformerConfig config = preset(Variant::fastV2, 6, 7, 40, 31);
  return config;
}

SortformerConfig SortformerConfig::fastV2_1() {
  static const SortformerConfig config = preset(Variant::fastV2_1, 6, 7, 40, 31);
  return config;
}

SortformerConfig SortformerConfig::balancedV2() {
  static const SortformerConfig config = preset(Variant::balancedV2, 6, 7, 188, 144);
  return config;
}

SortformerConfig SortformerConfig::balancedV2_1() {
  static const SortformerConfig config = preset(Variant::balancedV2_1, 6, 7, 188, 144);
  return config;
}

SortformerConfig SortformerConfig::highContextV2() {
  static const SortformerConfig config = preset(Variant::highContextV2, 340, 40, 40, 340);
  return config;
}

SortformerConfig SortformerConfig::highContextV2_1() {
  static const SortformerConfig config = preset(Variant::highContextV2_1, 340, 40, 40, 340);
  return config;
}

SortformerConfig SortformerConfig::efficientV2_1() {
  static const SortformerConfig config = preset(Variant::efficientV2_1, 25, 7, 40, 31);
  return config;
}

float SortformerConfig::frameDurationSeconds() const {
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
         static_cast<float>(sampleRate);
}

int SortformerConfig::chunkMelFrames() const {
  return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

int SortformerConfig::coreFrames() const { return chunkLen * subsamplingFactor; }

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
         spkcacheLen == other.spkcacheLen;
}

}  // namespace sonarelle
