/*
 * Exercises SortformerModels from a single inference step up to downloading a model bundle. Step
 * tests turn chosen probability rows into embeddings, run them through a fixture model, and
 * compare both the results and the input arrays the models object keeps. Output tests rewrite the
 * model's features between prediction and reading, so each row of a table isolates one way of
 * answering. Other tests cover the geometry in the metadata, the choice of compute units, and
 * loading from disk or from a loopback hub. OS version, physical memory, environment variables and
 * offline mode are process-wide state, so they are set before the call that reads them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerModels.h"
#include "Foundation/ProcessInfo.h"
#include "LoopbackHub.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "Numerics/Float16.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/ModelHub.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {
namespace {

using platform::MLComputeUnits;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int kMel = 128;
constexpr int kDims = 512;

// Sets the OS version for one scope and puts 26.0 back.
class ScopedOperatingSystem {
 public:
  explicit ScopedOperatingSystem(platform::OperatingSystemVersion version) {
    platform::ProcessInfo::processInfo().setOperatingSystemVersion(version);
  }
  ~ScopedOperatingSystem() {
    // Writes a fixed version, not the one found on entry, so an inner scope would not bring back
    // the version of an outer one. Use one scope at a time.
    platform::ProcessInfo::processInfo().setOperatingSystemVersion({26, 0, 0});
  }
};

// Overrides the reported memory for one scope. The destructor passes no value instead of a figure,
// which removes the override. The byte count is truncated: 7.9 GiB becomes 8482560409 bytes, while
// 8.0 GiB is exactly 8589934592, so the boundary rows below fall on the intended sides.
class ScopedPhysicalMemory {
 public:
  explicit ScopedPhysicalMemory(double gibibytes) {
    platform::ProcessInfo::processInfo().setPhysicalMemory(
        static_cast<std::uint64_t>(gibibytes * 1073741824.0));
  }
  ~ScopedPhysicalMemory() { platform::ProcessInfo::processInfo().setPhysicalMemory(std::nullopt); }
};

// Fills a ramp that restarts every 97 values. With scale 0.07 it runs from -12 to -5.28. Because
// 97 does not divide the 128 mel bins, consecutive frames start at different points (frame 0 at
// -12, frame 1 at -12 + 31 * 0.07 = -9.83), so a frame read from the wrong offset shows.
std::vector<float> numbered(std::size_t count, float scale) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = -12.0f + scale * static_cast<float>(i % 97);
  return values;
}

// One step's inputs over the small geometry: 3 crafted cache rows, 2 FIFO rows and 37 valid
// mel frames of a chunk given 50 frames (more than the 40 the model takes).
struct StepInput {
  // Each row holds one probability per speaker slot. The values differ between rows and slots, so
  // swapped rows or columns change the expected predictions.
  std::vector<std::vector<float>> cacheProbabilities = {
      {0.9f, 0.1f, 0.2f, 0.3f}, {0.05f, 0.8f, 0.4f, 0.6f}, {0.5f, 0.5f, 0.99f, 0.01f}};
  std::vector<std::vector<float>> fifoProbabilities = {{0.3f, 0.7f, 0.2f, 0.1f},
                                                       {0.6f, 0.02f, 0.95f, 0.4f}};
  std::vector<float> chunk = numbered(50u * kMel, 0.07f);
  int chunkLength = 37;

  // Turns each probability row into its embedding and joins them in row order into one flat
  // vector, the form in which the step takes cache and FIFO. No rows give an empty vector.
  static std::vector<float> rows(const std::vector<std::vector<float>>& probabilities) {
    std::vector<float> values;
    for (const auto& row : probabilities) {
      const std::vector<float> embedding = embeddingForProbabilities(row);
      values.insert(values.end(), embedding.begin(), embedding.end());
    }
    return values;
  }
  // Row counts are taken from the probability lists, so they always agree with the flattened data.
  // The geometry passed is smallConfig(), so the models must be built for it too.
  SortformerModels::MainModelOutput run(SortformerModels& models) const {
    return models.runMainModel(chunk, chunkLength, rows(cacheProbabilities),
                               static_cast<int>(cacheProbabilities.size()), rows(fifoProbabilities),
                               static_cast<int>(fifoProbabilities.size()), smallConfig());
  }
};

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                float tolerance) {
  // A size mismatch ends this helper before the loop can index past the shorter vector. An ASSERT
  // here returns only from the helper, so the calling test carries on. A tolerance of 0 demands
  // equal values.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance) << "value " << i;
  }
}

TEST(SortformerModelsTests, OneStepPacksCacheFifoAndChunkRowsAndCutsOrZeroFillsItsInputs) {
  // The second argument ties the chunk's probabilities to the number of state rows in front of it.
  // With 3 cache and 2 FIFO rows the expected shift is 5 * 0.125 = 0.625, so a wrong cache or FIFO
  // length would change the chunk's predictions.
  SortformerModels models = fixtureModels(smallConfig(), 0.125f);
  const StepInput input;
  const SortformerModels::MainModelOutput output = input.run(models);

  // The chunk input is cut to the model's 40 frames, of which 37 are valid.
  const std::vector<float> expectedEmbeddings = fixtureChunkEmbeddings(input.chunk, 37, 40);
  // Mel frames map to output frames eight to one, rounded up: 37 / 8 = 4.6 gives 5.
  EXPECT_EQ(output.chunkLength, 5);
  expectNear(output.chunkEmbeddings, expectedEmbeddings, 1e-4f);
  std::vector<float> expected;
  for (const auto& row : input.cacheProbabilities)
    expected.insert(expected.end(), row.begin(), row.end());
  for (const auto& row : input.fifoProbabilities)
    expected.insert(expected.end(), row.begin(), row.end());
  for (int j = 0; j < 5; ++j) {
    // The chunk rows follow the 5 frames of cache and FIFO.
    const auto row = fixtureSlotProbabilities(
        std::span(expectedEmbeddings).subspan(static_cast<std::size_t>(j) * kDims), 5 * 0.125f);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  // The model answers for 16 cache, 4 FIFO and 5 chunk rows, 100 values in all. Only 3 + 2 + 5 =
  // 10 rows are used, and they are packed from the front without gaps, so the remaining 15 rows
  // must be zero.
  expected.resize((16 + 4 + 5) * 4, 0.0f);
  expectNear(output.predictions, expected, 1e-5f);

  // The models object keeps its input arrays after a step, so they show what was handed to the
  // model. Widening float to double is exact, which allows comparison without a tolerance.
  const std::vector<double> chunkArray = platform::valuesOf(*models.chunkArray());
  EXPECT_EQ(chunkArray, std::vector<double>(input.chunk.begin(), input.chunk.begin() + 40 * kMel));
  const std::vector<double> cache = platform::valuesOf(*models.spkcacheArray());
  const std::vector<float> cacheRows = StepInput::rows(input.cacheProbabilities);
  EXPECT_EQ(std::vector<double>(cache.begin(), cache.begin() + 3 * kDims),
            std::vector<double>(cacheRows.begin(), cacheRows.end()));
  // The cache array has room for 16 rows, so the 13 rows after the given 3 must be zero.
  EXPECT_TRUE(std::all_of(cache.begin() + 3 * kDims, cache.end(), [](double v) { return v == 0; }));
  // The length inputs carry the valid counts, not the capacity of the arrays: 37 of 40 mel frames,
  // 3 of 16 cache rows and 2 of 4 FIFO rows.
  EXPECT_EQ((*models.chunkLengthArray())[0], 37);
  EXPECT_EQ((*models.spkcacheLengthArray())[0], 3);
  EXPECT_EQ((*models.fifoLengthArray())[0], 2);

  // A shorter step leaves nothing of the longer one behind.
  models.runMainModel(std::vector<float>(10 * kMel, 1.0f), 10, {}, 0, {}, 0, smallConfig());
  // The previous step filled all 40 frames with negative values. This one brings 10 frames of
  // ones, so any stale frame among the other 30 would show as a nonzero value.
  const std::vector<double> shorter = platform::valuesOf(*models.chunkArray());
  EXPECT_TRUE(
      std::all_of(shorter.begin(), shorter.begin() + 10 * kMel, [](double v) { return v == 1; }));
  EXPECT_TRUE(
      std::all_of(shorter.begin() + 10 * kMel, shorter.end(), [](double v) { return v == 0; }));
  // The FIFO held two rows in the previous step. A count of zero must clear them, not merely leave
  // them unused.
  EXPECT_TRUE(std::ranges::all_of(platform::valuesOf(*models.fifoArray()),
                                  [](double v) { return v == 0; }));
}

// An empty list gives an array of shape [0], which stands for a length output that is present but
// holds no value.
std::shared_ptr<MLMultiArray> int32Array(std::vector<int> values) {
  auto array = MLMultiArray::make({static_cast<int>(values.size())}, MLMultiArrayDataType::int32);
  for (std::size_t i = 0; i < values.size(); ++i) (*array)[static_cast<int>(i)] = values[i];
  return array;
}

// Copies element by element into an array of the same shape, so only the storage type differs and
// a refusal can be put down to the type alone.
std::shared_ptr<MLMultiArray> converted(const MLMultiArray& array, MLMultiArrayDataType type) {
  auto copy = MLMultiArray::make(array.shape(), type);
  for (int i = 0; i < array.count(); ++i) (*copy)[i] = array[i];
  return copy;
}

// The same values laid out with every row padded to twice its length.
std::shared_ptr<MLMultiArray> padded(const MLMultiArray& array) {
  const std::vector<int>& shape = array.shape();
  std::vector<int> strides(shape.size(), 1);
  // Needs at least two dimensions, since shape.size() - 2 is unsigned and would wrap around. For
  // shape [1, 25, 4] the row stride becomes 2 * 4 = 8 and the outer stride 8 * 25 = 200, giving
  // [200, 8, 1]. Reading such storage straight through would pick up the padding after every
  // fourth value.
  strides[shape.size() - 2] = 2 * shape.back();
  for (std::size_t k = shape.size() - 2; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
  auto copy = platform::makeStridedArray(shape, array.dataType(), strides);
  for (int i = 0; i < array.count(); ++i) (*copy)[i] = array[i];
  return copy;
}

TEST(SortformerModelsTests, ReadsEachOutputUnderItsNamesInOrderThroughItsStridesAndTypes) {
  const SortformerConfig config = smallConfig();
  SortformerModels baselineModels = fixtureModels(config);
  const StepInput input;
  // Result of the unaltered fixture model. Each row without an error must reproduce it from the
  // same input.
  const SortformerModels::MainModelOutput baseline = input.run(baselineModels);
  const platform::testing::TemporaryDirectory directory;

  // The options shape the fixture model as it is written, whereas change edits the features it
  // returns, before the step reads them.
  struct Row {
    const char* label;
    SortformerFixtureOptions options;
    std::function<void(Features&)> change;
    platform::OperatingSystemVersion os;
    const char* error;  // nullptr: the step gives the baseline's results
  };
  SortformerFixtureOptions plain;
  plain.plainOutputNames = true;
  SortformerFixtureOptions half;
  // Float16 values between 16 and 32 are 1/64 apart, so rounding costs at most 1/128, about
  // 0.0078. That is why this case is compared with a tolerance of 1e-2 while the others must match
  // exactly.
  half.float16Embeddings = true;
  const auto keep = [](Features&) {};
  const auto emptyLengths = [](Features& f) {
    // The good length must be copied to the plain name before the _out entry is emptied. In the
    // opposite order the copy would be empty as well.
    f["chunk_pre_encoder_lengths"] = f.at("chunk_pre_encoder_lengths_out");
    f["chunk_pre_encoder_lengths_out"] = MLFeatureValue(int32Array({}));
  };
  const Row rows[] = {
      {"names with _out", {}, keep, {26, 0, 0}, nullptr},
      {"names without _out", plain, keep, {26, 0, 0}, nullptr},
      {"Float16 embeddings from OS 15 on", half, keep, {15, 0, 0}, nullptr},
      {"Float16 embeddings before OS 15",
       half,
       keep,
       {14, 9, 0},
       "Inference failed: Missing chunk_pre_encoder_embs_out"},
      {"an empty _out length falls back to the plain name", {}, emptyLengths, {26, 0, 0}, nullptr},
      {"empty lengths under both names",
       {},
       [&](Features& f) {
         // Runs first because it writes a valid length under the plain name, which the next line
         // then empties.
         emptyLengths(f);
         f["chunk_pre_encoder_lengths"] = MLFeatureValue(int32Array({}));
       },
       {26, 0, 0},
       "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
      {"padded rows are read through their strides",
       {},
       [](Features& f) {
         f["speaker_preds_out"] =
             MLFeatureValue(padded(*f.at("speaker_preds_out").multiArrayValue()));
         f["chunk_pre_encoder_embs_out"] =
             MLFeatureValue(padded(*f.at("chunk_pre_encoder_embs_out").multiArrayValue()));
       },
       {26, 0, 0},
       nullptr},
      {"prediction rows overlapping past the storage",
       {},
       [](Features& f) {
         // With strides [4, 1, 1] the last of the 25 rows ends at offset 24 * 1 + 3 * 1 = 27,
         // although the outer dimension spans only 1 * 4 values. The step has to reject the layout
         // before it reads any row.
         const std::vector<int> shape = f.at("speaker_preds_out").multiArrayValue()->shape();
         f["speaker_preds_out"] = MLFeatureValue(
             platform::makeStridedArray(shape, MLMultiArrayDataType::float32, {shape.back(), 1, 1}));
       },
       {26, 0, 0},
       "Inference failed: speaker_preds_out [1, 25, 4] with strides [4, 1, 1] reaches past its storage"},
      {"Float16 predictions are unreadable",
       {},
       [](Features& f) {
         // Float16 is accepted for embeddings from OS 15 on but not for predictions, even on OS
         // 26. An output of an unsupported type is reported in the same words as an absent one.
         f["speaker_preds_out"] = MLFeatureValue(converted(
             *f.at("speaker_preds_out").multiArrayValue(), MLMultiArrayDataType::float16));
       },
       {26, 0, 0},
       "Inference failed: Missing speaker_preds or speaker_preds_out"},
      {"predictions are examined first",
       {},
       [](Features& f) {
         // Both outputs are removed, so the name in the message shows which one the step looks at
         // first.
         f.erase("speaker_preds_out");
         f.erase("chunk_pre_encoder_embs_out");
       },
       {26, 0, 0},
       "Inference failed: Missing speaker_preds or speaker_preds_out"},
      {"a length in Float32 is unreadable",
       {},
       [](Features& f) {
         f["chunk_pre_encoder_lengths_out"] =
             MLFeatureValue(converted(*f.at("chunk_pre_encoder_lengths_out").multiArrayValue(),
                                      MLMultiArrayDataType::float32));
       },
       {26, 0, 0},
       "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
      {"a negative length",
       {},
       [](Features& f) { f["chunk_pre_encoder_lengths_out"] = MLFeatureValue(int32Scalar(-3)); },
       {26, 0, 0},
       "Inference failed: Negative chunk_pre_encoder_lengths: -3"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row gets its own subdirectory because its options change the model that is written, and
    // a shared path would mix the rows.
    const SortformerModels loaded =
        loadSortformerFixtureModels(directory / std::to_string(index++), config, row.options);
    auto faulty = std::make_shared<platform::FaultInjectingModel>(loaded.mainModel());
    faulty->setOutputTransform(rewriting(row.change));
    SortformerModels models(config, faulty, 0);
    // Takes effect after the model is loaded and wrapped, so only the step itself runs under the
    // row's version. The Float16 rows therefore depend on the version being looked up during the
    // step.
    const ScopedOperatingSystem os(row.os);
    try {
      const SortformerModels::MainModelOutput output = input.run(models);
      // Reports a step that succeeded although the row expects an error, a case in which the
      // handler below is never entered.
      EXPECT_EQ(row.error, nullptr) << "the step succeeded";
      EXPECT_EQ(output.chunkLength, baseline.chunkLength);
      EXPECT_EQ(output.predictions, baseline.predictions);
      // Float16 keeps about three decimal digits of the embeddings' magnitude of 16.
      expectNear(output.chunkEmbeddings, baseline.chunkEmbeddings,
                 row.options.float16Embeddings ? 1e-2f : 0.0f);
    } catch (const SortformerError& error) {
      // Must come before the comparison with row.error below, because comparing a std::string with
      // a null pointer is undefined behaviour. A failure here ends the test and skips the
      // remaining rows.
      ASSERT_NE(row.error, nullptr) << error.errorDescription();
      EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
      EXPECT_EQ(error.errorDescription(), row.error);
    }
  }
}

TEST(SortformerModelsTests, EmbeddedGeometryNeedsAllFiveKeysAsWholeDecimalIntegers) {
  using Map = std::map<std::string, std::string>;
  const Map fast = geometryMetadata(SortformerConfig::fastV2());
  // Copies the complete map on each call, so a row changes a single key and the edits do not add
  // up from row to row.
  const auto with = [&](const std::string& key, const std::string& value) {
    Map map = fast;
    map[key] = value;
    return map;
  };
  Map missing = fast;
  // One absent key makes the whole result empty. There is no partly filled geometry and no default
  // for the missing value.
  missing.erase("spkcache_len");
  struct Row {
    const char* label;
    std::optional<Map> metadata;
    std::optional<SortformerModels::EmbeddedConfig> expected;
  };
  // Values follow the order chunk length, left context, right context, FIFO length, cache length.
  // Signs parse, but a decimal point, a trailing blank or an empty text does not. 4294967296 is 2
  // to the power 32, which would wrap to 0 if it were cut to 32 bits instead of refused.
  const Row rows[] = {
      {"the fast geometry", fast, SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}},
      {"signs are allowed", with("chunk_len", "+6"),
       SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}},
      {"a negative value", with("chunk_left_context", "-1"),
       SortformerModels::EmbeddedConfig{6, -1, 7, 40, 188}},
      {"a decimal point", with("fifo_len", "40.0"), std::nullopt},
      {"a trailing blank", with("fifo_len", "40 "), std::nullopt},
      {"an empty text", with("chunk_right_context", ""), std::nullopt},
      {"beyond 32 bits", with("spkcache_len", "4294967296"), std::nullopt},
      {"a missing key", missing, std::nullopt},
      {"no creator metadata", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    platform::MLModelDescription description;
    description.metadata.creatorDefined = row.metadata;
    // The configuration passed here has a different geometry (cache 16, FIFO 4), so a result of 40
    // and 188 can only come from the model's metadata.
    const SortformerModels models(smallConfig(),
                                  std::make_shared<platform::MLModelDouble>(description), 0);
    EXPECT_EQ(models.embeddedConfig(), row.expected);
  }
}

TEST(SortformerModelsTests, HighContextFp16ModelsRunOnTheCpuBelowEightGibibytes) {
  // Same variant as the row at 4 GiB that falls back to the CPU, but with palettized weights, so
  // precision alone accounts for the different outcome.
  const SortformerConfig palettized(Variant::highContextV2, ModelPrecision::palettized, 340, 1, 40,
                                    40, 188, 340);
  const SortformerConfig noVariant = smallConfig();
  struct Row {
    const char* label;
    SortformerConfig config;
    double gibibytes;
    MLComputeUnits expected;
    const char* warning;
  };
  // The limit is strict: 7.9 GiB selects the CPU and 8.0 GiB does not. All three conditions must
  // hold together, namely a high-context variant, fp16 precision and less than 8 GiB, and each of
  // the last three rows breaks one of the first two.
  const Row rows[] = {
      {"high context 2.1 fp16 at 7.9 GiB", SortformerConfig::highContextV2_1(), 7.9,
       MLComputeUnits::cpuOnly,
       "Loading large fp16 highContextV2_1 head on a 7.9GB device with .cpuOnly to avoid the "
       "multi-minute ANE compile hang (issue #726). Use SortformerConfig.precision = .palettized "
       "for "
       "an ANE-friendly ~330MB build, or pass computeUnits explicitly to override."},
      {"high context 2.1 fp16 at 8.0 GiB", SortformerConfig::highContextV2_1(), 8.0,
       MLComputeUnits::all, nullptr},
      {"high context 2 fp16 at 4 GiB", SortformerConfig::highContextV2(), 4.0,
       MLComputeUnits::cpuOnly,
       "Loading large fp16 highContextV2 head on a 4.0GB device with .cpuOnly to avoid the "
       "multi-minute ANE compile hang (issue #726). Use SortformerConfig.precision = .palettized "
       "for "
       "an ANE-friendly ~330MB build, or pass computeUnits explicitly to override."},
      {"high context palettized", palettized, 4.0, MLComputeUnits::all, nullptr},
      {"fast on a small host", SortformerConfig::fastV2(), 1.0, MLComputeUnits::all, nullptr},
      {"no variant", noVariant, 1.0, MLComputeUnits::all, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Created anew for each row, before the call, so the captured lines belong to this row alone.
    const platform::LogCapture capture;
    const ScopedPhysicalMemory memory(row.gibibytes);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(row.config), row.expected);
    const std::vector<std::string> lines = messagesOf(capture, "SortformerModels");
    if (row.warning) {
      // Stops before lines[0] is read when nothing was logged.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], row.warning);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(SortformerModelsTests, DefaultConfigurationFollowsTheCiVariableAtEachCall) {
  ScopedEnvironment environment;
  // The tests may themselves run where CI is set, so the variable is removed first to reach the
  // default branch.
  environment.set("CI", std::nullopt);
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  // An empty value already counts as set: the presence of the variable decides, not its content.
  environment.set("CI", "");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits,
            MLComputeUnits::cpuAndNeuralEngine);
  environment.set("CI", "true");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits,
            MLComputeUnits::cpuAndNeuralEngine);
}

TEST(SortformerModelsTests, LoadsACompiledModelAsItIsAndAPackageByCompilingIt) {
  const SortformerConfig config = smallConfig();
  // Both rows write into this one directory, which is what the entry count at the end relies on.
  const platform::testing::TemporaryDirectory directory;
  const StepInput input;
  SortformerModels reference = fixtureModels(config);
  const SortformerModels::MainModelOutput expected = input.run(reference);
  struct Row {
    const char* label;
    std::string file;
    std::optional<MLComputeUnits> units;
    MLComputeUnits loadedWith;
  };
  // Without given units the recommendation applies, and that is .all for a configuration without a
  // variant. Given units are used as they are.
  const Row rows[] = {
      {"compiled model, recommended units", "compiled.mlmodelc", std::nullopt, MLComputeUnits::all},
      {"package, given units", "package.mlpackage", MLComputeUnits::cpuOnly,
       MLComputeUnits::cpuOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::filesystem::path path = writeSortformerFixtureModel(directory / row.file, config);
    // Starts after the fixture has been written, so the four lines expected below come from
    // loading alone.
    const platform::LogCapture capture;
    SortformerModels models = SortformerModels::load(config, path, row.units);
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, row.loadedWith);
    EXPECT_GE(models.compilationDuration(), 0.0);
    EXPECT_EQ(input.run(models).predictions, expected.predictions);
    const std::vector<std::string> lines = messagesOf(capture, "SortformerModels");
    // Both rows log the same four lines, including the one about compiling, even when the model on
    // disk is already compiled.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Loading Sortformer models from local paths (combined pipeline mode)");
    EXPECT_EQ(lines[1], "Compiling main model...");
    EXPECT_EQ(lines[2], "Loaded main Sortformer model (computeUnits=" +
                            std::to_string(static_cast<int>(row.loadedWith)) + ")");
    EXPECT_TRUE(lines[3].starts_with("Models loaded in ") && lines[3].ends_with("s")) << lines[3];
  }
  // Nothing compiled is left beside the package.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                          std::filesystem::directory_iterator()),
            2);
  // A missing path surfaces as the runtime's own MLModelError and is not wrapped in a
  // SortformerError.
  EXPECT_THROW(SortformerModels::load(config, directory / "missing.mlmodelc"),
               platform::MLModelError);
}

class SortformerHubTests : public ::testing::Test {
 protected:
  SortformerHubTests() {
    // Offline mode is a static switch shared by the whole process, so it is set here for each test
    // and not assumed to be off.
    ModelHub::setOfflineMode(false);
    environment.set("REGISTRY_URL", hub.baseURL());
    // Tokens and proxies from the host's environment could alter the requests or route them away
    // from the loopback hub.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy"}) {
      environment.set(name, std::nullopt);
    }
  }
  // Declaration order matters: hub is built from a path inside temp, and members are destroyed in
  // reverse, so the directory outlives the hub that uses it.
  platform::testing::TemporaryDirectory temp;
  LoopbackHub hub{temp / "hub"};
  ScopedEnvironment environment;
};

TEST_F(SortformerHubTests, DownloadsAndLoadsTheConfigurationsVariant) {
  const SortformerConfig config = SortformerConfig::default_();
  // Has to equal the bundle path that the default configuration selects. The same string locates
  // the files on the hub, in the local cache and in the log line.
  const std::string file = "v3/fp16/Sortformer_v2.1.mlmodelc";
  writeSortformerFixtureModel(
      temp / "hub" / std::string(Repo(Repo::sortformer).remotePath()) / file, config);
  std::vector<double> fractions;
  const platform::LogCapture capture;
  SortformerModels models = SortformerModels::loadFromHuggingFace(
      config, temp / "Models", MLComputeUnits::cpuOnly,
      [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted); });
  // Downloads keep the bundle's relative path below a folder named after the repository, inside
  // the directory given by the caller.
  EXPECT_TRUE(std::filesystem::exists(temp / "Models" / "sortformer" / file / "model.mil"));
  EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_FALSE(hub.requests().empty());
  // Calling back() on an empty vector is undefined, so the test stops here if no progress was
  // reported.
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  const std::vector<std::string> lines = messagesOf(capture, "SortformerModels");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Loading Sortformer models from HuggingFace...");
  EXPECT_EQ(lines[1],
            "Downloading Sortformer models from HuggingFace from bundle: " + file + "...");
  EXPECT_TRUE(lines[2].starts_with("Sortformer models loaded from HuggingFace in ")) << lines[2];
  // Runs one step to show that the downloaded model works and does not merely load: 104 mel frames
  // at eight to one give 13 output frames.
  const auto output = models.runMainModel(std::vector<float>(104 * kMel, kFixtureSilence), 104, {},
                                          0, {}, 0, config);
  EXPECT_EQ(output.chunkLength, 13);
}

TEST_F(SortformerHubTests, AConfigurationWithoutAVariantFailsBeforeAnyRequest) {
  try {
    SortformerModels::loadFromHuggingFace(smallConfig(), temp / "Models");
    FAIL() << "loaded without a variant";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::modelLoadFailed);
    EXPECT_EQ(error.errorDescription(),
              "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  // The hub records its requests, so an empty list shows that the variant is checked before any
  // network access.
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonarelle::testing
