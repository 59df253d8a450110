// The greedy decoder against a scripted joint: which frames it asks about, what it emits and
// what it leaves in the state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "Concurrency/Task.h"
#include "EncoderOutputFixtures.h"
#include "Foundation/Error.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "TdtModelDoubles.h"
#include "ThrownError.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::ASRConfig;
using sonarelle::ASRError;
using sonarelle::Language;
using sonarelle::TdtConfig;
using sonarelle::TdtDecoderState;
using sonarelle::TdtDecoderV3;
using sonarelle::TdtHypothesis;
using Options = sonarelle::TdtDecoderV3::DecodeOptions;
using namespace sonarelle::testing;

// Must equal the default blank id of TdtConfig, which the harness keeps; otherwise the scripted
// blanks would be emitted as tokens.
constexpr int kBlank = 8192;

// In these tests the bin equals the duration it stands for: bin 1 moves on by one frame and bin 0
// stays on the frame for another symbol.
JointAnswer token(int label, int bin = 1, float probability = 0.9f) {
  return {.label = label, .probability = probability, .durationBin = bin};
}
// Bin 0 on a blank still moves the decoder on by one frame, so the default script visits every
// frame.
JointAnswer blank(int bin = 0) { return {.label = kBlank, .probability = 1, .durationBin = bin}; }

// Tokens at the given frames, blanks of bin 0 everywhere else.
ScriptedJoint::Script tokensAt(std::map<int, JointAnswer> frames, JointAnswer otherwise = blank()) {
  return ScriptedJoint::frameScript(std::move(frames), otherwise);
}

// The scripted joint reads the last token from the first element of the projection, so this stands
// in for a projection left behind by firstValue.
std::shared_ptr<MLMultiArray> projectionOf(int firstValue) {
  auto array = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  (*array)[0] = firstValue;
  return array;
}

// A decoder over a scripted joint and the counting prediction network, on frame-indexed encoder
// outputs of 1,024 channels.
class Harness {
 public:
  explicit Harness(ScriptedJoint::Script script, int frames = 30)
      : joint(std::make_shared<ScriptedJoint>(std::move(script))), frames_(frames) {}

  // Treats the whole encoder output as valid audio. The longer overload sets the two lengths
  // apart, as the flush tests need.
  TdtHypothesis decode(const Options& options = {}) { return decode(options, frames_, frames_); }
  TdtHypothesis decode(const Options& options, int encoderSequenceLength, int actualAudioFrames) {
    // The decoder is built anew on each call, so a test may change tdt after making the harness.
    // The state is a member and carries over from one decode to the next.
    const TdtDecoderV3 decoder{sonarelle::AppLogger("TDT"), ASRConfig(16000, tdt), {}};
    // The frame number is stored in the encoder values, which is how the joint can record the
    // frame it was really handed.
    const auto output = frameIndexedEncoderOutput({.frames = frames_, .width = 1024});
    return decoder.decodeWithTimings(output, encoderSequenceLength, actualAudioFrames,
                                     networkModel ? *networkModel : *network,
                                     jointModel ? *jointModel : *joint, state, options);
  }

  // Frames in call order, repeats included, so the result is the decoder's exact path through the
  // audio.
  std::vector<int> jointFrames() const {
    std::vector<int> frames;
    for (const JointCall& call : joint->calls()) frames.push_back(call.frame);
    return frames;
  }

  std::shared_ptr<ScriptedJoint> joint;
  std::shared_ptr<CountingPredictionNetwork> network =
      std::make_shared<CountingPredictionNetwork>();
  std::shared_ptr<platform::MLModel> jointModel;    // replaces the joint when set
  std::shared_ptr<platform::MLModel> networkModel;  // replaces the network when set
  TdtConfig tdt;
  TdtDecoderState state = TdtDecoderState::make(2);

 private:
  int frames_;
};

// Half-open: range(0, 10) gives 0 to 9.
std::vector<int> range(int first, int last) {
  std::vector<int> values;
  for (int v = first; v < last; ++v) values.push_back(v);
  return values;
}

