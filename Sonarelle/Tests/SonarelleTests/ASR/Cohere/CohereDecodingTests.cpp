// Greedy decoding with caller-owned caches: the array helpers and scores, the text of ids, and
// the loop itself driven through the pipeline by the scripted fixture decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "CohereFixtures.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Numerics/Float16.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;

// Dividing or multiplying a score by 1 leaves it as it was, so the loop tests see the scripted
// scores.
constexpr float kOff = 1.0f;  // repetition penalty off
// Any n below 1 turns the ban off.
constexpr int kNoBan = 0;     // n-gram ban off

using testing::noise;

// 2 s of audio: one window whose 200 mel frames give 26 valid encoder frames.
const std::vector<float>& shortAudio() {
  // Static, so the noise is made once and every loop test decodes the same samples.
  static const std::vector<float> audio = noise(32000);
  return audio;
}

// ---------------------------------------------------------------------------------------------
// Array helpers
// ---------------------------------------------------------------------------------------------

TEST(CohereDecodingHelperTests, CrossMaskHidesTheEncoderFramesPastTheAudio) {
  struct Row {
    int length, valid, firstMasked;
  };
  // The valid count is clamped to the mask: 7 valid frames of 5 leave nothing masked, and −2 masks
  // from position 0 on.
  for (const Row& row : {Row{438, 438, 438}, Row{438, 100, 100}, Row{5, 7, 5}, Row{5, -2, 0}}) {
    SCOPED_TRACE(std::to_string(row.length) + "/" + std::to_string(row.valid));
    const auto mask = CoherePipeline::buildCrossAttentionMask(row.length, row.valid, MLMultiArrayDataType::float32);
    EXPECT_EQ(mask->shape(), (std::vector<int>{1, 1, 1, row.length}));
    const std::vector<double> values = platform::valuesOf(*mask);
    // ASSERT ends the test at the first wrong position instead of reporting up to 438 of them.
    for (int p = 0; p < row.length; ++p) ASSERT_EQ(values[static_cast<std::size_t>(p)], p < row.firstMasked ? 0.0 : -10000.0) << p;
  }
}

// A static mask has the full length, with positions 0 to step open and the rest at −10000. A
// growing mask has just step + 1 entries, all open, because it has no slots for positions still to
// come.
TEST(CohereDecodingHelperTests, SelfMaskIsStaticOrGrowsWithTheStep) {
  // Float16 holds −10000 exactly, as the bits 0xF0E2.
  const auto half = CoherePipeline::buildSelfAttentionMask(2, 6, true, MLMultiArrayDataType::float16);
  EXPECT_EQ(half->shape(), (std::vector<int>{1, 1, 1, 6}));
  const auto* bits = static_cast<const std::uint16_t*>(half->dataPointer());
  // Step 2 opens positions 0, 1 and 2. The bits check out by hand: 0xF0E2 has the sign set,
  // exponent 28 − 15 = 13 and fraction 226, so it is −(1 + 226 / 1024) · 8192 = −10000.
  EXPECT_EQ(std::vector<std::uint16_t>(bits, bits + 6), (std::vector<std::uint16_t>{0, 0, 0, 0xF0E2, 0xF0E2, 0xF0E2}));

  struct Row {
    const char* name;
    int step, length;
    bool useStatic;
    MLMultiArrayDataType type;
    std::vector<double> expected;
  };
  // In "last step", step 5 would open six positions but the mask has four, so the fill must stop
  // at the end. In "growing", the length of 108 has no effect: step 2 gives three entries.
  const std::vector<Row> rows = {
      {"Float32, static", 1, 4, true, MLMultiArrayDataType::float32, {0, 0, -10000, -10000}},
      {"Int32 as a number", 0, 3, true, MLMultiArrayDataType::int32, {0, -10000, -10000}},
      {"Double", 3, 4, true, MLMultiArrayDataType::float64, {0, 0, 0, 0}},
      {"last step", 5, 4, true, MLMultiArrayDataType::float32, {0, 0, 0, 0}},
      {"growing", 2, 108, false, MLMultiArrayDataType::float16, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto mask = CoherePipeline::buildSelfAttentionMask(row.step, row.length, row.useStatic, row.type);
    EXPECT_EQ(mask->dataType(), row.type);
    // The last dimension is taken from the expected values, which is how the growing row demands 3
    // and not 108.
    EXPECT_EQ(mask->shape(), (std::vector<int>{1, 1, 1, static_cast<int>(row.expected.size())}));
    EXPECT_EQ(platform::valuesOf(*mask), row.expected);
  }
}

TEST(CohereDecodingHelperTests, ZeroFillClearsEveryElementOfEveryLayout) {
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                    MLMultiArrayDataType::int32, MLMultiArrayDataType::float64}) {
    SCOPED_TRACE(platform::description(type));
    const auto dense = MLMultiArray::make({2, 3}, type);
    // With strides {5, 1} each row of three is followed by two unused slots, and the second row
    // sits at offsets 5 to 7. Clearing the first six slots in memory order would leave offsets 6
    // and 7 untouched.
    const auto padded = platform::makeStridedArray({2, 3}, type, {5, 1});
    for (const auto& array : {dense, padded}) {
      // Elements start at 1 to 6, never 0, so one that zeroFill misses shows up.
      for (int i = 0; i < array->count(); ++i) (*array)[i] = i + 1;
      CoherePipeline::zeroFill(*array);
      EXPECT_EQ(platform::valuesOf(*array), std::vector<double>(6, 0.0));
    }
  }
}

