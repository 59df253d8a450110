// The process-wide settings as a process reads them once from its environment. CTest runs this
// file's tests in processes of their own with the variables set and the expected values in
// EXPECTED_* variables; without those the tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../../../../Shared/StreamCapture.h"
#include "Foundation/Environment.h"
#include "NemotronMultilingualFixtures.h"
#include "StreamingNemotronMultilingualAsrManagerTesting.h"
#include "TemporaryDirectory.h"

namespace {

using Manager = sonarelle::StreamingNemotronMultilingualAsrManager;
using Testing = sonarelle::StreamingNemotronMultilingualAsrManagerTesting;

// An absent variable gives std::nullopt, which the tests take as the sign that CTest did not start
// them.
std::optional<std::string> expected(const char* name) { return platform::environmentValue(name); }

TEST(MultilingualProcessSettings, CachedAccessorsFollowTheEnvironment) {
  // One variable stands for the whole set: the other four are dereferenced below without a check,
  // so a CTest entry that sets this one must set them all.
  if (!expected("EXPECTED_VAD_RMS")) GTEST_SKIP() << "run by CTest with the environment set";
  EXPECT_EQ(Manager::vadRmsThreshold(), std::stof(*expected("EXPECTED_VAD_RMS")));
  EXPECT_EQ(Manager::vadHangoverChunks(), std::stoll(*expected("EXPECTED_HANGOVER")));
  EXPECT_EQ(Manager::blankRescueEnabled(), *expected("EXPECTED_RESCUE") == "1");
  EXPECT_EQ(Manager::rescueRmsThreshold(), std::stof(*expected("EXPECTED_RESCUE_RMS")));
  EXPECT_EQ(Manager::nemotronBiasLogEnabled(), *expected("EXPECTED_BIAS_LOG") == "1");
  // Read once: a later change has no effect.
  platform::setEnvironmentValue("SONARELLE_VAD_HANGOVER_CHUNKS", "9");
  EXPECT_EQ(Manager::vadHangoverChunks(), std::stoll(*expected("EXPECTED_HANGOVER")));
}

TEST(MultilingualProcessSettings, BiasFlipTraceAndPublication) {
  if (!expected("EXPECTED_BIAS_LOG")) GTEST_SKIP() << "run by CTest with the environment set";
  sonarelle::AppLogger::setMirrorsToConsole(false);
  platform::testing::TemporaryDirectory directory;
  sonarelle::testing::writeMultilingualDirectory(
      directory.path(), {sonarelle::testing::MultilingualAsset::encoder, sonarelle::testing::MultilingualAsset::decoderJoint});
  Manager manager;
  manager.loadModels(directory.path());
  manager.setCustomVocabulary({sonarelle::CustomVocabularyTerm("New York", std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt)});
  // A single hand-made row goes straight to the token choice, with no audio or model run. Index 16
  // is the blank and 3 is "▁new"; the bias lifts 0.25 by 4.5 to 4.75, just over the blank's 4.5,
  // and the trace prints both scores as they were before it.
  auto logits = platform::MLMultiArray::make({1, 1, 1, 17}, platform::MLMultiArrayDataType::float32);
  float* scores = static_cast<float*>(logits->dataPointer());
  scores[16] = 4.5f;
  scores[3] = 0.25f;
  sonarelle::testing::StreamCapture standardError(STDERR_FILENO);
  EXPECT_EQ(Testing::selectToken(manager, *logits), 3);
  const std::string trace = standardError.take();
  if (*expected("EXPECTED_BIAS_LOG") == "1") {
    EXPECT_EQ(trace, "bias-flip: '<blank>'(4.5) -> '\u2581new'(0.25)\n");
  } else {
    EXPECT_EQ(trace, "");
  }

  // With the rescue off every publication delivers, repeated texts included.
  if (Manager::blankRescueEnabled() && Manager::rescueRmsThreshold() > 0) return;
  std::vector<std::string> delivered;
  manager.setPartialCallback([&](const std::string& text) { delivered.push_back(text); });
  // Tokens 0 and 1 join to "hello"; setting them directly lets the same text be published twice
  // without decoding.
  Testing::setDecoded(manager, {0, 1}, {});
  Testing::publishWithOwnCallback(manager, false);
  Testing::publishWithOwnCallback(manager, false);
  EXPECT_EQ(delivered, (std::vector<std::string>{"hello", "hello"}));
  // With the rescue off no delivered text is remembered, so there is nothing a repeat could be
  // compared with.
  EXPECT_EQ(Testing::lastDelivered(manager), std::nullopt);
}

}  // namespace
