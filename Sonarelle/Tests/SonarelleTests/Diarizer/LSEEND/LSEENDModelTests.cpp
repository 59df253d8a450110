// The LS-EEND step input, the model step, loading and its errors, and loading through the hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Diarizer/LS-EEND/LSEENDDiarizer.h"
#include "Diarizer/LS-EEND/LSEENDError.h"
#include "Diarizer/LS-EEND/LSEENDFeatureProvider.h"
#include "Diarizer/LS-EEND/LSEENDInput.h"
#include "Diarizer/LS-EEND/LSEENDModel.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "HubTestCase.h"
#include "LSEENDFixtureModel.h"
#include "LSEENDTestAudio.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using ModelNames::LSEEND::StepSize;
using ModelNames::LSEEND::Variant;

std::vector<double> values(const std::shared_ptr<platform::MLMultiArray>& array) {
  return platform::valuesOf(*array);
}

// A step input whose mel window holds `level` everywhere but band group `voice`, which holds
// level + 5 in output frame `frame`.
void loadStep(LSEENDInput& input, const LSEENDMetadata& m, int frame, int voice, int warmup) {
  std::vector<float> mel(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
  for (std::int64_t t = 0; t < m.subsampling; ++t) {
    // The left context takes the first contextSize rows, so output frame 4 of the fixture covers
    // mel rows 7 + 4 * 4 = 23 to 26. Nothing here checks the index into mel: `frame` must stay
    // below chunkSize and the band group must fit within nMels.
    const std::int64_t row = m.contextSize + frame * m.subsampling + t;
    for (int b = 0; b < kFixtureBandGroupWidth; ++b) {
      mel[static_cast<std::size_t>(row * m.nMels + voice * kFixtureBandGroupWidth + b)] = 5.0f;
    }
  }
  // Every frame is marked valid, so the mask sums to chunkSize whatever `warmup` says. The
  // explicit count alone decides how many leading rows predict leaves out.
  std::vector<float> mask(static_cast<std::size_t>(m.chunkSize), 1.0f);
  input.loadInputs(mel, mask, warmup);
}

// Replaces the config text alone. The graph is still built from options.metadata, so a config can
// claim zero or enormous sizes without the fixture writer having to build them.
LSEENDFixtureOptions withConfig(std::string text) {
  LSEENDFixtureOptions options;
  options.config = std::move(text);
  return options;
}

LSEENDFixtureOptions withoutConfig() {
  LSEENDFixtureOptions options;
  options.omitConfig = true;
  return options;
}

// Turns a thrown platform::Error into its text, so that a test can compare it with EXPECT_EQ. When
// nothing is thrown the marker text makes that comparison fail readably; an exception of another
// type passes through and fails the test.
std::string descriptionOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const platform::Error& error) {
    return error.errorDescription();
  }
  return "(no error)";
}

TEST(LSEENDInputTests, ExposesExactlyTheEightInputs) {
  const LSEENDInput input(fixtureMetadata());
  EXPECT_EQ(input.featureNames(),
            (std::set<std::string>{"features", "enc_kv", "enc_scale", "enc_conv_cache",
                                   "cnn_window", "dec_kv", "dec_scale", "valid_mask"}));
  EXPECT_EQ(input.featureValue("features")->multiArrayValue(), input.melFeatures());
  EXPECT_EQ(input.featureValue("dec_kv")->multiArrayValue(), input.state().decRetKv);
  EXPECT_EQ(input.featureValue("valid_mask")->multiArrayValue(), input.decoderMask());
  EXPECT_FALSE(input.featureValue("probs"));
  EXPECT_FALSE(input.featureValue("enc_kv_new"));
  // One backing for the probabilities and one for each of the six recurrent tensors. Binding
  // enc_scale_new to the state's own tensor lets a prediction write the new state over the old
  // one, with no copying between steps.
  const auto& backings = input.predictionOptions().outputBackings;
  EXPECT_EQ(backings.size(), 7u);
  EXPECT_EQ(backings.at("probs"), input.outputProbs());
  EXPECT_EQ(backings.at("enc_scale_new"), input.state().encRetScale);
  EXPECT_EQ(input.outputProbs()->shape(), (std::vector<int>{1, 10, 2}));
}