TEST(TdtDecoderV3Tests, ReturnsEmptyWithoutTouchingAnythingWhenNothingCanBeDecoded) {
  Harness harness(tokensAt({{0, token(5)}}));
  harness.state.lastToken = 9;
  harness.state.timeJump = 4;
  const auto hidden = harness.state.hiddenState;
  const TdtDecoderV3 decoder{sonarelle::AppLogger("TDT"), ASRConfig(), {}};
  // One valid frame: not even the encoder output is looked at.
  const auto invalid = MLMultiArray::make({7}, MLMultiArrayDataType::float16);
  // A rank 1 Float16 array would be refused by the frame view, so getting a result at all shows
  // that the early return comes first.
  TdtHypothesis hypothesis = decoder.decodeWithTimings(invalid, 1, 30, *harness.network,
                                                       *harness.joint, harness.state, {});
  EXPECT_TRUE(hypothesis.ySequence.empty());
  ASSERT_TRUE(hypothesis.decState);
  // Even an empty result hands back a state, which shares its arrays with the caller's.
  EXPECT_EQ(hypothesis.decState->hiddenState, hidden);
  // A start at or beyond the end.
  hypothesis = harness.decode({.initialTimeIndexOverride = 30});
  EXPECT_TRUE(hypothesis.ySequence.empty());
  EXPECT_FALSE(hypothesis.lastToken);
  hypothesis = harness.decode({.contextFrameAdjustment = 26});  // 4 + 26
  EXPECT_TRUE(hypothesis.ySequence.empty());

  // The state must come through all three early returns untouched, so that a following chunk can
  // carry on from it.
  EXPECT_EQ(harness.state.hiddenState, hidden);
  EXPECT_EQ(harness.state.lastToken, 9);
  EXPECT_EQ(harness.state.timeJump, 4);
  EXPECT_EQ(harness.joint->predictionCount(), 0);
  EXPECT_EQ(harness.network->predictionCount(), 0);
}

