// The window decoder of the Canary manager: one window through the four fixture models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Canary/CanaryManager.h"
#include "CanaryFixtures.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Numerics/Float16.h"
#include "SenseVoiceFixtures.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

using platform::FaultInjectingModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testing::CanaryInputRecorder;
using testing::thrownDescription;

// The expectations rest on its length of ten: 128 decoder positions leave 118 for output, and row
// 9, the last prompt position, is where the fixture decoder reads encoder frame 0.
std::vector<std::int32_t> defaultPrompt() {
  return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

std::vector<int> tokenRange(int first, int count) {
  std::vector<int> tokens;
  for (int i = 0; i < count; ++i) tokens.push_back(first + i);
  return tokens;
}

// The transform is set on the wrapper, so the fixture model behind it, which other tests share,
// stays as it was.
std::shared_ptr<FaultInjectingModel> transformed(std::shared_ptr<platform::MLModel> model,
                                                 FaultInjectingModel::OutputTransform transform) {
  auto faulty = std::make_shared<FaultInjectingModel>(std::move(model));
  faulty->setOutputTransform(std::move(transform));
  return faulty;
}

// Rank-3 outputs go through `change`; the others stay.
FaultInjectingModel::OutputTransform rank3(std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> change) {
  // Rank tells the encoder's outputs apart: `encoder` has three dimensions, `encoder_length` has
  // one. `change` is captured by value because the transform is used after this function has
  // returned.
  return platform::transformingArrays([change](const MLMultiArray& array) -> std::shared_ptr<MLMultiArray> {
    return array.shape().size() == 3 ? change(array) : nullptr;
  });
}

// The decoder's output with channel 1 (the end flag) set to `value` in every row.
std::shared_ptr<MLMultiArray> withEndFlag(const MLMultiArray& array, float value) {
  auto copy = MLMultiArray::make(array.shape(), MLMultiArrayDataType::float32);
  const std::vector<double> values = platform::valuesOf(array);
  float* out = static_cast<float*>(copy->dataPointer());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  // The copy is dense with batch size 1, so row p starts at p × shape[2] and channel 1 lies one
  // further. With 1,024 channels, row 9 has its flag at element 9 × 1,024 + 1 = 9,217.
  for (int p = 0; p < array.shape()[1]; ++p) out[static_cast<std::size_t>(p) * array.shape()[2] + 1] = value;
  return copy;
}

std::shared_ptr<MLMultiArray> floats(const std::vector<float>& values, MLMultiArrayDataType type) {
  auto array = MLMultiArray::make({1, static_cast<int>(values.size())}, type);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Float16 values are converted and stored as 16-bit patterns; the other types go through the
    // array's own subscript.
    if (type == MLMultiArrayDataType::float16) {
      static_cast<std::uint16_t*>(array->dataPointer())[i] = platform::float32ToFloat16(values[i]);
    } else {
      (*array)[static_cast<int>(i)] = values[i];
    }
  }
  return array;
}

class CanaryWindowDecoderTests : public ::testing::Test {
 protected:
  // Taken anew for each test, since gtest builds one fixture object per test. The copy shares its
  // models with a cached set, so tests swap members or wrap them and leave the models themselves
  // alone.
  CanaryModels models = testing::canaryFixtureModels();
  std::vector<int> decode(const std::vector<float>& audio) {
    // A manager is built per call, so models replaced earlier in the test take effect.
    return CanaryManager(models, defaultPrompt()).transcribeWindow(audio);
  }
};

// A token spans two encoder frames of eight mel frames of 160 samples, 2,560 samples in all. The
// 240,000-sample window holds 93.75 such blocks, and as a token is read from the start of its
// block, the cut one still counts: 94.
TEST_F(CanaryWindowDecoderTests, AWindowSpeaksOneTokenPerBlockThenEnds) {
  const std::vector<int> tokens = tokenRange(5000, 94);
  EXPECT_EQ(decode(testing::canaryTokenAudio(tokens)), tokens);
  // 16,000 samples: ⌈⌈⌈16000 / 160⌉ / 8⌉ / 2⌉ = 7 tokens, the last from the start of a cut block.
  std::vector<float> audio = testing::canaryTokenAudio(tokenRange(700, 7));
  // Six whole blocks take 15,360 samples and leave 640 of the seventh. That is enough, since the
  // fixture models read a token from the first 160 samples of its block.
  audio.resize(16000);
  EXPECT_EQ(decode(audio), (std::vector<int>{700, 701, 702, 703, 704, 705, 706}));
}

