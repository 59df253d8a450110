// One inference pass from samples to a hypothesis: lengths and policies, the encoder ladder, the
// encoder's inputs, mel slicing, the decoder's configuration per version, cancellation, the
// signal buffer, and the empty-decode recovery.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/CancellingModel.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "RecognizerTestSupport.h"
#include "Shared/MLModelOperations.h"
#include "TdtFrontEndDoubles.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::AsrManager;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::InferenceLengthPolicy;
using sonarelle::TdtDecoderState;
using namespace sonarelle::testing;

constexpr int kWindow = kFixtureWindowSamples;

// Four tokens in 100,000 samples (79 frames); the one at frame 75 lies in the last 0.2 s.
const TokenPlan kRecoveryPlan{{10, kThe, 1, 0}, {30, kCat, 0, 0}, {50, kSat, 2, 1}, {75, kDog, 0, 0}};
// 100,000 / 1,280 is 78.1, so the audio covers 79 encoder frames, 0 to 78, and the whole plan
// fits. Cutting 0.2 s (3,200 samples) and rounding down to a whole frame leaves 96,000 samples,
// frames 0 to 74, which loses the token at frame 75.
constexpr int kRecoveryActual = 100000;

// Pads the audio to the model window and runs a single pass on it. The padding hides where the
// speech ends, so a test that cares about the real length has to give it as `originalLength`.
// `state` is the caller's own object, and the tests read back from it what the pass did.
AsrManager::InferenceResult runPass(AsrManager& manager, const std::vector<float>& audio,
                                    TdtDecoderState& state,
                                    std::optional<int> originalLength = std::nullopt,
                                    std::optional<int> actualAudioFrames = std::nullopt,
                                    std::optional<sonarelle::Language> language = std::nullopt,
                                    std::optional<int> emitAfter = std::nullopt) {
  return manager.executeMLInferenceWithTimings(paddedWindow(audio), originalLength,
                                               actualAudioFrames, state, 0, false, 0, language,
                                               emitAfter, std::nullopt);
}

// The labels in plan order, which is what a hypothesis holds when no token is cut off, withheld or
// filtered.
std::vector<int> idsOf(const TokenPlan& plan) {
  std::vector<int> ids;
  for (const PlannedToken& token : plan) ids.push_back(token.label);
  return ids;
}

// A v3 set whose encoder is gated to the lengths of `policy`.
struct GatedSet {
  AsrModels models;
  // The same object as `models.encoder`, kept under its own type so that a test can read the
  // lengths recorded by `calls()`.
  std::shared_ptr<LengthGatedEncoder> encoder;
};
// `actualLength` is the audio length from which the gate works out the lengths it answers to. It
// has to match the length given to `runPass` for the policy's pass to get through; a different
// value keeps the gate shut, which one test below uses on purpose.
GatedSet gatedSet(InferenceLengthPolicy policy, int actualLength,
                  AsrModelVersion version = AsrModelVersion::v3) {
  GatedSet set{readableModelSet(version), nullptr};
  // The wrapper takes the set's original encoder as its inner model, so it has to be built before
  // `models.encoder` is replaced.
  set.encoder = std::make_shared<LengthGatedEncoder>(set.models.encoder, policy, actualLength);
  set.models.encoder = set.encoder;
  return set;
}

