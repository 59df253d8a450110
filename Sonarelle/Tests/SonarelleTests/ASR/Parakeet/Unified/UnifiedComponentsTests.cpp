// The unified value types, front end, feature providers and greedy decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "ASR/Parakeet/Unified/NemotronUnifiedLanguage.h"
#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "ASR/Parakeet/Unified/UnifiedMelExtractor.h"
#include "ASR/Parakeet/Unified/UnifiedModelFamily.h"
#include "ASR/Parakeet/Unified/UnifiedRnntDecoder.h"
#include "Shared/MLMultiArrayOperations.h"
#include "ThrownError.h"
#include "UnifiedFixtures.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::NemotronUnifiedLanguage;
using sonarelle::Repo;
using sonarelle::UnifiedConfig;
using sonarelle::UnifiedEncoderPrecision;
using sonarelle::UnifiedModelFamily;
using sonarelle::UnifiedRnntDecoder;
using namespace sonarelle::testing;

// Both families follow one naming scheme and differ in the prefix. For int8 "_int8" is added at
// the end, after the context suffix if there is one; fp16 adds nothing, so it is the name without
// a mark. The vocabulary and metadata names carry no prefix.
TEST(UnifiedModelFamilyTests, NamesEveryFileOfBothFamilies) {
  const UnifiedModelFamily english = UnifiedModelFamily::parakeetEnglish();
  const UnifiedModelFamily multilingual = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de);
  for (const char* suffix : {"70_13_13", "70_7_7", "70_2_2", "70_7_1"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::int8, suffix),
              std::string("parakeet_unified_encoder_streaming_") + suffix + "_int8.mlmodelc");
    EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::fp16, suffix),
              std::string("parakeet_unified_encoder_streaming_") + suffix + ".mlmodelc");
    EXPECT_EQ(multilingual.streamingEncoderFile(UnifiedEncoderPrecision::int8, suffix),
              std::string("nemotron_unified_encoder_streaming_") + suffix + "_int8.mlmodelc");
  }
  EXPECT_EQ(english.offlineEncoderFile(UnifiedEncoderPrecision::int8), "parakeet_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(english.offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
  EXPECT_EQ(multilingual.offlineEncoderFile(UnifiedEncoderPrecision::fp16), "nemotron_unified_encoder.mlmodelc");
  EXPECT_EQ(english.decoderFile(), "parakeet_unified_decoder.mlmodelc");
  EXPECT_EQ(multilingual.decoderFile(), "nemotron_unified_decoder.mlmodelc");
  EXPECT_EQ(english.jointDecisionFile(), "parakeet_unified_joint_decision_single_step.mlmodelc");
  EXPECT_EQ(multilingual.jointDecisionFile(), "nemotron_unified_joint_decision_single_step.mlmodelc");
  EXPECT_EQ(english.vocab(), "vocab.json");
  EXPECT_EQ(multilingual.metadata(), "metadata.json");
  EXPECT_EQ(english.displayName(), "Parakeet Unified 0.6B");
  EXPECT_EQ(english.repo(), Repo::parakeetUnified);
  EXPECT_EQ(english.promptId(), std::nullopt);
  // The blank index differs between the families, so a decoder set up with the wrong one would
  // take an ordinary token for blank or blank for a token.
  EXPECT_EQ(english.blankIdx(), 1024);
  EXPECT_EQ(multilingual.blankIdx(), 4095);
}

// The language reaches the model as a prompt id at run time, so changing it needs no other
// download. It still counts in comparisons: two families with different languages are unequal
// although all their files are the same.
TEST(UnifiedModelFamilyTests, LanguagesShareFilesAndRepositoryButNotPromptOrName) {
  const auto en = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::en);
  const auto automatic = UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_);
  EXPECT_EQ(en.offlineEncoderFile(UnifiedEncoderPrecision::int8), automatic.offlineEncoderFile(UnifiedEncoderPrecision::int8));
  EXPECT_EQ(en.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
            automatic.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"));
  EXPECT_EQ(en.repo(), Repo::nemotronUnified);
  EXPECT_EQ(automatic.repo(), Repo::nemotronUnified);
  EXPECT_EQ(en.promptId(), 0);
  EXPECT_EQ(automatic.promptId(), 127);
  EXPECT_EQ(en.displayName(), "Nemotron Unified ASR 0.6B (en)");
  EXPECT_EQ(automatic.displayName(), "Nemotron Unified ASR 0.6B (auto)");
  EXPECT_FALSE(en == automatic);
  EXPECT_TRUE(en == UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::en));
}

