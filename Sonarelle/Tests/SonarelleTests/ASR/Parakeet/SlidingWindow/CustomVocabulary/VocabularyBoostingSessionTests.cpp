// The boosting session over the builder-made CTC pair: audio written as classes per frame (188
// frames per 15 s window), so a test chooses which tokens are spoken under which words.
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "CtcFixtureModels.h"
#include "Logging/LogCapture.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using Session = VocabularyBoostingSession;
using Output = VocabularyRescorer::RescoreOutput;
using testing::kCtcFixtureBlank;
using testing::kCtcFixtureFrames;

// The window holds 240000 samples at 16 kHz, which is 15 s, so one of its 188 frames lasts 15 /
// 188, about 0.0798 s. Timings and audio have to share this length, or a word and the speech meant
// to lie under it drift apart.
constexpr double kFrame = 240000.0 / kCtcFixtureFrames / 16000.0;  // the spotter's frame, seconds

// Positions are in frames, not seconds, so that a test can set them beside the first frame of a
// Run. {"cube", 50, 65} and {"netties", 65, 85} touch without sharing a frame.
struct Word {
  std::string text;
  int firstFrame = 0;
  int endFrame = 0;  // exclusive
};

// Gives each word a single token whose times are its frames multiplied by kFrame: "we" on frames
// 10 to 20 runs from about 0.80 s to 1.60 s.
std::vector<TokenTiming> timingsOf(const std::vector<Word>& words) {
  std::vector<TokenTiming> timings;
  for (const Word& word : words) {
    // U+2581 is the SentencePiece mark for the start of a word; without it consecutive tokens
    // would read as pieces of one word.
    timings.push_back({"\u2581" + word.text, 0, word.firstFrame * kFrame, word.endFrame * kFrame, 0.5f});
  }
  return timings;
}

std::string textOf(const std::vector<Word>& words) {
  std::string text;
  for (const Word& word : words) {
    if (!text.empty()) text += ' ';
    text += word.text;
  }
  return text;
}

// A 15 s window of blank with `tokens` spoken from `first` on: two frames each, a blank between.
struct Run {
  // With n tokens the last frame written is first + 3 * (n - 1) + 1, which has to stay below
  // kCtcFixtureFrames. Eight tokens from frame 52 end on frame 74.
  int first = 0;
  std::vector<int> tokens;
};

// Starts from blank everywhere and writes the runs in turn, so where two of them overlap the later
// one wins.
std::vector<float> audioSpeaking(const std::vector<Run>& runs) {
  std::vector<int> classes(kCtcFixtureFrames, kCtcFixtureBlank);
  for (const Run& run : runs) {
    int frame = run.first;
    for (const int token : run.tokens) {
      classes[static_cast<std::size_t>(frame)] = token;
      classes[static_cast<std::size_t>(frame + 1)] = token;
      // Two frames of speech and one left blank. CTC merges equal neighbours that no blank
      // separates, so without the gap a doubled token, such as the 0, 0 in the ids of
      // "Kubernetes", would count as one.
      frame += 3;
    }
  }
  return testing::ctcFixtureAudio(classes, kCtcFixtureBlank, 240000);
}

// Without ids the session tokenises the text itself while it is built; with them it skips that
// step, and the test decides which pieces have to be spoken.
CustomVocabularyTerm termOf(const std::string& text, std::optional<std::vector<int>> ids = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids), std::nullopt);
}

// The default of 0.52 lies between the 0.5 and 0.55 that go with ten and eleven terms, so a test
// can tell whether the vocabulary or its size sets the effective minimum.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52f) {
  return CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, minSimilarity, 0.54f, 3};
}

std::vector<std::string> messages(const platform::LogCapture& capture, const std::string& category) {
  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category == category) lines.push_back(record.message);
  }
  return lines;
}

// The model folder is written and loaded once, and the tests of the suite share the result. A test
// that needs different models changes a copy; one that touches the folder has to restore it before
// it ends.
class VocabularyBoostingSessionTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AppLogger::setMirrorsToConsole(false);
    temp_ = new platform::testing::TemporaryDirectory();
    environment_ = new testing::ScopedEnvironment();
    // Has to come before the first call of folder(), so that the cache directory resolves inside
    // the temporary directory and not in the user's own data.
    environment_->set("XDG_DATA_HOME", (temp_->path() / "data").string());
    testing::writeCtcModelFolder(folder());
    models_ = new CtcModels(CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so that the directory is still there while the models and the
    // changed environment go.
    delete models_;
    delete environment_;
    delete temp_;
    AppLogger::setMirrorsToConsole(true);
  }

  static fs::path folder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
  static const CtcModels& models() { return *models_; }

  static Session session(std::vector<CustomVocabularyTerm> terms, Session::Thresholds thresholds = {},
                         const CtcModels* models = nullptr) {
    return Session(vocabularyOf(std::move(terms)), models ? *models : *models_, std::nullopt, thresholds);
  }

  static inline platform::testing::TemporaryDirectory* temp_ = nullptr;
  static inline testing::ScopedEnvironment* environment_ = nullptr;
  static inline CtcModels* models_ = nullptr;
};