// Covers both ends of a recovery: whether an empty decode is worth retrying, and whether what a
// retry found can be believed. The pairs 31,999 / 32,000 samples and 0.00299 / 0.01 amplitude
// bracket the gate's limits; 32,000 samples are 2 s at 16 kHz.
TEST(AsrManagerInferenceTests, RecoveryGateAndCredibility) {
  const std::vector<float> loud(240000, 0.01f);
  EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(31999, 0.5f), 31999));
  // The buffer is long and loud enough, but the actual length of 20,000 is below 32,000, so the
  // length test must use the second argument and not the size of the buffer.
  EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(loud, 20000));
  EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(240000, 0.0f), 240000));
  EXPECT_TRUE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.01f), 32000));
  // RMS just below 0.003 (in single precision) stays quiet.
  EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(std::vector<float>(32000, 0.00299f), 32000));
  // Only the actual audio counts.
  std::vector<float> loudTail(240000, 0.0f);
  // The first 40,000 samples stay silent and the loud part is beyond the actual length. Measured
  // over the whole buffer the RMS would be about 0.46 and the gate would open.
  std::fill(loudTail.begin() + 40000, loudTail.end(), 0.5f);
  EXPECT_FALSE(AsrManager::shouldRecoverEmptyDecode(loudTail, 40000));

  // The cases fit a rule of at least two tokens with a mean confidence of at least 0.7. {0.9, 0.6}
  // averages 0.75 and passes although one token is weak, {0.6, 0.7} averages 0.65 and fails, and
  // {0.7, 0.7} sits exactly on the limit. Tokens without confidences are not credible.
  const struct {
    std::vector<int> tokens;
    std::vector<float> confidences;
    bool credible;
  } cases[] = {{{1}, {1.0f}, false},
               {{1, 2}, {0.9f, 0.6f}, true},
               {{1, 2}, {0.6f, 0.7f}, false},
               {{1, 2}, {0.7f, 0.7f}, true},
               {{1, 2}, {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.confidences));
    sonarelle::TdtHypothesis hypothesis;
    hypothesis.ySequence = c.tokens;
    hypothesis.tokenConfidences = c.confidences;
    EXPECT_EQ(AsrManager::recoveryIsCredible(hypothesis), c.credible);
  }
}

// 1,281 samples are one more than a frame, so they grow to two frames, 2,560. 239,361 samples
// would need 188 frames, or 240,640 samples, which is more than the 240,000 of the window, so they
// stay as they are. With `allow` false the length is left alone too.
TEST(AsrManagerInferenceTests, FrameAlignmentPadsToWholeFramesWithinOneWindow) {
  const struct {
    int count;
    bool allow;
    int aligned;
  } cases[] = {{1281, true, 2560}, {1280, true, 1280},     {239361, true, 239361},
               {1281, false, 1281}, {240000, true, 240000}, {0, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto result = AsrManager::frameAlignedAudio(std::vector<float>(c.count, 1.0f), c.allow);
    EXPECT_EQ(result.frameAlignedLength, c.aligned);
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(c.aligned));
    // Counting the ones shows that the input survived whole and that the padding added no further
    // ones.
    EXPECT_EQ(std::count(result.samples.begin(), result.samples.end(), 1.0f), c.count);
  }
}

