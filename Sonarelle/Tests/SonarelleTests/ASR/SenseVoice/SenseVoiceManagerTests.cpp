/*
 * Runs SenseVoiceManager end to end on small fixture models, from audio samples or a WAV file
 * through the preprocessor and encoder to text, tags, language and scores. The suite writes and
 * loads the models once, and each test builds its own manager around them. Where a test needs
 * altered behaviour, it wraps a shared model in a recording or fault-injecting one, so the shared
 * models stay as loaded for the tests that follow. The audio is built from a list of token ids,
 * one per frame, which makes the expected text readable straight from the test.
 */
#include "ASR/SenseVoice/SenseVoiceManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceConfig.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "Foundation/URL.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "InputRecordingModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "SenseVoiceFixtures.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
namespace Ids = testing::SenseVoiceIds;
using platform::MLMultiArray;
using testing::thrownDescription;
using Lengths = testing::SenseVoiceEncoderOptions::Lengths;

using testing::InputRecordingModel;

// Models written once for the whole suite.
class SenseVoiceManagerTests : public ::testing::Test {
 protected:
  // Each encoder differs from the default only in the options set for it, so a test picks the
  // model whose length description or logit type it wants to exercise. The suite's statics stay
  // null until this has run.
  static void SetUpTestSuite() {
    // Held by raw pointer so that TearDownTestSuite decides when the directory goes, rather than
    // static destruction at program exit.
    directory_ = new platform::testing::TemporaryDirectory();
    const fs::path root = directory_->path();
    preprocessor_ = testing::loadFixtureModel(testing::writeSenseVoicePreprocessor(root / "pre.mlmodelc"));
    auto encoder = [&](const std::string& name, testing::SenseVoiceEncoderOptions options) {
      return testing::loadFixtureModel(testing::writeSenseVoiceEncoder(root / (name + ".mlmodelc"), options));
    };
    // Empty options give the encoder that the length test expects to report 128, 256, 512, 1024
    // and 1800 frames.
    buckets_ = encoder("buckets", {});
    testing::SenseVoiceEncoderOptions half;
    half.float16Logits = true;
    half16_ = encoder("half", half);
    testing::SenseVoiceEncoderOptions pair;
    // Unsorted and with 600 twice on purpose: the manager has to report these lengths as 300, 600.
    pair.frameCounts = {600, 300, 600};
    pair_ = encoder("pair", pair);
    testing::SenseVoiceEncoderOptions ranged;
    ranged.lengths = Lengths::ranged;
    ranged_ = encoder("ranged", ranged);
    testing::SenseVoiceEncoderOptions fixed;
    fixed.lengths = Lengths::defaultShapeOnly;
    // With only a default shape described, this single length is the one the manager can run at,
    // even for a clip of 10 frames.
    fixed.frameCounts = {640};
    fixed_ = encoder("fixed", fixed);
  }
  // The models are released before the directory they were loaded from is destroyed, so no loaded
  // model outlives its files.
  static void TearDownTestSuite() {
    preprocessor_.reset();
    buckets_.reset();
    half16_.reset();
    pair_.reset();
    ranged_.reset();
    fixed_.reset();
    delete directory_;
  }

  // A piece's id is its position in the fixture list. The map is returned by value, so a test may
  // erase entries without affecting another.
  static std::unordered_map<int, std::string> vocabulary() {
    std::unordered_map<int, std::string> pieces;
    const auto list = testing::senseVoiceFixturePieces();
    for (std::size_t i = 0; i < list.size(); ++i) pieces[static_cast<int>(i)] = list[i];
    return pieces;
  }
  // The default argument is evaluated at each call, so it picks up the preprocessor loaded by
  // SetUpTestSuite and not the null pointer the static starts with.
  static SenseVoiceModels models(std::shared_ptr<platform::MLModel> encoder,
                                 std::shared_ptr<platform::MLModel> preprocessor = preprocessor_) {
    return {std::move(preprocessor), std::move(encoder), vocabulary()};
  }
  // The default language id 0 makes the fixture encoder answer "en"; the tests that expect that
  // tag depend on it.
  static SenseVoiceManager manager(std::shared_ptr<platform::MLModel> encoder, std::int32_t language = 0,
                                   std::int32_t textNorm = 15) {
    return SenseVoiceManager(models(std::move(encoder)), language, textNorm);
  }