// "we deploy on cube netties today", the term tokenised by the session.
const std::vector<Word> kDeploy{{"we", 10, 20},   {"deploy", 20, 40},  {"on", 40, 50},
                                {"cube", 50, 65}, {"netties", 65, 85}, {"today", 85, 105}};

// The eight ids start at frame 52 and end on frame 74, inside the frames 50 to 85 that "cube" and
// "netties" cover together, so the replacement has to span both words.
TEST_F(VocabularyBoostingSessionTests, ReplacesWhereTheAudioSpeaksTheTerm) {
  platform::LogCapture capture;
  const Session boosting = session({termOf("Kubernetes")});
  // Reads back the ids the session filled in, so that the audio speaks exactly what the spotter
  // looks for.
  const std::vector<int> kubernetes = boosting.vocabulary().terms.at(0).ctcTokenIds().value();
  EXPECT_EQ(kubernetes, (std::vector<int>{12, 0, 0, 19, 4, 11, 4, 10}));  // "u" and "b" are "<unk>"
  EXPECT_EQ(messages(capture, "VocabBoosting"),
            std::vector<std::string>{"Tokenized 1 vocabulary term(s) with the CTC tokenizer"});

  const std::optional<Output> output =
      boosting.rescore(textOf(kDeploy), timingsOf(kDeploy), audioSpeaking({{52, kubernetes}}));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, "we deploy on Kubernetes today");
  EXPECT_TRUE(output->wasModified);
  ASSERT_EQ(output->replacements.size(), 1u);
  EXPECT_EQ(output->replacements[0].originalWord, "cube netties");
  EXPECT_EQ(output->replacements[0].replacementWord, "Kubernetes");
  EXPECT_TRUE(output->replacements[0].reason.starts_with("CTC-vs-CTC (multi-word): "));
  EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Kubernetes"});
  const std::vector<std::string> lines = messages(capture, "VocabBoosting");
  // The capture began before the session was built and also holds the tokenisation line, so only
  // the last two lines are compared.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Vocabulary rescoring applied 1 replacement(s)",
                                      "  'cube netties' \u2192 'Kubernetes'"}));

  // The audio says what the transcript says: nothing changed, nothing heard.
  const std::vector<int> original = boosting.rescorer().ctcTokenizer()->encode("cube netties");
  // The result is nullopt and not an unmodified output, because there is neither a replacement nor
  // a detected term to report.
  EXPECT_EQ(boosting.rescore(textOf(kDeploy), timingsOf(kDeploy), audioSpeaking({{52, original}})), std::nullopt);
}