TEST_F(CanaryWindowDecoderTests, ShortAudioIsZeroPaddedToTheWindow) {
  auto recorder = std::make_shared<CanaryInputRecorder>(models.preprocessor,
                                                        std::vector<std::string>{"audio_signal", "audio_length"});
  models.preprocessor = recorder;
  const std::vector<float> audio = testing::canaryTokenAudio(tokenRange(900, 7));
  decode(std::vector<float>(audio.begin(), audio.begin() + 16000));
  // Empty audio is not refused: the preprocessor is still called, with length 0.
  decode({});
  const auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<double>& signal = calls[0].at("audio_signal");
  ASSERT_EQ(signal.size(), 240000u);
  EXPECT_EQ(signal[15999], static_cast<double>(audio[15999]));
  for (std::size_t i = 16000; i < signal.size(); ++i) ASSERT_EQ(signal[i], 0.0) << i;
  // The length is that of the audio before padding, which is how later stages can tell sound from
  // added zeros.
  EXPECT_EQ(calls[0].at("audio_length"), std::vector<double>{16000});
  EXPECT_EQ(calls[1].at("audio_length"), std::vector<double>{0});
}

// Each case changes `encoder_length` and checks the mask that reaches the decoder. The count of
// ones is held between 1 and the encoder's 188 frames, and without a reported length all frames
// count.
TEST_F(CanaryWindowDecoderTests, TheEncoderMaskFollowsTheReportedLength) {
  struct Case {
    const char* name;
    FaultInjectingModel::OutputTransform transform;
    int ones;
  };
  // Replaces every output that is not rank 3, which for the encoder means `encoder_length`. The
  // type is a parameter because NaN and 1e12 do not fit an int32.
  const auto length = [](double value, MLMultiArrayDataType type) {
    return platform::transformingArrays([=](const MLMultiArray& array) -> std::shared_ptr<MLMultiArray> {
      if (array.shape().size() == 3) return nullptr;
      auto replaced = MLMultiArray::make({1}, type);
      (*replaced)[0] = value;
      return replaced;
    });
  };
  const std::vector<Case> cases = {
      {"reported", nullptr, 38},  // ⌈⌈48000 / 160⌉ / 8⌉
      {"absent", platform::removingFeature("encoder_length"), 188},
      {"zero", length(0, MLMultiArrayDataType::int32), 1},
      {"beyond the frames", length(5000, MLMultiArrayDataType::int32), 188},
      {"NaN", length(std::nan(""), MLMultiArrayDataType::float64), 1},
      {"huge", length(1e12, MLMultiArrayDataType::float64), 188},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanaryModels changed = models;
    // The first case has a null transform and runs the encoder as it is.
    if (c.transform) changed.encoder = transformed(models.encoder, c.transform);
    auto recorder = std::make_shared<CanaryInputRecorder>(models.decoder, std::vector<std::string>{"encoder_mask"});
    changed.decoder = recorder;
    CanaryManager(changed, defaultPrompt()).transcribeWindow(std::vector<float>(48000, testing::canaryTokenLevel(9)));
    const auto calls = recorder->calls();
    ASSERT_FALSE(calls.empty());
    std::vector<double> expected(188, 0.0);
    // The ones form a single run from the first frame: a length of 38 sets indices 0 to 37 and
    // leaves 38 to 187 at zero.
    std::fill(expected.begin(), expected.begin() + c.ones, 1.0);
    EXPECT_EQ(calls[0].at("encoder_mask"), expected);
  }
}

TEST_F(CanaryWindowDecoderTests, EveryStepFeedsThePromptAndTheTokensSoFar) {
  auto recorder =
      std::make_shared<CanaryInputRecorder>(models.decoder, std::vector<std::string>{"input_ids", "decoder_mask"});
  models.decoder = recorder;
  const std::vector<int> tokens = {321, 654, 987};
  std::vector<float> audio = testing::canaryTokenAudio(tokens);
  audio.resize(6400);  // ⌈⌈40 / 8⌉ / 2⌉ = 3 tokens
  ASSERT_EQ(decode(audio), tokens);
  const auto calls = recorder->calls();
  // Ends the test on a wrong count, because the loop reads `tokens` up to the step number and
  // would run past its three entries.
  ASSERT_EQ(calls.size(), 4u);  // three tokens, then the end
  // Each step sends the whole 128-position sequence again. At step 2 that is the ten prompt
  // tokens, 321 and 654 at positions 10 and 11, then zeros, with 12 ones in the mask.
  for (std::size_t step = 0; step < calls.size(); ++step) {
    SCOPED_TRACE(step);
    std::vector<double> ids(128, 0.0), mask(128, 0.0);
    const auto prompt = defaultPrompt();
    for (std::size_t i = 0; i < prompt.size(); ++i) ids[i] = prompt[i];
    for (std::size_t i = 0; i < step; ++i) ids[prompt.size() + i] = tokens[i];
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(prompt.size() + step), 1.0);
    EXPECT_EQ(calls[step].at("input_ids"), ids);
    EXPECT_EQ(calls[step].at("decoder_mask"), mask);
  }
}