// Slicing keeps the first frames of each bin and carries the other features over; declaring the
// full length replaces `mel_length` by the frame count of the mel. Each returns the provider it
// was given when there is nothing to do.
TEST(AsrManagerInferenceTests, MelSlicingHonoursStridesAndRefusesOtherMels) {
  // [1, 2, 1501] with padded rows: bin b, frame t holds 10,000 · b + t.
  auto mel = platform::makeStridedArray({1, 2, 1501}, MLMultiArrayDataType::float32, {2 * 1600, 1600, 1});
  // The values tell the bins apart and expose a reader that ignores the strides: taking the rows
  // as 1,501 wide would look for bin 1, frame 7 at offset 1,508, which is still in the padding of
  // bin 0.
  for (int b = 0; b < 2; ++b) {
    for (int t = 0; t < 1501; ++t) (*mel)[{0, b, t}] = 10000 * b + t;
  }
  // 700 differs from both 501 and 1,501, so the checks below can tell a length that was carried
  // over from one that was recomputed.
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  (*length)[0] = 700;
  const auto provider = std::make_shared<platform::MLDictionaryFeatureProvider>(
      std::map<std::string, MLFeatureValue>{{"mel", MLFeatureValue(mel)},
                                            {"mel_length", MLFeatureValue(length)}});

  const auto sliced = AsrManager::slicingMel(provider, 501);
  const auto slicedMel = sonarelle::multiArrayFeature(*sliced, "mel");
  ASSERT_EQ(slicedMel->shape(), (std::vector<int>{1, 2, 501}));
  const std::vector<double> values = platform::valuesOf(*slicedMel);
  // The result is packed with 501 values per bin: index 500 is the last kept frame of bin 0, and
  // index 508 is frame 7 of bin 1.
  EXPECT_EQ(values[500], 500);
  EXPECT_EQ(values[501 + 7], 10007);
  EXPECT_EQ(sonarelle::multiArrayFeature(*sliced, "mel_length"), length);  // carried over
  EXPECT_EQ(AsrManager::slicingMel(provider, 1501), provider);             // already that long

  const auto full = AsrManager::declaringFullMelLength(sliced);
  const auto fullLength = sonarelle::multiArrayFeature(*full, "mel_length");
  EXPECT_EQ(fullLength->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ((*fullLength)[0], 501);
  EXPECT_EQ((*length)[0], 700);  // a new array, not the old one changed
  const auto noMel = std::make_shared<platform::MLDictionaryFeatureProvider>(
      std::map<std::string, MLFeatureValue>{{"mel_length", MLFeatureValue(length)}});
  // Without a mel there is nothing to measure or cut, so both calls hand back the same provider
  // instead of throwing.
  EXPECT_EQ(AsrManager::declaringFullMelLength(noMel), noMel);
  EXPECT_EQ(AsrManager::slicingMel(noMel, 5), noMel);

  // Element types other than the one the slicing copies are refused, not converted; this mel has
  // the right shape and differs just in being float16.
  const auto half = std::make_shared<platform::MLDictionaryFeatureProvider>(
      std::map<std::string, MLFeatureValue>{{"mel", MLFeatureValue(MLMultiArray::make({1, 2, 1501}, MLMultiArrayDataType::float16))}});
  EXPECT_EQ(thrownDescription([&] { AsrManager::slicingMel(half, 501); }),
            "ASR processing failed: Cannot slice mel [1, 2, 1501] of type 65552 to 501 frames");
  // The rows have room for 1,600 values, so a check against the stride would let this through and
  // return padding as mel frames. The limit is the 1,501 of the shape.
  EXPECT_EQ(thrownDescription([&] { AsrManager::slicingMel(provider, 1600); }),
            "ASR processing failed: Cannot slice mel [1, 2, 1501] of type 65568 to 1600 frames");
}

// `actualAudioFrames` limits how far the decoder reads, not what the encoder is told. With 60 the
// token at frame 70 is lost, yet the encoder still reports 79 frames in both cases.
TEST(AsrManagerInferenceTests, FramesToDecodeFollowTheActualLengthUnlessGiven) {
  const TokenPlan plan{{10, kThe, 0, 0}, {50, kCat, 0, 0}, {70, kSat, 0, 0}};
  const auto manager = readableManager();
  const std::vector<float> audio = planAudio(plan, 100000, 8192);
  // ceil(100,000 / 1,280) = 79 frames hold all three; 60 frames hold two.
  const struct {
    std::optional<int> actualAudioFrames;
    std::vector<int> ids;
  } cases[] = {{std::nullopt, {kThe, kCat, kSat}}, {60, {kThe, kCat}}};
  for (const auto& c : cases) {
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto result = runPass(*manager, audio, state, 100000, c.actualAudioFrames);
    EXPECT_EQ(result.hypothesis.ySequence, c.ids);
    EXPECT_EQ(result.encoderSequenceLength, 79);  // (100,000 / 160 + 1 + 7) / 8
  }
}

// The rungs are tried from the shortest up, and the full encoder takes what fits none of them.
// Each encoder is wrapped in a call counter, so the choice is read from which one ran and not from
// the tokens, which are the same in all cases.
TEST(AsrManagerInferenceTests, TheFirstLadderRungLongEnoughForTheMelIsChosen) {
  platform::testing::TemporaryDirectory directory;
  const auto program = directory / "Encoder.mlmodelc";
  writeFixtureMultiFunctionEncoder(program, 1024, EncoderLayout::hiddenMajor,
                                   {{"main", 1501}, {"r500", 500}, {"r1000", 1000}});
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  auto ladder = loadEncoderLadder(program, {{"r500", 5.0, 500}, {"r1000", 10.0, 1000}});
  std::vector<std::shared_ptr<platform::FaultInjectingModel>> counted;
  for (auto& rung : ladder) {
    counted.push_back(std::make_shared<platform::FaultInjectingModel>(rung.model));
    rung.model = counted.back();
  }
  // The full encoder goes in last, at index 2, to match the `chosen` column.
  counted.push_back(std::make_shared<platform::FaultInjectingModel>(models.encoder));
  models.encoder = counted.back();
  // The ladder is handed over after its models were wrapped; an earlier copy would hold the
  // uncounted ones.
  models.encoderLadder = ladder;
  const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), models);
  EXPECT_EQ(manager->encoderLadderSeconds(), (std::vector<double>{5.0, 10.0}));

  const TokenPlan plan{{10, kThe, 0, 0}, {40, kCat, 1, 1}};
  // mel_length = audio_length / 160 + 1.
  const struct {
    int actualLength;
    int melLength;
    // 79,840 / 160 + 1 = 500 just fills the first rung, 80,000 gives 501 and needs the second, and
    // 160,000 gives 1,001, one frame too many for both rungs.
    std::size_t chosen;  // 0, 1: the rungs; 2: the full encoder
  } cases[] = {{79840, 500, 0}, {80000, 501, 1}, {160000, 1001, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.melLength);
    // The counters run on from case to case, so each case compares against its own starting
    // values.
    std::vector<int> before;
    for (const auto& model : counted) before.push_back(model->callCount());
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto result = runPass(*manager, planAudio(plan, c.actualLength, 8192), state, c.actualLength);
    EXPECT_EQ(result.hypothesis.ySequence, idsOf(plan));
    EXPECT_EQ(result.encoderSequenceLength, (c.melLength + 7) / 8);
    for (std::size_t i = 0; i < counted.size(); ++i) {
      EXPECT_EQ(counted[i]->callCount() - before[i], i == c.chosen ? 1 : 0) << "encoder " << i;
    }
  }
}