// Each missing input ends in nullopt, but at a different stage: without timings or audio the
// encoder is not run and nothing is logged, while an encoder that yields no frames leaves a log
// line.
TEST_F(VocabularyBoostingSessionTests, AbsentWithoutTimingsAudioOrLogProbs) {
  CtcModels counted = models();
  // Works on a copy, so that swapping the encoder does not reach the models the suite shares.
  const auto encoder = std::make_shared<platform::FaultInjectingModel>(models().encoder);
  counted.encoder = encoder;
  const Session boosting = session({termOf("kelso", testing::CtcFixtureTerms::kelso)}, {}, &counted);
  const std::vector<Word> words{{"kelsa", 20, 30}};
  const std::vector<float> audio = audioSpeaking({{21, testing::CtcFixtureTerms::kelso}});
  {
    platform::LogCapture capture;
    EXPECT_EQ(boosting.rescore("kelsa", {}, audio), std::nullopt);
    EXPECT_EQ(boosting.rescore("kelsa", timingsOf(words), {}), std::nullopt);
    // Zero calls show that both returns came before any inference, which nullopt alone would not
    // tell.
    EXPECT_EQ(encoder->callCount(), 0);
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_EQ(boosting.rescore("kelsa", timingsOf(words), audio)->text, "kelso");
  EXPECT_EQ(encoder->callCount(), 1);

  // An encoder that answers no frames: no log-probabilities.
  auto empty = std::make_shared<platform::MLModelDouble>(models().encoder->modelDescription());
  empty->setHandler([](const platform::MLModelDouble::Call&) {
    // The middle dimension is the number of frames. Zero makes this a well-formed answer with
    // nothing in it, which is a different path from an encoder that throws.
    auto rows = platform::MLMultiArray::make({1, 0, testing::kCtcFixtureClasses}, platform::MLMultiArrayDataType::float32);
    return std::map<std::string, platform::MLFeatureValue>{{"ctc_head_raw_output", platform::MLFeatureValue(rows)}};
  });
  CtcModels silent = models();
  silent.encoder = empty;
  platform::LogCapture capture;
  EXPECT_EQ(session({termOf("kelso", testing::CtcFixtureTerms::kelso)}, {}, &silent).rescore("kelsa", timingsOf(words), audio),
            std::nullopt);
  EXPECT_EQ(messages(capture, "VocabBoosting"),
            std::vector<std::string>{"Vocabulary rescoring skipped: no log probs from CTC"});
}

// An error from the encoder does not leave rescore: it becomes one log line and nullopt, so the
// caller can go on with the transcript it already has.
TEST_F(VocabularyBoostingSessionTests, AFailingSpotterIsAWarning) {
  CtcModels failing = models();
  const auto encoder = std::make_shared<platform::FaultInjectingModel>(models().encoder);
  encoder->failOnCall(1);
  failing.encoder = encoder;
  const Session boosting = session({termOf("kelso", testing::CtcFixtureTerms::kelso)}, {}, &failing);
  platform::LogCapture capture;
  const std::vector<Word> words{{"kelsa", 20, 30}};
  EXPECT_EQ(boosting.rescore("kelsa", timingsOf(words), audioSpeaking({{21, testing::CtcFixtureTerms::kelso}})),
            std::nullopt);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].type, platform::OSLogType::error);
  EXPECT_TRUE(capture.records()[0].message.starts_with("Vocabulary rescoring failed: ")) << capture.records()[0].message;
}

// Words far from any speech, so that only the spotter's detections are reported.
const std::vector<Word> kFarWords{{"cat", 150, 160}, {"ran", 160, 170}};

// An output is returned although no word changes, because a detection alone is worth reporting.
// The two terms differ only in case and count as one, under the name detected earlier: "Kelso" at
// frame 20, before "KELSO" at frame 100.
TEST_F(VocabularyBoostingSessionTests, ReportsEachDetectedTermOnceByFirstStart) {
  // "KELSO" by the marked pieces, "Kelso" by plain ones; vocabulary order would put KELSO first.
  const Session boosting = session({termOf("KELSO", testing::CtcFixtureTerms::kelso), termOf("Kelso", {{5, 13, 15}})});
  const std::vector<float> audio = audioSpeaking({{20, {5, 13, 15}}, {100, testing::CtcFixtureTerms::kelso}});
  const std::optional<Output> output = boosting.rescore(textOf(kFarWords), timingsOf(kFarWords), audio);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->text, "cat ran");
  EXPECT_FALSE(output->wasModified);
  EXPECT_TRUE(output->replacements.empty());
  EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Kelso"});
}

// Takes the bound from a measured score instead of a written number. A detection that scores
// exactly detectionMinScore is kept; one float step higher it is dropped, and with nothing left to
// report the result is nullopt.
TEST_F(VocabularyBoostingSessionTests, ADetectionAtTheMinimumScoreCounts) {
  const std::vector<float> audio = audioSpeaking({{20, testing::CtcFixtureTerms::kelso}});
  const Session probe = session({termOf("kelso", testing::CtcFixtureTerms::kelso)});
  const auto detections = probe.spotter().spotKeywordsWithLogProbs(audio, probe.vocabulary(), std::nullopt).detections;
  ASSERT_EQ(detections.size(), 1u);
  const float score = detections[0].score;

  Session::Thresholds at = Session::Thresholds::default_();
  at.detectionMinScore = score;
  const auto reported = session({termOf("kelso", testing::CtcFixtureTerms::kelso)}, at)
                            .rescore(textOf(kFarWords), timingsOf(kFarWords), audio);
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->detectedTerms, std::vector<std::string>{"kelso"});
  Session::Thresholds above = at;
  above.detectionMinScore = std::nextafter(score, std::numeric_limits<float>::infinity());
  EXPECT_EQ(session({termOf("kelso", testing::CtcFixtureTerms::kelso)}, above)
                .rescore(textOf(kFarWords), timingsOf(kFarWords), audio),
            std::nullopt);
}

