// The decoder on real builder-made models: planned audio through the fixture front end decodes to
// exactly its plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Shared/MLModelOperations.h"
#include "TdtFixtureModels.h"
#include "TdtPlan.h"
#include "TemporaryDirectory.h"

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::ASRConfig;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::TdtConfig;
using sonarelle::TdtDecoderState;
using sonarelle::TdtDecoderV3;
using sonarelle::TdtHypothesis;
using namespace sonarelle::testing;

// What the decoder needs from the front end. The sequence length is the one the model reports for
// the padded window, while the audio frames are counted from the samples before padding, so the
// two can differ.
struct EncodedWindow {
  std::shared_ptr<MLMultiArray> encoderOutput;
  int encoderSequenceLength = 0;
  int actualAudioFrames = 0;
};

// Throws instead of returning null, so a model lacking an output fails with that output's name
// rather than at a later dereference.
std::shared_ptr<MLMultiArray> arrayNamed(const platform::MLFeatureProvider& provider,
                                         const char* name) {
  auto array = sonarelle::multiArrayFeature(provider, name);
  if (!array) throw std::runtime_error(std::string("no output ") + name);
  return array;
}

// The samples zero-padded to one window, through the preprocessor and, for a split front end,
// the encoder.
EncodedWindow encode(const AsrModels& models, const std::vector<float>& samples) {
  // The array has a fixed length and std::copy does not check it, so samples must not exceed
  // kFixtureWindowSamples.
  auto audio = MLMultiArray::make({1, kFixtureWindowSamples}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), static_cast<float*>(audio->dataPointer()));
  // The length passed is the real sample count, which tells the model where the padding starts.
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  (*length)[0] = static_cast<double>(samples.size());
  auto output = models.preprocessor->prediction(platform::MLDictionaryFeatureProvider(
      {{"audio_signal", MLFeatureValue(audio)}, {"audio_length", MLFeatureValue(length)}}));
  // A fused front end skips this step: its preprocessor output already holds "encoder" and
  // "encoder_length", which are read below in both cases.
  if (models.usesSplitFrontend()) {
    output = models.encoder->prediction(platform::MLDictionaryFeatureProvider(
        {{"mel", MLFeatureValue(arrayNamed(*output, "mel"))},
         {"mel_length", MLFeatureValue(arrayNamed(*output, "mel_length"))}}));
  }
  // Rounds up, so a partly filled last frame counts. 192,000 samples at 1,280 a frame give 150;
  // one sample more would give 151.
  const int frames =
      static_cast<int>((samples.size() + kSamplesPerEncoderFrame - 1) / kSamplesPerEncoderFrame);
  return {arrayNamed(*output, "encoder"),
          static_cast<int>((*arrayNamed(*output, "encoder_length"))[0]), frames};
}

// The blank id and encoder width must be those of the version the models were built for; otherwise
// blanks would be taken for tokens or the encoder output refused for its width.
TdtDecoderV3 decoderFor(AsrModelVersion version) {
  TdtConfig tdt;
  tdt.blankId = version.blankId();
  return TdtDecoderV3{
      sonarelle::AppLogger("TDT"), ASRConfig(16000, tdt, version.encoderHiddenSize()), {}};
}

// Labels below 1,024 serve every version.
const TokenPlan kPlan{{3, 100, 2, 0},  {5, 700, 0, 1}, {6, 1023, 4, 2}, {10, 0, 1, 3},
                      {11, 424, 3, 0}, {40, 17, 1, 1}, {41, 18, 0, 2},  {140, 512, 2, 2}};
// 150 frames leave room after the plan's last token at frame 140, so it is decoded well before the
// end of the audio.
constexpr int kPlanSamples = 150 * kSamplesPerEncoderFrame;