TEST(TdtDecoderV3Tests, StartFrameFollowsTheOverrideTheJumpAndTheAdjustment) {
  struct Case {
    std::optional<int> timeJump;
    int adjustment;
    std::optional<int> override_;
    int firstFrame;
  };
  // Without a jump the start is the adjustment alone. With one it is their sum, held at 0 from
  // below: 2 + 3 gives 5, −6 + 2 gives 0. A jump of 0 with no adjustment is a case of its own and
  // starts at 25. An override wins over both.
  const Case cases[] = {
      {std::nullopt, 0, std::nullopt, 0},
      {std::nullopt, 4, std::nullopt, 4},
      {0, 0, std::nullopt, 25},
      {0, -3, std::nullopt, 0},
      {2, 3, std::nullopt, 5},
      {-6, 2, std::nullopt, 0},
      {0, 0, 7, 7},
      {std::nullopt, 9, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("jump " + (c.timeJump ? std::to_string(*c.timeJump) : "none") + " adjustment " +
                 std::to_string(c.adjustment));
    // 40 frames keep the start at 25 inside the audio; with fewer the decode could return before
    // asking the joint.
    Harness harness(tokensAt({}), 40);
    harness.state.timeJump = c.timeJump;
    harness.decode(
        {.contextFrameAdjustment = c.adjustment, .initialTimeIndexOverride = c.override_});
    ASSERT_FALSE(harness.jointFrames().empty());
    EXPECT_EQ(harness.jointFrames().front(), c.firstFrame);
  }
}

// Neither an override nor an adjustment without a time jump is raised to 0, unlike the sum with a
// jump above. The negative index therefore travels on to the encoder frame view, which throws.
TEST(TdtDecoderV3Tests, ANegativeStartFailsAtTheFirstJointStep) {
  Harness overridden(tokensAt({}));
  EXPECT_EQ(thrownDescription([&] { overridden.decode({.initialTimeIndexOverride = -2}); }),
            "ASR processing failed: Encoder frame index out of range: -2");
  Harness adjusted(tokensAt({}));
  EXPECT_EQ(thrownDescription([&] { adjusted.decode({.contextFrameAdjustment = -3}); }),
            "ASR processing failed: Encoder frame index out of range: -3");
}

TEST(TdtDecoderV3Tests, OnlyAFreshStateIsPrimedWithTheBlank) {
  {
    SCOPED_TRACE("fresh");
    Harness harness(tokensAt({{2, token(5)}}));
    const auto hidden = harness.state.hiddenState;
    (*hidden)[3] = 9;  // priming clears it
    // Priming zeroes the arrays and feeds the blank, and the token 5 is the second step. Each step
    // adds 1, so every element ends at 2, including the one preset to 9.
    harness.decode();
    EXPECT_EQ(harness.network->fedTokens(), (std::vector<int>{kBlank, 5}));
    EXPECT_EQ(harness.state.hiddenState, hidden);  // written in place
    EXPECT_EQ((*hidden)[0], 2.0);
    EXPECT_EQ((*hidden)[3], 2.0);
    EXPECT_EQ(harness.joint->calls().front().lastToken, kBlank);
  }
  {
    SCOPED_TRACE("last token carried");
    Harness harness(tokensAt({{2, token(5)}}));
    harness.state.lastToken = 42;
    (*harness.state.hiddenState)[0] = 5;
    // With a last token the arrays are kept and that token is fed again to obtain a projection.
    // The preset 5 plus two steps gives the 7 below.
    harness.decode();
    EXPECT_EQ(harness.network->fedTokens(), (std::vector<int>{42, 5}));
    EXPECT_EQ((*harness.state.hiddenState)[0], 7.0);  // not cleared
    EXPECT_EQ(harness.joint->calls().front().lastToken, 42);
  }
  {
    SCOPED_TRACE("projection carried");
    Harness harness(tokensAt({{2, token(5)}}));
    harness.state.predictorOutput = projectionOf(77);
    // A carried projection goes straight to the joint, so no network call is made before the first
    // token.
    harness.decode();
    EXPECT_EQ(harness.network->fedTokens(), (std::vector<int>{5}));
    EXPECT_EQ(harness.joint->calls().front().lastToken, 77);
  }
}

TEST(TdtDecoderV3Tests, BlanksAdvanceByTheirBinWithoutThePredictionNetwork) {
  struct Case {
    int bin;
    std::vector<int> frames;
  };
  // Bin 0 must count as one frame or a blank would never leave its frame. With bin 3 the last call
  // is at 27, since 27 + 3 reaches the end at 30.
  const Case cases[] = {
      {0, range(0, 30)}, {1, range(0, 30)}, {3, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    Harness harness(tokensAt({}, blank(c.bin)));
    const TdtHypothesis hypothesis = harness.decode();
    EXPECT_EQ(harness.jointFrames(), c.frames);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(harness.network->fedTokens(), (std::vector<int>{kBlank}));  // priming only
  }
  // The ten blanks before the token and those after it cost joint calls only; the network runs
  // once to prime and once for the token.
  Harness harness(tokensAt({{10, token(5)}}));
  const TdtHypothesis hypothesis = harness.decode();
  EXPECT_EQ(harness.jointFrames(), range(0, 30));
  EXPECT_EQ(harness.network->fedTokens(), (std::vector<int>{kBlank, 5}));
  EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{5}));
  EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{10}));
}

TEST(TdtDecoderV3Tests, EmitsTokensWithFramesDurationsAndClampedConfidences) {
  Harness harness(tokensAt({{1, token(11, 2, 1.5f)},
                            {3, token(12, 1, std::numeric_limits<float>::quiet_NaN())},
                            {4, token(13, 0, std::numeric_limits<float>::infinity())},
                            {6, token(14, 4, -0.2f)},
                            {10, token(15, 3, 0.4f)}}));
  // Each duration leads to a later scripted frame: 1 + 2 = 3, 3 + 1 = 4, 6 + 4 = 10. The token at
  // 4 has duration 0, so the decoder stays there, meets a blank and walks on to 6.
  const TdtHypothesis hypothesis = harness.decode({.globalFrameOffset = 100});
  EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{11, 12, 13, 14, 15}));
  EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{101, 103, 104, 106, 110}));
  EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{2, 1, 0, 4, 3}));
  // 1.5 is cut to 1 and −0.2 raised to 0. NaN and infinity both become 0, so infinity is treated
  // as invalid and not as a very high value.
  EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{1, 0, 0, 0, 0.4f}));
  // The score sums the clamped confidences, 1 + 0.4; a raw NaN would have spoiled the whole sum.
  EXPECT_FLOAT_EQ(hypothesis.score, 1.4f);
  EXPECT_EQ(hypothesis.lastToken, 15);
  EXPECT_TRUE(hypothesis.suppressedTokens.empty());
}