// The effective minimum similarity is the largest of three values: the one for the vocabulary
// size, the vocabulary's own and the threshold, if set. For ten terms that is max(0.5, 0.52) =
// 0.52, so a threshold of 0.4 changes nothing and 0.7 raises it. A cbw threshold simply replaces
// the value for the size, even downwards, as 2.0 does with 4.5.
TEST_F(VocabularyBoostingSessionTests, ThresholdsFollowTheVocabularySize) {
  const auto terms = [](int count) {
    std::vector<CustomVocabularyTerm> list;
    for (int i = 0; i < count; ++i) list.push_back(termOf("term" + std::to_string(i), {{3, 4}}));
    return list;
  };
  platform::LogCapture capture;
  const Session ten = session(terms(10));
  EXPECT_EQ(ten.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 4.5f}));
  EXPECT_FLOAT_EQ(ten.effectiveMinSimilarity(), 0.52f);
  EXPECT_FLOAT_EQ(ten.effectiveCbw(), 4.5f);
  EXPECT_FLOAT_EQ(session(terms(11)).effectiveMinSimilarity(), 0.55f);
  EXPECT_FLOAT_EQ(session(terms(101)).effectiveMinSimilarity(), 0.6f);
  EXPECT_FLOAT_EQ(session(terms(10), {.minSimilarity = 0.4f}).effectiveMinSimilarity(), 0.52f);
  EXPECT_FLOAT_EQ(session(terms(10), {.minSimilarity = 0.7f}).effectiveMinSimilarity(), 0.7f);
  EXPECT_FLOAT_EQ(session(terms(10), {.cbw = 2.0f}).effectiveCbw(), 2.0f);
  // Every term had its ids: no tokenizer in the session's own preparation, nothing logged.
  EXPECT_TRUE(messages(capture, "VocabBoosting").empty());
  EXPECT_EQ(ten.vocabulary().terms, terms(10));
  EXPECT_EQ(ten.thresholds(), Session::Thresholds::default_());
  EXPECT_EQ(ten.logger().category(), "VocabBoosting");
  EXPECT_EQ(ten.rescorer().config(), VocabularyRescorer::Config::default_());
  EXPECT_EQ(ten.spotter().blankId(), kCtcFixtureBlank);
  // The answer is yes although "cat" resembles none of the terms "term0" to "term9", so a yes does
  // not promise that rescoring will change the text.
  EXPECT_TRUE(ten.hasCTCRescoringCandidates("cat", timingsOf(kFarWords)));
  EXPECT_FALSE(session(terms(11)).hasCTCRescoringCandidates("cat ran", timingsOf(kFarWords)));

  const Session::Thresholds defaults = Session::Thresholds::default_();
  EXPECT_EQ(defaults.cbw, std::nullopt);
  EXPECT_EQ(defaults.minSimilarity, std::nullopt);
  EXPECT_EQ(defaults.marginSeconds, 0.5);
  EXPECT_EQ(defaults.detectionMinScore, -6.5f);
}

// The audio speaks the term under a near match, so the absent result comes from the empty
// vocabulary and not from silence. Building such a session logs a line but does not throw.
TEST_F(VocabularyBoostingSessionTests, AnEmptyVocabularyIsANoOp) {
  platform::LogCapture capture;
  const Session boosting = session({});
  EXPECT_EQ(messages(capture, "VocabBoosting"),
            std::vector<std::string>{"Vocabulary boosting configured with no usable terms; rescoring will be a no-op"});
  EXPECT_EQ(capture.records().back().type, platform::OSLogType::error);  // a warning
  const std::vector<Word> words{{"kelsa", 20, 30}};
  EXPECT_EQ(boosting.rescore("kelsa", timingsOf(words), audioSpeaking({{21, testing::CtcFixtureTerms::kelso}})),
            std::nullopt);
  EXPECT_FALSE(boosting.hasCTCRescoringCandidates("kelsa", timingsOf(words)));
}

TEST_F(VocabularyBoostingSessionTests, RefusesWhatItCannotBuildOn) {
  // The blank id follows from the size of the vocabulary, so an empty one would make class 0 the
  // blank. The constructor refuses this before any audio is seen.
  CtcModels noVocabulary = models();
  noVocabulary.vocabulary.clear();
  EXPECT_EQ(testing::thrownDescription([&] { session({termOf("kelso", testing::CtcFixtureTerms::kelso)}, {}, &noVocabulary); }),
            "Failed to load ASR models: CTC model vocabulary is empty; the blank id would be 0");

  // Without the folder's tokenizer: the session's own load for a term without ids, else the
  // rescorer's.
  const fs::path tokenizer = folder() / "tokenizer.json";
  const fs::path aside = temp_->path() / "tokenizer.json";
  fs::rename(tokenizer, aside);
  EXPECT_THROW(session({termOf("kelso")}), CtcTokenizer::Error);
  EXPECT_THROW(session({termOf("kelso", testing::CtcFixtureTerms::kelso)}), CtcTokenizer::Error);
  // Later tests need the tokenizer back. This line is reached even if a check above fails, because
  // EXPECT_THROW records the failure and goes on, where an ASSERT would return with the file still
  // moved.
  fs::rename(aside, tokenizer);
}

