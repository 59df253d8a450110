// Both unified recognisers boosted by a real vocabulary session over the builder-made CTC pair:
// the audio speaks a term's CTC tokens as a tone whose level picks the token, so the scripted
// unified networks hear one word where the spotter hears the term.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Parakeet/SlidingWindow/VocabularyBoostingRescoring.h"
#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "CtcFixtureModels.h"
#include "Logging/LogCapture.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"
#include "UnifiedFixtures.h"

namespace {

using sonarelle::CtcModels;
using sonarelle::CtcModelVariant;
using sonarelle::CustomVocabularyContext;
using sonarelle::CustomVocabularyTerm;
using sonarelle::StreamingUnifiedAsrManager;
using sonarelle::UnifiedAsrManager;
using sonarelle::UnifiedEncoderPrecision;
using sonarelle::VocabularyBoostingRescoring;
using sonarelle::VocabularyRescorer;
using Thresholds = sonarelle::VocabularyBoostingSession::Thresholds;
using namespace sonarelle::testing;

// Puts a vocabulary session behind both recognisers and checks that "kelsa", which the scripted
// networks decode, becomes "kelso", which the CTC spotter hears in the same audio. The fixture
// writes the model folders, each test loads a recogniser and configures boosting from this
// vocabulary, and spokenKelso supplies the sound. The tests also cover the choice of rescorer
// configuration, a session that fails to build, and the point at which streaming applies the
// replacement.
CustomVocabularyContext kelsoVocabulary() {
  // The term carries the same token ids that spokenKelso turns into sound, so the spotter can
  // match one against the other.
  const CustomVocabularyTerm kelso("kelso", std::nullopt, std::nullopt, std::nullopt, CtcFixtureTerms::kelso,
                                   std::nullopt);
  return CustomVocabularyContext{{kelso}, 0.5f, -12.0f, 0.52f, 0.54f, 3};
}

// Eight seconds, silent but for spotter frames 21 to 24 speaking "kelso" without a pause: a
// 1 kHz tone whose peak in each frame is the level of that frame's token.
std::vector<float> spokenKelso() {
  // One class per encoder frame: 100 frames of 1280 samples are 128000 samples, or 8 s at 16 kHz.
  std::vector<int> classes(100, kCtcFixtureBlank);
  const std::vector<int>& kelso = CtcFixtureTerms::kelso;
  classes[21] = classes[22] = kelso[0];
  classes[23] = classes[24] = kelso[1];
  std::vector<float> audio = ctcFixtureAudio(classes, kCtcFixtureBlank, 100 * kFrameSamples);
  for (std::size_t n = 0; n < audio.size(); ++n) {
    // The tone has a period of 16 samples, so each 1280-sample frame holds 80 whole cycles and
    // reaches a sine of exactly 1 (first at n = 4). The frame's peak therefore keeps the token's
    // level.
    audio[n] *= static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 16000.0));
  }
  return audio;
}

