/*
 * Pins how the vocabulary size selects the rescorer's similarity threshold, and how environment
 * variables override built-in defaults. The override tests set a variable, call the matching
 * getter and compare, so a text that does not parse as a whole shows up as the default value.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "ScopedEnvironment.h"

namespace sonarelle {
namespace {

namespace constants = ContextBiasingConstants;
using testing::ScopedEnvironment;

TEST(ContextBiasingConstantsTests, VocabularySizeTiersIncludeTheirUpperBound) {
  // Each boundary is tested from both sides: 10 still gives 0.50 and 11 gives 0.55; 100 still
  // gives 0.55 and 101 gives 0.60. Zero and negative sizes fall into the lowest tier.
  const struct {
    int size;
    float minSimilarity;
  } cases[] = {{-5, 0.50f}, {0, 0.50f},   {1, 0.50f},   {10, 0.50f},
               {11, 0.55f}, {100, 0.55f}, {101, 0.60f}, {1'000'000, 0.60f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(constants::rescorerConfig(c.size),
              (constants::VocabSizeConfig{c.minSimilarity, 4.5f}));
  }
}

TEST(ContextBiasingConstantsTests, EnvironmentOverridesMustBeWholeValues) {
  const std::optional<std::string> unset;
  // Each text goes to both an integer and a float setting, whose defaults are 1 and 2.0. "1.5" is
  // no integer, so the pivot falls back to 1 while the exponent becomes 1.5. The twenty nines
  // overflow 64 bits but still fit a float.
  const struct {
    std::optional<std::string> value;
    std::int64_t pivot;
    float exponent;
  } numbers[] = {
      {"2", 2, 2.0f},
      {"+2", 2, 2.0f},
      {"-1", -1, -1.0f},
      {" 2", 1, 2.0f},
      {"2.0", 1, 2.0f},
      {"1.5", 1, 1.5f},
      {"1e1", 1, 10.0f},
      {"1.5 ", 1, 2.0f},
      {"", 1, 2.0f},
      {unset, 1, 2.0f},
      {"0x10", 1, 16.0f},
      {"-inf", 1, -INFINITY},
      {"99999999999999999999", 1, 1e20f},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnvironment environment;
    environment.set("SONEL_CBW_TAPER_PIVOT", c.value);
    environment.set("SONEL_CBW_TAPER_EXP", c.value);
    EXPECT_EQ(constants::defaultShortTermCbwTaperPivot(), c.pivot);
    EXPECT_EQ(constants::defaultShortTermCbwTaperExponent(), c.exponent);
  }

  // Only the listed off-words disable the switch, whatever their case here; surrounding spaces, an
  // empty value or an unknown word leave it on.
  const struct {
    std::optional<std::string> value;
    bool enabled;
  } switches[] = {
      {"OFF", false}, {"No", false},  {"0", false}, {"false", false}, {"TRUE", true},
      {"Yes", true},  {"on", true},   {"1", true},  {"2", true},      {"enabled", true},
      {" off", true}, {"off ", true}, {"", true},   {unset, true},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnvironment environment;
    environment.set("SONEL_SPOTTER_RESCUE", c.value);
    EXPECT_EQ(constants::defaultSpotterRescueEnabled(), c.enabled);
  }
}

TEST(ContextBiasingConstantsTests, EveryReadSeesTheEnvironmentOfThatMoment) {
  ScopedEnvironment environment;
  environment.set("SONEL_SPOTTER_MIN_SIM", std::nullopt);
  environment.set("SONEL_SPOTTER_MIN_SIM_MULTI", "0.7");
  EXPECT_EQ(constants::defaultSpotterRescueMinSimilarity(), 0.0f);
  EXPECT_EQ(constants::defaultSpotterRescueMultiWordMinSimilarity(), 0.7f);
  environment.set("SONEL_SPOTTER_MIN_SIM", "0.35");
  EXPECT_EQ(constants::defaultSpotterRescueMinSimilarity(), 0.35f);
  // The trailing "x" spoils the whole value: the result is the default 0, neither the parsed 0.35
  // nor the value read before.
  environment.set("SONEL_SPOTTER_MIN_SIM", "0.35x");
  EXPECT_EQ(constants::defaultSpotterRescueMinSimilarity(), 0.0f);
  environment.set("SONEL_SPOTTER_MIN_SIM_MULTI", "-3");  // no range check
  EXPECT_EQ(constants::defaultSpotterRescueMultiWordMinSimilarity(), -3.0f);
}

}  // namespace
}  // namespace sonarelle