TEST(CohereDecodingHelperTests, LogitsAreReadInRowMajorOrderFromAnyTypeAndLayout) {
  // Float16 holds each of these values exactly, so the results can be compared without a
  // tolerance.
  const std::vector<double> expected = {1.5, -2, 0.25, 7, 0, -0.5};
  struct Row {
    const char* name;
    std::shared_ptr<MLMultiArray> array;
  };
  // Strides {8, 4, 1} put the second row at offset 4, after one padding slot. A flat copy of six
  // values would take offset 3 as the fourth score in place of the 7. The Double row has one
  // dimension, so the reader can't rely on a rank of 3 either.
  const std::vector<Row> rows = {
      {"Float16", MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float16)},
      {"Float32", MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::float32)},
      {"Float32, padded rows", platform::makeStridedArray({1, 2, 3}, MLMultiArrayDataType::float32, {8, 4, 1})},
      {"Float16, padded rows", platform::makeStridedArray({1, 2, 3}, MLMultiArrayDataType::float16, {8, 4, 1})},
      {"Double", MLMultiArray::make({6}, MLMultiArrayDataType::float64)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 6; ++i) (*row.array)[i] = expected[static_cast<std::size_t>(i)];
    const std::vector<float> scores = CoherePipeline::copyLogitsFloat32(*row.array);
    EXPECT_EQ(std::vector<double>(scores.begin(), scores.end()), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Scores
// ---------------------------------------------------------------------------------------------

TEST(CohereDecodingHelperTests, RepetitionPenaltyScalesEachDistinctHistoryIdOnce) {
  struct Row {
    const char* name;
    std::vector<int> history;
    float penalty;
    std::vector<float> expected;
  };
  const std::vector<float> scores = {4, -4, 1, 0};
  // Both directions make an id less likely: with penalty 2 a score of 4 is divided to 2, while −4
  // is multiplied to −8, since dividing it would raise it. In the row with outside ids only 2 lies
  // within the four scores, and 1 becomes 0.5.
  const std::vector<Row> rows = {
      {"positive halves, negative doubles", {0, 1}, 2, {2, -8, 1, 0}},
      {"an id twice is penalised once", {0, 0, 1, 0}, 2, {2, -8, 1, 0}},
      {"ids outside the scores are ignored", {-1, 4, 99, 2}, 2, {4, -4, 0.5f, 0}},
      {"zero stays zero", {3}, 2, {4, -4, 1, 0}},
      {"penalty 1 is off", {0, 1}, 1, {4, -4, 1, 0}},
      {"empty history", {}, 2, {4, -4, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The penalty works in place, so each row starts from a new copy of the scores.
    std::vector<float> values = scores;
    CoherePipeline::applyRepetitionPenalty(values, row.history, row.penalty);
    EXPECT_EQ(values, row.expected);
  }
}

// The key is the last n − 1 ids of the history, and each id that followed an earlier occurrence of
// that key is banned. With n = 1 the key is empty, so every id in the history counts as a
// follower.
TEST(CohereDecodingHelperTests, NgramBanStopsRepeatsOfWhatTheHistoryHolds) {
  constexpr float kBanned = -1e9f;
  struct Row {
    const char* name;
    std::vector<int> history;
    int n;
    std::vector<int> banned;
  };
  // Traced for the bigram row: the key is [1], found at positions 0 and 2 with followers 2 and 4,
  // while the 1 at the end has no follower. In {4, 1, 2} with n = 3 the key [1, 2] occurs only at
  // the end, so nothing is banned.
  const std::vector<Row> rows = {
      {"off below 1", {1, 2, 1}, 0, {}},
      {"n = 1 bans every id seen", {1, 3, 1}, 1, {1, 3}},
      {"trigram: [1, 2] was followed by 3", {1, 2, 3, 1, 2}, 3, {3}},
      {"bigram: every follower of the last id", {1, 2, 1, 4, 1}, 2, {2, 4}},
      {"the key's own position bans nothing", {4, 1, 2}, 3, {}},
      {"history shorter than the key", {1}, 3, {}},
      {"followers outside the scores are ignored", {1, 9, 1}, 2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Six scores cover ids 0 to 5, which puts the follower 9 of the last row out of range.
    std::vector<float> scores(6, 1.0f);
    CoherePipeline::applyNoRepeatNgram(scores, row.history, row.n);
    std::vector<int> banned;
    for (std::size_t id = 0; id < scores.size(); ++id) {
      // Banned scores are overwritten with exactly −1e9, so equality finds them; any other score
      // must still hold its starting 1.
      if (scores[id] == kBanned) banned.push_back(static_cast<int>(id));
      else EXPECT_EQ(scores[id], 1.0f);
    }
    EXPECT_EQ(banned, row.banned);
  }
}

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

TEST(CohereDecodingHelperTests, ByteFallbackPiecesAreSixCharactersOfOneHexByte) {
  struct Row {
    const char* piece;
    std::optional<std::uint8_t> byte;
  };
  // Hex digits may be of either case, but the length is strict: "<0x4>" and "<0x041>" are rejected
  // though they look like numbers. "<0x+5>" has the right length, and a number parser that accepts
  // a sign would take it for 5. The optional keeps byte 0 apart from "not a byte piece".
  for (const Row& row : {Row{"<0x41>", 0x41}, Row{"<0xe9>", 0xE9}, Row{"<0xE9>", 0xE9}, Row{"<0x00>", 0},
                         Row{"<0x4>", std::nullopt}, Row{"<0x041>", std::nullopt}, Row{"<0xZZ>", std::nullopt},
                         Row{"<0x+5>", std::nullopt}, Row{"[0x41]", std::nullopt}, Row{"", std::nullopt}}) {
    SCOPED_TRACE(row.piece);
    EXPECT_EQ(CoherePipeline::parseByteFallback(row.piece), row.byte);
  }
}

TEST(CohereDecodingHelperTests, TokensBecomeTextWithBytesSpecialsAndBoundaries) {
  // Ids 1 and 4 have ordinary words here, so their absence from the text comes from the rule on
  // low ids and not from a failed lookup.
  const CoherePipeline::Vocabulary vocabulary = {
      {1, "\u2581no"}, {4, "\u2581start"}, {5, "\u2581Hello"}, {6, "\u2581world"}, {7, "<0xC3>"},
      {8, "<0xA9>"},   {9, "a"},           {10, "<|en|>"},     {11, ""},           {12, "<0xZZ>"},
      {13, "\t"},      {14, "\n"},         {15, "\u2581"},
  };
  struct Row {
    const char* name;
    std::vector<int> ids;
    std::string expected;
  };
  // Byte pieces are collected until a piece with text, or the end, closes the run, and only then
  // decoded as UTF-8. In {7, 4, 99, 10, 11, 8} the four ids in between add no text, so 0xC3 and
  // 0xA9 still meet and give é. In the trimming row the newline stops the trim from the left,
  // which is why the space before "Hello" survives.
  const std::vector<Row> rows = {
      {"words", {5, 6}, "Hello world"},
      {"two bytes make é", {7, 8}, "\u00e9"},
      {"a broken byte run gives U+FFFD", {7, 9}, "\ufffda"},
      {"a byte run at the end is flushed", {9, 7, 8}, "a\u00e9"},
      {"skipped ids keep a byte run whole", {7, 4, 99, 10, 11, 8}, "\u00e9"},
      {"ids up to 4, unknown ids, empty pieces and specials", {1, 4, 99, 10, 11, 5}, "Hello"},
      {"a malformed byte piece is text", {12}, "<0xZZ>"},
      {"spaces and tabs trimmed, line breaks kept", {15, 13, 14, 5, 13, 15}, "\n Hello"},
      {"nothing", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CoherePipeline::convertTokensToText(row.ids, vocabulary), row.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------------------------

class CohereDecodingLoopTests : public ::testing::Test {
 protected:
  // Writes the models into the test's own temporary directory; tests with several decoders call it
  // again for the same directory.
  CoherePipeline::LoadedModels load(const testing::FixtureDecoder& decoder) {
    return testing::writeAndLoadFixture(directory_.path(), decoder);
  }
  // A v3 decoder of `generated` after the prompt. Float32 caches by default: the runtime moves
  // half-precision inputs element by element, ten times slower than single precision.
  static testing::FixtureDecoder scripted(std::vector<int> generated,
                                          MLMultiArrayDataType cacheType = MLMultiArrayDataType::float32) {
    // The script is indexed by step. Feeding the tenth prompt id at step 9 yields the first
    // generated id, so {100, 101, 3} is read at steps 9, 10 and 11.
    testing::FixtureDecoder decoder;
    decoder.script = testing::afterPrompt(generated);
    decoder.cacheType = cacheType;
    return decoder;
  }
  // Wraps the loaded decoder in a recorder of the named inputs' values.
  static std::shared_ptr<testing::RecordingModel> record(CoherePipeline::LoadedModels& models,
                                                         std::set<std::string> names) {
    auto recorder = std::make_shared<testing::RecordingModel>(models.decoder, std::move(names));
    // The recorder takes the decoder's place in `models`, so call this after load() and before
    // transcribe(). With an empty name set it still counts the calls.
    models.decoder = recorder;
    return recorder;
  }

  CoherePipeline pipeline_{testing::fixtureMel()};
  platform::testing::TemporaryDirectory directory_;
};

// Checks the contract between loop and decoder: one id and one position per call, and the sixteen
// cache arrays a step returns passed in again at the next. The script only advances if they are.
TEST_F(CohereDecodingLoopTests, FollowsTheScriptByHandingEveryCacheBack) {
  CoherePipeline::LoadedModels models = load(scripted({100, 101, 3}, MLMultiArrayDataType::float16));
  const auto recorder = record(models, {"input_id", "position_id"});
  const CoherePipeline::TranscriptionResult result =
      pipeline_.transcribe(shortAudio(), models, Language::english, std::nullopt, kOff, kNoBan);
  // The end token 3 stops the loop and is not part of the ids.
  EXPECT_EQ(result.tokenIds, (std::vector<int>{100, 101}));
  EXPECT_EQ(result.text, "Hello world");
  EXPECT_EQ(result.cappedWindows, 0);

  const std::vector<testing::RecordingModel::Call> calls = recorder->calls();
  ASSERT_EQ(calls.size(), 12u);  // ten prompt ids, two words, then eos
  const std::vector<int> prompt = Language(Language::english).promptSequence();
  const std::vector<int> fed = {prompt[0], prompt[1], prompt[2], prompt[3], prompt[4], prompt[5],
                                prompt[6], prompt[7], prompt[8], prompt[9], 100,       101};
  for (std::size_t step = 0; step < calls.size(); ++step) {
    SCOPED_TRACE(step);
    const auto& inputs = calls[step].inputs;
    EXPECT_TRUE(calls[step].asynchronous);
    EXPECT_EQ(inputs.at("input_id").values, std::vector<double>{static_cast<double>(fed[step])});
    EXPECT_EQ(inputs.at("position_id").values, std::vector<double>{static_cast<double>(step)});
    EXPECT_EQ(inputs.at("k_cache_3").shape, (std::vector<int>{1, 8, 108, 128}));
    EXPECT_EQ(inputs.at("v_cache_7").dataType, MLMultiArrayDataType::float16);
    // From the second step on, every cache is the array the step before returned.
    for (const char* kind : {"k_cache_", "v_cache_"}) {
      for (int layer = 0; layer < 8; ++layer) {
        // At step 0 there is no earlier call to hand anything back, so the caches must be new
        // arrays.
        EXPECT_EQ(inputs.at(kind + std::to_string(layer)).handedBackFromLastCall, step > 0) << kind << layer;
      }
    }
  }
}

TEST_F(CohereDecodingLoopTests, CachesThatDoNotComeBackRepeatTheFirstEntry) {
  // The fixture is a fair test only if losing the caches shows: a decoder whose updated caches
  // are replaced by fresh zero arrays reads entry 0 of its script at every step.
  testing::FixtureDecoder decoder = scripted({100, 101, 3});
  // Gives entry 0 an id that occurs nowhere else in the script, so reading it again can't be
  // mistaken for progress.
  decoder.script[0] = 106;
  CoherePipeline::LoadedModels models = load(decoder);
  auto forgetful = std::make_shared<platform::FaultInjectingModel>(models.decoder);
  forgetful->setOutputTransform(platform::transformingArrays([](const MLMultiArray& array) {
    // The rank picks out the caches, which have four dimensions ([1, 8, 108, 128]); the
    // replacements keep shape and type, so just the contents are lost.
    return array.shape().size() == 4 ? MLMultiArray::make(array.shape(), array.dataType()) : nullptr;
  }));
  models.decoder = forgetful;
  // The budget of 3 is what ends this run, because a decoder stuck on entry 0 never reaches the
  // end token.
  const auto result = pipeline_.transcribe(shortAudio(), models, Language::english, 3, kOff, kNoBan);
  EXPECT_EQ(result.tokenIds, (std::vector<int>{106, 106, 106}));
}

// The number of calls is the smaller of 9 + budget and the 108 cache slots: 9 + 20 = 29, while 9 +
// 500 is cut to 108. Nine steps only feed the prompt, since the tenth prompt id already produces a
// generated one, which leaves 108 − 9 = 99 ids at most.
TEST_F(CohereDecodingLoopTests, StepLimitComesFromTheBudgetAndTheCache) {
  struct Row {
    const char* name;
    std::optional<int> maxNewTokens;
    std::size_t calls;
    std::size_t ids;
  };
  const std::vector<Row> rows = {
      {"no budget: nine prompt steps only", 0, 9, 0},
      {"below 0 counts as 0", -5, 9, 0},
      {"a budget of 20", 20, 29, 20},
      {"the whole cache: at most 99 ids", std::nullopt, 108, 99},
      {"more than the cache holds", 500, 108, 99},
  };
  CoherePipeline::LoadedModels models = load(scripted({100}));  // never ends
  const auto recorder = record(models, {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::LogCapture capture;
    // The recorder lives through all rows and keeps adding calls, so each row counts from where it
    // started.
    const std::size_t before = recorder->calls().size();
    const auto result = pipeline_.transcribe(shortAudio(), models, Language::german, row.maxNewTokens, kOff, kNoBan);
    EXPECT_EQ(recorder->calls().size() - before, row.calls);
    EXPECT_EQ(result.tokenIds, std::vector<int>(row.ids, 100));
    // Stopping without an end token counts as capped whatever the limit was, even with a budget of
    // 0.
    EXPECT_EQ(result.cappedWindows, 1);
    const std::string warning = "Window hit the " + std::to_string(row.ids) +
                                "-token decode cap without EOS (108-slot cache); trailing speech in "
                                "this window was dropped.";
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, warning);
    EXPECT_EQ(capture.records()[0].category, "CoherePipeline");
  }
}

TEST_F(CohereDecodingLoopTests, EndOfSequenceCountsOnlyAfterThePrompt) {
  struct Row {
    const char* name;
    std::vector<int> script;
    std::vector<int> ids;
    std::size_t calls;
  };
  // In the first row steps 0 to 8 all answer 3 and are passed over, step 9 gives 100 and step 10
  // ends the run: 11 calls. In the second the end token comes at step 9, after 10 calls.
  const std::vector<Row> rows = {
      {"eos while the prompt is fed is ignored", {3, 3, 3, 3, 3, 3, 3, 3, 3, 100, 3}, {100}, 11},
      {"eos at the first free step gives nothing", testing::afterPrompt({3}), {}, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FixtureDecoder decoder = scripted({});
    // Replaces the whole script, prompt steps included, and keeps the Float32 caches that
    // scripted() sets.
    decoder.script = row.script;
    CoherePipeline::LoadedModels models = load(decoder);
    const auto recorder = record(models, {});
    const auto result = pipeline_.transcribe(shortAudio(), models, Language::french, std::nullopt, kOff, kNoBan);
    EXPECT_EQ(result.tokenIds, row.ids);
    EXPECT_EQ(result.cappedWindows, 0);
    EXPECT_EQ(recorder->calls().size(), row.calls);
  }
}

TEST_F(CohereDecodingLoopTests, PenaltiesSeeTheIdsFedBeforeEachStep) {
  struct Row {
    const char* name;
    std::vector<int> generated;
    float penalty;
    int n;
    std::vector<int> ids;
  };
  const std::vector<Row> rows = {
      // The prompt's ids count: 62 (English) is banned at once, and the best left is id 0.
      {"unigram ban covers the prompt", {62, 3}, kOff, 1, {0}},
      // 100 is chosen at step 9, fed at step 10 (where it may be chosen again) and banned from
      // step 11 on.
      {"unigram ban of a generated id", {100, 100, 100, 3}, kOff, 1, {100, 100, 0}},
      // The id fed at a step is not yet history: the repeat of [100, 101] goes through.
      {"bigram ban lags one step", {100, 101, 100, 101, 3}, kOff, 2, {100, 101, 100, 101}},
      // 10 / 2 still beats every 0.
      {"repetition penalty keeps a clear winner", {100, 100, 3}, 2.0f, kNoBan, {100, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script is part of the written model, so each row needs its own load.
    const CoherePipeline::LoadedModels models = load(scripted(row.generated));
    const auto result = pipeline_.transcribe(shortAudio(), models, Language::english, std::nullopt, row.penalty, row.n);
    EXPECT_EQ(result.tokenIds, row.ids);
  }
}

TEST_F(CohereDecodingLoopTests, MasksFollowTheVariantAndTheCacheType) {
  struct Row {
    const char* name;
    Variant variant;
    MLMultiArrayDataType type;
  };
  for (const Row& row : {Row{"v3, Float16", Variant::v3, MLMultiArrayDataType::float16},
                         Row{"v2, Int32", Variant::v2, MLMultiArrayDataType::int32},
                         Row{"v1, Float32", Variant::v1, MLMultiArrayDataType::float32}}) {
    SCOPED_TRACE(row.name);
    testing::FixtureDecoder decoder = scripted({100, 3});
    decoder.variant = row.variant;
    decoder.cacheType = row.type;
    CoherePipeline::LoadedModels models = load(decoder);
    const auto recorder = record(models, {"attention_mask", "cross_attention_mask"});
    EXPECT_EQ(pipeline_.transcribe(shortAudio(), models, Language::english, std::nullopt, kOff, kNoBan).tokenIds,
              std::vector<int>{100});
    // Read after transcribe() has returned, when all 11 steps are recorded: ten prompt ids and the
    // 100.
    const auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 11u);
    for (std::size_t step = 0; step < calls.size(); ++step) {
      SCOPED_TRACE(step);
      const auto& self = calls[step].inputs.at("attention_mask");
      EXPECT_EQ(self.dataType, row.type);
      std::vector<double> expected;
      // The variant's own flag chooses the expected form. At step 10 the static mask has 11 zeros
      // and 97 masked slots, and the growing one is just 11 zeros long.
      if (row.variant.usesStaticSelfMask()) {
        expected.assign(108, -10000.0);
        std::fill(expected.begin(), expected.begin() + static_cast<long>(step) + 1, 0.0);
      } else {
        expected.assign(step + 1, 0.0);
      }
      EXPECT_EQ(self.shape, (std::vector<int>{1, 1, 1, static_cast<int>(expected.size())}));
      EXPECT_EQ(self.values, expected);
      // 2 s of audio: 200 of 3,500 mel frames, so ⌈200 · 438 / 3500⌉ = 26 encoder frames.
      const auto& cross = calls[step].inputs.at("cross_attention_mask");
      EXPECT_EQ(cross.dataType, row.type);
      EXPECT_EQ(cross.shape, (std::vector<int>{1, 1, 1, 438}));
      std::vector<double> crossExpected(438, -10000.0);
      std::fill(crossExpected.begin(), crossExpected.begin() + 26, 0.0);
      EXPECT_EQ(cross.values, crossExpected);
    }
  }
}

TEST_F(CohereDecodingLoopTests, MissingOrEmptyOutputsFailTheWindow) {
  auto emptyLogits = [](std::shared_ptr<platform::MLFeatureProvider> output) {
    std::map<std::string, platform::MLFeatureValue> values;
    // Copies the other outputs across unchanged, so the logits are the only thing wrong with the
    // answer.
    for (const std::string& name : output->featureNames()) values.emplace(name, *output->featureValue(name));
    // insert_or_assign is needed because "logits" was copied by the loop above, and emplace would
    // keep that old value.
    values.insert_or_assign("logits", platform::MLFeatureValue(MLMultiArray::make({1, 1, 0}, MLMultiArrayDataType::float32)));
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(values));
  };
  struct Row {
    const char* name;
    platform::FaultInjectingModel::OutputTransform transform;
    std::string expected;
  };
  // Each fault must give its own message. A missing key cache and a missing value cache share one
  // wording, which names the layer.
  const std::vector<Row> rows = {
      {"no logits", platform::removingFeature("logits"), "Decoding failed: Decoder output missing 'logits'"},
      {"empty logits", emptyLogits, "Decoding failed: Decoder output 'logits' is empty"},
      {"no updated value cache of layer 5", platform::removingFeature("v_cache_5_out"),
       "Decoding failed: Missing updated cache for layer 5"},
      {"no updated key cache of layer 0", platform::removingFeature("k_cache_0_out"),
       "Decoding failed: Missing updated cache for layer 0"},
  };
  CoherePipeline::LoadedModels models = load(scripted({100, 3}));
  // Keeps the intact decoder, so each row wraps that one. Wrapping `models.decoder` again would
  // stack the faults, and the missing logits of the first row would hide the later ones.
  const auto decoder = models.decoder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto faulty = std::make_shared<platform::FaultInjectingModel>(decoder);
    faulty->setOutputTransform(row.transform);
    models.decoder = faulty;
    try {
      pipeline_.transcribe(shortAudio(), models, Language::english, std::nullopt, kOff, kNoBan);
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "transcribed";
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
      EXPECT_EQ(error.errorDescription(), row.expected);
    }
  }
}

TEST_F(CohereDecodingLoopTests, AFailingStepFailsTheCallWithTheModelsError) {
  CoherePipeline::LoadedModels models = load(scripted({100, 101, 3}));
  auto faulty = std::make_shared<platform::FaultInjectingModel>(models.decoder);
  // A full run takes 12 calls, so this one breaks off when ids have already been generated and the
  // caches are partly filled.
  faulty->failOnCall(11, std::make_exception_ptr(platform::MLModelError(platform::MLModelError::Kind::generic, "step 11 broke")));
  models.decoder = faulty;
  try {
    pipeline_.transcribe(shortAudio(), models, Language::english, std::nullopt, kOff, kNoBan);
    // The model's own error type has to come through: a CohereAsrError wrapped around it would
    // miss the catch below and fail the test.
    FAIL() << "transcribed";
  } catch (const platform::MLModelError& error) {
    EXPECT_EQ(error.errorDescription(), "step 11 broke");
  }
  // The pipeline holds nothing of the failed call: the next one decodes from scratch.
  EXPECT_EQ(pipeline_.transcribe(shortAudio(), models, Language::english, std::nullopt, kOff, kNoBan).tokenIds,
            (std::vector<int>{100, 101}));
}

}  // namespace
}  // namespace sonarelle
