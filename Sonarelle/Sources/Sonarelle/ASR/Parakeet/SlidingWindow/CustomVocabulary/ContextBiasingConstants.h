// ContextBiasingConstants holds the tuning values of custom-vocabulary boosting in one place: the
// keyword spotter's defaults, the rescorer's similarity and confidence thresholds, the
// vocabulary-size tiers, the term index switch and radius, and five defaults that the process
// environment may override. It keeps no state.
//
// The five environment-backed values read their variable at every call, so a change made while
// the process runs shows at the next read; callers that want one value for the whole process keep
// their own copy. Reading is safe from any thread while nothing changes the environment.
#pragma once

#include <cstdint>

namespace sonarelle::ContextBiasingConstants {

inline constexpr int wildcardTokenId = -1;  // stands for any token
inline constexpr int defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.5f;
// The least similarity a span of two or more words is accepted at, whatever the term asks.
inline constexpr float multiWordSimilarityFloor = 0.55f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.80f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float confidentWordMinConfidence = 0.99f;
inline constexpr float closeSpellingSimilarity = 0.80f;
inline constexpr float defaultCbw = 3.0f;  // context-biasing weight
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.1;
// Vocabulary sizes above which the middle and the top tier of rescorerConfig apply.
inline constexpr int largeVocabThreshold = 10;
inline constexpr int extraLargeVocabThreshold = 100;
inline constexpr int baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr int defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr int shortWordMaxLength = 4;  // characters
inline constexpr bool useBkTree = false;
inline constexpr int bkTreeMaxDistance = 3;  // largest edit distance of a term index search

struct VocabSizeConfig {
  float minSimilarity = 0;
  float cbw = 0;

  friend bool operator==(const VocabSizeConfig&, const VocabSizeConfig&) = default;
};

// rescorerConfig gives the rescorer's thresholds for a vocabulary of `vocabSize` terms: similarity
// 0.50 up to 10 terms (0 and negative counts included), 0.55 up to 100, 0.60 above; weight 4.5 in
// every tier.
VocabSizeConfig rescorerConfig(int vocabSize);

// SONEL_CBW_TAPER_PIVOT as a whole signed decimal integer, else 1.
std::int64_t defaultShortTermCbwTaperPivot();
// SONEL_CBW_TAPER_EXP as a whole floating-point number, else 2.0.
float defaultShortTermCbwTaperExponent();
// SONEL_SPOTTER_MIN_SIM as a whole floating-point number, else 0.0.
float defaultSpotterRescueMinSimilarity();
// SONEL_SPOTTER_MIN_SIM_MULTI as a whole floating-point number, else 0.0.
float defaultSpotterRescueMultiWordMinSimilarity();
// SONEL_SPOTTER_RESCUE: off for "0", "false", "no", "off" and on for "1", "true", "yes", "on", in
// any case and untrimmed; on for any other value or none.
bool defaultSpotterRescueEnabled();

}  // namespace sonarelle::ContextBiasingConstants