// The main loop sees the token at frame 9, but its duration of 1 leads to 10, the end of the
// chunk, and the loop stops without emitting it. Only a last chunk runs the flush, which asks
// again and finds it.
TEST(TdtDecoderV3Tests, ATokenAtTheLastFrameIsLeftToTheFlush) {
  for (bool isLastChunk : {false, true}) {
    SCOPED_TRACE(isLastChunk ? "last chunk" : "chunk");
    Harness harness(tokensAt({{9, token(5)}}), 10);
    const TdtHypothesis hypothesis =
        harness.decode({.isLastChunk = isLastChunk, .globalFrameOffset = 50});
    if (!isLastChunk) {
      EXPECT_TRUE(hypothesis.ySequence.empty());
      // The decoder stopped at 10 of 10 frames, so the next chunk starts with no overshoot.
      EXPECT_EQ(harness.state.timeJump, 0);
      EXPECT_EQ(harness.jointFrames(), range(0, 10));
      continue;
    }
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{5}));
    // Frame 9 plus the global offset of 50.
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{59}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{1}));
    EXPECT_FALSE(harness.state.timeJump);
    // The flush: the token, then five blanks in a row, cycling the end, the last and the
    // second-to-last frame.
    std::vector<int> expected = range(0, 10);
    expected.insert(expected.end(), {9, 9, 8, 9, 9, 8});
    EXPECT_EQ(harness.jointFrames(), expected);
  }
}

TEST(TdtDecoderV3Tests, TheFlushReadsBeyondTheAudioAndRecordsTheMappedDuration) {
  {
    SCOPED_TRACE("blanks only: five steps");
    Harness harness(tokensAt({}), 12);
    // The encoder holds 12 frames but only 10 are audio. The main loop stops at 10, and the flush
    // may then read frame 10, which it could not if the output ended there.
    harness.decode({.isLastChunk = true}, 12, 10);
    std::vector<int> expected = range(0, 10);
    expected.insert(expected.end(), {10, 9, 8, 10, 9});
    EXPECT_EQ(harness.jointFrames(), expected);
  }
  {
    SCOPED_TRACE("a token of bin 3 past the end");
    Harness harness(tokensAt({{9, token(5, 3)}}), 10);
    // The duration of 3 is recorded in full although only one frame of audio is left, and the
    // timestamp stays on the last frame.
    const TdtHypothesis hypothesis = harness.decode({.isLastChunk = true});
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{9}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{3}));
  }
  {
    SCOPED_TRACE("a token of bin 0 in the flush");
    // Frame 9 holds 5 after a blank; frame 8 holds 6 after 5, so only the flush finds 6.
    Harness harness(
        [](const JointCall& call) {
          if (call.frame == 9 && call.lastToken == kBlank) return token(5);
          if (call.frame == 8 && call.lastToken == 5) return token(6, 0);
          return blank();
        },
        10);
    // The flush reads 5 at frame 9, gets a blank there, then finds 6 at frame 8. Both are stamped
    // 9, so timestamps do not run backwards, and the duration of 0 is kept.
    const TdtHypothesis hypothesis = harness.decode({.isLastChunk = true});
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{9, 9}));
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int>{1, 0}));
  }
  {
    SCOPED_TRACE("no flush without symbols per step");
    Harness harness(tokensAt({{9, token(5)}}), 10);
    // The token at frame 9 is dropped by the main loop as before, and with no symbols allowed
    // there is no flush step to bring it back.
    harness.tdt.maxSymbolsPerStep = 0;
    EXPECT_TRUE(harness.decode({.isLastChunk = true}).ySequence.empty());
    EXPECT_EQ(harness.jointFrames(), range(0, 10));
  }
}