  // The fixture's frames for hello, hello, blank, world.
  static std::vector<float> helloWorld() {
    return testing::senseVoiceFrameAudio({Ids::hello, Ids::hello, Ids::blank, Ids::world});
  }

  static platform::testing::TemporaryDirectory* directory_;
  static std::shared_ptr<platform::MLModel> preprocessor_, buckets_, half16_, pair_, ranged_, fixed_;
};

platform::testing::TemporaryDirectory* SenseVoiceManagerTests::directory_ = nullptr;
std::shared_ptr<platform::MLModel> SenseVoiceManagerTests::preprocessor_, SenseVoiceManagerTests::buckets_,
    SenseVoiceManagerTests::half16_, SenseVoiceManagerTests::pair_, SenseVoiceManagerTests::ranged_,
    SenseVoiceManagerTests::fixed_;

// Softmax of the fixture's query row: `peak` at the first of `count` candidates, `second` at
// the next, 0 for the rest.
std::vector<float> softmax(std::vector<float> logits) {
  // The sum and the division are done in double and only the quotient is narrowed, which keeps the
  // expected values well inside the tolerance used by expectScores.
  double sum = 0;
  for (float logit : logits) sum += std::exp(static_cast<double>(logit));
  std::vector<float> probabilities;
  for (float logit : logits) probabilities.push_back(static_cast<float>(std::exp(static_cast<double>(logit)) / sum));
  return probabilities;
}

// Compares order as well as values: entry i must carry tag i. The caller must pass at least as
// many probabilities as tags, since only the score and tag counts are checked against each other.
void expectScores(const std::vector<SenseVoiceTagScore>& scores, const std::vector<std::string>& tags,
                  const std::vector<float>& probabilities) {
  // A fatal check, because the loop indexes scores by the tag count. It leaves only this helper,
  // and the calling test carries on.
  ASSERT_EQ(scores.size(), tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(scores[i].tag, tags[i]) << i;
    EXPECT_NEAR(scores[i].probability, probabilities[i], 1e-5f) << i;
  }
}

