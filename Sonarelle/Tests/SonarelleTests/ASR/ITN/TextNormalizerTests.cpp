/*
 * Pins down the normalizer as a pass-through: no engine is available, so text and whole results
 * come back as they went in. Edits to the rules change nothing, and adding one only leaves a log
 * record.
 */
#include "ASR/ITN/TextNormalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ASR/ITN/Sonarelle.h"
#include "Logging/LogCapture.h"

namespace sonarelle {
namespace {

TEST(TextNormalizerTests, EverythingPassesThroughUnchanged) {
  const TextNormalizer& normalizer = TextNormalizer::shared();
  EXPECT_EQ(&TextNormalizer::shared(), &normalizer);
  EXPECT_FALSE(normalizer.isNativeAvailable());
  EXPECT_FALSE(normalizer.isTnAvailable());
  EXPECT_FALSE(normalizer.version());
  // Covers the empty string, spoken numbers, and written forms for the opposite direction.
  for (const std::string text : {"", "twenty five", "Dr. Smith paid $5"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.tnNormalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.tnNormalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 3), text);
  }
  ASRResult result;
  result.text = "twenty five";
  result.confidence = 0.75f;
  result.duration = 1.5;
  result.tokenTimings = std::vector<TokenTiming>{{"\u2581twenty", 4, 0.0, 0.4, 0.9f}};
  result.ctcDetectedTerms = std::vector<std::string>{"five"};
  // Comparing the whole result shows that timings, detected terms, confidence and duration survive
  // as well as the text.
  EXPECT_EQ(TextNormalizer().normalize(result), result);
  [[maybe_unused]] Sonarelle marker;
}

TEST(TextNormalizerTests, RuleEditsAreIgnoredWithAWarningEach) {
  platform::LogCapture capture;
  TextNormalizer normalizer;
  normalizer.addRule("twenty five", "25");
  normalizer.addRule("one", "1");
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("twenty five"));
  normalizer.clearRules();
  EXPECT_EQ(normalizer.normalize("twenty five"), "twenty five");
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    // The records are logged at error level, despite the test's name.
    if (record.category == "ITN" && record.type == platform::OSLogType::error) warnings.push_back(record.message);
  }
  // Exactly two, one per `addRule`; `removeRule` and `clearRules` add no such record.
  EXPECT_EQ(warnings, (std::vector<std::string>(2, "addRule ignored: NemoTextProcessing engine not linked")));
}

}  // namespace
}  // namespace sonarelle