TEST(TdtDecoderV3Tests, TheTokenLimitEndsTheMainLoopEarly) {
  // Every frame answers a token, alternating 5 and 6 so that neighbours differ. With bin 1 each
  // frame gives one token, which would make 160 without the limit of 150.
  Harness harness([](const JointCall& call) { return token(call.frame % 2 ? 6 : 5); }, 160);
  const TdtHypothesis hypothesis = harness.decode();
  ASSERT_EQ(hypothesis.ySequence.size(), 150u);
  EXPECT_EQ(hypothesis.timestamps.back(), 149);
  EXPECT_EQ(harness.state.timeJump, 150 - 160);  // the 151st token, at frame 150, was dropped
  EXPECT_EQ(harness.jointFrames().back(), 150);
  EXPECT_EQ(harness.network->predictionCount(), 151);  // priming and 150 tokens
}

TEST(TdtDecoderV3Tests, TokensBeforeTheEmissionFrameAreSuppressedButStillFed) {
  Harness harness(tokensAt({{3, token(5)}, {4, token(6)}, {8, token(7)}}));
  // The comparison is on global frames and includes the limit: 103 is suppressed, 104 is emitted.
  const TdtHypothesis hypothesis =
      harness.decode({.globalFrameOffset = 100, .emitTokensAfterGlobalFrame = 104});
  EXPECT_EQ(hypothesis.suppressedTokens, (std::vector<int>{5}));
  EXPECT_EQ(hypothesis.suppressedTimestamps, (std::vector<int>{103}));
  EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{6, 7}));
  EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{104, 108}));
  // Two emitted tokens of 0.9 each; the suppressed one adds nothing.
  EXPECT_FLOAT_EQ(hypothesis.score, 1.8f);
  // The suppressed 5 is still fed, since the later predictions depend on the whole token history.
  EXPECT_EQ(harness.network->fedTokens(), (std::vector<int>{kBlank, 5, 6, 7}));
  EXPECT_EQ(hypothesis.lastToken, 7);
}

TEST(TdtDecoderV3Tests, SymbolsPerStepBoundEmissionsAtOneFrame) {
  // Frame 2 answers 5 after a blank and 6 after 5, both of duration bin `bin`.
  auto script = [](int bin) {
    return [bin](const JointCall& call) {
      // The answer depends on the last token as well as the frame, so one frame yields two
      // different tokens and then blanks, and the script cannot loop.
      if (call.frame != 2 || call.lastToken == 6) return blank();
      return token(call.lastToken == 5 ? 6 : 5, bin);
    };
  };
  struct Case {
    int maxSymbolsPerStep;
    int bin;
    std::vector<int> frames;  // the first joint calls
    std::vector<int> durations;
  };
  // The duration is added to frame 2, and reaching the symbol limit adds one more frame. With a
  // limit of 1, bin 0 goes on to 3 and bin 2 to 2 + 2 + 1 = 5; with a limit of 10, bin 2 goes to
  // 4. Skipping ahead means the second token is missed in the last three cases.
  const Case cases[] = {
      // The second token at frame 2 gets duration 1 instead of 0.
      {10, 0, {0, 1, 2, 2, 3, 4}, {0, 1}},
      {1, 0, {0, 1, 2, 3, 4, 5}, {0}},  // forced one frame on
      {1, 2, {0, 1, 2, 5, 6, 7}, {2}},  // t + a + 1
      {10, 2, {0, 1, 2, 4, 5, 6}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.maxSymbolsPerStep) + " bin " + std::to_string(c.bin));
    Harness harness(script(c.bin));
    harness.tdt.maxSymbolsPerStep = c.maxSymbolsPerStep;
    const TdtHypothesis hypothesis = harness.decode();
    const std::vector<int> frames = harness.jointFrames();
    // Six calls are enough to cover frame 2 and where the decoder went from there.
    EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 6), c.frames);
    EXPECT_EQ(hypothesis.tokenDurations, c.durations);
  }
}

TEST(TdtDecoderV3Tests, TopKIsReadOnlyWithALanguage) {
  const auto script = tokensAt({{2, JointAnswer{.label = 5,
                                                .probability = 0.8f,
                                                .durationBin = 1,
                                                .topKIds = std::vector<int>{5, 6},
                                                .topKLogits = std::vector<float>{1, 0}}}});
  Harness withoutLanguage(script);
  // The joint now returns the ids without their logits. Decoding still succeeds, so the pair is
  // not checked unless a language is given.
  withoutLanguage.joint->setFault(JointOutputFault::topKIdsAlone);
  EXPECT_EQ(withoutLanguage.decode().ySequence, (std::vector<int>{5}));

  Harness withLanguage(script);
  withLanguage.joint->setFault(JointOutputFault::topKIdsAlone);
  EXPECT_EQ(thrownDescription([&] { withLanguage.decode({.language = Language::english}); }),
            "ASR processing failed: Joint decision top-K outputs must be present as a pair "
            "(top_k_ids + top_k_logits)");
}