class UnifiedVocabularyBoostingTests : public ::testing::Test {
 protected:
  UnifiedVocabularyBoostingTests() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    // Set before the default folder is asked for, so that the CTC files land in the temporary
    // directory.
    environment_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
    // The session's rescorer reads its tokenizer from the variant's default folder.
    const auto ctcFolder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    writeCtcModelFolder(ctcFolder);
    ctcModels_ = CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m);
    // A burst reads "▁kel" on its first loud frame and "sa" on the first quiet one after it.
    writeUnifiedFolder(unifiedFolder());
    // Replaces the vocabulary that writeUnifiedFolder has just written, so it must come second.
    // Ids 5 and 6 are the word and suffix tokens the scripted joint emits: loud frames 21 to 24
    // give "▁kel" at 21, blanks after it, and "sa" at quiet frame 25, hence "kelsa".
    std::ofstream(unifiedFolder() / "vocab.json") << "{\"5\": \"\\u2581kel\", \"6\": \"sa\"}";
  }
  // The console mirror is shared by the whole process, so it is switched back on for later tests.
  ~UnifiedVocabularyBoostingTests() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  std::filesystem::path unifiedFolder() const { return temp_.path() / "unified"; }

  // Matches the whole message, not a part of it.
  static bool logged(const platform::LogCapture& capture, const std::string& message) {
    for (const auto& record : capture.records()) {
      if (record.message == message) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the directory outlives the environment override,
  // the CTC models and the load hook.
  platform::testing::TemporaryDirectory temp_;
  ScopedEnvironment environment_;
  CtcModels ctcModels_;
  UnifiedNetworks networks_;
};

TEST_F(UnifiedVocabularyBoostingTests, OfflineRecogniserReplacesTheSpokenTerm) {
  UnifiedAsrManager manager(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  manager.loadModels(unifiedFolder());
  const std::vector<float> audio = spokenKelso();
  // The baseline without boosting: it shows that the later "kelso" comes from the session and not
  // from the decoder.
  EXPECT_EQ(manager.transcribe(audio), "kelsa");

  // Capture starts before configuration so that its log message is recorded.
  platform::LogCapture capture;
  manager.configureVocabularyBoosting(kelsoVocabulary(), ctcModels_, std::nullopt, Thresholds::default_());
  EXPECT_TRUE(logged(capture, "Vocabulary boosting configured with 1 terms"));
  const auto boosting = std::dynamic_pointer_cast<VocabularyBoostingRescoring>(manager.vocabularyBoosting());
  ASSERT_TRUE(boosting);
  // Passing no rescorer configuration selects the session's own default.
  EXPECT_EQ(boosting->session().rescorer().config(), sonarelle::VocabularyBoostingSession::itnDefaultConfig());

  const sonarelle::ASRResult result = manager.transcribeDetailed(audio);
  EXPECT_EQ(result.text, "kelso");
  EXPECT_EQ(result.ctcAppliedTerms, std::vector<std::string>{"kelso"});
  EXPECT_EQ(result.ctcDetectedTerms, std::vector<std::string>{"kelso"});
  ASSERT_TRUE(result.ctcReplacements);
  ASSERT_EQ(result.ctcReplacements->size(), 1u);
  EXPECT_EQ(result.ctcReplacements->at(0).originalWord, "kelsa");
  EXPECT_EQ(manager.transcribeWithTimings(audio).tokenTimings.size(), 2u);  // still the decoded tokens

  // A given rescorer configuration is used as it stands.
  ASSERT_NE(VocabularyRescorer::Config::default_(), sonarelle::VocabularyBoostingSession::itnDefaultConfig());
  // The two configurations have just been shown to differ, so the equality below cannot hold if
  // the given one is ignored.
  manager.configureVocabularyBoosting(kelsoVocabulary(), ctcModels_, VocabularyRescorer::Config::default_(), {});
  const auto given = std::dynamic_pointer_cast<VocabularyBoostingRescoring>(manager.vocabularyBoosting());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->session().rescorer().config(), VocabularyRescorer::Config::default_());
}

TEST_F(UnifiedVocabularyBoostingTests, AFailingSessionKeepsTheEarlierOne) {
  // Only the copy loses its vocabulary; ctcModels_ stays usable for the sessions that must
  // succeed.
  CtcModels broken = ctcModels_;
  broken.vocabulary.clear();
  UnifiedAsrManager offline(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  // Boosting is configured here with no models loaded, as nothing is transcribed on this
  // recogniser.
  offline.configureVocabularyBoosting(kelsoVocabulary(), ctcModels_, std::nullopt, {});
  const auto earlier = offline.vocabularyBoosting();
  const std::string failure = "Failed to load ASR models: CTC model vocabulary is empty; the blank id would be 0";
  EXPECT_EQ(thrownDescription([&] { offline.configureVocabularyBoosting(kelsoVocabulary(), broken, std::nullopt, {}); }),
            failure);
  // Compares pointers, so an equal but rebuilt session would not pass.
  EXPECT_EQ(offline.vocabularyBoosting(), earlier);

  // The streaming recogniser keeps its session and the audio it buffered for it.
  StreamingUnifiedAsrManager streaming(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  streaming.loadModels(unifiedFolder());
  streaming.configureVocabularyBoosting(kelsoVocabulary(), ctcModels_, std::nullopt, {});
  const std::vector<float> audio = spokenKelso();
  // All the audio goes in before the failing call and is decoded only after it.
  streaming.appendAudio(*bufferOf(audio.data(), audio.size()));
  EXPECT_EQ(thrownDescription([&] { streaming.configureVocabularyBoosting(kelsoVocabulary(), broken, std::nullopt, {}); }),
            failure);
  // Losing the session would leave "kelsa" here, and losing the buffered audio would leave no word
  // at all.
  EXPECT_EQ(streaming.finish(), "kelso");
}

TEST_F(UnifiedVocabularyBoostingTests, StreamingRecogniserSettlesTheTermAtFinish) {
  StreamingUnifiedAsrManager manager(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  manager.loadModels(unifiedFolder());
  platform::LogCapture capture;
  manager.configureVocabularyBoosting(kelsoVocabulary(), ctcModels_, std::nullopt, {});
  EXPECT_TRUE(logged(capture, "Vocabulary boosting configured with 1 terms"));
  const std::vector<float> audio = spokenKelso();
  // 3001 samples is no multiple of the 1280-sample frame, so append boundaries drift across
  // frames. The 128000 samples take 43 appends, the last holding 1958, which is why the length is
  // clamped.
  for (std::size_t at = 0; at < audio.size(); at += 3001) {
    manager.appendAudio(*bufferOf(audio.data() + at, std::min<std::size_t>(3001, audio.size() - at)));
    manager.processBufferedAudio();
  }
  EXPECT_EQ(manager.getPartialTranscript(), "kelsa");  // under 15 s: nothing settled yet
  // Finishing settles the remaining text, so the replacement shows here although the partial
  // transcript lacked it.
  EXPECT_EQ(manager.finish(), "kelso");
  // Read after finish, since the replacement is made there.
  const std::vector<sonarelle::RescoringResult> replacements = manager.consumeVocabularyReplacements();
  ASSERT_EQ(replacements.size(), 1u);
  EXPECT_EQ(replacements[0].originalWord, "kelsa");
  EXPECT_EQ(replacements[0].replacementWord, "kelso");
}

}  // namespace