// The table fixes the order as well as the values, because cases are compared by position. The ids
// are not consecutive and do not follow that order, so they cannot be worked out from the index.
TEST(NemotronUnifiedLanguageTests, CodesAndPromptIdsInCaseOrder) {
  const std::vector<std::pair<std::string, int>> expected{
      {"auto", 127}, {"bg", 30}, {"cs", 22}, {"da", 25}, {"de", 9},  {"el", 21}, {"en", 0},
      {"es", 3},     {"et", 60}, {"fi", 26}, {"fr", 8},  {"hr", 29}, {"hu", 23}, {"it", 15},
      {"lt", 31},    {"lv", 61}, {"mt", 102}, {"nl", 16}, {"pl", 17}, {"pt", 13}, {"ro", 20},
      {"ru", 11},    {"sk", 28}, {"sl", 62}, {"sv", 24}, {"uk", 19}};
  const auto& all = NemotronUnifiedLanguage::allCases();
  // Ends the test on a size mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(all[i].rawValue(), expected[i].first);
    EXPECT_EQ(all[i].promptId(), expected[i].second);
    EXPECT_EQ(NemotronUnifiedLanguage::fromRawValue(expected[i].first), all[i]);
    // The hash is that of the raw code, so values that compare equal hash alike in unordered
    // containers.
    EXPECT_EQ(std::hash<NemotronUnifiedLanguage>()(all[i]), std::hash<std::string_view>()(expected[i].first));
  }
  // Codes are matched exactly: no change of case, no trimming, and the C++ name auto_ is not the
  // code "auto". An unknown code gives nullopt and does not fall back to automatic detection.
  for (const char* unknown : {"EN", "auto_", "", " en", "ja"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(NemotronUnifiedLanguage::fromRawValue(unknown), std::nullopt);
  }
  EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("int8"), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("INT8"), std::nullopt);
}

// All sizes follow from the context in frames of 1,280 samples, 80 ms at 16 kHz. For 70, 7 and 1
// frames the window is 78 * 1280 = 99,840 samples, and the latency is chunk plus right context, 8
// * 80 = 640 ms. Left context adds to the window but not to the latency.
TEST(UnifiedConfigTests, DerivedSizesAndBlankDefault) {
  const UnifiedConfig config = englishConfig(7, 1);
  EXPECT_EQ(config.contextSuffix(), "70_7_1");
  EXPECT_EQ(config.latencyMs(), 640);
  EXPECT_EQ(config.windowSamples(), 99840);
  EXPECT_EQ(config.chunkSamples(), 8960);
  EXPECT_EQ(config.rightSamples(), 1280);
  EXPECT_EQ(config.blankIdx(), 1024);
  EXPECT_EQ(englishConfig(13, 13).windowSamples(), 122880);
  EXPECT_EQ(englishConfig(2, 2).latencyMs(), 320);

  // With nullopt as the blank index the configuration takes the one of its family, 4095 here.
  const UnifiedConfig multilingual(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, false,
                                   UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::fr));
  EXPECT_EQ(multilingual.blankIdx(), 4095);
  // An index given explicitly wins over the family's 1024.
  const UnifiedConfig given(70, 13, 13, 16000, 1280, 128, 2, 640, 7, 10, false, UnifiedModelFamily::parakeetEnglish());
  EXPECT_EQ(given.blankIdx(), 7);
  // 1000 samples at 3 kHz per frame: 2 frames are 666.66 ms, truncated.
  const UnifiedConfig odd(0, 1, 1, 3000, 1000, 8, 1, 4, std::nullopt, 1, false, UnifiedModelFamily::parakeetEnglish());
  EXPECT_EQ(odd.latencyMs(), 666);
}

// Bad geometry ends the process and cannot be caught as an exception. EXPECT_DEATH runs the
// constructor in a child process and matches the text against what it prints, so rewording these
// messages breaks the test.
TEST(UnifiedConfigTests, ImpossibleGeometryIsAProgrammingError) {
  // A rate of 0 has to be refused up front, because the latency is divided by it.
  EXPECT_DEATH(UnifiedConfig(70, 13, 13, 0, 1280, 128, 2, 640, std::nullopt, 10, true, UnifiedModelFamily::parakeetEnglish()),
               "rate and a frame size");
  EXPECT_DEATH(UnifiedConfig(70, -1, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, UnifiedModelFamily::parakeetEnglish()),
               "cannot be negative");
  // Each argument fits in 32 bits; it is their products that grow too large. Chunk and right
  // context times frame size times 1000 for milliseconds is about 4e21, while 64 bits end near
  // 9.2e18.
  EXPECT_DEATH(UnifiedConfig(2000000000, 2000000000, 13, 16000, 2000000000, 128, 2, 640, std::nullopt, 10, true,
                             UnifiedModelFamily::parakeetEnglish()),
               "fit in 64 bits");
}