TEST(TdtDecoderV3Tests, LanguageHintsReplaceTokensFromTheTopK) {
  const std::unordered_map<int, std::string> vocabulary{
      {10, "\u2581hello"},
      {11, "\u2581\u043f\u0440\u0438\u0432\u0435\u0442"},  // "привет"
      {506, "\u2581the"},
      {20, "\u2581le"},
      {21, "\u2581\u043f\u0440\u0438"}};
  auto answer = [](int label, std::vector<int> ids, std::vector<float> logits) {
    return JointAnswer{.label = label,
                       .probability = 0.8f,
                       .durationBin = 1,
                       .topKIds = std::move(ids),
                       .topKLogits = std::move(logits)};
  };
  struct Case {
    const char* name;
    JointAnswer answer;
    std::optional<Language> language;
    bool withVocabulary;
    int label;
    float confidence;
  };
  // Softmax of the logits 2 and 1, taken relative to the larger one: the second gets about 0.269.
  const float sharedOfSecond = std::exp(-1.0f) / (1 + std::exp(-1.0f));
  // The logits are 3, 1 and 2 for 506, 20 and 21. Token 20 is 2 below the top one, which gives it
  // about 0.090.
  const float blocklistShare = std::exp(-2.0f) / (1 + std::exp(-2.0f) + std::exp(-1.0f));
  // Russian swaps the Latin 10 for the Cyrillic 11. French swaps the blocklisted 506 for 20,
  // although 21 has the higher logit, because 21 is Cyrillic. Wherever the label stays, the
  // joint's own 0.8 must stay with it.
  const Case cases[] = {
      {"Latin piece for Russian", answer(10, {10, 11}, {2, 1}), Language::russian, true, 11,
       sharedOfSecond},
      {"Latin piece for English", answer(10, {10, 11}, {2, 1}), Language::english, true, 10, 0.8f},
      {"no vocabulary", answer(10, {10, 11}, {2, 1}), Language::russian, false, 10, 0.8f},
      {"no language", answer(10, {10, 11}, {2, 1}), std::nullopt, true, 10, 0.8f},
      {"blocklisted for French", answer(506, {506, 20, 21}, {3, 1, 2}), Language::french, true, 20,
       blocklistShare},
      {"blocklisted for English", answer(506, {506, 20, 21}, {3, 1, 2}), Language::english, true,
       506, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(tokensAt({{2, c.answer}}));
    const TdtHypothesis hypothesis = harness.decode(
        {.language = c.language, .vocabulary = c.withVocabulary ? &vocabulary : nullptr});
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{c.label}));
    ASSERT_EQ(hypothesis.tokenConfidences.size(), 1u);
    EXPECT_FLOAT_EQ(hypothesis.tokenConfidences[0], c.confidence);
  }
}