// Covers the whole result of one clip. The repeated hello frames collapse into one word, and the
// three tags come back without their markers and apart from the text.
TEST_F(SenseVoiceManagerTests, TranscribesTextTagsLanguageAndScores) {
  SenseVoiceManager recogniser = manager(buckets_);
  const SenseVoiceTranscription result = recogniser.transcribeDetailed(helloWorld());
  EXPECT_EQ(result.text, "hello world");
  EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "HAPPY", "Speech"}));
  EXPECT_EQ(result.language, "en");

  // The candidates after the peak share a logit of 0 and so have equal probability; their expected
  // order therefore also pins how ties are listed.
  const auto language = softmax({testing::kFixtureLanguagePeak, 0, 0, 0, 0, 0});
  expectScores(result.scores.language, {"en", "zh", "yue", "ja", "ko", "nospeech"}, language);
  // Two logits differ from zero here. The sum is e^2 + e + 7, about 17.107, which gives HAPPY
  // about 0.432, SAD about 0.159 and each of the other seven about 0.058.
  const auto emotion = softmax({2, 1, 0, 0, 0, 0, 0, 0, 0});
  expectScores(result.scores.emotion,
               {"HAPPY", "SAD", "ANGRY", "NEUTRAL", "FEARFUL", "DISGUSTED", "SURPRISED", "OTHER", "EMO_UNKNOWN"},
               emotion);
  const auto event = softmax({testing::kFixtureSpeechPeak, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  expectScores(result.scores.event,
               {"Speech", "BGM", "Laughter", "Applause", "Cry", "Sneeze", "Breath", "Cough", "Sing",
                "Speech_Noise", "Event_UNK"},
               event);
  // Fatal, because the next line dereferences the result and must not run on an empty one.
  ASSERT_TRUE(result.emotion());
  EXPECT_EQ(result.emotion()->tag, "HAPPY");
  EXPECT_EQ(result.event()->tag, "Speech");
  EXPECT_EQ(recogniser.transcribe(helloWorld()), "hello world");
}

// The recording model passes the call on to the real fixture encoder, so one run shows both what
// went in and what came out. Language id 1 changes the answer to "zh", and the negative textnorm
// shows that ids are neither range-checked nor clamped on the way.
TEST_F(SenseVoiceManagerTests, QueryIdsReachTheEncoderUnchanged) {
  auto recording = std::make_shared<InputRecordingModel>(buckets_);
  SenseVoiceManager recogniser(models(recording), 1, -7);
  const SenseVoiceTranscription result = recogniser.transcribeDetailed(helloWorld());
  EXPECT_EQ(result.language, "zh");
  EXPECT_EQ(result.tags.front(), "zh");
  ASSERT_EQ(recording->calls().size(), 1u);
  EXPECT_EQ(recording->calls()[0].at("language").value, 1);
  EXPECT_EQ(recording->calls()[0].at("textnorm").value, -7);
}

// An id with no vocabulary entry drops out of the tags without leaving a gap or touching the text.
// Language is then whichever tag comes first, even an emotion such as "HAPPY", and is empty only
// when no tag is left.
TEST_F(SenseVoiceManagerTests, LanguageFallsBackToTheFirstTag) {
  struct Case {
    const char* name;
    std::vector<int> removed;  // ids taken out of the vocabulary
    std::optional<std::string> language;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"no language tag", {Ids::en}, "HAPPY", {"HAPPY", "Speech"}},
      {"no tags", {Ids::en, Ids::happy, Ids::speech}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set per case, so ids erased for one case are back for the next.
    SenseVoiceModels set = models(buckets_);
    for (int id : c.removed) set.vocabulary.erase(id);
    SenseVoiceManager recogniser(set, 0, 15);
    const SenseVoiceTranscription result = recogniser.transcribeDetailed(helloWorld());
    EXPECT_EQ(result.language, c.language);
    EXPECT_EQ(result.tags, c.tags);
    EXPECT_EQ(result.text, "hello world");
  }
}

// The lengths come out sorted and without duplicates when the encoder enumerates them. A ranged
// description names no particular lengths, so the standard buckets apply, while a lone default
// shape yields just its own length.
TEST_F(SenseVoiceManagerTests, AcceptedLengthsComeFromTheEncoder) {
  EXPECT_EQ(manager(buckets_).encoderFrameCounts(), (std::vector<int>{128, 256, 512, 1024, 1800}));
  EXPECT_EQ(manager(pair_).encoderFrameCounts(), (std::vector<int>{300, 600}));
  EXPECT_EQ(manager(ranged_).encoderFrameCounts(), (std::vector<int>{128, 256, 512, 1024, 1800}));
  EXPECT_EQ(manager(fixed_).encoderFrameCounts(), (std::vector<int>{640}));

  // An encoder without a "speech" description, or with lengths below 1, keeps the buckets.
  platform::MLModelDescription description;
  platform::MLFeatureDescription unknown;
  platform::MLMultiArrayConstraint open;
  // The middle dimension is the frame count; -1 cannot be used as a length, so it must not turn up
  // in the result.
  open.shape = {1, -1, 560};
  unknown.multiArrayConstraint = open;
  description.inputDescriptionsByName["speech"] = unknown;
  // A model that is nothing but its description. Its predict returns null, which is enough because
  // the lengths are asked for without running a prediction.
  class Described : public platform::MLModel {
   public:
    explicit Described(platform::MLModelDescription d) : MLModel(std::move(d)) {}
    std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider&, platform::MLState*,
                                                         const platform::MLPredictionOptions&) override {
      return nullptr;
    }
  };
  EXPECT_EQ(SenseVoiceManager::acceptedFrameCounts(Described(description)),
            (std::vector<int>{128, 256, 512, 1024, 1800}));
  EXPECT_EQ(SenseVoiceManager::acceptedFrameCounts(Described({})),
            (std::vector<int>{128, 256, 512, 1024, 1800}));
}