// Floats are compared exactly, confidences and score included, so the expected values must be
// computed just as the decoder computes them.
void expectPlan(const TdtHypothesis& hypothesis, const ExpectedTokens& expected) {
  EXPECT_EQ(hypothesis.ySequence, expected.ids);
  EXPECT_EQ(hypothesis.timestamps, expected.frames);
  EXPECT_EQ(hypothesis.tokenDurations, expected.durations);
  EXPECT_EQ(hypothesis.tokenConfidences, expected.confidences);
  EXPECT_EQ(hypothesis.score, expected.score);
  EXPECT_TRUE(hypothesis.suppressedTokens.empty());
}

TEST(TdtDecoderV3FixtureModelTests, PlannedAudioDecodesToItsPlan) {
  struct Case {
    const char* name;
    TdtModelSetOptions options;
  };
  const Case cases[] = {
      {"v3, [1, W, T]", {.version = AsrModelVersion::v3}},
      {"v3, [1, T, W], projection [1, 1, 640]",
       {.version = AsrModelVersion::v3,
        .encoderLayout = EncoderLayout::timeMajor,
        .projectionLayout = ProjectionLayout::hiddenOnAxis2}},
      {"fused front end, one layer", {.version = AsrModelVersion::tdtCtc110m}},
  };
  // Declared outside the loop so the written model files outlive the models loaded from them. Each
  // case writes to a subdirectory of its own name.
  platform::testing::TemporaryDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AsrModelVersion version = c.options.version;
    const AsrModels models =
        loadTdtModelSet(writeTdtModelSet(directory.path() / c.name, c.options), c.options);
    const std::vector<float> audio =
        planAudio(kPlan, kPlanSamples, version.blankId(), frameRange(20, 30));
    const EncodedWindow window = encode(models, audio);
    EXPECT_EQ(window.encoderSequenceLength, 151);  // (192,000 / 160 + 1 + 7) / 8
    EXPECT_EQ(window.actualAudioFrames, 150);

    // The layer count sets the first dimension of the state arrays and differs between versions;
    // the fused case has one layer.
    TdtDecoderState state = TdtDecoderState::make(version.decoderLayers());
    // These pointers are kept to show afterwards that the decode wrote into the same arrays and
    // did not replace them.
    const auto hidden = state.hiddenState;
    const auto cell = state.cellState;
    const TdtHypothesis hypothesis = decoderFor(version).decodeWithTimings(
        window.encoderOutput, window.encoderSequenceLength, window.actualAudioFrames,
        *models.decoder, *models.joint, state, {.isLastChunk = true, .globalFrameOffset = 40});
    // The global offset of 40 shifts the reported frames only: the token planned at frame 3 is
    // reported at 43.
    expectPlan(hypothesis, expectedTokens(kPlan, 40));
    EXPECT_EQ(hypothesis.lastToken, kPlan.back().label);

    // The prediction network wrote into the state's own arrays: priming and one step a token.
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
    const std::vector<double> h = platform::valuesOf(*hidden);
    EXPECT_EQ(h.size(), static_cast<std::size_t>(version.decoderLayers() * 640));
    // Each prediction step adds 1 to every hidden element. One priming step and the plan's 8
    // tokens make 9, so a skipped or repeated step changes the value.
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](double v) { return v == 1.0 + kPlan.size(); }));
    const std::vector<double> cells = platform::valuesOf(*cell);
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](double v) { return v == 0; }));
    EXPECT_EQ(state.lastToken, kPlan.back().label);
    // A last chunk has no successor, so no jump is left behind.
    EXPECT_FALSE(state.timeJump);
  }
}

