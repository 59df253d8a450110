/*
 * Tests a CTC keyword spotter from raw audio down to timed detections, using small fixture models
 * written to a temporary folder. Most audio tests turn a list of per-frame class ids into samples,
 * run the mel and encoder models, and compare the resulting log-probability rows or detections
 * with known values. Others swap one model for a double that scripts, records or breaks its
 * output, or skip the models and feed rows straight into the search. The loaded fixture models are
 * shared by the whole suite, so tests replace models on a copy. Expected numbers rest on windows
 * of 240000 samples giving 188 frames, with neighbouring windows starting 208000 samples apart and
 * sharing 25 frames.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CtcFixtureModels.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testing::CtcEncoderOptions;
using testing::CtcFixtureTerms;
using testing::CtcMelOptions;
using testing::kCtcFixtureBlank;
using testing::kCtcFixtureFrames;
using testing::thrownDescription;
using Rows = std::vector<std::vector<float>>;

// The logarithm of probability 0, used for a class that both overlapping windows rule out.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Builds a term from its two kinds of token ids. An absent optional and an empty list are
// different inputs, and the vocabulary-order test passes both.
CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<int>> ctcTokenIds,
                          std::optional<std::vector<int>> tokenIds = std::nullopt) {
  // The constructor takes tokenIds before ctcTokenIds, the reverse of this helper's parameters.
  // Both have the same type, so swapping them would still compile.
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(tokenIds),
                              std::move(ctcTokenIds), std::nullopt);
}

// Wraps terms with fixed settings, leaving only the minimum term length open. At the default of 3,
// a two-letter text such as "ka" is skipped by the search.
CustomVocabularyContext vocabulary(std::vector<CustomVocabularyTerm> terms, int minTermLength = 3) {
  return CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, minTermLength};
}

// Frames that speak `ids` in turn, `run` frames each, with silence around them.
std::vector<int> spoken(const std::vector<int>& ids, int run, int before, int total) {
  // spoken({14, 15}, 2, 3, 188) gives blanks in frames 0 to 2, class 14 in 3 and 4, class 15 in 5
  // and 6, and blanks up to frame 187. Counts must not be negative, since they are cast to an
  // unsigned size.
  std::vector<int> frames(static_cast<std::size_t>(before), kCtcFixtureBlank);
  for (const int id : ids) frames.insert(frames.end(), static_cast<std::size_t>(run), id);
  // The resize pads with blanks, but it also cuts: a total smaller than the lead-in plus the runs
  // drops the last spoken frames.
  frames.resize(static_cast<std::size_t>(total), kCtcFixtureBlank);
  return frames;
}

// Within `tolerance` of each expected value, relative to it beyond a magnitude of 1.
void expectRowsNear(const Rows& actual, const Rows& expected, float tolerance) {
  // A failed ASSERT leaves only this helper, so the calling test carries on with its next
  // statement. Checking the sizes first keeps the indexing below within both tables.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t t = 0; t < actual.size(); ++t) {
    ASSERT_EQ(actual[t].size(), expected[t].size()) << "row " << t;
    for (std::size_t k = 0; k < actual[t].size(); ++k) {
      // An expected −20 with tolerance 0.005 allows a difference of 0.1, while an expected −0.01
      // allows 0.005. A tolerance of 0 demands equal values.
      const float scale = std::max(1.0f, std::abs(expected[t][k]));
      ASSERT_NEAR(actual[t][k], expected[t][k], tolerance * scale) << "row " << t << ", class " << k;
    }
  }
}

// Averages two probabilities given as logarithms, the test's own reference for overlapping rows.
// Taking out the larger value first keeps the exponentials from both underflowing to 0. At least
// one argument must be finite: with two minus infinities, a - m is NaN.
float logMeanExp(float a, float b) {
  const float m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m)) - std::log(2.0f);
}

// Holds one set of loaded fixture models for the suite and builds cheap variations on it: spotters
// with a replaced model, freshly written model folders, and scripted encoders.
class CtcKeywordSpotterTests : public ::testing::Test {
 protected:
  // Runs once before the first test. The folder has to be written before loadDirect can read it,
  // and the temporary directory stays because variant() adds more folders to it later.
  static void SetUpTestSuite() {
    AppLogger::setMirrorsToConsole(false);
    temp_ = new platform::testing::TemporaryDirectory();
    testing::writeCtcModelFolder(*temp_ / "default");
    models_ = new CtcModels(CtcModels::loadDirect(*temp_ / "default", CtcModelVariant::ctc110m));
  }
  static void TearDownTestSuite() {
    // The models go before the directory they were loaded from, the reverse of their creation.
    delete models_;
    delete temp_;
    AppLogger::setMirrorsToConsole(true);
  }

  static CtcKeywordSpotter spotter() { return CtcKeywordSpotter(*models_, kCtcFixtureBlank); }

  // A spotter over the fixture's models with their mel or encoder replaced.
  static CtcKeywordSpotter spotterWith(std::shared_ptr<MLModel> mel, std::shared_ptr<MLModel> encoder) {
    // Assigning to members of this copy leaves the shared models untouched for later tests. A null
    // argument keeps the fixture's model.
    CtcModels models = *models_;
    if (mel) models.melSpectrogram = std::move(mel);
    if (encoder) models.encoder = std::move(encoder);
    return CtcKeywordSpotter(std::move(models), kCtcFixtureBlank);
  }

  // A fixture variant, loaded.
  static CtcModels variant(const std::string& name, const CtcMelOptions& mel,
                           const CtcEncoderOptions& encoder) {
    // The name becomes a subfolder of the suite's directory. "default" is taken by the shared
    // fixture, so a variant needs another name.
    testing::writeCtcModelFolder(*temp_ / name, mel, encoder);
    return CtcModels::loadDirect(*temp_ / name, CtcModelVariant::ctc110m);
  }

  // With an empty vocabulary there is nothing to search for, so a test can look at the rows alone.
  // Errors thrown by the spotter pass through to the caller.
  static Rows logProbs(const CtcKeywordSpotter& spotter, const std::vector<float>& audio) {
    return spotter.spotKeywordsWithLogProbs(audio, vocabulary({}), std::nullopt).logProbs;
  }

  // An encoder that answers [1, 188, 3] rows: the first call's from `first`, later ones from
  // `later`, the same row for every frame.
  static std::shared_ptr<platform::MLModelDouble> scriptedEncoder(std::vector<float> first,
                                                           std::vector<float> later) {
    auto encoder = std::make_shared<platform::MLModelDouble>(models_->encoder->modelDescription());
    // The rows are captured by value because the handler runs after this function has returned and
    // its parameters are gone.
    encoder->setHandler([first, later](const platform::MLModelDouble::Call& call) {
      // The call index stands for the window: index 0 is the first one, so audio that needs two
      // windows gets `first` and then `later`, and their overlap mixes the two. Both rows need at
      // least three entries.
      const std::vector<float>& row = call.index == 0 ? first : later;
      auto array = MLMultiArray::make({1, kCtcFixtureFrames, 3}, MLMultiArrayDataType::float32);
      for (int t = 0; t < kCtcFixtureFrames; ++t) {
        for (int k = 0; k < 3; ++k) (*array)[{0, t, k}] = row[static_cast<std::size_t>(k)];
      }
      return std::map<std::string, MLFeatureValue>{{"ctc_head_raw_output", MLFeatureValue(array)}};
    });
    return encoder;
  }

  // Raw pointers, set in SetUpTestSuite and freed in TearDownTestSuite. The helpers above
  // dereference them, so they may be used only between those two calls.
  static inline platform::testing::TemporaryDirectory* temp_ = nullptr;
  static inline CtcModels* models_ = nullptr;
};

// Checks how many of a window's 188 frames survive for shorter audio, and that the frame duration
// is worked out from the real samples and the rows kept.
TEST_F(CtcKeywordSpotterTests, OneWindowKeepsTheFramesOfTheRealSamples) {
  const std::vector<float> audio = testing::ctcFixtureAudio(spoken({14, 15}, 2, 3, 188));
  struct Case {
    int samples;
    int rows;
    double frameDuration;
  };
  // The row count is samples × 188 / 240000, rounded up: 16000 gives 12.53, so 13 rows, and a
  // single sample still gives 1. Frame duration is samples / rows / 16000, which for 16000 samples
  // is 1/13 second.
  const std::vector<Case> cases = {{16000, 13, 1.0 / 13.0},
                                   {240000, 188, 240000.0 / 188.0 / 16000.0},
                                   {1, 1, 1.0 / 16000.0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.samples);
    const std::vector<float> samples(audio.begin(), audio.begin() + test.samples);
    const auto result = spotter().spotKeywordsWithLogProbs(samples, vocabulary({}), std::nullopt);
    EXPECT_EQ(result.totalFrames, test.rows);
    EXPECT_EQ(result.logProbs.size(), static_cast<std::size_t>(test.rows));
    EXPECT_DOUBLE_EQ(result.frameDuration, test.frameDuration);
  }
  const Rows rows = logProbs(spotter(), std::vector<float>(audio.begin(), audio.begin() + 16000));
  // Frame 3 speaks class 14; every row is a distribution over the 21 classes.
  ASSERT_EQ(rows[3].size(), 21u);
  EXPECT_GT(rows[3][14], std::log(0.95f));
  EXPECT_GT(rows[0][kCtcFixtureBlank], std::log(0.95f));
  float total = 0;
  for (const float value : rows[3]) total += std::exp(value);
  EXPECT_NEAR(total, 1.0f, 1e-5f);
}

// Rebuilds the expected rows by running each window by itself and joining them by hand, then
// compares that with one call on the whole audio.
TEST_F(CtcKeywordSpotterTests, LongAudioRunsInOverlappingChunksAveragedInProbability) {
  std::vector<int> frames;
  // A spoken class every seventh frame puts speech inside the overlap too, at frames 168, 175 and
  // 182, so the averaging is tested on more than silence.
  for (int t = 0; t < 400; ++t) frames.push_back(t % 7 == 0 ? 3 + (t % 11) : kCtcFixtureBlank);
  const std::vector<float> audio = testing::ctcFixtureAudio(frames, kCtcFixtureBlank, 250000);

  // The 250000 samples split into 0 to 240000 and 208000 to 250000. The second part has 42000
  // samples, and 42000 × 188 / 240000 is 32.9, hence 33 rows.
  const Rows first = logProbs(spotter(), std::vector<float>(audio.begin(), audio.begin() + 240000));
  const Rows second = logProbs(spotter(), std::vector<float>(audio.begin() + 208000, audio.end()));
  ASSERT_EQ(first.size(), 188u);
  ASSERT_EQ(second.size(), 33u);
  Rows expected(first.begin(), first.end());
  // The last 25 rows of the first window, 163 to 187, cover the same time as the first 25 of the
  // second, so row 163 is averaged with row 0.
  for (int j = 0; j < 25; ++j) {
    std::vector<float>& row = expected[static_cast<std::size_t>(188 - 25 + j)];
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = logMeanExp(row[k], second[static_cast<std::size_t>(j)][k]);
  }
  // Only the 8 rows past the overlap are new, which makes 188 + 8 = 196 in total.
  expected.insert(expected.end(), second.begin() + 25, second.end());

  const auto result = spotter().spotKeywordsWithLogProbs(audio, vocabulary({}), std::nullopt);
  EXPECT_EQ(result.totalFrames, 196);
  EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188.0 / 16000.0);
  expectRowsNear(result.logProbs, expected, 1e-6f);

  // One sample past a window is chunked; a second chunk ending exactly at the audio's end is
  // the last one.
  const auto encoder = std::make_shared<platform::FaultInjectingModel>(models_->encoder);
  const CtcKeywordSpotter counted = spotterWith(nullptr, encoder);
  // The second window starts at 208000 and holds 32001 samples. That is 25.07 frames, rounded up
  // to 26, so it adds a single row beyond the overlap.
  EXPECT_EQ(logProbs(counted, std::vector<float>(240001, 0.0f)).size(), 188u + 26u - 25u);
  EXPECT_EQ(encoder->callCount(), 2);
  // 208000 + 240000 is exactly 448000, so the second window reaches the end. The call count runs
  // on from the check above: 4 means two more calls and no third window made of overlap alone.
  EXPECT_EQ(logProbs(counted, std::vector<float>(448000, 0.0f)).size(), 188u + 188u - 25u);
  EXPECT_EQ(encoder->callCount(), 4);
}

TEST_F(CtcKeywordSpotterTests, AveragesOverlapRowsAsTheLogOfTheMeanProbability) {
  // In the overlap, class 0 averages 0.2 and 0.6 to 0.4, and class 1 averages 0.8 and 0.4 to 0.6.
  // Averaging the logarithms instead would give about 0.35 for class 0.
  const auto encoder = scriptedEncoder({std::log(0.2f), std::log(0.8f), kMinusInfinity},
                                       {std::log(0.6f), std::log(0.4f), kMinusInfinity});
  const Rows rows = logProbs(spotterWith(nullptr, encoder), std::vector<float>(448000, 0.0f));
  ASSERT_EQ(rows.size(), 351u);
  // Row 162 is the last that comes from the first window alone.
  EXPECT_NEAR(rows[162][0], std::log(0.2f), 1e-6f);
  // The first and last rows of the overlap, to catch a boundary that is off by one. Class 2 is
  // minus infinity in both windows, where subtracting the maximum without care would yield NaN.
  for (const std::size_t t : {163u, 187u}) {
    EXPECT_NEAR(rows[t][0], std::log(0.4f), 1e-6f);
    EXPECT_NEAR(rows[t][1], std::log(0.6f), 1e-6f);
    EXPECT_EQ(rows[t][2], kMinusInfinity);  // not NaN
  }
  // Row 188 is the first that comes from the second window alone, so it carries 0.6 unmixed.
  EXPECT_NEAR(rows[188][0], std::log(0.6f), 1e-6f);
}

// Captures what the encoder receives as "mel_length" for three mel models: one that reports a
// length, one that does not, and one with rank-4 features.
TEST_F(CtcKeywordSpotterTests, TakesTheMelLengthFromTheModelOrTheFeatures) {
  const std::vector<float> audio(16000, 0.0f);
  auto withLength = std::make_shared<testing::RecordingModel>(models_->encoder);
  logProbs(spotterWith(nullptr, withLength), audio);
  // Without the length output the spotter falls back on the features' own frame count. They span
  // the full window, so one second of audio yields 188 here rather than 13.
  const CtcModels withoutOutput = variant("no-mel-length", {.melLengthOutput = false}, {});
  auto fromShape = std::make_shared<testing::RecordingModel>(withoutOutput.encoder);
  logProbs(spotterWith(withoutOutput.melSpectrogram, fromShape), audio);

  // A mel model of rank-4 features: their third dimension, whatever "mel_length" says.
  auto rank4Mel = std::make_shared<platform::MLModelDouble>(models_->melSpectrogram->modelDescription());
  // Deliberately different from the 7 in the features' third dimension, so the check below shows
  // which of the two was used.
  double reportedLength = 3;
  rank4Mel->setHandler([&](const platform::MLModelDouble::Call&) {
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    (*length)[0] = reportedLength;
    return std::map<std::string, MLFeatureValue>{
        {"melspectrogram_features", MLFeatureValue(MLMultiArray::make({1, 80, 7, 1}, MLMultiArrayDataType::float32))},
        {"mel_length", MLFeatureValue(length)}};
  });
  auto rank4Encoder = scriptedEncoder({0, 0, 0}, {0, 0, 0});
  auto recorded = std::make_shared<testing::RecordingModel>(rank4Encoder);
  logProbs(spotterWith(rank4Mel, recorded), audio);

  const auto melLength = [](const testing::RecordingModel& model) {
    // Copied into a local so that the loop walks a container that outlives it; at(0) throws if the
    // encoder was not called at all.
    const auto calls = model.calls();
    for (const auto& input : calls.at(0)) {
      if (input.name == "mel_length") return input.firstValue;
    }
    // No expected length is negative, so a missing input shows up as a mismatch.
    return -1.0;
  };
  EXPECT_EQ(melLength(*withLength), 13);
  EXPECT_EQ(melLength(*fromShape), 188);
  EXPECT_EQ(melLength(*recorded), 7);
  const auto encoderCalls = withLength->calls();
  for (const auto& input : encoderCalls.at(0)) {
    if (input.name != "input_1") continue;
    EXPECT_EQ(input.dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(input.shape, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(input.firstValue, 1.0);
  }

  // A broken length ends in the length check: NaN counts as 0.
  auto brokenMel = std::make_shared<platform::MLModelDouble>(models_->melSpectrogram->modelDescription());
  // The features stay valid at 188 frames, so the reported length alone causes the error: the
  // spotter must not fall back on the shape when a length is present but unusable.
  std::vector<double> lengths = {std::nan(""), 0, -4};
  for (const double length : lengths) {
    brokenMel->setHandler([length](const platform::MLModelDouble::Call&) {
      auto value = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
      (*value)[0] = length;
      return std::map<std::string, MLFeatureValue>{
          {"melspectrogram_features", MLFeatureValue(MLMultiArray::make({1, 1, 188}, MLMultiArrayDataType::float32))},
          {"mel_length", MLFeatureValue(value)}};
    });
    EXPECT_EQ(thrownDescription([&] { logProbs(spotterWith(brokenMel, nullptr), audio); }),
              "ASR processing failed: Invalid mel_length for CTC encoder input");
  }
}

// One utterance is read through several model layouts and number formats, each compared with the
// default fixture's rows.
TEST_F(CtcKeywordSpotterTests, ReadsEveryLayoutOfTheCtcOutputAlike) {
  const std::vector<float> audio =
      testing::ctcFixtureAudio(spoken({14, 15, 3, 19}, 3, 10, 188), kCtcFixtureBlank, 200000);
  const Rows reference = logProbs(spotter(), audio);
  // 200000 × 188 / 240000 is 156.7, rounded up to 157.
  ASSERT_EQ(reference.size(), 157u);
  struct Case {
    std::string name;
    CtcMelOptions mel;
    CtcEncoderOptions encoder;
    float tolerance;
  };
  // The Float16 cases get wider tolerances because half precision rounds the values. The others
  // change only a name or a shape and are held to 1e-6.
  const std::vector<Case> cases = {
      {"post-softmax name, still log-softmaxed", {}, {.rawOutput = false}, 1e-6f},
      {"rank 4", {}, {.layout = CtcEncoderOptions::Layout::rank4}, 1e-6f},
      {"Float16 output", {}, {.float16Output = true}, 0.005f},
      {"one-dimensional audio", {.rank1Audio = true}, {}, 1e-6f},
      {"Float16 audio", {.float16Audio = true}, {}, 0.01f},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const CtcModels models = variant(test.name, test.mel, test.encoder);
    expectRowsNear(logProbs(CtcKeywordSpotter(models, kCtcFixtureBlank), audio), reference,
                   test.tolerance);
  }
  {
    SCOPED_TRACE("padded rows");
    // This switch is not tied to one model, so it is set back to 0 as soon as the padded run ends;
    // otherwise later model outputs would be padded as well.
    platform::ModelRuntimeSwitches::setOutputRowAlignment(64);
    const Rows padded = logProbs(spotter(), audio);
    platform::ModelRuntimeSwitches::setOutputRowAlignment(0);
    // Padding moves rows in memory without changing their values, so exact equality is required.
    // Reading the buffer as if it were contiguous would fail here.
    expectRowsNear(padded, reference, 0.0f);
  }
  // With the batch dimension gone the output is [188, 21], which is refused with its shape in the
  // message.
  const CtcModels rank2 = variant("rank 2", {}, {.layout = CtcEncoderOptions::Layout::rank2});
  EXPECT_EQ(thrownDescription([&] { logProbs(CtcKeywordSpotter(rank2, kCtcFixtureBlank), audio); }),
            "ASR processing failed: Unexpected CTC output rank: [188, 21]");

  // The declared input form reaches the mel model.
  const CtcModels half = variant("half audio", {.rank1Audio = true, .float16Audio = true}, {});
  auto recorded = std::make_shared<testing::RecordingModel>(half.melSpectrogram);
  logProbs(spotterWith(recorded, nullptr), audio);
  const auto melCalls = recorded->calls();
  // The array handed to the mel model has the full window size of 240000, while "audio_length"
  // carries the 200000 real samples. The else branch also pins the input names: anything other
  // than these two fails.
  for (const auto& input : melCalls.at(0)) {
    if (input.name == "audio") {
      EXPECT_EQ(input.dataType, MLMultiArrayDataType::float16);
      EXPECT_EQ(input.shape, std::vector<int>{240000});
    } else {
      EXPECT_EQ(input.name, "audio_length");
      EXPECT_EQ(input.firstValue, 200000);
    }
  }
}

TEST_F(CtcKeywordSpotterTests, ReportsMissingOutputsAndFailedChunks) {
  const std::vector<float> audio(16000, 0.0f);
  auto noMel = std::make_shared<platform::FaultInjectingModel>(models_->melSpectrogram);
  noMel->setOutputTransform(platform::removingFeature("melspectrogram_features"));
  EXPECT_EQ(thrownDescription([&] { logProbs(spotterWith(noMel, nullptr), audio); }),
            "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model");
  auto noHead = std::make_shared<platform::FaultInjectingModel>(models_->encoder);
  // The error names both accepted outputs, because the spotter reads either one; the layout test
  // covers the other.
  noHead->setOutputTransform(platform::removingFeature("ctc_head_raw_output"));
  EXPECT_EQ(thrownDescription([&] { logProbs(spotterWith(nullptr, noHead), audio); }),
            "ASR processing failed: Missing CTC head output from encoder model (expected "
            "ctc_head_raw_output or ctc_head_output)");

  auto failing = std::make_shared<platform::FaultInjectingModel>(models_->encoder);
  // 300000 samples need two windows, so this fails the second after the first has succeeded. The
  // error must reach the caller instead of a partial result.
  failing->failOnCall(2);
  EXPECT_THROW(logProbs(spotterWith(nullptr, failing), std::vector<float>(300000, 0.0f)),
               platform::Error);
  // Two calls in total means the failed window was not tried again.
  EXPECT_EQ(failing->callCount(), 2);

}

TEST_F(CtcKeywordSpotterTests, ReadsNothingOutsideTheCtcOutput) {
  // A zero-sized output, a batch of 0 included, is no error: no rows, and the empty result. An
  // output whose strides reach past its storage is refused before anything is read.
  const struct {
    const char* name;
    std::vector<int> shape;
    std::vector<int> strides;
    // Null marks a case that must succeed with an empty result; otherwise this is the exact
    // message expected.
    const char* error;
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
  } cases[] = {
      {"no frames", {1, 0, 21}, {0, 21, 1}, nullptr},
      {"batch 0", {0, kCtcFixtureFrames, 21}, {kCtcFixtureFrames * 21, 21, 1}, nullptr},
      {"batch 0 of rank 4", {0, 21, 1, kCtcFixtureFrames}, {21 * kCtcFixtureFrames, kCtcFixtureFrames, kCtcFixtureFrames, 1}, nullptr},
      {"rows overlapping past the end", {1, kCtcFixtureFrames, 21}, {kCtcFixtureFrames * 21, 21, 21},
       "ASR processing failed: CTC output [1, 188, 21] with strides [3948, 21, 21] reaches past its storage"},
      {"Float16 classes past the end", {1, 21, 1, kCtcFixtureFrames}, {21 * kCtcFixtureFrames, kCtcFixtureFrames, 1, 21},
       "ASR processing failed: CTC output [1, 21, 1, 188] with strides [3948, 188, 1, 21] reaches past its "
       "storage",
       MLMultiArrayDataType::float16},
  };
  // For 188 × 21 = 3948 values the last valid index is 3947. Strides of 21 and 21 put the last
  // element at 187 × 21 + 20 × 21 = 4347, and the Float16 case puts it at 20 × 188 + 187 × 21 =
  // 7687.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = std::make_shared<platform::MLModelDouble>(models_->encoder->modelDescription());
    encoder->setHandler([&](const platform::MLModelDouble::Call&) {
      return std::map<std::string, MLFeatureValue>{
          {"ctc_head_raw_output",
           MLFeatureValue(platform::makeStridedArray(c.shape, c.type, c.strides))}};
    });
    // 300000 samples take two windows, so joining empty windows is covered too, and a real term
    // makes the search face a table without rows.
    const auto spot = [&] {
      return spotterWith(nullptr, encoder).spotKeywordsWithLogProbs(
          std::vector<float>(300000, 0.0f), vocabulary({term("kelso", CtcFixtureTerms::kelso)}), -100.0f);
    };
    if (c.error) {
      EXPECT_EQ(thrownDescription(spot), c.error);
      continue;
    }
    const auto result = spot();
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(result.totalFrames, 0);
  }
}

TEST_F(CtcKeywordSpotterTests, SpotsTermsInVocabularyOrder) {
  // "kelso" early, "tern" late, "orca" twice.
  std::vector<int> frames = spoken({14, 15}, 3, 10, 60);
  // Each orca block is 20 frames long, so after the first 60 frames the word is spoken at 60 to 65
  // and again at 80 to 85. "tern" follows at 100 to 105.
  const std::vector<int> orca = spoken({16, 17}, 3, 0, 20);
  frames.insert(frames.end(), orca.begin(), orca.end());
  frames.insert(frames.end(), orca.begin(), orca.end());
  const std::vector<int> tern = spoken({18, 19}, 3, 0, 30);
  frames.insert(frames.end(), tern.begin(), tern.end());
  const std::vector<float> audio = testing::ctcFixtureAudio(frames, kCtcFixtureBlank, 240000);

  const CustomVocabularyContext context = vocabulary({
      term("tern", CtcFixtureTerms::tern),
      term("kelso", CtcFixtureTerms::kelso),
      term("Kelso again", CtcFixtureTerms::kelso),
      term("orca", std::nullopt, CtcFixtureTerms::orca),   // tokenIds serve without CTC ids
      term("ka", CtcFixtureTerms::kelso),                  // shorter than minTermLength
      term("empty ids", std::vector<int>{}, CtcFixtureTerms::kelso),
      term("nothing", std::nullopt),
  });
  // Neighbouring classes score −4 here, so a floor of −1 keeps out the near misses.
  const auto result = spotter().spotKeywordsWithLogProbs(audio, context, -1.0f);
  // Detections come out grouped by term in vocabulary order, not by time: "tern" is spoken last
  // but listed first. Two terms with the same ids each report their own hit.
  std::vector<std::string> texts;
  for (const auto& detection : result.detections) {
    texts.push_back(detection.term.text());
    EXPECT_EQ(detection.totalFrames, 188);
    EXPECT_DOUBLE_EQ(detection.startTime, result.frameDuration * detection.startFrame);
    EXPECT_DOUBLE_EQ(detection.endTime, result.frameDuration * detection.endFrame);
    EXPECT_GT(detection.score, -0.1f);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"tern", "kelso", "Kelso again", "orca", "orca"}));
  // A fresh start beats staying: "kelso" begins on the last frame of its first piece.
  EXPECT_EQ(result.detections[1].startFrame, 12);
  // The end frame is exclusive. Class 14 is spoken in frames 10 to 12 and class 15 from 13, so the
  // match covers frames 12 and 13 and ends at 14.
  EXPECT_EQ(result.detections[1].endFrame, 14);
  // Within one term, repeated hits are ordered by time.
  EXPECT_LT(result.detections[3].startFrame, result.detections[4].startFrame);
  EXPECT_EQ(result.totalFrames, 188);

  // Empty audio gives an empty result with a frame duration of 0 rather than an error.
  const auto empty = spotter().spotKeywordsWithLogProbs({}, context, std::nullopt);
  EXPECT_TRUE(empty.detections.empty() && empty.logProbs.empty());
  EXPECT_EQ(empty.frameDuration, 0.0);
}

TEST_F(CtcKeywordSpotterTests, HoldsLongerTermsToALowerFloor) {
  // Six frames that speak tokens 0 … 5 at −12.5 each, three frames that speak 6 … 8 at −11.
  Rows rows;
  for (int t = 0; t < 9; ++t) {
    std::vector<float> row(10, -100.0f);
    // Each frame favours one token and sets the rest to −100, so each term has one good path, and
    // its score is the mean over its tokens: −12.5 for the long term, −11 for the short one.
    row[static_cast<std::size_t>(t)] = t < 6 ? -12.5f : -11.0f;
    rows.push_back(row);
  }
  const CustomVocabularyContext context = vocabulary({
      term("six tokens", std::vector<int>{0, 1, 2, 3, 4, 5}),
      term("three tokens", std::vector<int>{6, 7, 8}),
  });
  const auto texts = [&](std::optional<float> minScore) {
    std::vector<std::string> found;
    for (const auto& d : spotter().spotKeywordsFromLogProbs(rows, 0.5, context, minScore).detections) {
      found.push_back(d.term.text());
    }
    return found;
  };
  // Without a minimum every term is held to −15; with one, each token beyond three lowers it by 1.
  EXPECT_EQ(texts(std::nullopt), (std::vector<std::string>{"six tokens", "three tokens"}));
  // The six-token floor is −10 − 3 = −13, which −12.5 clears; the three-token floor stays at −10,
  // and −11 misses it.
  EXPECT_EQ(texts(-10.0f), std::vector<std::string>{"six tokens"});
  // The short term scores exactly its floor of −11 and is kept, so the comparison is inclusive.
  EXPECT_EQ(texts(-11.0f), (std::vector<std::string>{"six tokens", "three tokens"}));
  // The floors are now −12 and −9, and both terms fall short.
  EXPECT_EQ(texts(-9.0f), std::vector<std::string>{});
  const auto result = spotter().spotKeywordsFromLogProbs(rows, 0.5, context, std::nullopt);
  EXPECT_EQ(result.totalFrames, 9);
  EXPECT_EQ(result.frameDuration, 0.5);
  EXPECT_DOUBLE_EQ(result.detections[0].endTime, 3.0);
  // Without rows, the frame duration passed in is dropped and 0 is reported.
  const auto nothing = spotter().spotKeywordsFromLogProbs({}, 0.5, context, std::nullopt);
  EXPECT_EQ(nothing.frameDuration, 0.0);
  EXPECT_EQ(nothing.totalFrames, 0);
}

TEST_F(CtcKeywordSpotterTests, ALargeVocabularyFindsWhatEachTermFindsAlone) {
  // Enough terms that they are searched in groups, some skipped among them, over rows in which
  // every term has hits.
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> entry(-6.0f, 0.0f);
  Rows rows(120, std::vector<float>(12));
  for (std::vector<float>& row : rows) {
    for (float& value : row) value = entry(engine);
  }
  std::vector<CustomVocabularyTerm> terms;
  for (int i = 0; i < 300; ++i) {
    // Terms have 1 to 4 ids, each from 0 to 10, so they stay within the 12 classes of a row.
    std::vector<int> ids(static_cast<std::size_t>(1 + i % 4));
    for (int& id : ids) id = static_cast<int>(engine() % 11);
    // Every seventh term gets a two-letter text, below the minimum length of 3. These skipped
    // terms must not shift the results of their neighbours.
    terms.push_back(term(i % 7 == 3 ? "ab" : "term " + std::to_string(i), ids));
  }
  const CustomVocabularyContext context = vocabulary(terms);
  const auto together = spotter().spotKeywordsFromLogProbs(rows, 0.5, context, -4.0f).detections;
  std::vector<CtcKeywordSpotter::KeywordDetection> alone;
  for (const CustomVocabularyTerm& each : terms) {
    // Searching terms one by one, in the same order, gives the reference list. It goes through the
    // other entry point, so the two are also checked against each other.
    for (const auto& detection : spotter().detectionsFromLogProbs(rows, 0.5, vocabulary({each}), -4.0f)) {
      alone.push_back(detection);
    }
  }
  ASSERT_EQ(together.size(), alone.size());
  // Guards against a comparison that passes because hardly anything was found.
  ASSERT_GT(together.size(), 200u);
  // Scores are compared exactly: grouping the terms must not change the arithmetic for any of
  // them.
  for (std::size_t i = 0; i < together.size(); ++i) {
    EXPECT_EQ(together[i].term.text(), alone[i].term.text());
    EXPECT_EQ(together[i].score, alone[i].score);
    EXPECT_EQ(together[i].startFrame, alone[i].startFrame);
    EXPECT_EQ(together[i].endFrame, alone[i].endFrame);
  }
}

TEST_F(CtcKeywordSpotterTests, AppliesLogSoftmaxWithTemperatureAndBlankBias) {
  // The middle row is empty and has to come back empty, without disturbing the rows around it.
  const Rows logits = {{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f, 0.0f}};
  const Rows plain = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 0.0f);
  // The largest logit, 3, is subtracted first, leaving −2, −1 and 0. Their log-sum is about 0.408,
  // so the row becomes −2.408, −1.408 and −0.408.
  const float logSum = std::log(std::exp(-2.0f) + std::exp(-1.0f) + 1.0f);
  expectRowsNear(plain, {{-2.0f - logSum, -1.0f - logSum, -logSum}, {}, {-std::log(3.0f), -std::log(3.0f), -std::log(3.0f)}}, 1e-6f);
  const Rows biased = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 2.0f);
  // The bias is subtracted from the blank class after the softmax and the row is not normalised
  // again, which is why class 0 below keeps its exact value.
  EXPECT_FLOAT_EQ(biased[0][2], plain[0][2] - 2.0f);
  EXPECT_FLOAT_EQ(biased[2][2], plain[2][2] - 2.0f);
  EXPECT_EQ(biased[0][0], plain[0][0]);
  // Outside the row the bias lands nowhere; a temperature divides first.
  EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(logits, 7, 1.0f, 2.0f), plain);
  // Dividing 2 and 4 by a temperature of 2 gives 1 and 2, so both calls must agree.
  expectRowsNear(CtcKeywordSpotter::applyLogSoftmax({{2.0f, 4.0f}}, 0, 2.0f, 0.0f),
                 CtcKeywordSpotter::applyLogSoftmax({{1.0f, 2.0f}}, 0, 1.0f, 0.0f), 1e-7f);
}

TEST_F(CtcKeywordSpotterTests, ConcurrentCallsOnOneSpotterAgree) {
  // 300000 samples make each call run two windows. The word sits at frames 100 to 105, before the
  // overlap starts at 163.
  const std::vector<float> audio =
      testing::ctcFixtureAudio(spoken({14, 15}, 3, 100, 300), kCtcFixtureBlank, 300000);
  const CustomVocabularyContext context = vocabulary({term("kelso", CtcFixtureTerms::kelso)});
  const CtcKeywordSpotter shared = spotter();
  CtcKeywordSpotter::SpotKeywordsResult results[2];
  // Each thread writes its own array element, so the spotter and its models are the only things
  // they share.
  std::thread first([&] { results[0] = shared.spotKeywordsWithLogProbs(audio, context, std::nullopt); });
  std::thread second([&] { results[1] = shared.spotKeywordsWithLogProbs(audio, context, std::nullopt); });
  // Both joins must come before the results are read, and the locals captured by reference have to
  // outlive the threads.
  first.join();
  second.join();
  EXPECT_EQ(results[0].logProbs, results[1].logProbs);
  // Stops the test here if nothing was found, since the checks below index the first detection.
  ASSERT_FALSE(results[0].detections.empty());
  ASSERT_EQ(results[0].detections.size(), results[1].detections.size());
  EXPECT_EQ(results[0].detections[0].startFrame, results[1].detections[0].startFrame);
  EXPECT_EQ(results[0].detections[0].score, results[1].detections[0].score);
}

}  // namespace
}  // namespace sonarelle