// Two numbers reach the encoder for a clip: the padded length in the shape of `speech`, and the
// count of real frames in `speech_lengths`. They differ for a short clip and agree once a clip is
// cut to the longest length.
TEST_F(SenseVoiceManagerTests, ClipsRunAtTheSmallestLengthThatHoldsThem) {
  struct Case {
    const char* name;
    std::shared_ptr<platform::MLModel> encoder;
    int frames;
    int length;
    int speechLengths;
    const char* warning;  // nullptr: none
  };
  // 129 frames no longer fit 128 and move up to 256, while 700 frames exceed both lengths of the
  // pair and are cut to its longest, 600. A clip shorter than the one fixed length is padded up to
  // it, so 10 frames run at 640.
  const std::vector<Case> cases = {
      {"200 frames", buckets_, 200, 256, 200, nullptr},
      {"2000 frames", buckets_, 2000, 1800, 1800, "Audio exceeds max length; truncating 2000 → 1800 frames"},
      {"enumerated pair", pair_, 700, 600, 600, "Audio exceeds max length; truncating 700 → 600 frames"},
      {"ranged", ranged_, 129, 256, 129, nullptr},
      {"default shape", fixed_, 10, 640, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LogCapture capture;
    auto recording = std::make_shared<InputRecordingModel>(c.encoder);
    SenseVoiceManager recogniser(models(recording), 0, 15);
    // The last kept frame says hello; frames past the cut would say world.
    std::vector<int> tokens(static_cast<std::size_t>(c.frames), Ids::blank);
    tokens[static_cast<std::size_t>(c.speechLengths) - 1] = Ids::hello;
    // Only a truncated clip has a frame at this index; for one that fits, the index would equal
    // the vector's size and be out of bounds.
    if (c.frames > c.speechLengths) tokens[static_cast<std::size_t>(c.speechLengths)] = Ids::world;
    EXPECT_EQ(recogniser.transcribe(testing::senseVoiceFrameAudio(tokens)), "hello");
    ASSERT_EQ(recording->calls().size(), 1u);
    EXPECT_EQ(recording->calls()[0].at("speech").shape, (std::vector<int>{1, c.length, 560}));
    EXPECT_EQ(recording->calls()[0].at("speech_lengths").value, c.speechLengths);
    std::vector<std::string> warnings;
    // The capture may hold records from other components, so only the manager's own category
    // counts.
    for (const auto& record : capture.records()) {
      if (record.category == "SenseVoiceManager") warnings.push_back(record.message);
    }
    // Comparing the whole list also fails a clip that fits but still logs a warning, or one that
    // warns twice.
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
}

// The 200 frames run at length 256, so the encoder returns rows for padding as well. Decoding must
// stop at the real frame count, or the padding would add words to the text.
TEST_F(SenseVoiceManagerTests, OnlyTheValidRowsAreDecoded) {
  // Every row past the 4 + 200 valid ones says world.
  auto encoder = std::make_shared<platform::FaultInjectingModel>(buckets_);
  encoder->setOutputTransform(platform::transformingArrays([](const MLMultiArray& logits) {
    // A writable copy with the row length unchanged; the logits passed in are const and are left
    // alone.
    auto copy = testing::paddedFloat32Copy(logits, logits.shape()[2], 0);
    // The first 4 rows answer the queries and frame t sits in row 4 + t, so the last real frame,
    // 199, is row 203 and padding starts at 204. The value 100 makes world win in any row that is
    // wrongly read.
    for (int t = 204; t < logits.shape()[1]; ++t) (*copy)[{0, t, Ids::world}] = 100.0;
    return copy;
  }));
  std::vector<int> tokens(200, Ids::blank);
  // Putting hello in the very last valid row also catches a decoder that stops one row early.
  tokens[199] = Ids::hello;
  EXPECT_EQ(manager(encoder).transcribe(testing::senseVoiceFrameAudio(tokens)), "hello");
}

// The first two frames merge into one w34, the blank ends that run so the next frame gives a
// second w34, and the final pair merges into one w35. Merging after dropping blanks would wrongly
// give "w34 w35".
TEST_F(SenseVoiceManagerTests, RepeatsCollapseUnlessABlankSeparatesThem) {
  const int five = Ids::firstWord, seven = Ids::firstWord + 1;
  const auto audio = testing::senseVoiceFrameAudio({five, five, Ids::blank, five, seven, seven});
  EXPECT_EQ(manager(buckets_).transcribe(audio), "w34 w34 w35");
}

// Scores come from the leading query rows, and two rows are too few for the three groups. The
// result is then empty scores for every group rather than partial ones, while the greedy tags
// still use the rows that exist. With no frame rows the text is empty and nothing is thrown.
TEST_F(SenseVoiceManagerTests, TwoLogitRowsGiveNoScores) {
  auto encoder = std::make_shared<platform::FaultInjectingModel>(buckets_);
  encoder->setOutputTransform(platform::transformingArrays([](const MLMultiArray& logits) {
    auto rows = MLMultiArray::make({1, 2, logits.shape()[2]}, platform::MLMultiArrayDataType::float32);
    for (int t = 0; t < 2; ++t) {
      for (int v = 0; v < logits.shape()[2]; ++v) (*rows)[{0, t, v}] = logits[{0, t, v}];
    }
    return rows;
  }));
  const SenseVoiceTranscription result = manager(encoder).transcribeDetailed(helloWorld());
  EXPECT_EQ(result.scores, SenseVoiceTagScores::empty());
  EXPECT_FALSE(result.emotion());
  EXPECT_FALSE(result.event());
  EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "HAPPY"}));
  EXPECT_EQ(result.text, "");
}