// With chunkSize 5 the window is (5 - 1) * 4 + 2 * 7 + 1 = 31 mel frames of 23 bands, which gives
// the 713 floats expected below.
TEST(LSEENDInputTests, LoadInputsChecksTheMaskFirstAndCountsItsZeros) {
  LSEENDMetadata m = fixtureMetadata();
  m.chunkSize = 5;
  LSEENDInput input(m);
  const std::vector<float> mel(static_cast<std::size_t>(m.melFrames() * m.nMels), 1.0f);
  EXPECT_EQ(descriptionOf([&] { input.loadInputs(mel, std::vector<float>(9, 1.0f)); }),
            "Input size mismatch: new=9 expected=5");
  // The mask has the right length and the mel does not, so the call throws after the mask has been
  // stored. The check that follows finds the new mask in place: a failed load can leave the input
  // half updated.
  EXPECT_EQ(descriptionOf([&] {
              input.loadInputs(std::vector<float>(4, 1.0f), std::vector<float>{0, 0, 0, 1, 1});
            }),
            "Input size mismatch: new=4 expected=713");
  EXPECT_EQ(values(input.decoderMask()), (std::vector<double>{0, 0, 0, 1, 1}));

  // Negative zero compares equal to zero, so it counts as a warm-up frame and the total is 3. The
  // next call passes an explicit 1, which wins over the three zeros in its mask.
  input.loadInputs(mel, std::vector<float>{0, -0.0f, 0, 1, 1});
  EXPECT_EQ(input.warmupFrames(), 3);
  input.loadInputs(mel, std::vector<float>{0, 0, 0, 1, 1}, 1);
  EXPECT_EQ(input.warmupFrames(), 1);
  EXPECT_EQ(values(input.melFeatures())[712], 1.0);
}

class LSEENDModelTests : public ::testing::Test {
 protected:
  platform::testing::TemporaryDirectory directory;
};

// Runs three steps on one input without resetting it, so the recurrent tensors must carry their
// values from step to step. The tensors are fetched before the first step to show later that they
// are updated and not replaced.
TEST_F(LSEENDModelTests, AStepDropsTheWarmUpRowsAndUpdatesTheCachesInPlace) {
  const std::shared_ptr<LSEENDModel> model = loadLSEENDFixtureModel(directory.path());
  const LSEENDMetadata& m = model->metadata();
  EXPECT_EQ(m, fixtureMetadata());
  LSEENDInput input(m);
  const auto scale = input.state().encRetScale;
  const auto kv = input.state().decRetKv;

  // Output frame 4 is lit for voice 1, and the first three of ten rows are warm-up. Seven rows of
  // two speakers remain, and the lit frame moves to row 4 - 3 = 1.
  loadStep(input, m, 4, 1, 3);
  const std::vector<float> rows = model->predict(input);
  ASSERT_EQ(rows.size(), 7u * 2);
  for (int r = 0; r < 7; ++r) {
    SCOPED_TRACE(r);
    const bool lit = r + 3 == 4;
    EXPECT_LT(rows[static_cast<std::size_t>(2 * r)], 0.5f);
    EXPECT_EQ(rows[static_cast<std::size_t>(2 * r + 1)] > 0.5f, lit);
  }
  // All ten rows are warm-up, so predict returns nothing. The step still runs the model and
  // advances the caches, which is why the counters below include it.
  loadStep(input, m, 0, 0, 10);
  EXPECT_TRUE(model->predict(input).empty());
  loadStep(input, m, 9, 0, 0);
  const std::vector<float> all = model->predict(input);
  ASSERT_EQ(all.size(), 20u);
  // Rows are stored speaker by speaker within a frame, so frame 9 of voice 0 is at 9 * 2 + 0 = 18.
  EXPECT_GT(all[18], 0.5f);

  // Three steps: the counter reads 3 in the very tensors bound before the first.
  EXPECT_EQ(input.state().encRetScale, scale);
  EXPECT_EQ(input.state().decRetKv, kv);
  EXPECT_EQ(values(scale), (std::vector<double>{3}));
  // The decoder counter grows by the sum of the mask, ten ones a step, so three steps give 30 even
  // though the warm-up counts differ.
  EXPECT_EQ(values(input.state().decRetScale), (std::vector<double>{30}));
  // Each step adds the mean of the whole mel window. loadStep raises 4 rows of 11 bands, 44 cells,
  // to 5 out of 51 * 23 cells, so a step adds about 0.188 and three steps about 0.563.
  EXPECT_NEAR(values(kv)[0], 3 * 5.0 * 44 / (51 * 23), 1e-5);
}

