// The sliding-window recogniser boosted from a vocabulary and the builder-made CTC pair: the
// session it builds, its log line, and a failing session that leaves the earlier one working.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "CtcFixtureModels.h"
#include "Logging/LogCapture.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "SlidingWindowTestSupport.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::CtcModels;
using sonarelle::CtcModelVariant;
using sonarelle::CustomVocabularyContext;
using sonarelle::CustomVocabularyTerm;
using sonarelle::SlidingWindowAsrManager;
using Thresholds = sonarelle::VocabularyBoostingSession::Thresholds;
using namespace sonarelle::testing;

// Every term carries the same fixture value, whatever its spelling, so a test can make up as many
// terms as it likes without preparing data for each.
CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> terms;
  for (const std::string& text : texts) {
    terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, CtcFixtureTerms::kelso, std::nullopt);
  }
  return CustomVocabularyContext{terms, 0.5f, -12.0f, 0.52f, 0.54f, 3};
}

// Filters by the start of the message, so lines logged by other code during configuration do not
// disturb an exact comparison.
std::vector<std::string> infoLines(const platform::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.message.rfind("Vocabulary boosting configured", 0) == 0) lines.push_back(record.message);
  }
  return lines;
}

// Writes a small CTC model folder and loads it once per test. The environment is declared after
// the temporary directory, so it is destroyed before that directory is.
class SlidingWindowVocabularyBoostingTests : public ::testing::Test {
 protected:
  SlidingWindowVocabularyBoostingTests() {
    // Console mirroring is a static setting that outlives the test, which is why the destructor
    // turns it on again.
    sonarelle::AppLogger::setMirrorsToConsole(false);
    // Has to come before the default folder is asked for, so that the models are written below the
    // temporary directory.
    environment_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
    // The session's rescorer reads its tokenizer from the variant's default folder.
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    writeCtcModelFolder(folder);
    ctcModels_ = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
  }
  ~SlidingWindowVocabularyBoostingTests() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  platform::testing::TemporaryDirectory temp_;
  ScopedEnvironment environment_;
  CtcModels ctcModels_;
};

// One manager is configured twice. A single term logs as a small vocabulary and eleven terms as a
// large one; the exact limit between them is not pinned here.
TEST_F(SlidingWindowVocabularyBoostingTests, BuildsTheSessionAndCountsTheGivenTerms) {
  const auto manager = SlidingWindowAsrManager::make();
  platform::LogCapture capture;
  manager->configureVocabularyBoosting(vocabularyOf({"kelso"}), ctcModels_, std::nullopt, Thresholds::default_());
  std::vector<std::string> many;
  // Makes eleven distinct terms, "kelsoa" to "kelsok".
  for (int i = 0; i < 11; ++i) many.push_back("kelso" + std::string(1, static_cast<char>('a' + i)));
  manager->configureVocabularyBoosting(vocabularyOf(many), ctcModels_, std::nullopt, Thresholds::default_());
  EXPECT_EQ(infoLines(capture), (std::vector<std::string>{
                                    "Vocabulary boosting configured with 1 terms (isLargeVocab: false)",
                                    "Vocabulary boosting configured with 11 terms (isLargeVocab: true)"}));
}

// Installs a scripted rescorer, lets a second configuration throw, then streams audio to see which
// rescorer is in use.
TEST_F(SlidingWindowVocabularyBoostingTests, AFailingSessionKeepsTheEarlierOne) {
  const auto decoding = std::make_shared<ScriptedWindowDecoding>();
  const auto manager = SlidingWindowAsrManager::make();
  manager->loadDecoding(decoding);
  // The first window always decodes to "the cat", and the rescorer turns "cat" into "Kat", so the
  // final text shows whether it ran.
  decoding->script(0, {{kWThe, kWCat}, {10, 20}});
  const auto rescoring = std::make_shared<ScriptedRescoring>();
  rescoring->replace = std::make_pair(std::string("cat"), std::string("Kat"));
  manager->configureVocabularyBoosting(rescoring);
  // Only the copy loses its vocabulary; the fixture's own models stay whole.
  CtcModels broken = ctcModels_;
  broken.vocabulary.clear();
  // Started after the first configuration, so the check for no log line covers the failing attempt
  // alone.
  platform::LogCapture capture;
  EXPECT_EQ(thrownDescription([&] {
              manager->configureVocabularyBoosting(vocabularyOf({"kelso"}), broken, std::nullopt, {});
            }),
            "Failed to load ASR models: CTC model vocabulary is empty; the blank id would be 0");
  EXPECT_TRUE(infoLines(capture).empty());
  // Windows are still rescored by the earlier session.
  manager->startStreaming();
  // A constant signal of 320,000 samples is enough, because the words come from the script and not
  // from the audio.
  streamInBuffers(*manager, std::vector<float>(20 * 16000, 0.1f), 16000);
  EXPECT_EQ(manager->finish(), "the Kat");
  manager->cancel();
  EXPECT_FALSE(rescoring->calls().empty());
}

}  // namespace
