// The embedding-model wrapper: what it learns from the models' descriptions, its batch runners,
// re-centring on signal, and span embedding.
#include <gtest/gtest.h>

#include <cmath>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "Diarizer/Offline/Extraction/SilenceAwareFbank.h"
#include "Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "ExtractionDoubles.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "Shared/ArrayAudioSampleSource.h"

namespace sonarelle {

// Reaches the wrapper's building blocks.
struct OfflineEmbeddingExtractorTesting {
  using Array = std::shared_ptr<platform::MLMultiArray>;
  static std::vector<Array> runFbankBatch(const OfflineEmbeddingExtractor& e, const std::vector<Array>& audio) {
    return e.runFbankBatch(audio);
  }
  static std::vector<std::vector<float>> runEmbeddingBatch(const OfflineEmbeddingExtractor& e,
                                                           const std::vector<Array>& features, const Array& weights) {
    return e.runEmbeddingBatch(features, weights);
  }
  // The vector's size goes along as the sample count, so a test controls how much of the input is
  // filled by the length it passes.
  static Array prepareFbankInput(const OfflineEmbeddingExtractor& e, const std::vector<float>& samples) {
    return e.prepareFbankInput(samples.data(), static_cast<std::int64_t>(samples.size()));
  }
  static Array prepareWeightsInput(const OfflineEmbeddingExtractor& e, const std::vector<float>& weights) {
    return e.prepareWeightsInput(weights);
  }
  static void recenterOnSignal(platform::MLMultiArray& features, const platform::MLMultiArray& audio) {
    OfflineEmbeddingExtractor::recenterOnSignal(features, audio);
  }
};

namespace testing {
namespace {

using platform::FaultInjectingModel;

using Kind = OfflineDiarizationError::Kind;
using Peer = OfflineEmbeddingExtractorTesting;
using Range = OfflineEmbeddingExtractor::SampleIndexRange;

// No handler is set: these doubles serve tests that need nothing beyond what the extractor reads
// from the descriptions at construction.
std::shared_ptr<platform::MLModelDouble> describedModel(
    std::map<std::string, platform::MLFeatureDescription> inputs,
    std::map<std::string, platform::MLFeatureDescription> outputs) {
  platform::MLModelDescription description;
  description.inputDescriptionsByName = std::move(inputs);
  description.outputDescriptionsByName = std::move(outputs);
  return std::make_shared<platform::MLModelDouble>(description);
}

TEST(OfflineEmbeddingExtractorTests, ModelsWithoutARequiredFeatureAreRefused) {
  const auto fbankIn = arrayFeature("audio", {1, 1, 160000});
  const auto fbankOut = arrayFeature("fbank_features");
  const auto features = arrayFeature("fbank_features");
  const auto weights = arrayFeature("weights", {1, 589});
  const auto embedding = arrayFeature("embedding");
  // A feature with the right name but the wrong type. It shows that the check looks at the type
  // and not just at whether the name is present.
  platform::MLFeatureDescription untyped;
  untyped.name = "fbank_features";
  untyped.type = platform::MLFeatureType::double_;
  struct Case {
    std::shared_ptr<platform::MLModelDouble> fbank, embedding;
    std::string message;
  };
  // Each case spoils one feature and leaves the other four valid, so the message can be traced to
  // that feature.
  const std::vector<Case> cases = {
      {describedModel({}, {{"fbank_features", fbankOut}}), describedModel({{"fbank_features", features}, {"weights", weights}}, {{"embedding", embedding}}),
       "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {describedModel({{"audio", fbankIn}}, {{"fbank_features", untyped}}), describedModel({{"fbank_features", features}, {"weights", weights}}, {{"embedding", embedding}}),
       "FBANK model missing `fbank_features` multiarray output"},
      {describedModel({{"audio", fbankIn}}, {{"fbank_features", fbankOut}}), describedModel({{"weights", weights}}, {{"embedding", embedding}}),
       "Embedding model missing `fbank_features` multiarray input"},
      {describedModel({{"audio", fbankIn}}, {{"fbank_features", fbankOut}}), describedModel({{"fbank_features", features}}, {{"embedding", embedding}}),
       "Embedding model missing `weights` multiarray input"},
      {describedModel({{"audio", fbankIn}}, {{"fbank_features", fbankOut}}), describedModel({{"fbank_features", features}, {"weights", weights}}, {}),
       "Embedding model missing `embedding` multiarray output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    platform::LogCapture capture;
    try {
      // The constructor itself must throw; no prediction is made, and no PLDA transform is needed
      // to get this far.
      OfflineEmbeddingExtractor(c.fbank, c.embedding, std::nullopt, OfflineDiarizerConfig::default_());
      ADD_FAILURE() << "accepted";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    // The same text must also reach the log at error level, so the cause shows even where a caller
    // hides the exception.
    bool logged = false;
    for (const platform::LogRecord& record : capture.records()) {
      logged |= record.type == platform::OSLogType::error && record.message == c.message;
    }
    EXPECT_TRUE(logged);
  }
}

TEST(OfflineEmbeddingExtractorTests, OpenDimensionsFallBackToTheWindowAndTheMaskLength) {
  // Builds a constraint from up to three sources of shape: the plain shape, a list of allowed
  // shapes, and a range for each dimension.
  auto constraint = [](std::vector<int> shape, std::vector<std::vector<int>> enumerated = {},
                       std::vector<platform::MLSizeRange> ranges = {}) {
    platform::MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    c.shapeConstraint.enumeratedShapes = std::move(enumerated);
    c.shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return c;
  };
  struct Case {
    std::string name;
    platform::MLMultiArrayConstraint audio, weights;
    int batchSize;
    std::vector<int> fbankShape;
    int audioSamples;
    std::vector<int> weightShape;
    int weightFrames;
    int batchLimit;
  };
  // An open last mask dimension takes the known one before it, so {1, 500, -1} becomes {1, 500,
  // 500}; with nothing known it is 589. An enumerated audio shape wins over the plain one. Ranges
  // give their lower bounds, with 0 raised to 1, hence {1, 1, 16000}. The window stays at 160000
  // samples whatever the input shape, and batch sizes 0 and 100 are held to 1 and 32.
  const std::vector<Case> cases = {
      {"fixed shapes", constraint({1, 1, 160000}), constraint({1, 589}), 32, {1, 1, 160000}, 160000, {1, 589}, 589, 32},
      {"flexible last mask dimension", constraint({1, 1, 160000}), constraint({1, 500, -1}), 0, {1, 1, 160000}, 160000, {1, 500, 500}, 500, 1},
      {"nothing known about the mask", constraint({1, 1, 160000}), constraint({}), 100, {1, 1, 160000}, 160000, {1, 589}, 589, 32},
      {"longer audio input", constraint({1, 1, 200000}), constraint({1, 589}), 8, {1, 1, 200000}, 160000, {1, 589}, 589, 8},
      {"enumerated audio shape", constraint({1, 160000}, {{1, 1, 160000}}), constraint({0, 0}), 32, {1, 1, 160000}, 160000, {1, 589}, 589, 32},
      {"ranged audio shape", constraint({}, {}, {{1, 32}, {0, 2}, {16000, 1}}), constraint({1, 589}), 32, {1, 1, 16000}, 160000, {1, 589}, 589, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MLFeatureDescription audio = arrayFeature("audio"), weights = arrayFeature("weights");
    // The helper's description supplies the name and type, and the case's constraint replaces
    // whatever shape it had.
    audio.multiArrayConstraint = c.audio;
    weights.multiArrayConstraint = c.weights;
    OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
    config.embedding.batchSize = c.batchSize;
    const OfflineEmbeddingExtractor extractor(
        describedModel({{"audio", audio}}, {{"fbank_features", arrayFeature("fbank_features")}}),
        describedModel({{"fbank_features", arrayFeature("fbank_features")}, {"weights", weights}},
                       {{"embedding", arrayFeature("embedding")}}),
        std::nullopt, config);
    EXPECT_EQ(extractor.fbankInputShape, c.fbankShape);
    EXPECT_EQ(extractor.audioSampleCount, c.audioSamples);
    EXPECT_EQ(extractor.weightInputShape, c.weightShape);
    EXPECT_EQ(extractor.weightFrameCount, c.weightFrames);
    EXPECT_EQ(extractor.modelBatchLimit, c.batchLimit);
  }
}

TEST(OfflineEmbeddingExtractorTests, InputsHoldTheWindowFollowedByZeros) {
  // Three lengths are kept apart here: the model takes 200000 samples, the test offers 170000 and
  // the window is 160000. The smallest one decides how much is copied.
  ScriptedEmbeddingStack stack(200000);
  const OfflineEmbeddingExtractor extractor = stack.extractor(OfflineDiarizerConfig::default_());
  const std::vector<float> samples(170000, 0.5f);
  const std::vector<float> audio = floatsOf(*Peer::prepareFbankInput(extractor, samples));
  ASSERT_EQ(audio.size(), 200000u);
  EXPECT_EQ(audio[159999], 0.5f);
  EXPECT_EQ(audio[160000], 0.0f);  // only one window of the input is filled
  EXPECT_EQ(audio[199999], 0.0f);
  // Unlike the masks in the streaming loop, weights given here are not stretched to the model's
  // length: three values stay in front and zeros follow.
  const std::vector<float> weights = floatsOf(*Peer::prepareWeightsInput(extractor, {1, 2, 3}));
  ASSERT_EQ(weights.size(), 589u);
  EXPECT_EQ((std::vector<float>(weights.begin(), weights.begin() + 4)), (std::vector<float>{1, 2, 3, 0}));
}

TEST(OfflineEmbeddingExtractorTests, BatchRunnersRefuseWrongCountsAndMissingOutputs) {
  ScriptedEmbeddingStack stack;
  // The wrappers start without faults and pass calls to the scripted models. The test switches
  // faults on step by step, so the features made before the first fault can be reused later.
  auto fbank = std::make_shared<FaultInjectingModel>(stack.fbank);
  auto embedding = std::make_shared<FaultInjectingModel>(stack.embedding);
  const OfflineEmbeddingExtractor extractor(fbank, embedding, std::nullopt, OfflineDiarizerConfig::default_());
  const auto audio = Peer::prepareFbankInput(extractor, std::vector<float>(10, 1.0f));
  const auto weights = Peer::prepareWeightsInput(extractor, {1});
  // The same array may stand in a batch twice; each entry still counts as an input with its own
  // output.
  const auto features = Peer::runFbankBatch(extractor, {audio, audio});
  ASSERT_EQ(features.size(), 2u);
  // One weights array serves the whole batch, paired with each of the two feature arrays.
  EXPECT_EQ(Peer::runEmbeddingBatch(extractor, features, weights).size(), 2u);
  EXPECT_TRUE(Peer::runFbankBatch(extractor, {}).empty());
  // Still one call: the empty batch returned without reaching the model.
  EXPECT_EQ(fbank->callCount(), 1);

  // Catches the diarization error alone, so an exception of another type escapes and fails the
  // test. The fallback text makes a missing error show up as a plain mismatch.
  auto messageOf = [](const std::function<void()>& body) {
    try {
      body();
    } catch (const OfflineDiarizationError& error) {
      return error.message();
    }
    return std::string("no error");
  };
  // Two inputs give one output with −1 and three with +1, so both too few and too many are
  // refused, rather than results being paired with the wrong inputs.
  fbank->setBatchResultDelta(-1);
  embedding->setBatchResultDelta(1);
  EXPECT_EQ(messageOf([&] { Peer::runFbankBatch(extractor, {audio, audio}); }), "FBANK batch produced 1 outputs for 2 inputs");
  EXPECT_EQ(messageOf([&] { Peer::runEmbeddingBatch(extractor, features, weights); }),
            "Embedding batch produced 3 outputs for 2 inputs");
  // The counts are put right again; otherwise the count check would fail first and hide the
  // missing output.
  fbank->setBatchResultDelta(0);
  embedding->setBatchResultDelta(0);
  // Replaces the model's answer with one that has a valid array under an unexpected name.
  const auto renamed = [](std::shared_ptr<platform::MLFeatureProvider>) -> std::shared_ptr<platform::MLFeatureProvider> {
    return std::make_shared<platform::MLDictionaryFeatureProvider>(
        std::map<std::string, platform::MLFeatureValue>{{"other", platform::MLFeatureValue(floatArray({1}, {0}))}});
  };
  fbank->setOutputTransform(renamed);
  embedding->setOutputTransform(renamed);
  EXPECT_EQ(messageOf([&] { Peer::runFbankBatch(extractor, {audio, audio}); }),
            "FBANK model missing fbank_features output at batch index 0");
  EXPECT_EQ(messageOf([&] { Peer::runEmbeddingBatch(extractor, features, weights); }),
            "Embedding model missing embedding output");
  // An embedding whose rows overlap so that the last value lies past its storage.
  embedding->setOutputTransform(platform::transformingArrays([](const platform::MLMultiArray& array) {
    // Strides of 1 and 1 make the two rows share slots: value [1, 3] sits at offset 1 × 1 + 3 × 1
    // = 4. The runner must compare shape and strides with the storage before it reads.
    return platform::makeStridedArray({2, 4}, array.dataType(), {1, 1});
  }));
  EXPECT_EQ(messageOf([&] { Peer::runEmbeddingBatch(extractor, features, weights); }),
            "Embedding model output embedding [2, 4] with strides [1, 1] reaches past its storage");
}

TEST(OfflineEmbeddingExtractorTests, SilentFramesAreTheOnesWithOnlyZeros) {
  std::vector<float> audio(1000, 0.0f);
  // Frame f covers 400 samples from 160 × f. Sample 399 therefore falls in frames 0, 1 and 2, and
  // even a value this tiny counts as signal.
  audio[399] = 1e-30f;  // frame 0 only (frame 1 starts at 160, frame 2 at 320)
  // Negative zero compares equal to zero. Sample 700 lies in frame 3, samples 480 to 879, which
  // still counts as silent.
  audio[700] = -0.0f;
  const std::vector<bool> silent = SilenceAwareFbank::silentFrames(audio, 8);
  EXPECT_EQ(silent, (std::vector<bool>{false, false, false, true, true, true, true, true}));
  // Asking for no frames gives an empty result, whatever the audio holds.
  EXPECT_TRUE(SilenceAwareFbank::silentFrames(audio, 0).empty());
}

TEST(OfflineEmbeddingExtractorTests, FeaturesAreRecentredOnTheFramesThatCarrySignal) {
  // Two bins over four frames; frames 2 and 3 of the audio are zero padding.
  auto features = [] { return floatArray({1, 1, 2, 4}, {1, 3, 10, 10, 4, 6, 0, 0}); };
  // Exactly four frames of 400 samples at a step of 160, or 880 samples, to match the four feature
  // frames.
  std::vector<float> padded(400 + 3 * 160, 0.0f);
  // Signal ends at sample 299. Frame 1 starts at 160 and still has some, while frame 2 starts at
  // 320 and has none.
  for (int i = 0; i < 300; ++i) padded[static_cast<size_t>(i)] = 0.25f;
  auto recentred = features();
  Peer::recenterOnSignal(*recentred, *floatArray({1, 1, static_cast<int>(padded.size())}, padded));
  // Each bin loses its mean over frames 0 and 1, in the silent frames too: bin 0 has (1 + 3) / 2 =
  // 2, so 10 becomes 8; bin 1 has (4 + 6) / 2 = 5, so 0 becomes −5.
  EXPECT_EQ(floatsOf(*recentred), (std::vector<float>{-1, 1, 8, 8, -1, 1, -5, -5}));

  // No silent frame, or a rank other than 4: left as the model produced it.
  auto whole = features();
  Peer::recenterOnSignal(*whole, *floatArray({1, 1, 880}, std::vector<float>(880, 0.25f)));
  EXPECT_EQ(floatsOf(*whole), floatsOf(*features()));
  // The same eight values in a two-dimensional array, with audio that does have silent frames, so
  // the shape alone is what stops the change.
  auto rank3 = floatArray({2, 4}, {1, 3, 10, 10, 4, 6, 0, 0});
  Peer::recenterOnSignal(*rank3, *floatArray({1, 1, static_cast<int>(padded.size())}, padded));
  EXPECT_EQ(floatsOf(*rank3), (std::vector<float>{1, 3, 10, 10, 4, 6, 0, 0}));
}

TEST(OfflineEmbeddingExtractorTests, MasksAreResampledWithHalfSampleCentres) {
  EXPECT_EQ(WeightInterpolation::InterpolationCoefficients(3, 6).interpolate(std::vector<float>{0, 1, 0}),
            (std::vector<float>{0, 0.25f, 0.75f, 0.75f, 0.25f, 0}));
  // Halving four values to two: output 0 reads position 0.5 × 2 − 0.5 = 0.5, midway between 0 and
  // 1, and output 1 reads 2.5, midway between 1 and 0. Both come out as 0.5.
  EXPECT_EQ(WeightInterpolation::InterpolationCoefficients(4, 2).interpolate(std::vector<float>{0, 1, 1, 0}),
            (std::vector<float>{0.5f, 0.5f}));
  // An empty mask stays empty, even though the coefficients were prepared for two values.
  EXPECT_TRUE(WeightInterpolation::InterpolationCoefficients(2, 5).interpolate({}).empty());
}

TEST(OfflineEmbeddingExtractorTests, SecondsBecomeSampleRangesOrSpanErrors) {
  // For a row that expects a range, the kind is a filler that isn't compared; an empty message
  // marks such a row as one to be accepted.
  struct Case {
    double start, end;
    std::optional<Range> range;
    Kind kind;
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The audio is 32000 samples at 16000 a second, so 2 s long. 0.5 s and 1.25 s become samples
  // 8000 and 20000. The third row's times are samples 0.5 and 1, which land on the same whole
  // index and leave nothing between them. A start at the very end of the audio is already too
  // late, while an end beyond it is cut back.
  const std::vector<Case> cases = {
      {0.5, 1.25, Range{8000, 20000}, Kind::noSpeechDetected, ""},
      {1.0, 9.0, Range{16000, 32000}, Kind::noSpeechDetected, ""},  // the end is clamped
      {0.00003125, 0.0000625, std::nullopt, Kind::processingFailed, "embedSpan: empty span [3.125e-05s, 6.25e-05s)"},
      {1.0, 1.0, std::nullopt, Kind::processingFailed, "embedSpan: empty span [1.0s, 1.0s)"},
      {inf, 2.0, std::nullopt, Kind::invalidSpan, "span [infs, 2.0s) is not finite"},
      {1.5, 1.0, std::nullopt, Kind::invalidSpan, "span [1.5s, 1.0s) ends before it starts"},
      {2.0, 2.5, std::nullopt, Kind::invalidSpan, "span [2.0s, 2.5s) starts after the audio ends (2.0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end));
    try {
      const Range range = OfflineEmbeddingExtractor::sampleRange(c.start, c.end, 16000, 32000);
      // If an error was expected, getting this far is the failure. The check also comes before the
      // optional range is read.
      ASSERT_TRUE(c.range && c.message.empty()) << "accepted";
      EXPECT_EQ(range, *c.range);
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // 25 samples need three pieces to stay within 10. The cuts fall at 25 / 3 and 50 / 3 rounded
  // down, so the lengths are 8, 8 and 9: nearly equal, with no short remainder at the end, and
  // without gap or overlap.
  EXPECT_EQ(OfflineEmbeddingExtractor::spanPieces({0, 25}, 10),
            (std::vector<Range>{{0, 8}, {8, 16}, {16, 25}}));
  // A span of exactly one window stays whole and keeps its own start.
  EXPECT_EQ(OfflineEmbeddingExtractor::spanPieces({5, 15}, 10), (std::vector<Range>{{5, 15}}));
  EXPECT_TRUE(OfflineEmbeddingExtractor::spanPieces({5, 5}, 10).empty());
  // A window length of zero gives no pieces, where working out a piece count would divide by zero.
  EXPECT_TRUE(OfflineEmbeddingExtractor::spanPieces({0, 5}, 0).empty());
}

TEST(OfflineEmbeddingExtractorTests, SpansAreEmbeddedWindowByWindowAndAveraged) {
  // 30 s whose sample i is 1 + i / 16000 (seconds plus one).
  std::vector<float> samples(30 * 16000);
  // Each sample's value gives its position, so the checks below can tell from the recorded audio
  // where every piece was cut.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1.0f + static_cast<float>(i) / 16000.0f;
  const ArrayAudioSampleSource source(samples);

  ScriptedEmbeddingStack stack;
  const OfflineEmbeddingExtractor extractor = stack.extractor(OfflineDiarizerConfig::default_());
  // The longer span starts earlier but is listed second; results must follow the order of the
  // request.
  const std::vector<std::vector<float>> embeddings = extractor.embedSpans(source, {{2.0, 5.0}, {0.0, 25.0}});
  ASSERT_EQ(embeddings.size(), 2u);
  const std::vector<std::vector<float>> audio = stack.audioInputs();
  // No warm-up runs on this path, so piece 0 is entry 0, unlike in the streaming tests.
  ASSERT_EQ(audio.size(), 4u);  // one piece, then three
  // A 3 s piece is repeated from its start to fill the 10 s window.
  EXPECT_EQ(audio[0][0], samples[32000]);
  EXPECT_EQ(audio[0][47999], samples[32000 + 47999]);
  EXPECT_EQ(audio[0][48000], samples[32000]);
  // The repeat wraps at 48000 samples: 159999 % 48000 = 15999, so the window ends partway through
  // the fourth copy.
  EXPECT_EQ(audio[0][159999], samples[32000 + 159999 % 48000]);
  // 25 s are three pieces of 8⅓ s; each embedding's value 1 is its piece's first sample.
  EXPECT_EQ(audio[1][0], samples[0]);
  // 25 s are 400000 samples; a third of that, rounded down, is 133333, and two thirds are 266666.
  EXPECT_EQ(audio[2][0], samples[133333]);
  EXPECT_EQ(audio[3][0], samples[266666]);
  // A plain mean of the three embeddings, not rescaled to unit length. Value 1 reaches it
  // unchanged because repeating the audio leaves no silent frames to re-centre on.
  EXPECT_FLOAT_EQ(embeddings[1][1], (samples[0] + samples[133333] + samples[266666]) / 3);
  EXPECT_FLOAT_EQ(embeddings[0][0], 589.0f);  // all-ones weights, no mask

  // The single-span call doesn't split: a span longer than the window is cut to its first 10 s and
  // costs one model call.
  const std::vector<float> single = extractor.embedSpan(source, 0.0, 25.0);
  EXPECT_EQ(stack.audioInputs().size(), 5u);
  EXPECT_EQ(stack.audioInputs()[4][159999], samples[159999]);  // only the first 10 s
  EXPECT_EQ(single[1], samples[0]);
  // The second span starts at 31 s, past the 30 s of audio. The whole call fails, although the
  // first span is valid.
  EXPECT_THROW(extractor.embedSpans(source, {{1.0, 2.0}, {31.0, 32.0}}), OfflineDiarizationError);
}

}  // namespace
}  // namespace testing
}  // namespace sonarelle