TEST_F(CanaryWindowDecoderTests, DecodingStopsAtTheEndTokenOrAFullSequence) {
  const std::vector<float> audio = testing::canaryTokenAudio(tokenRange(100, 94));
  CanaryModels ending = models;
  // With the flag at 1 in every row, the projection's bonus goes to token 3 at the first step, so
  // decoding ends before any text. The end token itself is not returned.
  ending.decoder = transformed(models.decoder, rank3([](const MLMultiArray& a) { return withEndFlag(a, 1.0f); }));
  CanaryManager endsAtOnce(ending, defaultPrompt());
  EXPECT_EQ(endsAtOnce.transcribeWindow(audio), std::vector<int>{});
  EXPECT_EQ(endsAtOnce.detokenize(endsAtOnce.transcribeWindow(audio)), "");

  CanaryModels endless = models;
  // With the flag at 0 the end token gets no bonus, and decoding runs until the sequence is full:
  // 128 − 10 = 118 tokens. The last 24 are read from rows past the audio's frames and are not
  // compared.
  endless.decoder = transformed(models.decoder, rank3([](const MLMultiArray& a) { return withEndFlag(a, 0.0f); }));
  const std::vector<int> tokens = CanaryManager(endless, defaultPrompt()).transcribeWindow(audio);
  ASSERT_EQ(tokens.size(), 118u);
  EXPECT_EQ(std::vector<int>(tokens.begin(), tokens.begin() + 94), tokenRange(100, 94));
}

TEST_F(CanaryWindowDecoderTests, TheDeclaredDecoderLengthBoundsTheTokens) {
  platform::testing::TemporaryDirectory temp;
  const std::vector<float> audio = testing::canaryTokenAudio(tokenRange(200, 94));
  // After the ten prompt tokens, length 12 leaves room for two more and length 10 for none.
  for (int length : {12, 10}) {
    SCOPED_TRACE(length);
    const auto path = temp / ("Decoder" + std::to_string(length) + ".mlmodelc");
    testing::writeCanaryDecoder(path, {.length = length});
    // Wrapped without a transform, to count the calls.
    auto decoder = std::make_shared<FaultInjectingModel>(testing::loadFixtureModel(path));
    CanaryModels changed = models;
    changed.decoder = decoder;
    EXPECT_EQ(CanaryManager::decoderLength(*decoder), length);
    EXPECT_EQ(CanaryManager(changed, defaultPrompt()).transcribeWindow(audio), tokenRange(200, length - 10));
    // A full sequence ends decoding without another call: two tokens take two calls, with no third
    // one for the end token, and a prompt that fills the decoder takes none.
    EXPECT_EQ(decoder->callCount(), length == 10 ? 0 : 2);
  }
  // A decoder that declares nothing about "input_ids" runs 128 positions.
  platform::MLModelDescription undeclared = models.decoder->modelDescription();
  undeclared.inputDescriptionsByName.at("input_ids").multiArrayConstraint.reset();
  // The recorder serves to show a changed description over an unchanged model; its list of names
  // is empty, so it has no inputs to record.
  const CanaryInputRecorder plain(models.decoder, {}, undeclared);
  EXPECT_EQ(CanaryManager::decoderLength(plain), 128);
  // Here the input is gone from the description, where before it was present without a shape; both
  // fall back to the same length.
  undeclared.inputDescriptionsByName.erase("input_ids");
  EXPECT_EQ(CanaryManager::decoderLength(CanaryInputRecorder(models.decoder, {}, undeclared)), 128);
}