TEST(TdtDecoderV3FixtureModelTests, TheTopKVariantFeedsTheLanguageFilter) {
  // The joint's candidates for label k are k, k + 1, k + 2 with logits 0, −1, −2; only 101 and
  // 702 are Cyrillic.
  const TdtModelSetOptions options{.topK = 3,
                                   .pieces = {{101, "\u2581\u043f\u0440\u0438"}, {702, "\u0442\u044b"}}};
  platform::testing::TemporaryDirectory directory;
  const AsrModels models = loadTdtModelSet(writeTdtModelSet(directory.path() / "v3", options), options);
  const TokenPlan plan{{3, 100, 1, 0}, {5, 700, 1, 0}, {9, 300, 1, 0}};
  const EncodedWindow window = encode(models, planAudio(plan, kPlanSamples, 8192));
  // Softmax shares of the logits 0, −1 and −2: about 0.245 for the second candidate and 0.090 for
  // the third. A replaced token gets this share as its confidence instead of the joint's own 0.9.
  const float second = std::exp(-1.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f));
  const float third = std::exp(-2.0f) / (1 + std::exp(-1.0f) + std::exp(-2.0f));
  struct Case {
    std::optional<sonarelle::Language> language;
    std::vector<int> ids;
    std::vector<float> confidences;
  };
  // With Russian, 100 gives way to its second candidate 101 and 700 to its third, 702. None of
  // 300, 301 and 302 is Cyrillic, so 300 stays with its own confidence. The last case still passes
  // the vocabulary, which shows that the language is what turns the filter on.
  const Case cases[] = {
      {sonarelle::Language::russian, {101, 702, 300}, {second, third, 0.9f}},
      {sonarelle::Language::english, {100, 700, 300}, {0.9f, 0.9f, 0.9f}},
      {std::nullopt, {100, 700, 300}, {0.9f, 0.9f, 0.9f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? "with a language" : "without a language");
    // Decoding changes the state, so each case starts from a new one.
    TdtDecoderState state = TdtDecoderState::make(2);
    const TdtHypothesis hypothesis = decoderFor(AsrModelVersion::v3).decodeWithTimings(
        window.encoderOutput, window.encoderSequenceLength, window.actualAudioFrames, *models.decoder,
        *models.joint, state, {.language = c.language, .vocabulary = &models.vocabulary});
    EXPECT_EQ(hypothesis.ySequence, c.ids);
    ASSERT_EQ(hypothesis.tokenConfidences.size(), c.confidences.size());
    for (std::size_t i = 0; i < c.confidences.size(); ++i) {
      EXPECT_FLOAT_EQ(hypothesis.tokenConfidences[i], c.confidences[i]);
    }
  }
}

// Each thread has its own decoder and state; only the decoder and joint models are shared. The two
// plans differ, so results mixed up between the threads would not match either expectation.
TEST(TdtDecoderV3FixtureModelTests, TwoDecodesShareOneModelPairAcrossThreads) {
  platform::testing::TemporaryDirectory directory;
  const AsrModels models = loadTdtModelSet(writeTdtModelSet(directory.path() / "v3"));
  const TokenPlan other{
      {2, 900, 1, 1}, {9, 901, 4, 0}, {13, 902, 0, 3}, {14, 903, 2, 2}, {100, 904, 1, 0}};
  const TokenPlan* plans[] = {&kPlan, &other};
  EncodedWindow windows[2];
  // Encoding is done before the threads start, so that only the decoding runs concurrently.
  for (int i = 0; i < 2; ++i) windows[i] = encode(models, planAudio(*plans[i], kPlanSamples, 8192));

  // Each thread writes its own row only, and the rows are read after the joins, so no lock is
  // needed.
  TdtHypothesis results[2][4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      const TdtDecoderV3 decoder = decoderFor(AsrModelVersion::v3);
      TdtDecoderState state = TdtDecoderState::make(2);
      for (TdtHypothesis& result : results[i]) {
        result =
            decoder.decodeWithTimings(windows[i].encoderOutput, windows[i].encoderSequenceLength,
                                      windows[i].actualAudioFrames, *models.decoder, *models.joint,
                                      state, {.isLastChunk = true});
        // Without a fresh state the next round would begin from this round's last token instead of
        // priming with the blank.
        state = TdtDecoderState::make(2);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) {
    for (const TdtHypothesis& result : results[i]) {
      SCOPED_TRACE(i);
      expectPlan(result, expectedTokens(*plans[i]));
    }
  }
}

}  // namespace