// A full encoder that does not need "mel_length" (it declares every frame valid itself), so a
// preprocessor without that output can still be encoded.
class WholeMelEncoder : public platform::MLModel {
 public:
  // The base class gets a description without `mel_length`, so this model presents itself as
  // needing the mel alone while the inner one keeps its own inputs.
  explicit WholeMelEncoder(std::shared_ptr<platform::MLModel> inner)
      : MLModel(withoutMelLength(inner->modelDescription())), inner_(std::move(inner)) {}
  int calls = 0;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    ++calls;
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    (*length)[0] = 1501;
    // The inner encoder still wants a length, so it gets 1,501, the frame count of a full window
    // (240,000 / 160 + 1). The input must hold "mel", since its value is dereferenced unchecked.
    return inner_->prediction(platform::MLDictionaryFeatureProvider(
                                  {{"mel", *input.featureValue("mel")}, {"mel_length", MLFeatureValue(length)}}),
                              options);
  }

 private:
  // Taking the description by value keeps the erase away from the inner model's own description.
  static platform::MLModelDescription withoutMelLength(platform::MLModelDescription description) {
    description.inputDescriptionsByName.erase("mel_length");
    return description;
  }
  std::shared_ptr<platform::MLModel> inner_;
};

// 40,000 samples make 251 mel frames, which the 500-frame rung could hold. That the full encoder
// runs all the same therefore comes from the missing length and not from the size of the audio.
TEST(AsrManagerInferenceTests, WithoutAMelLengthTheFullEncoderRuns) {
  platform::testing::TemporaryDirectory directory;
  const auto program = directory / "Encoder.mlmodelc";
  writeFixtureMultiFunctionEncoder(program, 1024, EncoderLayout::hiddenMajor, {{"main", 1501}, {"r500", 500}});
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  auto preprocessor = std::make_shared<platform::FaultInjectingModel>(models.preprocessor);
  preprocessor->setOutputTransform(platform::removingFeature("mel_length"));
  models.preprocessor = preprocessor;
  auto rung = loadEncoderLadder(program, {{"r500", 5.0, 500}});
  auto countedRung = std::make_shared<platform::FaultInjectingModel>(rung[0].model);
  rung[0].model = countedRung;
  models.encoderLadder = rung;
  auto full = std::make_shared<WholeMelEncoder>(models.encoder);
  models.encoder = full;
  const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), models);

  const TokenPlan plan{{10, kThe, 0, 0}, {20, kCat, 0, 0}};
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto result = runPass(*manager, planAudio(plan, 40000, 8192), state, 40000);
  EXPECT_EQ(result.hypothesis.ySequence, idsOf(plan));
  EXPECT_EQ(full->calls, 1);
  EXPECT_EQ(countedRung->callCount(), 0);
}