// ---- Front end -------------------------------------------------------------------------------

std::vector<float> melOf(const MLMultiArray& mel) {
  // Reads the memory directly, which is right only for float32 values without gaps. The values
  // come bin by bin, so bin b at frame t is at b * frames + t.
  const float* values = static_cast<const float*>(mel.dataPointer());
  return std::vector<float>(values, values + mel.count());
}

// The frame count depends on the window alone, windowSamples / 160 + 1, so the model input keeps
// its fixed shape. The valid count is validCount / 160 rounded down and limited to the frame
// count: 159 samples give 0, 160 give 1, and 500,000 would give 3,125 but stop at 769.
TEST(UnifiedMelExtractorTests, ShapesAndValidFrames) {
  struct Case {
    std::int64_t windowSamples;
    std::int64_t validCount;
    int frames;
    int valid;
  };
  const std::vector<Case> cases{
      {122880, 122880, 769, 768}, {240000, 240000, 1501, 1500}, {122880, 159, 769, 0},
      {122880, 500000, 769, 769}, {122880, 160, 769, 1},         {240000, 33280, 1501, 208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.windowSamples << " / " << c.validCount);
    const auto extractor = sonarelle::UnifiedMelExtractor::make(128, c.windowSamples);
    // Built one frame too long and then trimmed, because 240,000 samples are 187.5 frames and the
    // division rounds down.
    std::vector<float> window = burstAudio(static_cast<int>(c.windowSamples / kFrameSamples) + 1, {{3, 2}, {40, 1}});
    window.resize(static_cast<std::size_t>(c.windowSamples));
    // Without the minimum, a valid count beyond the window would still be harmless here, but with
    // it the loop plainly starts at the window's end and does nothing. In the other cases the tail
    // is loud on purpose: if it entered the mean, the valid frames would no longer average to
    // zero.
    for (std::int64_t n = std::min<std::int64_t>(c.validCount, c.windowSamples); n < c.windowSamples; ++n) {
      window[static_cast<std::size_t>(n)] = 0.25f;  // whatever lies past the valid samples
    }
    const auto [mel, length] = extractor.features(window, c.validCount);
    EXPECT_EQ(mel->shape(), (std::vector<int>{1, 128, c.frames}));
    EXPECT_EQ(mel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(length->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(std::as_const(*length)[0], c.valid);
    const std::vector<float> values = melOf(*mel);
    for (int b = 0; b < 128; b += 9) {
      double sum = 0;
      for (int t = 0; t < c.frames; ++t) {
        const float v = values[static_cast<std::size_t>(b) * c.frames + t];
        // Frames past the valid ones must be exactly zero whatever the samples there hold. A
        // single valid frame is zero too, since it is its own mean.
        if (t >= c.valid || c.valid == 1) {
          if (v != 0.0f) {
            ADD_FAILURE() << "bin " << b << " frame " << t << " is " << v;
          }
        }
        sum += v;
      }
      // Normalising removes the mean, so each bin averages to zero over its valid frames. The sum
      // may run over all frames because the padding adds nothing.
      if (c.valid > 1) {
        EXPECT_NEAR(sum / c.valid, 0.0, 1e-3) << "bin " << b;
      }
    }
  }
}

// The input here is laid out frame by frame, (1, 5), (2, 5), (3, 5), (9, 9), unlike the finished
// features, which are stored bin by bin. The last frame is not valid: its 9s must stay out of the
// mean and come back as 0.
TEST(UnifiedMelExtractorTests, NormalisesEachBinWithTheSampleDeviation) {
  // Two bins over four frames, three valid: bin 0 = 1, 2, 3 (mean 2, sd 1), bin 1 constant.
  std::vector<float> values{1, 5, 2, 5, 3, 5, 9, 9};
  sonarelle::UnifiedMelExtractor::normalizePerFeature(values, 2, 4, 3);
  // The deviation divides by n - 1: (1 + 0 + 1) / 2 = 1, where dividing by n would give about
  // 0.82. The small constant is added to it, so the constant bin becomes 0 / 0.00001 = 0 and not a
  // division by zero.
  const float sd = 1.0f + 0.00001f;
  const std::vector<float> expected{-1 / sd, 0, 0, 0, 1 / sd, 0, 0, 0};
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], expected[i]) << i;
  // With no valid frame there is no mean to take; everything is cleared.
  std::vector<float> none{1, 2, 3, 4};
  sonarelle::UnifiedMelExtractor::normalizePerFeature(none, 2, 2, 0);
  EXPECT_EQ(none, (std::vector<float>{0, 0, 0, 0}));
}