TEST_F(CanaryWindowDecoderTests, Float16PaddedAndFloat64OutputsDecodeAlike) {
  // Levels of tokens below 1,024 are exact in Float16.
  const std::vector<int> tokens = tokenRange(300, 94);
  // The highest token, 393, has level 393.5 / 16,384 = 787 / 32,768, and 787 needs ten bits,
  // within the eleven of a Float16 significand.
  const std::vector<float> audio = testing::canaryTokenAudio(tokens);
  // Padded rows are longer in storage than in shape: in the Float16 case the encoder's 188 values
  // take 195 places and the decoder's 1,024 take 1,031. Rows have to be found by stride for the
  // tokens to come out right.
  const std::vector<std::pair<const char*, FaultInjectingModel::OutputTransform>> layouts = {
      {"Float16, padded rows", rank3([](const MLMultiArray& a) { return testing::paddedFloat16Copy(a, a.shape()[2] + 7, 9.0f); })},
      {"Float32, padded rows", rank3([](const MLMultiArray& a) { return testing::paddedFloat32Copy(a, a.shape()[2] + 3, 9.0f); })},
      {"float64", rank3([](const MLMultiArray& a) { return testing::float64Copy(a); })},
  };
  for (const auto& [name, transform] : layouts) {
    SCOPED_TRACE(name);
    CanaryModels changed = models;
    // Both outputs are changed together because the manager reads both: the encoder's to build the
    // decoder's embeddings, the decoder's to pick the row for the projection.
    changed.encoder = transformed(models.encoder, transform);
    changed.decoder = transformed(models.decoder, transform);
    EXPECT_EQ(CanaryManager(changed, defaultPrompt()).transcribeWindow(audio), tokens);
  }
}

TEST_F(CanaryWindowDecoderTests, ArgmaxTakesTheFirstLargestAndNeverNaN) {
  const float lowest = -std::numeric_limits<float>::max();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> values;
    int index;
  };
  // Index 0 is the answer when no value stands out, be they all NaN or all the lowest float. A NaN
  // neither wins nor hides a later number, so {NaN, 1, NaN, 3, NaN} gives 3, and a tie goes to the
  // lower index.
  const std::vector<Case> cases = {
      {"tie", {1, 5, 2, 5}, 1},
      {"NaN", {nan, 1, nan, 3, nan}, 3},
      {"all NaN", {nan, nan}, 0},
      {"all lowest", {lowest, lowest, lowest}, 0},
      {"infinity", {lowest, std::numeric_limits<float>::infinity(), 2}, 1},
      {"negative", {-4, -2, -3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64}) {
      EXPECT_EQ(CanaryManager::argmax(*floats(c.values, type)), c.index) << static_cast<int>(type);
    }
  }
  // Strided storage is read through its strides.
  auto strided = platform::makeStridedArray({1, 3}, MLMultiArrayDataType::float32, {6, 2});
  // A stride of 2 puts the three elements at offsets 0, 2 and 4, so the array reads {1, 7, 3}; the
  // 100s left between them are not part of it.
  float* data = static_cast<float*>(strided->dataPointer());
  std::fill(data, data + 6, 100.0f);
  data[0] = 1, data[2] = 7, data[4] = 3;
  EXPECT_EQ(CanaryManager::argmax(*strided), 1);
}

TEST_F(CanaryWindowDecoderTests, DetokenizeJoinsPiecesAndDropsSpecialTokens) {
  // Only the tokenizer is set. The four models stay null, which both the constructor and
  // detokenize() accept.
  CanaryModels words;
  words.tokenizer = std::make_shared<const Tokenizer>(std::unordered_map<std::int64_t, std::string>{
      {1, "\u2581Hello"}, {2, "<|en|>"}, {3, "\u2581world"}, {4, "\t<|x|>"}, {5, "\n"}, {6, "\u2581"}});
  const CanaryManager manager(words, defaultPrompt());
  EXPECT_EQ(manager.detokenize({1, 2, 3}), "Hello world");
  // Id 99 has no piece and is skipped without leaving a gap.
  EXPECT_EQ(manager.detokenize({1, 99, 3}), "Hello world");
  // The piece of id 4 has a tab before its marker and still adds nothing to the text. The space
  // from the word mark of "Hello" is gone as well.
  EXPECT_EQ(manager.detokenize({2, 1, 4}), "Hello");
  EXPECT_EQ(manager.detokenize({1, 5}), "Hello\n");  // line breaks stay
  EXPECT_EQ(manager.detokenize({6, 2, 6}), "");
  EXPECT_EQ(manager.detokenize({}), "");
}