// Each version decodes the same plan with its own blank id and layer count, with and without a
// language hint. The hint leaves the tokens alone in all four; the versions that cannot use it say
// so in one debug line, and v3 logs nothing.
TEST(AsrManagerInferenceTests, DecoderGeometryAndLanguageFollowTheVersion) {
  const TokenPlan plan{{5, kThe, 0, 0}, {12, kCat, 1, 0}, {20, kSat, 0, 1}};
  const struct {
    AsrModelVersion version;
    const char* ignoredLine;  // debug line for a language hint, if any
  } cases[] = {
      {AsrModelVersion::v3, nullptr},
      {AsrModelVersion::v2,
       "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."},
      {AsrModelVersion::tdtCtc110m,
       "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is "
       "tdtCtc110m."},
      {AsrModelVersion::tdtJa,
       "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
       "only; Japanese output is always kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.repo().folderName());
    // The default settings carry blank 8,192 and width 1,024; a pass rebuilds them for the set.
    const auto manager = readableManager(c.version);
    const std::vector<float> audio = planAudio(plan, 40000, c.version.blankId());
    for (const auto& language : {std::optional<sonarelle::Language>(), std::optional(sonarelle::Language::english)}) {
      // A fresh capture for each pass keeps the line of one pass out of the next one's comparison.
      platform::LogCapture log;
      TdtDecoderState state = TdtDecoderState::make(c.version.decoderLayers());
      const auto result = runPass(*manager, audio, state, 40000, std::nullopt, language);
      EXPECT_EQ(result.hypothesis.ySequence, idsOf(plan));
      std::vector<std::string> asrLines;
      for (const auto& record : log.records()) {
        if (record.category == "ASR") asrLines.push_back(record.message);
      }
      const bool expectsLine = language && c.ignoredLine;
      EXPECT_EQ(asrLines, expectsLine ? std::vector<std::string>{c.ignoredLine} : std::vector<std::string>{});
    }
  }
}

// The rows stand in the order of the retries. The encoder answers to one policy per row, so the
// passes before it come up empty, and `encoderCalls` is one first pass plus the retries up to that
// policy: 2 for the first row, 6 for the last.
TEST(AsrManagerInferenceTests, RecoveryRetriesUnderEachPolicyUntilOneIsCredible) {
  const std::vector<float> audio = planAudio(kRecoveryPlan, kRecoveryActual, 8192);
  const std::vector<int> all = idsOf(kRecoveryPlan);
  // The trimmed passes stop after frame 74, so the token planned at frame 75 is missing from their
  // result.
  const std::vector<int> withoutTail(all.begin(), all.end() - 1);
  const struct {
    InferenceLengthPolicy policy;
    int encoderCalls;
    std::vector<int> ids;
  } cases[] = {
      {InferenceLengthPolicy::encoderFull, 2, all},
      {InferenceLengthPolicy::preprocessorFull, 3, all},
      {InferenceLengthPolicy::trimmedTail, 4, withoutTail},
      {{InferenceLengthPolicy::encoderFull, InferenceLengthPolicy::trimmedTail}, 5, withoutTail},
      {{InferenceLengthPolicy::preprocessorFull, InferenceLengthPolicy::trimmedTail}, 6, withoutTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy.description());
    const GatedSet set = gatedSet(c.policy, kRecoveryActual);
    const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), set.models);
    TdtDecoderState state = TdtDecoderState::make(2);
    // Holds on to the array the state came in with, so that its identity and contents can be
    // compared after the pass.
    const auto entryHidden = state.hiddenState;
    platform::LogCapture log;
    const auto result = runPass(*manager, audio, state, kRecoveryActual);

    EXPECT_EQ(result.hypothesis.ySequence, c.ids);
    EXPECT_EQ(static_cast<int>(set.encoder->calls().size()), c.encoderCalls);
    EXPECT_EQ(set.encoder->calls().back(), declaredLengths(c.policy, kRecoveryActual));
    std::vector<std::string> infoLines;
    for (const auto& record : log.records()) {
      if (record.category == "ASR" && record.type == platform::OSLogType::info) infoLines.push_back(record.message);
    }
    // 100,000 samples are 6.25 s, which prints as 6.2. Comparing the whole list also shows that
    // the failed retries logged no info line of their own.
    EXPECT_EQ(infoLines, std::vector<std::string>{"Empty decode of 6.2 s of speech recovered with the " +
                                                  c.policy.description() + " length policy (#909): " +
                                                  std::to_string(c.ids.size()) + " tokens"});
    // The caller's state is the copy the retry decoded into: other arrays, advanced once for the
    // priming and once per token.
    EXPECT_NE(state.hiddenState, entryHidden);
    // With three tokens the value is 4, even after five empty passes. That leaves no room for
    // steps from those passes, so a retry must start from the entry state and not from what the
    // previous one left.
    EXPECT_EQ(platform::valuesOf(*state.hiddenState)[0], 1.0 + c.ids.size());
    EXPECT_EQ(state.lastToken, c.ids.back());
    EXPECT_EQ(platform::valuesOf(*entryHidden)[0], 0.0);  // the entry state was never decoded on
  }
}