// Replaces the probability tensor with ones of unusual strides to pin down how predict reads rows.
// The input is reused across failures, so each case sets its own tensor and loads its step again
// before predicting.
TEST_F(LSEENDModelTests, AProbabilityLayoutWithAnInnerStrideFails) {
  const std::shared_ptr<LSEENDModel> model = loadLSEENDFixtureModel(directory.path());
  LSEENDInput input(model->metadata());
  input.setOutputProbs(
      platform::makeStridedArray({1, 10, 2}, platform::MLMultiArrayDataType::float32, {40, 4, 2}));
  loadStep(input, model->metadata(), 0, 0, 0);
  EXPECT_EQ(descriptionOf([&] { model->predict(input); }),
            "Probs innermost stride must be 1. CoreML model produced strides: [40, 4, 2].");
  // Rows overlapping so that the last lies past the storage.
  input.setOutputProbs(platform::makeStridedArray({1, 10, 2}, platform::MLMultiArrayDataType::float32, {2, 1, 1}));
  loadStep(input, model->metadata(), 0, 0, 0);
  EXPECT_EQ(descriptionOf([&] { model->predict(input); }),
            "probs [1, 10, 2] with strides [2, 1, 1] reaches past its storage");
  // Padded rows are read through their stride.
  input.setOutputProbs(
      platform::makeStridedArray({1, 10, 2}, platform::MLMultiArrayDataType::float32, {80, 8, 1}));
  // With a row stride of 8, frame 2 starts at storage offset 16 but comes back at index 2 * 2 = 4
  // of the packed result. Reading the storage as if it were packed would pick up padding at offset
  // 4.
  loadStep(input, model->metadata(), 2, 0, 0);
  const std::vector<float> rows = model->predict(input);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_GT(rows[4], 0.5f);
  EXPECT_LT(rows[2], 0.5f);
}