// ---- Feature providers -----------------------------------------------------------------------

TEST(UnifiedFeatureProviderTests, LookupsByNameLengthAndFirstLetter) {
  const auto array = [](int value) { return sonarelle::int32Scalar(value); };
  // Gives -1 for a feature the provider does not have, a value none of the arrays below holds.
  const auto valueOf = [](const platform::MLFeatureProvider& provider, const std::string& name) -> int {
    const auto feature = provider.featureValue(name);
    return feature ? static_cast<int>(std::as_const(*feature->multiArrayValue())[0]) : -1;
  };
  // Without a prompt array the input is missing altogether, from the names as well as from the
  // lookup. The encoder provider matches full names, so "mel_len" finds nothing.
  const sonarelle::UnifiedEncoderFeatureProvider twoNames(array(1), array(2));
  EXPECT_EQ(twoNames.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
  EXPECT_EQ(valueOf(twoNames, "prompt_id"), -1);
  EXPECT_EQ(valueOf(twoNames, "mel_len"), -1);
  const sonarelle::UnifiedEncoderFeatureProvider threeNames(array(1), array(2), array(3));
  EXPECT_EQ(threeNames.featureNames(), (std::set<std::string>{"mel", "mel_length", "prompt_id"}));
  EXPECT_EQ(valueOf(threeNames, "mel"), 1);
  EXPECT_EQ(valueOf(threeNames, "mel_length"), 2);
  EXPECT_EQ(valueOf(threeNames, "prompt_id"), 3);

  // The arguments are h, c, targets and target length, in that order, while the names are listed
  // with the targets first. The numbers 10 to 13 follow the arguments.
  const sonarelle::UnifiedDecoderFeatureProvider decoder(array(10), array(11), array(12), array(13));
  EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
  // The lookup goes by the length of the name: seven letters mean the targets, four mean a state,
  // and any other length the target length. Among four letters a leading "h" picks h and
  // everything else c, so "zzzz" gives 11. An unknown name is therefore answered with one of the
  // arrays, not with nothing.
  const std::vector<std::pair<std::string, int>> decoderCases{
      {"targets", 12}, {"abcdefg", 12}, {"h_in", 10}, {"hxyz", 10}, {"c_in", 11}, {"zzzz", 11},
      {"target_length", 13}, {"", 13}, {"h", 13}};
  for (const auto& [name, expected] : decoderCases) EXPECT_EQ(valueOf(decoder, name), expected) << name;

  // Only the first letter counts: "e" gives the encoder step, and anything else, the empty name
  // included, the decoder step.
  const sonarelle::UnifiedJointDecisionFeatureProvider joint(array(20), array(21));
  EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
  for (const auto& [name, expected] : std::vector<std::pair<std::string, int>>{
           {"encoder_step", 20}, {"e", 20}, {"decoder_step", 21}, {"", 21}, {"x", 21}}) {
    EXPECT_EQ(valueOf(joint, name), expected) << name;
  }
}

// ---- Greedy decoder --------------------------------------------------------------------------

// [1, 4, frames] with channel 0 set on the loud frames.
std::shared_ptr<MLMultiArray> encoderFrames(int frames, const std::set<int>& loud) {
  // The array is cleared first because a new multi-array does not promise zeroed memory, and
  // leftover values could pass for loud frames.
  auto encoded = MLMultiArray::make({1, 4, frames}, MLMultiArrayDataType::float32);
  sonarelle::resetData(*encoded, 0);
  for (const int t : loud) (*encoded)[{0, 0, t}] = 1;
  return encoded;
}

// The decoder is tested directly on the scripted prediction and joint networks, with no model
// folder or manager in between.
class UnifiedRnntDecoderTests : public ::testing::Test {
 protected:
  // The symbol limit per frame is the only setting that varies; the rest matches the English
  // model, with two state layers of 640 values and blank 1024.
  UnifiedRnntDecoder makeDecoder(int maxSymbols = 10) {
    const UnifiedConfig config(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, maxSymbols, true,
                               UnifiedModelFamily::parakeetEnglish());
    return UnifiedRnntDecoder(networks_.decoder, networks_.joint, config);
  }
  // Returns a copy made under the lock that the handler takes when it adds a token.
  std::vector<int> fedTokens() {
    std::lock_guard lock(mutex_);
    return fed_;
  }
  // Replaces the scripted prediction network with one that notes each token it is fed and adds 1
  // to every state value. Starting from zero, a state value then tells how many prediction steps
  // have been committed.
  void recordFedTokens() {
    networks_.decoder->setHandler([this](const platform::MLModelDouble::Call& call) {
      const int fed = static_cast<int>(std::as_const(*call.input.featureValue("targets")->multiArrayValue())[0]);
      {
        std::lock_guard lock(mutex_);
        fed_.push_back(fed);
      }
      // The first value carries the fed token on to the joint network, so its decision can depend
      // on what was emitted before.
      auto prediction = MLMultiArray::make({1, 2, 1}, MLMultiArrayDataType::float32);
      (*prediction)[0] = fed;
      // Writes to a new array, because the decoder may still hold the old state and return to it.
      auto plusOne = [](const MLMultiArray& state) {
        auto next = MLMultiArray::make(state.shape(), MLMultiArrayDataType::float32);
        for (int i = 0; i < state.count(); ++i) (*next)[i] = state[i] + 1;
        return next;
      };
      return std::map<std::string, platform::MLFeatureValue>{
          {"decoder", platform::MLFeatureValue(prediction)},
          {"h_out", platform::MLFeatureValue(plusOne(*call.input.featureValue("h_in")->multiArrayValue()))},
          {"c_out", platform::MLFeatureValue(plusOne(*call.input.featureValue("c_in")->multiArrayValue()))}};
    });
  }

  UnifiedNetworks networks_;
  std::mutex mutex_;
  std::vector<int> fed_;
};

TEST_F(UnifiedRnntDecoderTests, FeedsBlankFirstAndCarriesStateBetweenCalls) {
  recordFedTokens();
  UnifiedRnntDecoder decoder = makeDecoder();
  EXPECT_EQ(decoder.hState()->shape(), (std::vector<int>{2, 1, 640}));
  const auto encoded = encoderFrames(96, {72, 73});
  // The range leaves out its end and picks local frames of the encoder output; the offset is added
  // only to the reported frame, so local 72 becomes 192.
  const auto emissions = decoder.decode(*encoded, 70, 83, 120);
  // Local 70..<83 with offset 120 are global 190 to 202: the burst at 192 reads "▁word", and
  // the first quiet frame after it, 194, "s".
  EXPECT_EQ(emissions, (std::vector<UnifiedRnntDecoder::Emission>{{kUnifiedWord, 192, 0.75f}, {kUnifiedSuffix, 194, 0.25f}}));
  // Blank serves as the start token. After that only emitted tokens are fed, so the many blank
  // frames cost no prediction step.
  EXPECT_EQ(fedTokens(), (std::vector<int>{kUnifiedBlank, kUnifiedWord, kUnifiedSuffix}));
  // Committed: the state after blank and "▁word"; "s" is the last token, not yet fed.
  EXPECT_EQ(decoder.lastToken(), kUnifiedSuffix);
  // Three steps were run but the state shows two: the step for "s" was computed and not committed.
  // The next call feeds "s" again from this state, so committing it here would count it twice.
  EXPECT_EQ((*decoder.hState())[0], 2);

  // An empty range still runs the prediction network once, and changes nothing.
  EXPECT_TRUE(decoder.decode(*encoded, 5, 5, 0).empty());
  EXPECT_EQ(fedTokens().size(), 4u);
  EXPECT_EQ(fedTokens().back(), kUnifiedSuffix);
  EXPECT_EQ(decoder.lastToken(), kUnifiedSuffix);
  EXPECT_EQ((*decoder.hState())[0], 2);

  // Back to a zero state and blank as the last token, the same as a new decoder.
  decoder.reset();
  EXPECT_EQ(decoder.lastToken(), kUnifiedBlank);
  EXPECT_EQ((*decoder.hState())[0], 0);
}

TEST_F(UnifiedRnntDecoderTests, StopsAFrameAfterTheSymbolLimit) {
  // This joint network answers token 3 every time and never blank, so nothing but the limit can
  // move the decoder on to the next frame.
  networks_.joint->setHandler([](const platform::MLModelDouble::Call&) {
    auto id = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    (*id)[0] = 3;
    return std::map<std::string, platform::MLFeatureValue>{{"token_id", platform::MLFeatureValue(id)}};
  });
  for (const int limit : {10, 1, 0}) {
    SCOPED_TRACE(limit);
    UnifiedRnntDecoder decoder = makeDecoder(limit);
    // The call counter runs on through all three rounds, so each round looks at the difference.
    const int before = networks_.jointCalls();
    const auto emissions = decoder.decode(*encoderFrames(4, {}), 0, 2, 0);
    // Two frames are decoded: limit 10 gives 20 tokens, limit 1 gives 2, and limit 0 gives none
    // and does not ask the joint network at all.
    EXPECT_EQ(emissions.size(), static_cast<std::size_t>(2 * limit));
    EXPECT_EQ(networks_.jointCalls() - before, 2 * limit);
    if (!emissions.empty()) {
      // Frame 0 fills the entries before this index, so the entry at the limit is the first of
      // frame 1.
      EXPECT_EQ(emissions[static_cast<std::size_t>(limit)].frame, 1);
      EXPECT_EQ(emissions.front().prob, 0.0f);  // no "token_prob"
    }
  }
}

TEST_F(UnifiedRnntDecoderTests, ReadsFloat16AndStridedEncoderOutputs) {
  UnifiedRnntDecoder decoder = makeDecoder();
  // The joint network now also returns its probability as float16, so this conversion is covered
  // along with that of the encoder output.
  networks_.float16Prob = true;
  // Frames along the outer axis: [1, 4, 3] over memory laid out frame-major.
  std::vector<std::uint16_t> halves(12, platform::float32ToFloat16(0));
  // With strides 12, 1 and 4 the value for channel c at frame t is at c + 4 * t, so channel 0 of
  // frame 1 is element 4. Code that ignored the strides would look for channel 0 in elements 0 to
  // 2, find only zeros and emit nothing.
  halves[4 * 1 + 0] = platform::float32ToFloat16(1);  // frame 1, channel 0
  // The array only points at the vector's memory, so the vector has to outlive it.
  auto strided = MLMultiArray::make(halves.data(), {1, 4, 3}, MLMultiArrayDataType::float16, {12, 1, 4}, nullptr);
  EXPECT_EQ(decoder.decode(*strided, 0, 3, 0),
            (std::vector<UnifiedRnntDecoder::Emission>{{kUnifiedWord, 1, 0.75f}, {kUnifiedSuffix, 2, 0.25f}}));
}

TEST_F(UnifiedRnntDecoderTests, AFailureKeepsTheStateAndNamesTheMissingOutput) {
  UnifiedRnntDecoder decoder = makeDecoder();
  // Stops right after the loud frame, so "▁word" is the last token and the state is no longer the
  // initial one. A decoder that fell back to its start values on failure would then be noticed.
  decoder.decode(*encoderFrames(4, {1}), 0, 2, 0);
  ASSERT_EQ(decoder.lastToken(), kUnifiedWord);
  // Keeps the pointer itself; the final comparison shows that the state object was not replaced,
  // not just that its values agree.
  const auto h = decoder.hState();
  const auto encoded = encoderFrames(4, {});

  // The three failures come one at a time, each switch being turned back before the next, and all
  // run on the same decoder: a state damaged by one would carry over to the checks at the end.
  networks_.withoutTokenId = true;
  EXPECT_EQ(thrownDescription([&] { decoder.decode(*encoded, 0, 3, 0); }),
            "ASR processing failed: Unified joint decision missing token_id");
  networks_.withoutTokenId = false;
  networks_.withoutHOut = true;
  EXPECT_EQ(thrownDescription([&] { decoder.decode(*encoded, 0, 3, 0); }), "ASR processing failed: Unified decoder failed");
  networks_.withoutHOut = false;
  // An error thrown by the network itself reaches the caller with its own message and is not
  // wrapped in another one.
  networks_.joint->setHandler([](const platform::MLModelDouble::Call&) -> std::map<std::string, platform::MLFeatureValue> {
    throw sonarelle::ASRError::processingFailed("joint broke");
  });
  EXPECT_EQ(thrownDescription([&] { decoder.decode(*encoded, 0, 3, 0); }), "ASR processing failed: joint broke");
  EXPECT_EQ(decoder.lastToken(), kUnifiedWord);
  EXPECT_EQ(decoder.hState(), h);
}

}  // namespace