TEST(AsrManagerInferenceTests, TrimmedTailDeclaresTheTrimmedLengthOnAWholeFrame) {
  // 33,000 samples: max(29,800, 32,000) is 25 frames exactly.
  EXPECT_EQ(declaredLengths(InferenceLengthPolicy::trimmedTail, 33000).audioLength, 32000);
  // 100,000 - 3,200 = 96,800 samples are 75.6 frames, rounded down to 75 frames or 96,000 samples.
  EXPECT_EQ(declaredLengths(InferenceLengthPolicy::trimmedTail, 100000).audioLength, 96000);
  const TokenPlan plan{{5, kThe, 0, 0}, {15, kCat, 0, 0}, {22, kSat, 0, 0}};
  const GatedSet set = gatedSet(InferenceLengthPolicy::trimmedTail, 33000);
  const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), set.models);
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto result = runPass(*manager, planAudio(plan, 33000, 8192), state, 33000);
  EXPECT_EQ(result.hypothesis.ySequence, idsOf(plan));
  // 32,000 / 160 + 1 = 201 mel frames, of which the encoder makes (201 + 7) / 8 = 26 frames. That
  // is one more than the 25 whole frames of audio, so the two counts must not be taken for each
  // other.
  EXPECT_EQ(set.encoder->calls().back(), (DeclaredLengths{32000, 201}));
  EXPECT_EQ(result.encoderSequenceLength, 26);  // the encoder's own count; 25 frames decoded
}

