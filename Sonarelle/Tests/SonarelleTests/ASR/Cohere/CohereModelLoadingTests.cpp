/*
 * Exercises how CoherePipeline finds, loads and checks its models. The fixture tests run
 * loadModels on real files: the encoder, decoder and vocabulary directories are passed separately,
 * so a test can swap in one deviating part and take the rest from a directory shared by the suite.
 * The probe tests need no files; they hand model descriptions straight to the functions that work
 * out the cache length and judge the mask. Failures are checked by kind and exact message, and log
 * records show the order in which loading proceeds.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "CohereFixtures.h"
#include "Foundation/Error.h"
#include "Foundation/FileError.h"
#include "Foundation/JSONCoding.h"
#include "Logging/LogCapture.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;
using platform::MLMultiArrayShapeConstraintType;
using Variant = CoherePipeline::DecoderVariant;

constexpr const char* kVocabulary =
    R"({"5": "\u2581Hello", "+6": "\u2581world", "six": "skipped", "7": "<0xC3>", "8": "<0xA9>",)"
    R"( "9": "a", "10": "<|en|>"})";

// The messages logged under the pipeline's category, in order.
std::vector<std::string> pipelineMessages(const platform::LogCapture& capture) {
  // Filters by category, so records from other components cannot upset the exact comparisons
  // below.
  std::vector<std::string> messages;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category == "CoherePipeline") messages.push_back(record.message);
  }
  return messages;
}

// One directory with the encoder, the Float16 v3 decoder and the vocabulary, written once.
class CohereModelLoadingTests : public ::testing::Test {
 protected:
  // The tests only read this directory; those that need another decoder or vocabulary write it to
  // a temporary directory of their own. The empty braces take the FixtureDecoder defaults: v3,
  // float16 and 108 slots.
  static void SetUpTestSuite() {
    directory_ = new platform::testing::TemporaryDirectory();
    testing::writeFixtureEncoder(directory_->path());
    testing::writeFixtureDecoder(directory_->path(), {});
    testing::writeVocabulary(directory_->path(), kVocabulary);
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, while the pointer is set.
  static const fs::path& models() { return directory_->path(); }

  // Static because googletest makes a new fixture object for each test, while the models are
  // written once for the suite.
  static platform::testing::TemporaryDirectory* directory_;
};

platform::testing::TemporaryDirectory* CohereModelLoadingTests::directory_ = nullptr;

TEST_F(CohereModelLoadingTests, LoadsTheModelsTheProbedCacheAndTheVocabulary) {
  platform::LogCapture capture;
  const CoherePipeline::LoadedModels loaded =
      CoherePipeline::loadModels(models(), models(), models(), Variant::v3);
  ASSERT_TRUE(loaded.encoder && loaded.decoder);
  EXPECT_EQ(loaded.decoderVariant, Variant::v3);
  EXPECT_EQ(loaded.cacheLength, 108);
  EXPECT_EQ(loaded.cacheDataType, MLMultiArrayDataType::float16);
  const fs::path encoder = models() / "cohere_encoder.mlmodelc";
  const fs::path decoder = models() / "cohere_decoder_cache_external_v3.mlmodelc";
  // Compares the whole list, so the order counts too: encoder, decoder, cache probe, vocabulary.
  // An extra message under this category would fail the test.
  EXPECT_EQ(pipelineMessages(capture),
            (std::vector<std::string>{"Loading encoder from " + encoder.string() + " (cpu-ane)",
                                      "Loading decoder from " + decoder.string() + " (cpu-ane)",
                                      "Decoder v3: 108-slot KV cache",
                                      "Loaded vocabulary with 6 tokens"}));
  // Keys with a sign count, words do not.
  EXPECT_EQ(loaded.vocabulary.at(5), "\u2581Hello");
  EXPECT_EQ(loaded.vocabulary.at(6), "\u2581world");
  // A conversion that returns zero for text without digits would have stored "six" under 0.
  EXPECT_EQ(loaded.vocabulary.count(0), 0u);
}

TEST_F(CohereModelLoadingTests, AMissingDecoderFailsBeforeTheEncoderIsTouched) {
  platform::LogCapture capture;
  // This directory is never created, so a loader that looked for the encoder first would fail with
  // a different message.
  const fs::path empty = models() / "nothing-here";
  try {
    // The v3 file is beside it; no other variant is tried, and no encoder exists in `empty`.
    CoherePipeline::loadModels(empty, models(), models(), Variant::v2);
    FAIL() << "loaded";
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(error.message(), "Decoder not found at " +
                                   (models() / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                                   " (variant: v2).");
  }
  // The decoder check comes before the first "Loading" message, so nothing has been logged when it
  // fails.
  EXPECT_TRUE(pipelineMessages(capture).empty());
}

// A model's own argument wins over the base, and the base over the default of CPU and neural
// engine. In "encoder overrides" the decoder therefore still gets the default.
TEST_F(CohereModelLoadingTests, ComputeUnitsFollowEachArgument) {
  struct Row {
    const char* name;
    std::optional<MLComputeUnits> base, encoder, decoder;
    MLComputeUnits expectedEncoder, expectedDecoder;
    const char* encoderWord;
    const char* decoderWord;
  };
  const std::vector<Row> rows = {
      {"defaults", {}, {}, {}, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine, "cpu-ane", "cpu-ane"},
      {"base only", MLComputeUnits::cpuOnly, {}, {}, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, "cpu-only", "cpu-only"},
      {"decoder overrides", MLComputeUnits::cpuOnly, {}, MLComputeUnits::all, MLComputeUnits::cpuOnly, MLComputeUnits::all, "cpu-only", "all"},
      {"encoder overrides", {}, MLComputeUnits::cpuAndGPU, {}, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine, "cpu-gpu", "cpu-ane"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row makes messages 0 and 1 the encoder and decoder lines of this
    // load.
    platform::LogCapture capture;
    const CoherePipeline::LoadedModels loaded =
        CoherePipeline::loadModels(models(), models(), models(), Variant::v3, row.base, row.encoder, row.decoder);
    EXPECT_EQ(loaded.encoderComputeUnits, row.expectedEncoder);
    EXPECT_EQ(loaded.decoderComputeUnits, row.expectedDecoder);
    // The units must also reach the loaded model, not just the fields that report them.
    EXPECT_EQ(loaded.encoder->configuration().computeUnits, row.expectedEncoder);
    EXPECT_EQ(loaded.decoder->configuration().computeUnits, row.expectedDecoder);
    const std::vector<std::string> messages = pipelineMessages(capture);
    // Stops here if messages are missing, since the next lines index the first two.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[0].ends_with(std::string(" (") + row.encoderWord + ")")) << messages[0];
    EXPECT_TRUE(messages[1].ends_with(std::string(" (") + row.decoderWord + ")")) << messages[1];
  }
}

// Complements the shared float16 decoder with two other types. Only the decoder directory is
// replaced; the encoder and vocabulary come from the shared one.
TEST_F(CohereModelLoadingTests, CacheTypeComesFromTheDeclaredCache) {
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::int32}) {
    SCOPED_TRACE(platform::description(type));
    platform::testing::TemporaryDirectory directory;
    testing::FixtureDecoder decoder;
    decoder.variant = Variant::v1;
    decoder.cacheType = type;
    testing::writeFixtureDecoder(directory.path(), decoder);
    const CoherePipeline::LoadedModels loaded =
        CoherePipeline::loadModels(models(), directory.path(), models(), Variant::v1);
    EXPECT_EQ(loaded.cacheDataType, type);
    EXPECT_EQ(loaded.cacheLength, 108);
  }
}

TEST_F(CohereModelLoadingTests, AStaticMaskOfAnotherLengthIsRejectedUnlessTheMaskGrows) {
  platform::testing::TemporaryDirectory directory;
  testing::FixtureDecoder decoder;
  // Declares a static mask of 256 over a cache of the default 108 slots, so the two lengths
  // disagree.
  decoder.maskLength = 256;
  testing::writeFixtureDecoder(directory.path(), decoder);
  const fs::path v3 = directory.path() / "cohere_decoder_cache_external_v3.mlmodelc";
  try {
    CoherePipeline::loadModels(models(), directory.path(), models(), Variant::v3);
    FAIL() << "loaded";
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_EQ(error.message(), "Decoder at " + v3.string() +
                                   ": static attention_mask length does not match the 108-slot KV "
                                   "cache (variant v3).");
  }
  // The same decoder as v1, whose mask grows step by step, is fine.
  fs::copy(v3, directory.path() / "cohere_decoder_cache_external.mlmodelc", fs::copy_options::recursive);
  // The copied model still declares its fixed mask of 256. Only the variant passed in has changed,
  // so it is the variant that decides whether the length is checked.
  EXPECT_EQ(CoherePipeline::loadModels(models(), directory.path(), models(), Variant::v1).cacheLength, 108);
}

TEST_F(CohereModelLoadingTests, VocabularyMustBeAnObjectOfStrings) {
  // A single value of the wrong type rejects the whole file, whereas an entry with a non-numeric
  // key is merely skipped. Both texts are valid JSON, so the error concerns the format and not the
  // parsing.
  for (const char* text : {R"(["a", "b"])", R"({"5": "a", "6": 7})"}) {
    SCOPED_TRACE(text);
    platform::testing::TemporaryDirectory directory;
    testing::writeVocabulary(directory.path(), text);
    try {
      CoherePipeline::loadModels(models(), models(), directory.path(), Variant::v3);
      ADD_FAILURE() << "loaded";
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.errorDescription(), "Model not found: Invalid vocab.json format");
    }
  }
}

TEST_F(CohereModelLoadingTests, AnUnreadableVocabularyFailsWithThePlatformsError) {
  platform::testing::TemporaryDirectory directory;
  // The directory is still empty here, so the failure is that of reading the file and not of
  // decoding it.
  EXPECT_THROW(CoherePipeline::loadModels(models(), models(), directory.path(), Variant::v3),
               platform::FileError);
  // The first text breaks off in mid-object. In the second, 1e400 is valid JSON syntax but exceeds
  // the range of a double, so it fails in decoding, unlike the plain number 7 in the test above.
  for (const char* text : {"{\"5\": ", "{\"5\": 1e400}"}) {
    SCOPED_TRACE(text);
    testing::writeVocabulary(directory.path(), text);
    EXPECT_THROW(CoherePipeline::loadModels(models(), models(), directory.path(), Variant::v3),
                 platform::DecodingError);
  }
}

TEST(CoherePipelineProbeTests, CacheLengthIsTheLargestExtentOfTheDeclaredCache) {
  using Type = MLMultiArrayShapeConstraintType;
  // Lists the shapes the model accepts; the largest extent among them is the cache length.
  auto enumerated = [](std::vector<std::vector<int>> shapes) {
    MLMultiArrayShapeConstraint c;
    c.type = Type::enumerated;
    c.enumeratedShapes = std::move(shapes);
    return c;
  };
  // A range is a start and a count: {128, 1} allows only 128, and {1, 448} allows 1 to 448, so the
  // largest extent is 1 + 448 - 1 = 448.
  auto ranged = [](std::vector<platform::MLSizeRange> ranges) {
    MLMultiArrayShapeConstraint c;
    c.type = Type::range;
    c.sizeRangeForDimension = std::move(ranges);
    return c;
  };
  struct Row {
    const char* name;
    MLMultiArrayShapeConstraint cache;
    MLMultiArrayShapeConstraint mask;
    int expected;
  };
  const std::vector<Row> rows = {
      {"fixed", {}, {}, 108},
      {"enumerated", enumerated({{1, 8, 108, 128}, {1, 8, 256, 128}}), enumerated({{1, 1, 1, 108}, {1, 1, 1, 256}}), 256},
      {"ranged", ranged({{1, 1}, {8, 1}, {1, 448}, {128, 1}}), ranged({{1, 1}, {1, 1}, {1, 1}, {1, 448}}), 448},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The default shapes say 108 in every row, so 256 and 448 can come only from the constraints.
    // The mask's constraint matches the cache's because v3 rejects a mask of another length.
    const auto decoder = testing::describedModel({
        {"k_cache_0", testing::arrayInput({1, 8, 108, 128}, MLMultiArrayDataType::float16, row.cache)},
        {"attention_mask", testing::arrayInput({1, 1, 1, 108}, MLMultiArrayDataType::float16, row.mask)},
    });
    EXPECT_EQ(CoherePipeline::probeCacheLength(*decoder, Variant::v1, "/d"), row.expected);
    EXPECT_EQ(CoherePipeline::probeCacheLength(*decoder, Variant::v3, "/d"), row.expected);
  }
}

TEST(CoherePipelineProbeTests, DecodersThatDoNotFitAreRejectedWithTheirReason) {
  using platform::MLFeatureDescription;
  MLFeatureDescription stateCache = testing::arrayInput({1, 8, 108, 128});
  // The array constraint stays in place with its rank of 4, so only a check of the feature type
  // can turn this input down.
  stateCache.type = platform::MLFeatureType::state;
  const auto cache = testing::arrayInput({1, 8, 108, 128});
  struct Row {
    const char* name;
    std::map<std::string, MLFeatureDescription> inputs;
    Variant variant;
    std::string expected;
  };
  const std::string notCacheExternal = "Decoder at /m/d is not cache-external (missing rank-4 k_cache_0).";
  // An absent, wrongly ranked or non-array k_cache_0 gives one common message, while a rank-4
  // cache with zero slots gets its own, which quotes the shape. For the static variants, a missing
  // mask and one without a shape are reported like a mask of the wrong length.
  const std::vector<Row> rows = {
      {"no k_cache_0", {{"k_cache_1", cache}}, Variant::v1, notCacheExternal},
      {"rank-3 k_cache_0", {{"k_cache_0", testing::arrayInput({8, 108, 128})}}, Variant::v1, notCacheExternal},
      {"k_cache_0 not an array", {{"k_cache_0", stateCache}}, Variant::v1, notCacheExternal},
      {"empty cache", {{"k_cache_0", testing::arrayInput({1, 8, 0, 128})}}, Variant::v1,
       "Decoder at /m/d declares an empty KV cache (k_cache_0 shape [1, 8, 0, 128])."},
      {"v3 mask of 256", {{"k_cache_0", cache}, {"attention_mask", testing::arrayInput({1, 1, 1, 256})}}, Variant::v3,
       "Decoder at /m/d: static attention_mask length does not match the 108-slot KV cache (variant v3)."},
      {"v2 without mask", {{"k_cache_0", cache}}, Variant::v2,
       "Decoder at /m/d: static attention_mask length does not match the 108-slot KV cache (variant v2)."},
      {"v2 mask without shape", {{"k_cache_0", cache}, {"attention_mask", testing::arrayInput({})}}, Variant::v2,
       "Decoder at /m/d: static attention_mask length does not match the 108-slot KV cache (variant v2)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoder = testing::describedModel(row.inputs);
    try {
      // The path is not opened; it only appears in the message.
      CoherePipeline::probeCacheLength(*decoder, row.variant, "/m/d");
      ADD_FAILURE() << "accepted";
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
      EXPECT_EQ(error.message(), row.expected);
    }
  }
  // v1 needs no static mask.
  EXPECT_EQ(CoherePipeline::probeCacheLength(*testing::describedModel({{"k_cache_0", cache}}), Variant::v1, "/m/d"), 108);
}

// The declared shape is the fallback whenever the constraint says nothing usable about the
// dimension. A dimension outside the declared rank gives 0.
TEST(CoherePipelineProbeTests, MaxExtentReadsEachKindOfConstraint) {
  const std::vector<int> shape = {1, 8, 108, 128};
  // Fills both lists whatever the type, so a row can carry data that its type says to ignore.
  auto constraint = [](MLMultiArrayShapeConstraintType type, std::vector<std::vector<int>> shapes,
                       std::vector<platform::MLSizeRange> ranges) {
    MLMultiArrayShapeConstraint c;
    c.type = type;
    c.enumeratedShapes = std::move(shapes);
    c.sizeRangeForDimension = std::move(ranges);
    return c;
  };
  using Type = MLMultiArrayShapeConstraintType;
  struct Row {
    const char* name;
    std::optional<MLMultiArrayShapeConstraint> constraint;
    int dimension;
    int expected;
  };
  // Three rows need care. In the unbounded range, start plus count would exceed int, yet the
  // result must be INT_MAX. The unknown type carries an extent of 999 that must not be used. In
  // the last row the listed shape has a fifth dimension, but the declared shape has four, and that
  // decides.
  const std::vector<Row> rows = {
      {"no constraint", std::nullopt, 2, 108},
      {"unspecified", constraint(Type::unspecified, {}, {}), 2, 108},
      {"enumerated", constraint(Type::enumerated, {{1, 8, 108, 128}, {1, 8, 256, 128}}, {}), 2, 256},
      {"enumerated, some shorter", constraint(Type::enumerated, {{1, 8}, {1, 8, 300, 128}}, {}), 2, 300},
      {"enumerated, none long enough", constraint(Type::enumerated, {{1, 8}, {1, 4}}, {}), 2, 108},
      {"range", constraint(Type::range, {}, {{1, 1}, {8, 1}, {1, 448}, {128, 1}}), 2, 448},
      {"range, dimension not listed", constraint(Type::range, {}, {{1, 1}}), 2, 108},
      {"unbounded range", constraint(Type::range, {}, {{1, 1}, {8, 1}, {1, INT_MAX}, {128, 1}}), 2, INT_MAX},
      {"unknown type", constraint(static_cast<Type>(7), {{1, 8, 999, 128}}, {}), 2, 108},
      {"negative dimension", std::nullopt, -1, 0},
      {"dimension past the rank", constraint(Type::enumerated, {{1, 8, 108, 128, 5}}, {}), 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty optional becomes a null pointer, which stands for a model that declares no
    // constraint.
    EXPECT_EQ(CoherePipeline::maxExtent(shape, row.constraint ? &*row.constraint : nullptr, row.dimension),
              row.expected);
  }
}

TEST(CoherePipelineProbeTests, ComputeUnitsHaveShortNames) {
  EXPECT_EQ(CoherePipeline::describe(MLComputeUnits::cpuOnly), "cpu-only");
  EXPECT_EQ(CoherePipeline::describe(MLComputeUnits::cpuAndGPU), "cpu-gpu");
  EXPECT_EQ(CoherePipeline::describe(MLComputeUnits::all), "all");
  EXPECT_EQ(CoherePipeline::describe(MLComputeUnits::cpuAndNeuralEngine), "cpu-ane");
  // A value outside the enumeration gets a word as well, so a log line can still be written.
  EXPECT_EQ(CoherePipeline::describe(static_cast<MLComputeUnits>(7)), "unknown");
}

// The v1 file name carries no version suffix, and v1 is the only variant without a static mask.
// The fixture decoder takes its file name and its kind of mask from these same two methods, so a
// change here also changes what it writes.
TEST(CoherePipelineProbeTests, VariantsNameTheirFiles) {
  EXPECT_EQ(Variant(Variant::v3).compiledFileName(), "cohere_decoder_cache_external_v3.mlmodelc");
  EXPECT_EQ(Variant(Variant::v2).compiledFileName(), "cohere_decoder_cache_external_v2.mlmodelc");
  EXPECT_EQ(Variant(Variant::v1).compiledFileName(), "cohere_decoder_cache_external.mlmodelc");
  EXPECT_TRUE(Variant(Variant::v3).usesStaticSelfMask());
  EXPECT_TRUE(Variant(Variant::v2).usesStaticSelfMask());
  EXPECT_FALSE(Variant(Variant::v1).usesStaticSelfMask());
}

}  // namespace
}  // namespace sonarelle