// Calls the replacement step directly, without a decode. It changes the label and score it is
// given in place and leaves both alone when nothing qualifies.
TEST(TdtDecoderV3Tests, EnglishBlocklistPicksTheBestLatinCandidate) {
  const std::unordered_map<int, std::string> vocabulary{{506, "\u2581the"},   {1502, "\u2581and"},
                                                        {20, "\u2581le"},     {21, "\u2581la"},
                                                        {22, "\u2581\u03b1"}, {23, "\u2581"}};
  struct Case {
    const char* name;
    int label;
    std::vector<int> ids;
    std::vector<float> logits;
    int expectedLabel;
  };
  // In the skipping case 1502 is itself blocklisted, 99 has no vocabulary entry and 22 is a Greek
  // letter, so 20 wins with the lowest logit of all. A label that is not blocklisted, or is the
  // blank, is kept whatever the candidates offer.
  const Case cases[] = {
      {"best qualifying logit", 506, {506, 20, 21}, {5, 1, 2}, 21},
      {"first on ties", 506, {506, 20, 21}, {5, 2, 2}, 20},
      {"skips blank, blocklisted, unknown and Greek",
       506,
       {kBlank, 1502, 99, 22, 20},
       {9, 8, 7, 6, 1},
       20},
      {"a bare word marker qualifies", 506, {23, 20}, {3, 2}, 23},
      {"no candidate", 506, {506, 22}, {1, 2}, 506},
      {"not blocklisted", 20, {21}, {5}, 20},
      {"blank", kBlank, {21}, {5}, kBlank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int label = c.label;
    float score = 0.5f;
    TdtDecoderV3::applyEnglishBlocklist(label, score, c.ids, c.logits, vocabulary, kBlank);
    EXPECT_EQ(label, c.expectedLabel);
    // Only an unchanged label has a known score here; the shares given to replacements are checked
    // in the language test above.
    if (label == c.label) {
      EXPECT_EQ(score, 0.5f);
    }
  }
  EXPECT_EQ(TdtDecoderV3::englishBlocklistIds().size(), 44u);
}

TEST(TdtDecoderV3Tests, TheEndStateKeepsTheEntryProjectionUnlessPunctuationEndedIt) {
  const std::set<int> custom{100};
  struct Case {
    int lastToken;
    const std::set<int>* punctuation;
    bool kept;
  };
  // 7956 belongs to the default set and 100 does not. A custom set replaces the default instead of
  // adding to it, which is why 7956 keeps the projection in the last case.
  const Case cases[] = {
      {100, nullptr, true}, {7956, nullptr, false}, {100, &custom, false}, {7956, &custom, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lastToken) + (c.punctuation ? " custom set" : " default set"));
    Harness harness(tokensAt({{2, token(c.lastToken)}}));
    const auto projection = projectionOf(77);
    // Feeding the token yields a newer projection during the decode, yet the end state holds this
    // same pointer again, or null after punctuation.
    harness.state.predictorOutput = projection;
    const TdtHypothesis hypothesis = harness.decode({.punctuationTokenIds = c.punctuation});
    EXPECT_EQ(harness.state.lastToken, c.lastToken);
    EXPECT_EQ(harness.state.predictorOutput, c.kept ? projection : nullptr);
    ASSERT_TRUE(hypothesis.decState);
    EXPECT_EQ(hypothesis.decState->predictorOutput, harness.state.predictorOutput);
  }
}

TEST(TdtDecoderV3Tests, TheTimeJumpIsTheOvershootPastTheChunk) {
  Harness overshoot(tokensAt({}, blank(3)), 10);  // 0, 3, 6, 9 → 12
  overshoot.decode();
  EXPECT_EQ(overshoot.state.timeJump, 2);
  // Priming with the blank does not count as a last token, so the state still reads as fresh in
  // that respect.
  EXPECT_FALSE(overshoot.state.lastToken);  // nothing fed but the blank

  Harness carried(tokensAt({}), 10);
  carried.state.lastToken = 42;
  carried.state.timeJump = 0;
  // The adjustment of 1 matters: a jump of 0 without one would start at frame 25, past these 10
  // frames, and return at once. Starting at 1, the decoder walks to 10 and leaves a jump of 0
  // again.
  carried.decode({.contextFrameAdjustment = 1});
  EXPECT_EQ(carried.state.timeJump, 0);
  EXPECT_EQ(carried.state.lastToken, 42);  // kept when nothing was found
  // The override brings the start back to 0, and the last chunk then clears the jump.
  carried.decode({.isLastChunk = true, .initialTimeIndexOverride = 0});
  EXPECT_FALSE(carried.state.timeJump);
}

