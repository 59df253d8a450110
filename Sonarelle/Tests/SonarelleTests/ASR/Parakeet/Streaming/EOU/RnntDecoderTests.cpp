// The end-of-utterance RNNT decoder over scripted networks: the encoder's channel 0 holds a code
// per frame, the joint answers by (code, fed token), the prediction network echoes the fed token
// and counts its steps in the states.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Numerics/Float16.h"
#include "EouNetworkDoubles.h"
#include "ThrownError.h"

namespace {

using platform::MLFeatureValue;
using platform::MLModelDouble;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::RnntDecoder;
using sonarelle::testing::thrownDescription;
using namespace sonarelle::testing;

// The last argument limits the frames that are read. With 4, frames 0 to 3 are decoded and the
// token at frame 9 is left out; with 20, the limit falls back to the 16 frames that exist. Frame 9
// can emit 10 again because 20 was fed in between.
TEST(RnntDecoderTests, FramesUpToTheValidLengthAreDecoded) {
  std::vector<int> codes(16, 0);
  codes[1] = 1;
  codes[3] = 4;
  codes[9] = 1;
  const struct {
    std::optional<int> validOutLen;
    std::vector<int> tokens;
    std::vector<int> frames;
  } cases[] = {{std::nullopt, {10, 20, 10}, {1, 3, 9}}, {4, {10, 20}, {1, 3}}, {20, {10, 20, 10}, {1, 3, 9}}};
  for (const auto& c : cases) {
    Networks networks;
    RnntDecoder decoder = networks.reference();
    const auto result = decoder.decodeWithEOU(*encoderOf(codes), 1000, 0, c.validOutLen);
    EXPECT_EQ(result.tokenIds, c.tokens);
    EXPECT_EQ(result.tokenFrames, c.frames);  // whatever the time offset
    EXPECT_FALSE(result.eouDetected);
  }
}

TEST(RnntDecoderTests, NothingRunsFromTheEndOn) {
  // The third argument is the first frame to decode. With a valid length of 4, the starts 4, 5 and
  // 16 lie at or past the end. Every frame holds code 1, so a single decoded frame would give a
  // token.
  for (const int skip : {4, 5, 16}) {
    Networks networks;
    RnntDecoder decoder = networks.reference();
    const auto result = decoder.decodeWithEOU(*encoderOf(std::vector<int>(16, 1)), 0, skip, 4);
    EXPECT_EQ(result, RnntDecoder::DecodeResult{});
    // The early return comes before the prediction network's first run, so an empty range costs no
    // model call.
    EXPECT_EQ(networks.decoder->predictionCount(), 0);
  }
}

// Frame code 2 would go on to 13 after 11 and 12, but the limit of two symbols moves the decoder
// to the next frame. Frame 1 is blank, and frame 2 emits 10 because 12 was the last token fed.
TEST(RnntDecoderTests, TwoSymbolsAFrameThenTheNextFrame) {
  for (const bool fusedPath : {false, true}) {
    Networks networks;
    RnntDecoder decoder = fusedPath ? networks.fusedDecoder() : networks.reference();
    const auto result = decoder.decodeWithEOU(*encoderOf({2, 0, 1}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{11, 12, 10}));
    EXPECT_EQ(result.tokenFrames, (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(decoder.lastToken(), 10);
    // Three tokens advanced the states three times.
    EXPECT_EQ((*decoder.hState())[0], 3.0);
    // The doubles add one to every element on each run, so 3 means three accepted steps. The blank
    // at frame 1 also returns advanced states on the fused path, and those must be dropped or the
    // count would be higher.
    EXPECT_EQ((*decoder.cState())[639], 3.0);
    if (fusedPath) {
      // The fused model does the work of both networks, so neither of the separate ones may run
      // beside it.
      EXPECT_EQ(networks.joint->predictionCount(), 0);
      EXPECT_EQ(networks.decoder->predictionCount(), 0);
    }
  }
}

TEST(RnntDecoderTests, TheEndOfUtteranceStopsTheCallAndLeavesTheLastRealToken) {
  Networks networks;
  RnntDecoder decoder = networks.reference();
  // Tokens come at frames 0 and 2, and the end of utterance at frame 5. Frames 6 and 7 would emit
  // 10 if they were decoded, since 20 was the last token. The end marker itself enters neither the
  // token list nor `lastToken`, and it doesn't advance the states.
  const auto result = decoder.decodeWithEOU(*encoderOf({1, 0, 4, 0, 0, 3, 1, 1}), 0, 0, std::nullopt);
  EXPECT_EQ(result.tokenIds, (std::vector<int>{10, 20}));
  EXPECT_TRUE(result.eouDetected);
  EXPECT_EQ(decoder.lastToken(), 20);
  EXPECT_EQ((*decoder.hState())[0], 2.0);
}

TEST(RnntDecoderTests, CallsContinueTheHistoryUntilReset) {
  Networks networks;
  RnntDecoder decoder = networks.reference();
  // This call leaves 10 as the last token and the states one step on; both carry over into the
  // next call.
  decoder.decodeWithEOU(*encoderOf({1}), 0, 0, std::nullopt);
  networks.fedTokens.clear();
  // The next call feeds 10 back, so frame code 1 gives a blank at once.
  EXPECT_TRUE(decoder.decodeWithEOU(*encoderOf({1}), 0, 0, std::nullopt).tokenIds.empty());
  // One entry means that the blank ended the frame at once, without a second run of the prediction
  // network.
  EXPECT_EQ(networks.fedTokens, (std::vector<int>{10}));
  decoder.resetState();
  networks.fedTokens.clear();
  EXPECT_EQ(decoder.decodeWithEOU(*encoderOf({1}), 0, 0, std::nullopt).tokenIds, (std::vector<int>{10}));
  // After a reset, decoding starts from the blank token and zero states, so the hidden state reads
  // 1 after one token and not 2.
  EXPECT_EQ(networks.fedTokens.front(), RnntDecoder::blankId);
  EXPECT_EQ((*decoder.hState())[0], 1.0);
}

// The double writes the fed token into the last frame of its output and -5 into the frames before
// it. The rank-two output has no frame axis and must be taken as it is.
TEST(RnntDecoderTests, WidePredictionOutputsAreCutToTheirLastFrame) {
  const struct {
    int frames;
    bool rankTwo;
  } cases[] = {{3, false}, {1, false}, {1, true}};
  for (const auto& c : cases) {
    Networks networks;
    networks.decoderFrames = c.frames;
    networks.rankTwoDecoder = c.rankTwo;
    RnntDecoder decoder = networks.reference();
    // This result alone would not reveal a wrong frame, because code 1 emits 10 for -5 as well as
    // for the blank. The value that the joint received, checked next, tells them apart.
    EXPECT_EQ(decoder.decodeWithEOU(*encoderOf({1}), 0, 0, std::nullopt).tokenIds, (std::vector<int>{10}));
    // The joint saw the fed token, which sits in the last frame.
    EXPECT_EQ(networks.decoderSteps.front(), static_cast<float>(RnntDecoder::blankId));
  }
}

TEST(RnntDecoderTests, StridedAndHalfPrecisionEncoderOutputsReadTheSameFrames) {
  // [1, 4, 3] stored transposed, and in Float16.
  const std::vector<float> values{1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // channel-major
  // With these strides, channel c of frame t sits at offset c + 4t, so the codes 1, 0, 4 of
  // channel 0 lie at 0, 4 and 8. A reader that ignored the strides would see 1, 0, 0 and miss the
  // token 20.
  const auto strided = platform::makeStridedArray({1, 4, 3}, MLMultiArrayDataType::float32, {12, 1, 4});
  for (int c = 0; c < 4; ++c) {
    for (int t = 0; t < 3; ++t) (*strided)[{0, c, t}] = values[static_cast<std::size_t>(c * 3 + t)];
  }
  auto half = MLMultiArray::make({1, 4, 3}, MLMultiArrayDataType::float16);
  for (int i = 0; i < 12; ++i) {
    // The array is contiguous here, so the raw bits can be written in channel-major order.
    static_cast<std::uint16_t*>(half->dataPointer())[i] = platform::float32ToFloat16(values[static_cast<std::size_t>(i)]);
  }
  for (const auto& encoder : {strided, half}) {
    Networks networks;
    RnntDecoder decoder = networks.reference();
    EXPECT_EQ(decoder.decodeWithEOU(*encoder, 0, 0, std::nullopt).tokenIds, (std::vector<int>{10, 20}));
  }
  Networks networks;
  RnntDecoder decoder = networks.reference();
  const auto integers = MLMultiArray::make({1, 4, 3}, MLMultiArrayDataType::int32);
  EXPECT_EQ(thrownDescription([&] { decoder.decodeWithEOU(*integers, 0, 0, std::nullopt); }),
            "ASR processing failed: Unsupported data type of encoder output: 131104");
  const auto flat = MLMultiArray::make({4, 3}, MLMultiArrayDataType::float32);
  EXPECT_EQ(thrownDescription([&] { decoder.decodeWithEOU(*flat, 0, 0, std::nullopt); }),
            "ASR processing failed: Encoder output must have 3 dimensions, got [4, 3]");
  // Channels overlapping past the end of the storage are refused before any frame is read.
  const auto overlapping = platform::makeStridedArray({1, 4, 3}, MLMultiArrayDataType::float32, {3, 1, 1});
  // The farthest element, channel 3 of frame 2, would be at offset 3 + 2 = 5.
  EXPECT_EQ(thrownDescription([&] { decoder.decodeWithEOU(*overlapping, 0, 0, std::nullopt); }),
            "ASR processing failed: encoder output [1, 4, 3] with strides [3, 1, 1] reaches past its storage");
}

TEST(RnntDecoderTests, MissingOutputsAreNamedInOrderAndTheStateStays) {
  // Several outputs are withheld at once to fix the order of the checks: decoder, token_id, h_out,
  // c_out. The fused model has no decoder output, so its checks start at token_id.
  const struct {
    std::set<std::string> withheld;
    bool fusedPath;
    const char* name;
  } cases[] = {{{"decoder", "token_id", "h_out"}, false, "decoder"},
               {{"token_id", "h_out", "c_out"}, false, "token_id"},
               {{"h_out", "c_out"}, false, "h_out"},
               {{"c_out"}, false, "c_out"},
               {{"token_id", "h_out"}, true, "token_id"},
               {{"h_out", "c_out"}, true, "h_out"},
               {{"c_out"}, true, "c_out"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Networks networks;
    RnntDecoder decoder = c.fusedPath ? networks.fusedDecoder() : networks.reference();
    // A complete call runs first, so that there is a last token and a state other than the initial
    // one to preserve.
    decoder.decodeWithEOU(*encoderOf({1}), 0, 0, std::nullopt);
    const auto hidden = decoder.hState();
    networks.withheld = c.withheld;
    // Frame code 4 would emit after 10; the failing call must leave no trace.
    EXPECT_EQ(thrownDescription([&] { decoder.decodeWithEOU(*encoderOf({4, 2}), 0, 0, std::nullopt); }),
              std::string("RNNT decoder missing expected output: ") + c.name);
    EXPECT_EQ(decoder.lastToken(), 10);
    EXPECT_EQ(decoder.hState(), hidden);
  }
  // A failure after tokens were accepted in the same call restores the state of its start.
  Networks networks;
  RnntDecoder decoder = networks.reference();
  int calls = 0;
  networks.joint->setHandler([&](const MLModelDouble::Call& call) -> std::map<std::string, MLFeatureValue> {
    // The first joint call accepts 10 and the second one throws, so the failure comes when the
    // call has already moved on from its starting state.
    if (++calls == 2) throw sonarelle::ASRError::processingFailed("joint failed");
    const auto encoder = call.input.featureValue("encoder_step")->multiArrayValue();
    const auto step = call.input.featureValue("decoder_step")->multiArrayValue();
    return {{"token_id", MLFeatureValue(Networks::tokenOf(jointToken(static_cast<int>((*encoder)[0]),
                                                                     static_cast<int>((*step)[0]))))}};
  });
  EXPECT_THROW(decoder.decodeWithEOU(*encoderOf({1, 4}), 0, 0, std::nullopt), sonarelle::ASRError);
  // The accepted 10 is undone together with its state step: both are back at their initial values,
  // as if the call had never been made.
  EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
  EXPECT_EQ((*decoder.hState())[0], 0.0);
}

}  // namespace
