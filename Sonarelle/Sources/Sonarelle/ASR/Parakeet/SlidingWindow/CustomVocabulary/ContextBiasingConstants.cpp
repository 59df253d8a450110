/*
 * Supplies the few values that can't be plain constants: a size-dependent threshold pair and
 * defaults read from the process environment. Each environment reader turns a variable into an
 * optional, and its public caller substitutes the built-in default when that optional is empty.
 * Nothing is cached or logged.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

#include <optional>
#include <string>

#include "Foundation/Environment.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle::ContextBiasingConstants {

namespace {

// Empty both when the variable is unset and when its text does not parse, so callers fall back to
// the default alike in either case.
std::optional<std::int64_t> envInt(const std::string& name) {
  const std::optional<std::string> value = platform::environmentValue(name);
  if (!value) return std::nullopt;
  return platform::NumberParsing::parseInteger(*value);
}

std::optional<float> envFloat(const std::string& name) {
  const std::optional<std::string> value = platform::environmentValue(name);
  if (!value) return std::nullopt;
  return platform::NumberParsing::parseFloat(*value);
}

std::optional<bool> envBool(const std::string& name) {
  const std::optional<std::string> value = platform::environmentValue(name);
  if (!value) return std::nullopt;
  const std::string lowered = platform::UnicodeText::lowercased(*value);
  if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
  // A word outside both lists is left undecided rather than taken as false, so "maybe" gives the
  // caller's default.
  return std::nullopt;
}

}  // namespace

VocabSizeConfig rescorerConfig(int vocabSize) {
  // The larger threshold must be tested first, because 150 terms exceed both. The comparisons are
  // strict: 100 terms get 0.55 and 101 get 0.60.
  if (vocabSize > extraLargeVocabThreshold) return {0.60f, 4.5f};
  if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
  return {0.50f, 4.5f};
}

std::int64_t defaultShortTermCbwTaperPivot() { return envInt("SONEL_CBW_TAPER_PIVOT").value_or(1); }

float defaultShortTermCbwTaperExponent() { return envFloat("SONEL_CBW_TAPER_EXP").value_or(2.0f); }

float defaultSpotterRescueMinSimilarity() {
  return envFloat("SONEL_SPOTTER_MIN_SIM").value_or(0.0f);
}

float defaultSpotterRescueMultiWordMinSimilarity() {
  return envFloat("SONEL_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool defaultSpotterRescueEnabled() { return envBool("SONEL_SPOTTER_RESCUE").value_or(true); }

}  // namespace sonarelle::ContextBiasingConstants