// Arrays may arrive with row padding or in another element type, so code that reads them must
// follow strides and data type. Each case changes only the storage, so the plain Float32 run
// serves as the reference.
TEST_F(SenseVoiceManagerTests, OtherLayoutsAndTypesGiveTheSameTranscription) {
  const SenseVoiceTranscription expected = manager(buckets_).transcribeDetailed(helloWorld());
  struct Case {
    const char* name;
    std::shared_ptr<platform::MLModel> preprocessor;
    std::shared_ptr<platform::MLModel> encoder;
  };
  // Wraps the shared preprocessor so that its output is rewritten on the way to the encoder. The
  // static member needs no capture.
  auto preprocessed = [](std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> change) {
    auto model = std::make_shared<platform::FaultInjectingModel>(preprocessor_);
    model->setOutputTransform(platform::transformingArrays(std::move(change)));
    return model;
  };
  // The padding is filled with a huge value, so reading the buffer as if it were contiguous would
  // let 30000 win over real logits and change the text or tags.
  auto paddedHalfLogits = std::make_shared<platform::FaultInjectingModel>(half16_);
  paddedHalfLogits->setOutputTransform(platform::transformingArrays(
      [](const MLMultiArray& logits) { return testing::paddedFloat16Copy(logits, 80, 30000.0f); }));
  const std::vector<Case> cases = {
      {"padded Float32 features",
       preprocessed([](const MLMultiArray& f) { return testing::paddedFloat32Copy(f, 600, 0.9f); }),
       buckets_},
      {"float64 features", preprocessed([](const MLMultiArray& f) { return testing::float64Copy(f); }), buckets_},
      {"Float16 logits", preprocessor_, half16_},
      {"padded Float16 logits", preprocessor_, paddedHalfLogits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceManager recogniser(models(c.encoder, c.preprocessor), 0, 15);
    const SenseVoiceTranscription result = recogniser.transcribeDetailed(helloWorld());
    EXPECT_EQ(result.text, expected.text);
    EXPECT_EQ(result.tags, expected.tags);
    // Fatal, since the loop below indexes both lists by the expected size.
    ASSERT_EQ(result.scores.emotion.size(), expected.scores.emotion.size());
    for (std::size_t i = 0; i < expected.scores.emotion.size(); ++i) {
      EXPECT_EQ(result.scores.emotion[i].tag, expected.scores.emotion[i].tag);
      EXPECT_NEAR(result.scores.emotion[i].probability, expected.scores.emotion[i].probability, 1e-6f);
    }
  }
}

// A missing or misshapen output is reported as an ASR processing error that names the model and
// the feature. An error thrown by the model itself passes through with its own type.
TEST_F(SenseVoiceManagerTests, MissingOutputsAndFailedPredictionsAreReported) {
  auto noFeatures = std::make_shared<platform::FaultInjectingModel>(preprocessor_);
  noFeatures->setOutputTransform(platform::removingFeature("features"));
  EXPECT_EQ(thrownDescription([&] { SenseVoiceManager(models(buckets_, noFeatures), 0, 15).transcribe(helloWorld()); }),
            "ASR processing failed: SenseVoice preprocessor produced no `features`");

  auto noLogits = std::make_shared<platform::FaultInjectingModel>(buckets_);
  noLogits->setOutputTransform(platform::removingFeature("ctc_logits"));
  EXPECT_EQ(thrownDescription([&] { manager(noLogits).transcribe(helloWorld()); }),
            "ASR processing failed: SenseVoice encoder produced no `ctc_logits`");

  auto flat = std::make_shared<platform::FaultInjectingModel>(preprocessor_);
  // The element count is plausible but the leading batch dimension is absent; the message has to
  // show both the shape received and the one required.
  flat->setOutputTransform(platform::transformingArrays(
      [](const MLMultiArray&) { return MLMultiArray::make({4, 560}, platform::MLMultiArrayDataType::float32); }));
  EXPECT_EQ(thrownDescription([&] { SenseVoiceManager(models(buckets_, flat), 0, 15).transcribe(helloWorld()); }),
            "ASR processing failed: SenseVoice preprocessor produced `features` of shape [4, 560], "
            "expected [1, T, 560]");

  auto failing = std::make_shared<platform::FaultInjectingModel>(buckets_);
  // Only the first call fails, so the second transcription on the same manager proves that a
  // failed prediction leaves no state behind that spoils later ones.
  failing->failOnCall(1);
  SenseVoiceManager recogniser = manager(failing);
  EXPECT_THROW(recogniser.transcribe(helloWorld()), platform::MLModelError);
  EXPECT_EQ(recogniser.transcribe(helloWorld()), "hello world");
}

// The file path must give the same text as the samples handed over directly, which ties the audio
// reading to the sample-based route.
TEST_F(SenseVoiceManagerTests, TranscribesAudioFiles) {
  platform::testing::TemporaryDirectory temp;
  const fs::path file = temp / "clip.wav";
  // A mono WAV at 16000 Hz with 32-bit float samples stores the fixture's values exactly, so no
  // rounding or resampling can alter the tokens encoded in them.
  platform::testing::writeFile(file, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                  platform::testing::dataChunkFloat(helloWorld())}));
  EXPECT_EQ(manager(buckets_).transcribe(platform::URL::fileURL(file)), "hello world");
}