// Each broken config sits on a graph that is itself well formed, so the expected error can only
// come from reading and checking the metadata.
TEST_F(LSEENDModelTests, LoadingFailsWithTheMetadataOrReadersError) {
  struct Row {
    const char* label;
    LSEENDFixtureOptions options;
    std::string description;
  };
  // Four heads' worth of arithmetic never starts on a zero count: nHeads is reported before a head
  // size is derived from it. A hop of 600 exceeds the FFT of 512 that a 400-sample window rounds
  // up to. With 2^26 layers the encoder cache needs 2^26 * 2 * 4 * 4 = 2^31 floats.
  LSEENDMetadata noHeads = fixtureMetadata();
  noHeads.nHeads = 0;
  LSEENDMetadata shortWindow = fixtureMetadata();
  shortWindow.hopLength = 600;
  LSEENDMetadata hugeCache = fixtureMetadata();
  hugeCache.encNLayers = 1LL << 26;
  const Row rows[] = {
      {"no config", withoutConfig(), "No `config` found in model metadata"},
      {"no heads", withConfig(snakeCaseConfig(noHeads)), "Invalid LS-EEND metadata: nHeads = 0"},
      {"a hop above the FFT", withConfig(snakeCaseConfig(shortWindow)),
       "Invalid LS-EEND metadata: hopLength = 600"},
      {"an 8 GiB cache", withConfig(snakeCaseConfig(hugeCache)),
       "Invalid LS-EEND metadata: encRetKv = 2147483648"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path path = writeLSEENDFixtureModel(
        directory / ("variant" + std::to_string(index++) + ".mlmodelc"), row.options);
    try {
      LSEENDModel model(path, platform::MLComputeUnits::cpuOnly);
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run.
      ADD_FAILURE() << "loaded";
    } catch (const LSEENDError& error) {
      EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
      EXPECT_EQ(error.message(), row.description);
    }
  }
  // A text that is not JSON fails with the reader's own error.
  const fs::path notJSON =
      writeLSEENDFixtureModel(directory / "not-json.mlmodelc", withConfig("chunk_size=10"));
  EXPECT_THROW(LSEENDModel(notJSON, platform::MLComputeUnits::cpuOnly), platform::DecodingError);
  // A cut weight file fails as the runtime fails on it.
  const fs::path cut = writeLSEENDFixtureModel(directory / "cut.mlmodelc");
  fs::resize_file(cut / "weights" / "weight.bin", fs::file_size(cut / "weights" / "weight.bin") / 2);
  const std::string runtime = descriptionOf([&] { platform::MLModel::load(cut); });
  // Without this check a runtime that accepted the cut file would give the marker text on both
  // sides, and the comparison below would pass without any error having occurred.
  EXPECT_NE(runtime, "(no error)");
  EXPECT_EQ(descriptionOf([&] { LSEENDModel(cut, platform::MLComputeUnits::cpuOnly); }), runtime);
}

// Here the window has (10 - 1) * 10 + 2 * 7 + 1 = 105 mel frames while the core needs 100.
// Starting the core after 7 context frames would run 2 past the end, so the right context is -2.
TEST_F(LSEENDModelTests, AModelWithANegativeMelRightContextLoadsAndSteps) {
  LSEENDFixtureOptions options;
  options.metadata.chunkSize = 10;
  options.metadata.subsampling = 10;
  options.metadata.contextSize = 7;
  // Must agree with the other sizes: 10 mel frames of 200 samples at 8000 Hz last 0.25 seconds.
  options.metadata.frameDurationSeconds = 0.25f;
  const std::shared_ptr<LSEENDModel> model = loadLSEENDFixtureModel(directory.path(), options);
  EXPECT_EQ(model->metadata().melFrames(), 105);
  LSEENDFeatureProvider provider(model->metadata());
  provider.enqueueAudio(lseendVoiceAudio(6.0, {{0, 1.0, 4.0}}), std::nullopt, true);
  // Silence must be drained in after the audio, or the last voiced frames would wait for right
  // context that never arrives. Six seconds make 24 output frames, which take three steps of ten.
  provider.drainRightContextWithSilence(true);
  int steps = 0;
  while (const auto input = provider.emitNextChunk()) {
    const std::vector<float> rows = model->predict(*input);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(2 * (10 - input->warmupFrames())));
    ++steps;
  }
  EXPECT_EQ(steps, 3);
}

// Loading through the hub into the models directory.
class LSEENDHubTests : public HubTestCase {
 protected:
  const Repo repo = Variant(Variant::dihard3).repo();
  // The same relative path is used under the local cache and under the hub, so a fixture written
  // on one side is found by the lookup on the other.
  const std::string relative = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";

  // Loads through the hub with the models directory as the cache. The progress callback fails the
  // test if it is called, and this holds for the tests that download as well.
  std::shared_ptr<LSEENDModel> load() {
    std::shared_ptr<LSEENDModel> model;
    run([&] {
      model = LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, models,
                                               platform::MLComputeUnits::cpuOnly,
                                               [](const DownloadProgress&) { FAIL(); });
    });
    return model;
  }
  std::vector<std::string> modelLines() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "LS-EEND Model") lines.push_back(record.message);
    }
    return lines;
  }
};

TEST_F(LSEENDHubTests, ACachedModelLoadsWithoutARequest) {
  writeLSEENDFixtureModel(local(repo) / relative);
  const std::shared_ptr<LSEENDModel> model = load();
  EXPECT_EQ(model->metadata(), fixtureMetadata());
  EXPECT_EQ(model->model()->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(modelLines().empty());

  // The diarizer loads the same way.
  LSEENDDiarizer diarizer;
  run([&] {
    diarizer.initialize(Variant::dihard3, StepSize::step100ms, models,
                        platform::MLComputeUnits::cpuOnly);
  });
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.numSpeakers(), 2);
  EXPECT_TRUE(hub.requests().empty());
}