TEST_F(CanaryWindowDecoderTests, MissingAndShortOutputsAreNamed) {
  const auto audio = testing::canaryTokenAudio(tokenRange(50, 3));
  struct Case {
    const char* expected;
    std::function<void(CanaryModels&)> change;
  };
  // Shortens the encoder output to its first `frames` time steps in each channel. Copying by
  // coordinates makes the source's memory layout irrelevant.
  const auto cut = [](int frames) {
    return rank3([frames](const MLMultiArray& a) {
      auto copy = MLMultiArray::make({1, a.shape()[1], frames}, MLMultiArrayDataType::float32);
      for (int h = 0; h < a.shape()[1]; ++h) {
        for (int t = 0; t < frames; ++t) (*copy)[{0, h, t}] = a[{0, h, t}];
      }
      return copy;
    });
  };
  // A missing `processed_length` is reported as a missing `processed`: the two outputs share one
  // message.
  const std::vector<Case> cases = {
      {"Canary preprocessor produced no `processed`",
       [](CanaryModels& m) { m.preprocessor = transformed(m.preprocessor, platform::removingFeature("processed")); }},
      {"Canary preprocessor produced no `processed`",
       [](CanaryModels& m) { m.preprocessor = transformed(m.preprocessor, platform::removingFeature("processed_length")); }},
      {"Canary encoder produced no `encoder`",
       [](CanaryModels& m) { m.encoder = transformed(m.encoder, platform::removingFeature("encoder")); }},
      {"Canary decoder produced no `decoder`",
       [](CanaryModels& m) { m.decoder = transformed(m.decoder, platform::removingFeature("decoder")); }},
      {"Canary projection produced no `logits`",
       [](CanaryModels& m) { m.projection = transformed(m.projection, platform::removingFeature("logits")); }},
      {"Canary encoder output `encoder` has shape [1, 1024, 100]",
       [cut](CanaryModels& m) { m.encoder = transformed(m.encoder, cut(100)); }},
      {"Canary decoder output `decoder` has shape [1, 128, 1000]",
       [](CanaryModels& m) {
         // 1,000 channels fall short of the 1,024 that the projection's `hidden` input takes.
         m.decoder = transformed(m.decoder, rank3([](const MLMultiArray& a) {
                                   return MLMultiArray::make({1, a.shape()[1], 1000}, MLMultiArrayDataType::float32);
                                 }));
       }},
      {"Canary decoder output `decoder` has shape [1, 40, 1024]",
       [](CanaryModels& m) {
         // 40 rows are refused because the decoder declares 128 positions, even though the rows
         // that three tokens need, 9 to 12, would be there.
         m.decoder = transformed(m.decoder, rank3([](const MLMultiArray&) {
                                   return MLMultiArray::make({1, 40, 1024}, MLMultiArrayDataType::float32);
                                 }));
       }},
      // Outputs that would be read outside their storage.
      {"Canary encoder output `encoder` [0, 1024, 188] has a dimension of size 0",
       [](CanaryModels& m) {
         m.encoder = transformed(m.encoder, rank3([](const MLMultiArray& a) {
                                   return MLMultiArray::make({0, a.shape()[1], a.shape()[2]}, MLMultiArrayDataType::float32);
                                 }));
       }},
      {"Canary decoder output `decoder` [0, 128, 1024] has a dimension of size 0",
       [](CanaryModels& m) {
         m.decoder = transformed(m.decoder, rank3([](const MLMultiArray& a) {
                                   return MLMultiArray::make({0, a.shape()[1], 1024}, MLMultiArrayDataType::float16);
                                 }));
       }},
      {"Canary decoder output `decoder` [1, 128, 1024] with strides [65536, 512, 1] reaches past its storage",
       [](CanaryModels& m) {
         // Rows start 512 elements apart but hold 1,024 each. The last begins at 127 × 512 =
         // 65,024 and would end at 66,048, past the 128 × 512 = 65,536 elements that the first
         // stride provides.
         m.decoder = transformed(m.decoder, rank3([](const MLMultiArray& a) {
                                   return platform::makeStridedArray({1, a.shape()[1], 1024}, MLMultiArrayDataType::float32,
                                                                     {a.shape()[1] * 512, 512, 1});
                                 }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A fresh copy per case keeps one change from carrying over into the next.
    CanaryModels changed = models;
    c.change(changed);
    EXPECT_EQ(thrownDescription([&] { CanaryManager(changed, defaultPrompt()).transcribeWindow(audio); }),
              std::string("ASR processing failed: ") + c.expected);
  }
}

// The exception comes from the constructor, so no window has to be run to find out.
TEST_F(CanaryWindowDecoderTests, AnEmptyPromptIsRefusedAtConstruction) {
  // Without a prompt token there is no decoder state to read the first token from.
  EXPECT_EQ(thrownDescription([&] { CanaryManager(models, std::vector<std::int32_t>{}); }),
            "ASR processing failed: Canary prompt is empty");
}

}  // namespace
}  // namespace sonarelle
