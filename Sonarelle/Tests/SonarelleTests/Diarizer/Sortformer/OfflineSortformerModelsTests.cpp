/*
 * Checks OfflineSortformerModels, which keeps the input arrays, runs one window through the model
 * and reads the speaker values back, and the ways it is loaded: from a path or from the model hub.
 * runOffline takes mel values frame by frame, writes them band by band into the fixed 128 × 3072
 * input, sets the length beside it and returns 384 × 4 values. The input tests look at the arrays
 * that persist between calls, the output tests distort what the fixture model returns, and the hub
 * tests publish a fixture bundle first and then load it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "Diarizer/Sortformer/OfflineSortformerModels.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "HubTestCase.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "Numerics/Float16.h"
#include "OfflineSortformerTestCase.h"
#include "SortformerTestAudio.h"

namespace sonarelle::testing {
namespace {

using platform::MLComputeUnits;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int kMel = 128;
constexpr int kWindowMel = 3072;

// Frame i, band j holds i × 128 + j + 1: every value is distinct and none is zero.
std::vector<float> numberedFrames(int frames) {
  std::vector<float> values(static_cast<std::size_t>(frames) * kMel);
  // Up to 5000 frames make 640000 values, well below 2^24, so each one is exact in a float and
  // stays distinct.
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k + 1);
  return values;
}

// The "mel" input as the model saw it: band j, frame i at j × 3072 + i.
std::vector<double> melInput(const OfflineSortformerModels& models) {
  return platform::valuesOf(*models.melArray());
}

// The window's two lengths belong together: 384 output frames × 8 mel frames = 3072. The preset is
// fp16 with an overlap of 100, and 100 is also the default when the overlap is left out.
TEST(OfflineSortformerModelsTests, ConfigurationHoldsTheOfflineModelsGeometry) {
  const OfflineSortformerConfig preset = OfflineSortformerConfig::offlineV2_1();
  EXPECT_EQ(preset, OfflineSortformerConfig(ModelPrecision::fp16, 100));
  EXPECT_EQ(OfflineSortformerConfig(ModelPrecision::fp16), preset);
  EXPECT_NE(OfflineSortformerConfig(ModelPrecision::palettized), preset);
  EXPECT_EQ(preset.frameDurationSeconds(), 0.08f);
  EXPECT_EQ(preset.windowMelFrames(), 3072);
  EXPECT_EQ(OfflineSortformerConfig::windowOutputFrames, 384);
  EXPECT_EQ(OfflineSortformerConfig::numSpeakers, 4);
  EXPECT_EQ(OfflineSortformerConfig::melFeatures, 128);
  EXPECT_EQ(ModelNames::Sortformer::offlineBundle(ModelPrecision::palettized),
            "v3/palettized/SortformerOffline_v2.1.mlmodelc");
}

TEST(OfflineSortformerModelsTests, WindowGoesInTransposedWithItsTailZeroedAndItsLength) {
  OfflineSortformerModels models = offlineModelsOver(offlineFixtureModel());
  const std::vector<float> frames = numberedFrames(5000);
  EXPECT_EQ(models.melArray()->shape(), (std::vector<int>{1, kMel, kWindowMel}));
  EXPECT_EQ(models.melArray()->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(models.melLengthArray()->dataType(), MLMultiArrayDataType::int32);

  struct Row {
    const char* label;
    int validMelFrames;
    int expectedLength;
  };
  // Each row runs after the one before, so a shorter window must clear what a longer one left.
  const Row rows[] = {
      {"a full window", kWindowMel, kWindowMel},
      {"a shorter window after a full one", 10, 10},
      {"no valid frame", 0, 0},
      {"5000 frames are capped at the window", 5000, kWindowMel},
      {"a negative count is none", -7, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<float> predictions = models.runOffline(frames, row.validMelFrames);
    EXPECT_EQ((*models.melLengthArray())[0], row.expectedLength);
    const std::vector<double> input = melInput(models);
    // Mismatches are counted instead of asserted one by one, so a broken layout gives one failure
    // rather than up to 393216.
    std::size_t wrong = 0;
    for (int j = 0; j < kMel; ++j) {
      for (int i = 0; i < kWindowMel; ++i) {
        // The array is laid out band by band while the frames are given frame by frame: band 2 of
        // frame 1 is read from index 1 × 128 + 2 = 130 and has to land at 2 × 3072 + 1 = 6145.
        const double expected =
            i < row.expectedLength ? frames[static_cast<std::size_t>(i * kMel + j)] : 0.0;
        wrong += input[static_cast<std::size_t>(j * kWindowMel + i)] != expected ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0u);
    // The fixture answers 0 for every output frame past the valid mel frames.
    ASSERT_EQ(predictions.size(), 1536u);
    // Ten valid mel frames reach into output frame 1, so (10 + 7) / 8 = 2 frames may be non-zero
    // and silence starts at value 8. For a full window the start is 1536 and the range is empty;
    // for no valid frame it is 0 and everything must be zero.
    const std::size_t firstSilent = static_cast<std::size_t>((row.expectedLength + 7) / 8) * 4;
    EXPECT_TRUE(std::all_of(predictions.begin() + static_cast<std::ptrdiff_t>(firstSilent),
                            predictions.end(), [](float p) { return p == 0; }));
  }
}

// The number of frames is capped before the values are counted, so 4000 frames with 393216 values
// pass, whereas 20 frames with one value too few do not.
TEST(OfflineSortformerModelsTests, TooFewMelValuesFailBeforeAnythingIsWritten) {
  OfflineSortformerModels models = offlineModelsOver(offlineFixtureModel());
  const std::vector<float> frames = numberedFrames(30);
  // This run leaves known contents in the input arrays, so a write by the rejected call below
  // would show up in the comparison.
  models.runOffline(frames, 30);
  const std::vector<double> before = melInput(models);
  try {
    // 20 frames need 20 × 128 = 2560 values; one fewer is passed.
    models.runOffline(std::span(frames).first(20 * kMel - 1), 20);
    FAIL() << "read past the end of the frames";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::invalidState);
    EXPECT_EQ(error.errorDescription(), "Invalid state: melTimeMajor holds 2559 values for 20 frames");
  }
  EXPECT_EQ(melInput(models), before);
  EXPECT_EQ((*models.melLengthArray())[0], 30);
  // Beyond the window only the window's frames are needed.
  EXPECT_NO_THROW(models.runOffline(numberedFrames(kWindowMel), 4000));
}

std::shared_ptr<MLMultiArray> retyped(const MLMultiArray& array, MLMultiArrayDataType type) {
  auto copy = MLMultiArray::make(array.shape(), type);
  for (int i = 0; i < array.count(); ++i) (*copy)[i] = array[i];
  return copy;
}

// The same values with every frame's row padded to twice its length.
std::shared_ptr<MLMultiArray> padded(const MLMultiArray& array) {
  // For the shape [1, 384, 4] the strides become [3072, 8, 1]: each row of four values is followed
  // by four unused elements. The index in the loop counts values, not storage positions, so both
  // arrays are walked in the same logical order.
  const std::vector<int>& shape = array.shape();
  auto copy = platform::makeStridedArray(shape, array.dataType(),
                                         {shape[1] * shape[2] * 2, shape[2] * 2, 1});
  for (int i = 0; i < array.count(); ++i) (*copy)[i] = array[i];
  return copy;
}

TEST(OfflineSortformerModelsTests, ReadsSpeakerPredsThroughItsStridesAndTypeAndRejectsShortOrMissingOnes) {
  // The first 400 of 800 frames get -8 in bands 32 to 63, which makes slot 1 speak, and the rest
  // stay at the silence level, so the reference holds both high and low values.
  std::vector<float> voiced(800u * kMel, kFixtureSilence);
  for (std::size_t i = 0; i < 400; ++i) {
    std::fill_n(voiced.begin() + static_cast<std::ptrdiff_t>(i * kMel + 32), 32, -8.0f);
  }
  OfflineSortformerModels reference = offlineModelsOver(offlineFixtureModel());
  const std::vector<float> expected = reference.runOffline(voiced, 800);
  // Guards the reference itself: if the fixture answered nothing but zeros, the rows below would
  // match without proving that the values were read from the right places.
  ASSERT_GT(expected[1], 0.9f);  // slot 1 speaks in frame 0
  ASSERT_LT(expected[0], 0.01f);

  const platform::testing::TemporaryDirectory directory;
  using Transform = platform::FaultInjectingModel::OutputTransform;
  const auto arrays = [](std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> f) {
    return platform::transformingArrays(std::move(f));
  };
  struct Row {
    const char* label;
    OfflineSortformerFixtureOptions options;
    Transform transform;
    // With a tolerance of 0 the values must match exactly. Float16 gets 1e-3, because rounding a
    // value between 0.5 and 1 to half precision can be off by up to about 0.00024.
    float tolerance;     // how closely the values must match the plain model's
    const char* error;   // nullptr: read successfully
  };
  const OfflineSortformerFixtureOptions plain;
  OfflineSortformerFixtureOptions shortOutput;
  shortOutput.outputFrames = 383;
  OfflineSortformerFixtureOptions renamed;
  renamed.outputName = "speaker_probs";
  const Row rows[] = {
      {"dense Float32", plain, nullptr, 0, nullptr},
      {"padded rows", plain, arrays([](const MLMultiArray& a) { return padded(a); }), 0, nullptr},
      {"Float16", plain,
       arrays([](const MLMultiArray& a) { return retyped(a, MLMultiArrayDataType::float16); }),
       1e-3f, nullptr},
      {"frames overlapping past the storage", plain,
       arrays([](const MLMultiArray& a) {
         // The last value of the window would sit at 383 × 1 + 3 × 1 = 386, although the first
         // stride leaves the single batch only 4 elements.
         return platform::makeStridedArray(a.shape(), a.dataType(), {a.shape()[2], 1, 1});
       }),
       0, "Inference failed: speaker_preds [1, 384, 4] with strides [4, 1, 1] reaches past its storage"},
      {"383 frames", shortOutput, nullptr, 0,
       "Inference failed: speaker_preds holds 1532 values; at least 1536 expected"},
      {"no speaker_preds", renamed, nullptr, 0, "Inference failed: Missing speaker_preds"},
      {"Int32 speaker_preds", plain,
       arrays([](const MLMultiArray& a) { return retyped(a, MLMultiArrayDataType::int32); }), 0,
       "Inference failed: Missing speaker_preds"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto model = std::make_shared<platform::FaultInjectingModel>(
        loadOfflineSortformerFixtureModels(directory / std::to_string(index++),
                                           OfflineSortformerConfig::offlineV2_1(), row.options)
            .mainModel());
    if (row.transform) model->setOutputTransform(row.transform);
    OfflineSortformerModels models = offlineModelsOver(model);
    try {
      const std::vector<float> predictions = models.runOffline(voiced, 800);
      // Reaching this line is right only for rows without an expected error.
      EXPECT_EQ(row.error, nullptr) << "read successfully";
      ASSERT_EQ(predictions.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(predictions[i], expected[i], row.tolerance) << "value " << i;
      }
    } catch (const SortformerError& error) {
      // Checked before the text comparison, which must not be given a null pointer.
      ASSERT_NE(row.error, nullptr) << error.errorDescription();
      EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
      EXPECT_EQ(error.errorDescription(), row.error);
    }
  }
}

// Both kinds of file must give exactly the same predictions as the model that was handed over
// directly. The directory count at the end would be more than two if compiling the package had
// left its result there.
TEST(OfflineSortformerModelsTests, LoadsACompiledModelAsItIsAndAPackageByCompilingIt) {
  const platform::testing::TemporaryDirectory directory;
  const std::vector<float> frames = numberedFrames(100);
  OfflineSortformerModels reference = offlineModelsOver(offlineFixtureModel());
  const std::vector<float> expected = reference.runOffline(frames, 100);
  struct Row {
    const char* file;
    MLComputeUnits units;
  };
  for (const Row& row : {Row{"compiled.mlmodelc", MLComputeUnits::cpuOnly},
                         Row{"package.mlpackage", MLComputeUnits::cpuAndNeuralEngine}}) {
    SCOPED_TRACE(row.file);
    const std::filesystem::path path = writeOfflineSortformerFixtureModel(directory / row.file);
    const platform::LogCapture capture;
    OfflineSortformerModels models =
        OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), path, row.units);
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, row.units);
    EXPECT_GE(models.compilationDuration(), 0.0);
    EXPECT_EQ(models.config(), OfflineSortformerConfig::offlineV2_1());
    EXPECT_EQ(models.runOffline(frames, 100), expected);
    const std::vector<std::string> lines = messagesOf(capture, "OfflineSortformerModels");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Loaded offline Sortformer model in ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("s (computeUnits=" +
                                   std::to_string(static_cast<int>(row.units)) + ")"))
        << lines[0];
  }
  // Nothing compiled is left beside the package.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_THROW(OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(),
                                             directory / "missing.mlmodelc"),
               platform::MLModelError);
}

// Adds to the hub fixture what the offline model needs: publishing a bundle where downloads are
// served from, and reading the loader's log lines. `bundle` is the fp16 path, which the preset
// configuration asks for.
class OfflineSortformerHubTests : public HubTestCase {
 protected:
  const std::string bundle = "v3/fp16/SortformerOffline_v2.1.mlmodelc";

  void publishOfflineModel(const std::string& path) {
    writeOfflineSortformerFixtureModel(onHub(Repo::sortformer, path));
  }
  std::vector<std::string> offlineLines() const { return messagesOf(capture, "OfflineSortformerModels"); }
};

// Each precision has its own bundle path and logs two lines, one at the start and one at the end.
// The four lines therefore stand for two precisions, with fp16 first.
TEST_F(OfflineSortformerHubTests, DownloadsAndLoadsTheBundleOfTheConfigurationsPrecision) {
  for (const ModelPrecision precision : ModelPrecision::allCases()) {
    const std::string file = ModelNames::Sortformer::offlineBundle(precision);
    SCOPED_TRACE(file);
    publishOfflineModel(file);
    std::optional<OfflineSortformerModels> loaded;
    run([&] {
      loaded = OfflineSortformerModels::loadFromHuggingFace(
          OfflineSortformerConfig(precision), models, MLComputeUnits::cpuOnly, recorder());
    });
    EXPECT_TRUE(std::filesystem::exists(local(Repo::sortformer) / file / "model.mil"));
    EXPECT_EQ(loaded->mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded->config().precision, precision);
    EXPECT_EQ(loaded->runOffline(numberedFrames(16), 16).size(), 1536u);
    ASSERT_FALSE(progressReports().empty());
    EXPECT_EQ(progressReports().back().fractionCompleted, 1.0);
  }
  const std::vector<std::string> lines = offlineLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Downloading offline Sortformer model: " + bundle + "...");
  EXPECT_TRUE(lines[1].starts_with("Offline Sortformer model loaded from HuggingFace in ") &&
              lines[1].ends_with("s"))
      << lines[1];
  EXPECT_EQ(lines[2],
            "Downloading offline Sortformer model: v3/palettized/SortformerOffline_v2.1.mlmodelc...");
}

TEST_F(OfflineSortformerHubTests, TheDiarizerLoadsIntoTheDefaultModelsDirectory) {
  publishOfflineModel(bundle);
  // Must be set before the download, so that the default models directory falls inside the test's
  // own temporary directory.
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  OfflineSortformerDiarizer diarizer;
  run([&] { diarizer.initializeFromHuggingFace(MLComputeUnits::cpuOnly, recorder()); });
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_TRUE(std::filesystem::exists(temp / "data" / "Sonarelle" / "Models" / "sortformer" /
                                      bundle / "model.mil"));
  // 3 s of audio are 301 mel frames, and (301 + 7) / 8 = 38.
  EXPECT_EQ(diarizer.processComplete(voiceAudio(3.0, {{0, 0.5, 2.0}}), std::nullopt)->numFrames(),
            38);
  ASSERT_FALSE(progressReports().empty());
}

TEST_F(OfflineSortformerHubTests, ADamagedCacheIsDownloadedOnceMoreAndLoaded) {
  publishOfflineModel(bundle);
  // A complete bundle is put in the cache first and then its model.mil is replaced by a fragment,
  // so the files are there but loading fails. The two messages counted below must each appear
  // once: one failed load, one renewed download.
  writeOfflineSortformerFixtureModel(local(Repo::sortformer) / bundle);
  writeFile(local(Repo::sortformer) / bundle / "model.mil", "program(");
  std::optional<OfflineSortformerModels> loaded;
  run([&] {
    loaded = OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(),
                                                          models, MLComputeUnits::cpuOnly);
  });
  EXPECT_EQ(loaded->runOffline(numberedFrames(16), 16).size(), 1536u);
  EXPECT_EQ(countMessages("First load failed: "), 1u);
  EXPECT_EQ(countMessages("Deleting cache and re-downloading"), 1u);
}

TEST_F(OfflineSortformerHubTests, AHubResultWithoutTheBundleIsALoadFailure) {
  publishOfflineModel(bundle);
  // The hook replaces each loaded model with a null pointer, so loading itself succeeds and the
  // loader's own check for an absent model has to raise the error. It stays in force until `hook`
  // goes out of scope.
  const platform::ScopedModelLoadHook hook(
      [](std::shared_ptr<platform::MLModel>, const std::filesystem::path&) {
        return std::shared_ptr<platform::MLModel>();
      });
  try {
    run([&] {
      OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(),
                                                   models, MLComputeUnits::cpuOnly);
    });
    FAIL() << "loaded without a model";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::modelLoadFailed);
    EXPECT_EQ(error.errorDescription(),
              "Failed to load Sortformer model: Failed to load offline Sortformer model from "
              "HuggingFace");
  }
}

}  // namespace
}  // namespace sonarelle::testing