// An empty result is left standing when the retries fail or none is due. The caller's state then
// keeps its original array and nothing is logged. Six encoder calls mean that all five retries
// were used up, one call that none was started.
TEST(AsrManagerInferenceTests, WithoutACredibleRetryTheFirstResultAndStateStand) {
  const std::vector<float> audio = planAudio(kRecoveryPlan, kRecoveryActual, 8192);
  const struct {
    const char* name;
    InferenceLengthPolicy gate;  // the pass the encoder answers to...
    int gateActual;              // ...for this actual length
    AsrModelVersion version;
    // 100 lies beyond the 79 frames of the audio, so the whole plan is decoded but withheld. The
    // sequence is as empty as in a failed decode, and the single encoder call shows that the
    // manager tells the two apart.
    std::optional<int> emitAfter;
    int encoderCalls;
  } cases[] = {
      // No pass declares an actual length of 50,000: every retry stays empty.
      {"no retry fits", InferenceLengthPolicy::encoderFull, 50000, AsrModelVersion::v3, std::nullopt, 6},
      // Recovery belongs to the v3 family.
      {"v2 is never retried", InferenceLengthPolicy::encoderFull, kRecoveryActual, AsrModelVersion::v2,
       std::nullopt, 1},
      // Tokens withheld before the emission frame are not an empty decode.
      {"suppressed tokens only", InferenceLengthPolicy{}, kRecoveryActual, AsrModelVersion::v3, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GatedSet set = gatedSet(c.gate, c.gateActual, c.version);
    const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), set.models);
    TdtDecoderState state = TdtDecoderState::make(2);
    const auto entryHidden = state.hiddenState;
    platform::LogCapture log;
    const auto result = runPass(*manager, audio, state, kRecoveryActual, std::nullopt, std::nullopt, c.emitAfter);
    EXPECT_TRUE(result.hypothesis.ySequence.empty());
    EXPECT_EQ(static_cast<int>(set.encoder->calls().size()), c.encoderCalls);
    EXPECT_EQ(state.hiddenState, entryHidden);
    EXPECT_TRUE(log.records().empty());
  }
  // Quiet audio is not retried either.
  const GatedSet set = gatedSet(InferenceLengthPolicy::encoderFull, kRecoveryActual);
  const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), set.models);
  TdtDecoderState state = TdtDecoderState::make(2);
  // Long enough for a retry, but an amplitude of 0.001 is below the 0.003 limit, so the gated
  // encoder is asked just once.
  runPass(*manager, std::vector<float>(kRecoveryActual, 0.001f), state, kRecoveryActual);
  EXPECT_EQ(set.encoder->calls().size(), 1u);
}

// The gate would open on the fourth call, for the trimmed tail. The fault on the third, the second
// retry, must end the pass before that: an error swallowed there would show up as a recovered
// decode.
TEST(AsrManagerInferenceTests, ARetryThatFailsIsThrownAtOnce) {
  const GatedSet set = gatedSet(InferenceLengthPolicy::trimmedTail, kRecoveryActual);
  AsrModels models = set.models;
  auto encoder = std::make_shared<platform::FaultInjectingModel>(models.encoder);
  encoder->failOnCall(3, std::make_exception_ptr(sonarelle::ASRError::processingFailed("retry broke")));
  models.encoder = encoder;
  const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), models);
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto entryHidden = state.hiddenState;
  EXPECT_EQ(thrownDescription([&] {
              runPass(*manager, planAudio(kRecoveryPlan, kRecoveryActual, 8192), state, kRecoveryActual);
            }),
            "ASR processing failed: retry broke");
  EXPECT_EQ(encoder->callCount(), 3);
  // The retries work on copies, so a throw in the middle of one leaves the caller with the array
  // it came with.
  EXPECT_EQ(state.hiddenState, entryHidden);
}