// Replaces the cached model by one whose config claims too much, then initializes the same
// diarizer again. The second attempt must fail before it touches what the first one set up.
TEST_F(LSEENDHubTests, AModelOfAbsurdCachesLeavesTheDiarizerServingItsModel) {
  writeLSEENDFixtureModel(local(repo) / relative);
  LSEENDDiarizer diarizer;
  const auto initialize = [&] {
    run([&] {
      diarizer.initialize(Variant::dihard3, StepSize::step100ms, models,
                          platform::MLComputeUnits::cpuOnly);
    });
  };
  initialize();
  const auto timeline = diarizer.timeline();
  LSEENDMetadata hugeCache = fixtureMetadata();
  // 2^26 layers of 3 * 2 * 4 * 4 = 96 floats give the 6442450944 in the message.
  hugeCache.decNLayers = 1LL << 26;
  fs::remove_all(local(repo) / relative);
  writeLSEENDFixtureModel(local(repo) / relative, withConfig(snakeCaseConfig(hugeCache)));
  try {
    initialize();
    ADD_FAILURE() << "loaded";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.errorDescription(), "Invalid LS-EEND metadata: decRetKv = 6442450944");
  }
  EXPECT_TRUE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.timeline(), timeline);
  EXPECT_EQ(diarizer.model()->metadata(), fixtureMetadata());
}

TEST_F(LSEENDHubTests, AMissingModelIsDownloaded) {
  writeLSEENDFixtureModel(onHub(repo, relative));
  const std::shared_ptr<LSEENDModel> model = load();
  EXPECT_EQ(model->metadata(), fixtureMetadata());
  EXPECT_TRUE(fs::exists(local(repo) / relative / "coremldata.bin"));
  EXPECT_EQ(modelLines(), (std::vector<std::string>{"Models not found in cache at " +
                                                    (local(repo) / relative).string() +
                                                    "; downloading " + relative + "\u2026"}));
}

// Leaves the cache as a broken-off transfer would: all files complete but the weights, which exist
// only as a 64-byte `.partial`. Both copies come from the same fixture options, so those bytes can
// serve as the start of the hub's file.
TEST_F(LSEENDHubTests, AnInterruptedDownloadResumes) {
  writeLSEENDFixtureModel(onHub(repo, relative));
  writeLSEENDFixtureModel(local(repo) / relative);
  const fs::path weights = local(repo) / relative / "weights" / "weight.bin";
  fs::rename(weights, fs::path(weights.string() + ".partial"));
  fs::resize_file(fs::path(weights.string() + ".partial"), 64);
  const std::shared_ptr<LSEENDModel> model = load();
  EXPECT_EQ(model->metadata(), fixtureMetadata());
  // Comparing the bytes shows more than a successful load would: a wrongly joined file of the
  // right size would fail here.
  EXPECT_EQ(readFile(weights), readFile(onHub(repo, relative) / "weights" / "weight.bin"));
  EXPECT_FALSE(fs::exists(fs::path(weights.string() + ".partial")));
  EXPECT_FALSE(hub.requests().empty());
}

// The hub itself lacks coremldata.bin, so the download finishes without making the model complete.
// Loading must check again afterwards and report the local path, not hand the directory to the
// runtime.
TEST_F(LSEENDHubTests, AModelStillIncompleteAfterTheDownloadFails) {
  writeLSEENDFixtureModel(onHub(repo, relative));
  fs::remove(onHub(repo, relative) / "coremldata.bin");
  try {
    load();
    FAIL() << "loaded";
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
    EXPECT_EQ(error.message(), "HF download completed but mlmodelc missing at " +
                                   (local(repo) / relative).string() +
                                   ". Expected HF path: 100ms/ls_eend_dih3_100ms.mlmodelc");
  }
}

}  // namespace
}  // namespace sonarelle::testing