// One manager is shared by two threads with different clips, so mixed-up buffers would show as a
// result belonging to the other clip. The expected results are taken beforehand, with no other
// caller running.
TEST_F(SenseVoiceManagerTests, ConcurrentCallersEachGetTheirSoloResult) {
  SenseVoiceManager recogniser = manager(buckets_);
  const auto first = testing::senseVoiceFrameAudio({Ids::hello, Ids::blank, Ids::world});
  const auto second = testing::senseVoiceFrameAudio({Ids::firstWord, Ids::firstWord + 3});
  const SenseVoiceTranscription soloFirst = recogniser.transcribeDetailed(first);
  const SenseVoiceTranscription soloSecond = recogniser.transcribeDetailed(second);
  // Each thread appends to its own vector, and both are read only after the joins, so the test
  // itself needs no lock.
  std::vector<SenseVoiceTranscription> a, b;
  std::thread one([&] {
    for (int i = 0; i < 4; ++i) a.push_back(recogniser.transcribeDetailed(first));
  });
  std::thread two([&] {
    for (int i = 0; i < 4; ++i) b.push_back(recogniser.transcribeDetailed(second));
  });
  one.join();
  two.join();
  for (const auto& result : a) EXPECT_EQ(result, soloFirst);
  for (const auto& result : b) EXPECT_EQ(result, soloSecond);
  EXPECT_EQ(soloSecond.text, "w34 w37");
}

}  // namespace
}  // namespace sonarelle