TEST(TdtDecoderV3Tests, CancellationStopsEveryLoop) {
  struct Case {
    const char* name;
    ScriptedJoint::Script script;
    int frames;
    bool isLastChunk;
    int cancelDuringCall;
  };
  // In the flush case the third call is the main loop's last, at frame 2 of 3, so the cancellation
  // has to be noticed before the flush makes its first call.
  const Case cases[] = {
      {"main loop", tokensAt({{0, token(5)}}), 30, false, 1},
      {"blank skipping", tokensAt({}), 30, false, 1},
      {"flush", tokensAt({}), 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.script, c.frames);
    // The joint's callback needs the task in order to cancel it, but the task exists only after
    // the harness is set up. The promise passes it on, and the task body waits for it, so decoding
    // cannot begin before the handle is ready.
    std::promise<platform::Task> started;
    std::shared_future<platform::Task> handle = started.get_future().share();
    // The counter lives in the callback itself and keeps its value from call to call, which is why
    // the lambda is mutable.
    harness.joint->setOnCall([&, calls = 0](const JointCall&) mutable {
      if (++calls == c.cancelDuringCall) handle.get().cancel();
    });
    platform::Task task([&] {
      handle.wait();
      harness.decode({.isLastChunk = c.isLastChunk});
    });
    started.set_value(task);
    // Asking for the value waits for the task to finish, so the locals it captured by reference
    // are still alive while it runs.
    EXPECT_THROW(task.value(), platform::CancellationError);
    // The call that cancels is the last one; no loop may ask the joint again afterwards.
    EXPECT_EQ(harness.joint->predictionCount(), c.cancelDuringCall);
  }
}

TEST(TdtDecoderV3Tests, ModelFailuresReachTheCaller) {
  {
    SCOPED_TRACE("joint fails on its third call");
    Harness harness(tokensAt({{0, token(5)}}));
    auto failing = std::make_shared<platform::FaultInjectingModel>(harness.joint);
    // The first call finds the token at frame 0 and the second a blank at frame 1, so the failure
    // comes at frame 2, when the network has already run twice.
    failing->failOnCall(3, std::make_exception_ptr(platform::MLModelError(
                               platform::MLModelError::Kind::generic, "joint broke")));
    harness.jointModel = failing;
    EXPECT_THROW(
        {
          try {
            harness.decode();
          } catch (const platform::MLModelError& error) {
            EXPECT_EQ(error.errorDescription(), "joint broke");
            // Rethrown so that the outer check still sees the exception type after the message has
            // been compared.
            throw;
          }
        },
        platform::MLModelError);
    // Priming and the token ran before the failure, straight into the state's arrays.
    EXPECT_EQ((*harness.state.hiddenState)[0], 2.0);
  }
  {
    SCOPED_TRACE("prediction network fails on its second call");
    Harness harness(tokensAt({{0, token(5)}}));
    auto failing = std::make_shared<platform::FaultInjectingModel>(harness.network);
    // The first network call is the priming, so the second is the step that feeds the emitted
    // token.
    failing->failOnCall(2);
    harness.networkModel = failing;
    EXPECT_THROW(harness.decode(), platform::MLModelError);
  }
  struct Case {
    PredictionOutputFault fault;
    std::string message;
  };
  const Case cases[] = {
      {PredictionOutputFault::missingDecoder, "ASR processing failed: Invalid decoder output"},
      {PredictionOutputFault::twoFrameProjection,
       "ASR processing failed: Decoder projection time axis must be 1: [1, 640, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Harness harness(tokensAt({{0, token(5)}}));
    harness.network->setFault(c.fault);
    EXPECT_EQ(thrownDescription([&] { harness.decode(); }), c.message);
  }
}

TEST(TdtDecoderV3Tests, BothProjectionLayoutsDecodeAlike) {
  for (ProjectionLayout layout :
       {ProjectionLayout::hiddenOnAxis1, ProjectionLayout::hiddenOnAxis2}) {
    // Bin 0 keeps the decoder on frame 2 after the token 5, so calls 0 to 2 visit frames 0 to 2
    // and call 3 asks about frame 2 again, now with 5 as the last token. A projection read along
    // the wrong axis would bring a different token there.
    Harness harness(tokensAt({{2, token(5, 0)}, {3, token(6, 2)}}));
    harness.network = std::make_shared<CountingPredictionNetwork>(layout);
    const TdtHypothesis hypothesis = harness.decode();
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{2, 3}));
    // The projections carried the fed token to the joint.
    EXPECT_EQ(harness.joint->calls()[3], (JointCall{2, 5}));
    EXPECT_EQ(harness.joint->calls()[4], (JointCall{3, 5}));
  }
}

}  // namespace
