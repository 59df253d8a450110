/*
 * Checks how the model set gets from a repository or a folder into memory: the choice of encoder
 * bucket and precision, loading compiled models or packages, reading the vocabulary, and
 * downloading. The fixture points the data directory at a temporary folder, so the default install
 * location can be inspected and starts out absent. Tests write fixture folders, call the static
 * functions of ParaformerModels, and then compare the load order, the log lines, the error texts
 * or the number of hub requests.
 */
#include "ASR/Paraformer/ParaformerModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerConfig.h"
#include "HubTestCase.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ParaformerFixtures.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::thrownDescription;

TEST(ParaformerConfigTests, PickEncoderBucketTakesTheFirstBucketThatHoldsTheFrames) {
  // The pairs sit on both sides of a limit: 128 frames still fit bucket 128, while 129 need 256.
  // Zero frames take the smallest bucket, and 5000, more than the largest holds, is given 1800
  // instead of failing.
  const std::vector<std::pair<int, int>> cases = {{0, 128},    {1, 128},     {128, 128},  {129, 256},
                                                  {512, 512},  {1000, 1024}, {1800, 1800}, {5000, 1800}};
  for (const auto& [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
  EXPECT_EQ(ParaformerPrecision::fromRawValue("int8"), ParaformerPrecision::int8);
  // Only exact raw values are accepted: "fp32" is no precision here, and "FP16" fails on its case.
  EXPECT_FALSE(ParaformerPrecision::fromRawValue("fp32"));
  EXPECT_FALSE(ParaformerPrecision::fromRawValue("FP16"));
}

class ParaformerModelsTests : public testing::HubTestCase {
 protected:
  // Set in the constructor so that it is in place before a test body asks for the default folder;
  // folder() spells out the path expected under it.
  ParaformerModelsTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }
  fs::path folder() const { return temp / "data" / "Sonarelle" / "Models" / "paraformer-large-zh"; }
  // Keeps one category, so lines logged by the download code or other helpers do not disturb the
  // exact comparisons.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "ParaformerModels") lines.push_back(record.message);
    }
    return lines;
  }
};

TEST_F(ParaformerModelsTests, LoadsBothPrecisionsInOrderOnTheirComputeUnits) {
  for (auto precision : ParaformerPrecision::allCases()) {
    SCOPED_TRACE(std::string(precision.rawValue()));
    const fs::path directory = temp / std::string(precision.rawValue());
    testing::writeParaformerFolder(directory, precision);
    // The int8 round replaces the vocabulary with the dictionary form. Its key "x" is not a
    // number, so that entry is skipped and two pieces remain; the fp16 round keeps the fixture's
    // own 63.
    if (precision == ParaformerPrecision::int8) {
      testing::writeFile(directory / "vocab.json", R"({"3": "三", "x": "skipped", "4": "四"})");
    }
    std::vector<std::string> loads;
    // The hook notes each model's file name and hands the same model back, so the order is
    // recorded without changing what is loaded.
    platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& from) {
      loads.push_back(from.filename().string());
      return model;
    });
    const ParaformerModels models = ParaformerModels::load(directory, precision);
    // Just the encoder and decoder differ by precision; the preprocessor and the weight model have
    // the same file names in both.
    const std::string suffix = precision == ParaformerPrecision::int8 ? "_int8" : "";
    EXPECT_EQ(loads, (std::vector<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder" + suffix + ".mlmodelc",
                                               "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder" + suffix + ".mlmodelc"}));
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    for (const auto& model : {models.encoder, models.cifAlphas, models.decoder}) {
      EXPECT_EQ(model->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_TRUE(ParaformerModels::modelsExist(directory, precision));
    if (precision == ParaformerPrecision::int8) {
      EXPECT_EQ(models.vocabulary, (std::unordered_map<int, std::string>{{3, "三"}, {4, "四"}}));
    } else {
      EXPECT_EQ(models.vocabulary.size(), 63u);
    }
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{"Loaded Paraformer (encoder/decoder: fp16, vocab: 63)",
                                                "Loaded Paraformer (encoder/decoder: int8, vocab: 2)"}));
}

TEST_F(ParaformerModelsTests, CompilesPackagesAndNamesWhatIsMissing) {
  const fs::path directory = temp / "packaged";
  testing::writeParaformerFolder(directory, ParaformerPrecision::fp16, {.float16Outputs = false, .asPackages = true});
  const ParaformerModels models = ParaformerModels::load(directory, ParaformerPrecision::fp16);
  EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.contains("enc_out"));
  // Compiling a package must not leave its result beside it in the model folder.
  EXPECT_FALSE(fs::exists(directory / "ParaformerEncoder.mlmodelc"));

  fs::remove_all(directory / "ParaformerEncoder.mlpackage");
  // The message gives the bare model name, with neither extension, since either form would have
  // done.
  EXPECT_EQ(thrownDescription([&] { ParaformerModels::load(directory, ParaformerPrecision::fp16); }),
            "ASR processing failed: Paraformer model not found: ParaformerEncoder");
  // Brings the encoder back, now in compiled form, so that loading gets past the models and the
  // vocabulary is what fails.
  testing::writeParaformerFolder(directory, ParaformerPrecision::fp16);
  testing::writeFile(directory / "vocab.json", "not json");
  EXPECT_EQ(thrownDescription([&] { ParaformerModels::load(directory, ParaformerPrecision::fp16); }),
            "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
  // This is valid JSON with a usable key, but the piece is a number and not a string, which is
  // refused with the same message as unreadable text.
  testing::writeFile(directory / "vocab.json", R"({"1": 5})");
  EXPECT_EQ(thrownDescription([&] { ParaformerModels::load(directory, ParaformerPrecision::fp16); }),
            "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
}

TEST_F(ParaformerModelsTests, ModelsExistOnlyForTheInstalledPrecision) {
  testing::writeParaformerFolder(folder(), ParaformerPrecision::fp16);
  EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));
  EXPECT_FALSE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));
}

TEST_F(ParaformerModelsTests, DownloadSkipsACompleteFolderAndForceFetchesEvenWithNoFolder) {
  // Fills the tree under the repository's remote path with both precisions, the content the forced
  // download then installs.
  const fs::path remote = tree / std::string(Repo(Repo::paraformerLargeZh).remotePath());
  for (auto precision : ParaformerPrecision::allCases()) testing::writeParaformerFolder(remote, precision);

  ASSERT_FALSE(fs::exists(folder()));
  // Forcing must cope with a folder that is not there yet. Although int8 is asked for, both
  // precisions arrive.
  run([&] { EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8, true), folder()); });
  EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::int8));
  EXPECT_TRUE(ParaformerModels::modelsExist(folder(), ParaformerPrecision::fp16));  // the repository holds both
  EXPECT_FALSE(hub.requests().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"Downloading Paraformer models from HuggingFace...",
                                                "Successfully downloaded Paraformer models"}));

  // The count is taken after the first download, so any further request would show up as a
  // difference. Without force, a complete folder is only reported as present.
  const std::size_t before = hub.requests().size();
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16), folder());
  EXPECT_EQ(hub.requests().size(), before);
  EXPECT_EQ(logged().back(), "Paraformer models already present at: " + folder().string());

  ParaformerModels models;
  run([&] { models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16, recorder()); });
  EXPECT_EQ(models.vocabulary.size(), 63u);
  // Loading through downloadAndLoad also uses the installed files and adds no request.
  EXPECT_EQ(hub.requests().size(), before);
}

}  // namespace
}  // namespace sonarelle