TEST_F(VocabularyBoostingSessionTests, CopiesRescoreAlikeFromManyThreads) {
  const Session boosting = session({termOf("Kubernetes"), termOf("kelso")});
  const std::vector<int> kubernetes = boosting.vocabulary().terms.at(0).ctcTokenIds().value();
  const std::vector<float> audio = audioSpeaking({{52, kubernetes}, {120, testing::CtcFixtureTerms::kelso}});
  std::vector<Word> words = kDeploy;
  words.push_back({"kelsa", 118, 128});
  std::vector<std::optional<Output>> outputs(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The copy is made on the main thread, before its own thread starts. outputs already has its
    // final size, so each thread writes one element of its own; words and audio are only read, and
    // they outlive the threads.
    threads.emplace_back([&outputs, i, copy = boosting, &words, &audio] {
      outputs[i] = copy.rescore(textOf(words), timingsOf(words), audio);
    });
  }
  // Joins before the first ASSERT, since returning from the test with a joinable std::thread would
  // call std::terminate.
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(outputs[0].has_value());
  EXPECT_EQ(outputs[0]->text, "we deploy on Kubernetes today kelso");
  for (const auto& output : outputs) {
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, outputs[0]->text);
    EXPECT_EQ(output->replacements, outputs[0]->replacements);
    EXPECT_EQ(output->detectedTerms, outputs[0]->detectedTerms);
  }
}

// itnDefaultConfig is fixed at its first use, so each environment runs in a child process whose
// exit status tells what it read.
int itnReadIn(const char* name, const char* value, int (*read)(const VocabularyRescorer::Config&)) {
  ::setenv(name, value, 1);
  return read(Session::itnDefaultConfig());
}

TEST(VocabularyBoostingSessionDeathTest, ItnDefaultConfigurationReadsTheEnvironmentOnce) {
  // In this style GoogleTest runs the test binary anew for each child instead of only forking, so
  // a child does not inherit a configuration the parent has already fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // "Off" is understood despite its capital and gives exit code 2; "maybe" is not understood,
  // leaves the rescue enabled and gives 1. The plus sign turns the lambda into the plain function
  // pointer that itnReadIn takes.
  const auto rescue = +[](const VocabularyRescorer::Config& c) { return c.spotterRescueEnabled ? 1 : 2; };
  EXPECT_EXIT(std::_Exit(itnReadIn("SONEL_SPOTTER_RESCUE", "Off", rescue)), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(std::_Exit(itnReadIn("SONEL_SPOTTER_RESCUE", "maybe", rescue)), ::testing::ExitedWithCode(1), "");
  // Exit code 3 means that each field compared has the expected value, 4 that at least one
  // differs. If the 0.9 set below for both similarities were read, the child would end with 4.
  const auto fixed = +[](const VocabularyRescorer::Config& c) {
    const bool expected = c.useAdaptiveThresholds && c.referenceTokenCount == 3 && c.shortTermCbwTaperPivot == 4 &&
                          c.shortTermCbwTaperExponent == 2.0f && c.spotterRescueMinSimilarity == 0.3f &&
                          c.spotterRescueMultiWordMinSimilarity == 0.5f && !c.confidentWordBiasGate;
    return expected ? 3 : 4;
  };
  // The rescue similarities do not come from the environment here.
  EXPECT_EXIT(
      {
        ::setenv("SONEL_SPOTTER_MIN_SIM", "0.9", 1);
        ::setenv("SONEL_SPOTTER_MIN_SIM_MULTI", "0.9", 1);
        std::_Exit(itnReadIn("SONEL_CBW_TAPER_PIVOT", "4", fixed));
      },
      ::testing::ExitedWithCode(3), "");
  // The second setenv runs in the same process after the first read, so 3.5 both times shows that
  // 1.0 came too late.
  EXPECT_EXIT(
      {
        ::setenv("SONEL_CBW_TAPER_EXP", "3.5", 1);
        const float first = Session::itnDefaultConfig().shortTermCbwTaperExponent;
        ::setenv("SONEL_CBW_TAPER_EXP", "1.0", 1);
        std::_Exit(first == 3.5f && Session::itnDefaultConfig().shortTermCbwTaperExponent == 3.5f ? 5 : 6);
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace sonarelle
