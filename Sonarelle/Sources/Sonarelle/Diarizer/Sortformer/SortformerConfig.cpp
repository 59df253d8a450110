/*
 * Builds streaming configurations and derives frame counts from them. Every preset goes through
 * presetOf, which on first use runs the constructor, clamps included, on each row of a geometry
 * table and keeps the results for later copies. The derived functions read the public fields at
 * call time and cache nothing, so an assignment to a field changes their results at once.
 */
#include "Diarizer/Sortformer/SortformerConfig.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace sonarelle {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// The presets differ only in their variant and geometry; everything else keeps its default.
struct PresetGeometry {
  int chunkLen;
  int chunkRightContext;
  int fifoLen;
  int spkcacheUpdatePeriod;
};

// Indexed by Variant. All presets share a left context of 1 and a 188-frame cache.
constexpr PresetGeometry kPresetGeometry[] = {
    {6, 7, 40, 31},      // fastV2
    {6, 7, 40, 31},      // fastV2_1
    {6, 7, 188, 144},    // balancedV2
    {6, 7, 188, 144},    // balancedV2_1
    {340, 40, 40, 340},  // highContextV2
    {340, 40, 40, 340},  // highContextV2_1
    {25, 7, 40, 31},     // efficientV2_1
};
// Checks the number of rows, not their order: a new variant needs its row at the position of its
// value, or the wrong geometry is picked without a compile error.
static_assert(std::size(kPresetGeometry) == Variant::allCases().size());

// Built once, on first use, for all variants.
const SortformerConfig& presetOf(Variant variant) {
  // C++ guards the initialisation of a function static, so concurrent first calls still build the
  // list once.
  static const std::vector<SortformerConfig> presets = [] {
    std::vector<SortformerConfig> configs;
    for (Variant each : Variant::allCases()) {
      const PresetGeometry& geometry = kPresetGeometry[each];
      // The row is looked up by the variant's value, but the result lands in allCases() order;
      // presets[variant] is right as long as the two agree.
      configs.emplace_back(each, ModelPrecision::fp16, geometry.chunkLen, /*chunkLeftContext=*/1,
                           geometry.chunkRightContext, geometry.fifoLen, /*spkcacheLen=*/188,
                           geometry.spkcacheUpdatePeriod);
    }
    return configs;
  }();
  return presets[variant];
}

}  // namespace

// Parameters hide the members of the same name, so this->chunkLen means the clamped value, and
// chunkLen must stay declared before spkcacheUpdatePeriod. For fastV2_1 the period is max(6,
// min(31, 40 + 6)) = 31. Nested max and min also cope with a negative fifoLen, where std::clamp
// would be undefined because its bounds cross: -10 gives max(6, min(31, -4)) = 6.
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

SortformerConfig SortformerConfig::default_() { return presetOf(Variant::fastV2_1); }
SortformerConfig SortformerConfig::fastV2() { return presetOf(Variant::fastV2); }
SortformerConfig SortformerConfig::fastV2_1() { return presetOf(Variant::fastV2_1); }
SortformerConfig SortformerConfig::balancedV2() { return presetOf(Variant::balancedV2); }
SortformerConfig SortformerConfig::balancedV2_1() { return presetOf(Variant::balancedV2_1); }
SortformerConfig SortformerConfig::highContextV2() { return presetOf(Variant::highContextV2); }
SortformerConfig SortformerConfig::highContextV2_1() { return presetOf(Variant::highContextV2_1); }
SortformerConfig SortformerConfig::efficientV2_1() { return presetOf(Variant::efficientV2_1); }

// 8 × 160 = 1280 samples per output frame, divided by 16000.
float SortformerConfig::frameDurationSeconds() const {
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
         static_cast<float>(sampleRate);
}

// fastV2_1 gives (6 + 1 + 7) × 8 = 112 and highContextV2_1 gives (340 + 1 + 40) × 8 = 3048.
int SortformerConfig::chunkMelFrames() const {
  return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

int SortformerConfig::coreFrames() const { return chunkLen * subsamplingFactor; }

// Compares the chunk total, not its split: 6 + 1 + 7 and 7 + 1 + 6 both give 112 mel frames and
// pass. The update period and the thresholds are left out because they steer how the cache is
// handled, not the size of an input.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
         spkcacheLen == other.spkcacheLen;
}

}  // namespace sonarelle
