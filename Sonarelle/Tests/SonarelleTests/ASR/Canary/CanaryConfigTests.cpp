/*
 * Pins the Canary prompts, the language and precision codes and the segmentation preset to literal
 * values, so a changed token id or default shows up here. No model is loaded: the functions under
 * test map their arguments to values or throw, and thrownDescription turns a throw into the text
 * that is compared.
 */
#include "ASR/Canary/CanaryConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryLanguage.h"
#include "ASR/Canary/CanaryPrecision.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

using testing::thrownDescription;
using Prompt = std::vector<std::int32_t>;

TEST(CanaryConfigTests, PromptsNameBothLanguagesAndThePunctuationChoice) {
  using L = CanaryLanguage;
  struct Case {
    L source, target;
    bool pnc;
    Prompt prompt;
  };
  // Positions 4 and 5 hold the source and target tokens, and position 6 is 5 with punctuation or 6
  // without: English to Ukrainian with punctuation gives 64, 192, 5.
  const std::vector<Case> cases = {
      {L::german, L::german, false, {16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}},
      {L::english, L::ukrainian, true, {16053, 7, 4, 16, 64, 192, 5, 9, 11, 13}},
      {L::ukrainian, L::english, true, {16053, 7, 4, 16, 192, 64, 5, 9, 11, 13}},
      {L::english, L::english, true, Prompt(CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end())},
      {L::french, L::english, false, {16053, 7, 4, 16, 71, 64, 6, 9, 11, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source.rawValue()) + ">" + std::string(c.target.rawValue()));
    EXPECT_EQ(CanaryConfig::makePrompt(c.source, c.target, c.pnc), c.prompt);
  }
  // The English case above takes its expectation from this constant, so the constant itself is
  // compared with literal tokens here.
  EXPECT_EQ(CanaryConfig::promptEnTranscribePnc, (std::array<std::int32_t, 10>{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}));
}

// German to German passes above, so the refusal needs two different languages, neither of them
// English.
TEST(CanaryConfigTests, APairOfTwoOtherLanguagesIsRefused) {
  EXPECT_EQ(thrownDescription([] { CanaryConfig::makePrompt(CanaryLanguage::polish, CanaryLanguage::spanish, true); }),
            "ASR processing failed: canary-1b-v2 only supports translation to or from English; "
            "pl\u2192es is not a trained task");
}

TEST(CanaryConfigTests, LanguagesCarryTheirCodesAndTokensInTableOrder) {
  const std::vector<std::pair<const char*, int>> expected = {
      {"bg", 46},  {"hr", 58},  {"cs", 59},  {"da", 60},  {"nl", 62},  {"en", 64},  {"et", 66},
      {"fi", 70},  {"fr", 71},  {"de", 78},  {"el", 79},  {"hu", 89},  {"it", 99},  {"lv", 117},
      {"lt", 120}, {"mt", 127}, {"pl", 150}, {"pt", 151}, {"ro", 154}, {"ru", 157}, {"sk", 167},
      {"sl", 168}, {"es", 171}, {"sv", 175}, {"uk", 192}};
  const auto cases = CanaryLanguage::allCases();
  // Stops the test on a different count, since the loop indexes both lists by the same position.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].rawValue(), expected[i].first);
    EXPECT_EQ(cases[i].tokenId(), expected[i].second);
    EXPECT_EQ(CanaryLanguage::fromRawValue(expected[i].first), cases[i]);
  }
  EXPECT_EQ(CanaryLanguage(CanaryLanguage::english), CanaryLanguage::english);
  // The lookup is case-sensitive and takes only the exact code, so "EN" and "eng" find nothing.
  for (const char* raw : {"EN", "En", "eng", ""}) EXPECT_FALSE(CanaryLanguage::fromRawValue(raw)) << raw;
  EXPECT_FALSE(CanaryPrecision::fromRawValue("INT8"));
  EXPECT_EQ(CanaryPrecision::fromRawValue("int8"), CanaryPrecision::int8);
}

TEST(CanaryConfigTests, TheSegmentationPresetFillsEveryField) {
  const VadSegmentationConfig preset = CanaryConfig::vadSegmentation(0.5);
  EXPECT_EQ(preset.minSpeechDuration, 0.15);
  EXPECT_EQ(preset.minSilenceDuration, 0.5);
  // Infinity switches off splitting by length, unlike the configuration's own default of 14
  // seconds.
  EXPECT_EQ(preset.maxSpeechDuration, std::numeric_limits<double>::infinity());
  EXPECT_EQ(preset.speechPadding, 0.1);
  EXPECT_EQ(preset.silenceThresholdForSplit, 0.3f);
  EXPECT_EQ(preset.negativeThreshold, std::nullopt);
  EXPECT_EQ(preset.negativeThresholdOffset, 0.15f);
  EXPECT_EQ(preset.minSilenceAtMaxSpeech, 0.098);
  EXPECT_TRUE(preset.useMaxPossibleSilenceAtMaxSpeech);
  EXPECT_EQ(CanaryConfig::vadSegmentation(0).minSilenceDuration, 0.0);

  // The preset's argument goes through the checking initialiser: 0 is still accepted, while a
  // negative value and NaN are refused.
  EXPECT_EQ(thrownDescription([] { CanaryConfig::vadSegmentation(-0.1); }),
            "Invalid VAD segmentation setting minSilenceDuration: -0.1");
  EXPECT_THROW(CanaryConfig::vadSegmentation(std::nan("")), VadSegmentationConfigError);
}

}  // namespace
}  // namespace sonarelle