// Cancels either before the pass or from inside the preprocessor's first call. In the second case
// the preprocessor still finishes its call, and the encoder must not start.
TEST(AsrManagerInferenceTests, CancellationIsNoticedBeforeThePreprocessorAndBeforeTheEncoder) {
  for (const bool duringPreprocessor : {false, true}) {
    SCOPED_TRACE(duringPreprocessor ? "cancelled while preprocessing" : "cancelled before the pass");
    AsrModels models = readableModelSet(AsrModelVersion::v3);
    // The task body waits for this promise. That gives `task` time to be assigned before the
    // preprocessor's callback uses it, and lets the early cancel land before the pass begins.
    std::promise<void> handed;
    std::shared_future<void> ready = handed.get_future().share();
    std::shared_ptr<platform::Task> task;
    auto preprocessor = std::make_shared<platform::CancellingModel>(
        models.preprocessor, [&] { task->cancel(); }, duringPreprocessor ? 1 : 0);
    auto encoder = std::make_shared<platform::FaultInjectingModel>(models.encoder);
    models.preprocessor = preprocessor;
    models.encoder = encoder;
    const auto manager = warmedManager(models);
    // Counted after the manager has been warmed, so the comparison at the end shows whether a
    // cancelled pass gave its signal buffer back to the shared cache.
    const std::size_t buffers = sonarelle::sharedMLArrayCache().cachedCount(signalKey());

    std::string outcome;
    task = std::make_shared<platform::Task>([&, ready] {
      ready.wait();
      try {
        TdtDecoderState state = TdtDecoderState::make(2);
        runPass(*manager, planAudio(kRecoveryPlan, kRecoveryActual, 8192), state, kRecoveryActual);
        outcome = "decoded";
      } catch (const platform::CancellationError&) {
        outcome = "cancelled";
      }
    });
    // Has to come before the promise is set; afterwards the body could already be past the first
    // cancellation check.
    if (!duringPreprocessor) task->cancel();
    handed.set_value();
    // Waits for the body to end. `outcome` is written on the task and may be read here only
    // afterwards, and the body refers to locals of this loop.
    task->value();
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(preprocessor->callCount(), duringPreprocessor ? 1 : 0);
    EXPECT_EQ(encoder->callCount(), 0);
    EXPECT_EQ(sonarelle::sharedMLArrayCache().cachedCount(signalKey()), buffers);
  }
}

// Runs `during` while its first prediction is under way, then answers like `inner`.
class HookedModel : public platform::MLModel {
 public:
  HookedModel(std::shared_ptr<platform::MLModel> inner, std::function<void()> during)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)),
        during_(std::move(during)) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    // The exchange empties the member before the hook runs, so a prediction made later, or from
    // within the hook itself, goes straight to the inner model.
    if (auto during = std::exchange(during_, nullptr)) during();
    return inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::function<void()> during_;
};

// The models disappear between the preprocessor and the encoder of one pass. The pass has to check
// for them again after the preprocessor returns, and reports the same error as a manager that was
// never set up.
TEST(AsrManagerInferenceTests, ASetDroppedWhileThePreprocessorRunsEndsThePassAsNotInitialized) {
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  std::shared_ptr<AsrManager> manager;
  // The lambda captures `manager` by reference while it is still null; it relies on the first
  // prediction coming after the assignment on the next line.
  models.preprocessor = std::make_shared<HookedModel>(models.preprocessor, [&] { manager->cleanup(); });
  manager = AsrManager::make(sonarelle::ASRConfig::default_(), models);
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_EQ(thrownDescription([&] { runPass(*manager, planAudio(kRecoveryPlan, kRecoveryActual, 8192), state); }),
            "AsrManager not initialized. Call initialize() first.");
  EXPECT_FALSE(manager->isAvailable());
}

}  // namespace
