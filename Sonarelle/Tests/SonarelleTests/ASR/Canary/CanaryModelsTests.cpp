/*
 * Exercises finding, downloading and loading Canary models at the three precisions. Fixture
 * folders go either straight into a temporary directory that is passed to the loader, or into a
 * loopback hub from which the downloader fills the models folder. Outcomes are judged by side
 * effects: the paths a load hook sees, the requests the hub receives and the log lines of one
 * category. The fixture's constructor redirects the data directory first, so that the downloader
 * and the tests look at the same folder.
 */
#include "ASR/Canary/CanaryModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CanaryFixtures.h"
#include "HubTestCase.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using testing::thrownDescription;

// A models folder of its own under XDG_DATA_HOME, beside a loopback hub.
class CanaryModelsTests : public testing::HubTestCase {
 protected:
  CanaryModelsTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  fs::path folder() const { return temp / "data" / "Sonarelle" / "Models" / "canary-1b-v2"; }
  void publishRepository() {
    // Each precision has its own encoder and decoder names, so the passes add up to three pairs in
    // one repository; the preprocessor, projection and vocabulary are rewritten with the same
    // content.
    for (auto precision : CanaryPrecision::allCases()) testing::writeCanaryFolder(onHub(Repo::canary1bV2, ""), precision);
  }
  std::vector<std::string> resolved() const {
    std::vector<std::string> paths;
    for (const auto& request : hub.requests()) {
      // Keeps the requests for file contents; other hub requests, such as listings, say nothing
      // about which models were fetched.
      if (request.path.find("/resolve/") != std::string::npos) paths.push_back(request.path);
    }
    return paths;
  }
  std::vector<std::string> canaryLines() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "CanaryModels") lines.push_back(record.message);
    }
    return lines;
  }
  static bool fetched(const std::vector<std::string>& paths, const std::string& model) {
    for (const auto& path : paths) {
      // The slash in front and the extension behind make the name match whole: "Encoder" is not
      // found in "/EncoderInt4.mlmodelc/". One file from inside the model's directory is enough.
      if (path.find("/" + model + ".mlmodelc/") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(CanaryModelsTests, EachPrecisionLoadsItsModelsOnItsComputeUnits) {
  struct Case {
    CanaryPrecision precision;
    const char* encoder;
    const char* decoder;
    MLComputeUnits units;
  };
  const std::vector<Case> cases = {
      {CanaryPrecision::int4, "EncoderInt4", "DecoderInt4", MLComputeUnits::cpuAndNeuralEngine},
      {CanaryPrecision::fp16, "Encoder", "Decoder", MLComputeUnits::cpuAndNeuralEngine},
      {CanaryPrecision::int8, "EncoderInt8", "DecoderInt8", MLComputeUnits::cpuOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.precision.rawValue()));
    const fs::path directory = temp / std::string(c.precision.rawValue());
    testing::writeCanaryFolder(directory, c.precision);
    std::vector<std::string> loads;
    // Records the load order and hands each model back unchanged. The hook lives for one pass of
    // the loop and refers to `loads`, which is declared before it and so outlives it.
    platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& from) {
      loads.push_back(from.filename().string());
      return model;
    });
    const CanaryModels models = CanaryModels::load(directory, c.precision);
    EXPECT_EQ(loads, (std::vector<std::string>{"Preprocessor.mlmodelc", std::string(c.encoder) + ".mlmodelc",
                                               std::string(c.decoder) + ".mlmodelc", "Projection.mlmodelc"}));
    // The preprocessor's and projection's units are the same for all precisions; the encoder and
    // decoder follow the case.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, c.units);
    EXPECT_EQ(models.decoder->configuration().computeUnits, c.units);
    EXPECT_EQ(models.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.tokenizer->piece(7), "\u2581w7");
    EXPECT_TRUE(CanaryModels::modelsExist(directory, c.precision));
  }
  // The match is exact, one line per load in case order, so the modelsExist() calls in the loop
  // must log nothing under this category.
  EXPECT_EQ(canaryLines(), (std::vector<std::string>{"Loaded Canary (encoder/decoder: int4)",
                                                     "Loaded Canary (encoder/decoder: fp16)",
                                                     "Loaded Canary (encoder/decoder: int8)"}));
}

TEST_F(CanaryModelsTests, APackageIsCompiledAtLoadAndAMissingModelIsNamed) {
  const fs::path directory = temp / "packaged";
  testing::CanaryFolderOptions packages;
  packages.asPackages = true;
  testing::writeCanaryFolder(directory, CanaryPrecision::fp16, packages);
  std::vector<std::string> before;
  for (const auto& entry : fs::directory_iterator(directory)) before.push_back(entry.path().filename().string());
  const CanaryModels models = CanaryModels::load(directory, CanaryPrecision::fp16);
  EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.contains("encoder"));
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(directory)) after.push_back(entry.path().filename().string());
  EXPECT_EQ(after.size(), before.size());
  // Together with the equal counts this shows that compiling a package leaves no compiled model
  // beside it.
  EXPECT_FALSE(fs::exists(directory / "Encoder.mlmodelc"));

  // With neither a package nor a compiled encoder left, the error names the model without an
  // extension.
  fs::remove_all(directory / "Encoder.mlpackage");
  EXPECT_EQ(thrownDescription([&] { CanaryModels::load(directory, CanaryPrecision::fp16); }),
            "ASR processing failed: Canary model not found: Encoder");
}

TEST_F(CanaryModelsTests, LoadingStopsAtTheFirstFailure) {
  const fs::path directory = temp / "partial";
  testing::writeCanaryFolder(directory, CanaryPrecision::int4);
  // The decoder is third in the load order, so the preprocessor and encoder load before the error
  // and the projection is not reached.
  fs::remove_all(directory / "DecoderInt4.mlmodelc");
  std::vector<std::string> loads;
  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& from) {
    loads.push_back(from.filename().string());
    return model;
  });
  EXPECT_EQ(thrownDescription([&] { CanaryModels::load(directory, CanaryPrecision::int4); }),
            "ASR processing failed: Canary model not found: DecoderInt4");
  EXPECT_EQ(loads, (std::vector<std::string>{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc"}));

  // Putting the decoder back moves the failure on to the vocabulary, which is not valid JSON; that
  // error is checked by type alone.
  testing::writeCanaryDecoder(directory / "DecoderInt4.mlmodelc");
  testing::writeFile(directory / "vocab.json", "not json");
  EXPECT_THROW(CanaryModels::load(directory, CanaryPrecision::int4), platform::Error);
}

TEST_F(CanaryModelsTests, ACompleteFolderIsUsedAsItIs) {
  // The hub could serve a download, so the empty request list below means that none was tried, not
  // that one failed.
  publishRepository();
  testing::writeCanaryFolder(folder(), CanaryPrecision::int4);
  fs::path returned;
  run([&] { returned = CanaryModels::download(CanaryPrecision::int4, false, recorder()); });
  EXPECT_EQ(returned, folder());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(progressReports().empty());
  EXPECT_EQ(canaryLines(), std::vector<std::string>{"Canary models already present at: " + folder().string()});
}

TEST_F(CanaryModelsTests, AnotherPrecisionIsDownloadedByItsVariant) {
  publishRepository();
  // This folder already holds the preprocessor, projection and vocabulary; fp16 still counts as
  // missing because its own encoder and decoder are absent.
  testing::writeCanaryFolder(folder(), CanaryPrecision::int8);
  EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));
  EXPECT_FALSE(CanaryModels::modelsExist(folder(), CanaryPrecision::fp16));
  run([&] { CanaryModels::download(CanaryPrecision::fp16); });
  const auto paths = resolved();
  EXPECT_TRUE(fetched(paths, "Encoder"));
  EXPECT_TRUE(fetched(paths, "Decoder"));
  // The hub offers the int4 pair too, so its absence from the requests shows that the variant
  // limits what is fetched.
  EXPECT_FALSE(fetched(paths, "EncoderInt4"));
  EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::fp16));
  EXPECT_EQ(canaryLines(), (std::vector<std::string>{"Downloading Canary models (fp16) from HuggingFace...",
                                                     "Successfully downloaded Canary models"}));
}

TEST_F(CanaryModelsTests, AForcedDownloadRemovesTheFolderFirst) {
  publishRepository();
  testing::writeCanaryFolder(folder(), CanaryPrecision::int8);
  // The repository has no such file, so a plain overwrite would leave it in place; it goes only if
  // the folder is removed.
  testing::writeFile(folder() / "stale.txt", "left over");
  run([&] { CanaryModels::download(CanaryPrecision::int8, true); });
  EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
  EXPECT_TRUE(CanaryModels::modelsExist(folder(), CanaryPrecision::int8));
  // int8 was complete before the call, and a complete folder is not fetched again without the
  // force flag.
  EXPECT_TRUE(fetched(resolved(), "EncoderInt8"));

  CanaryModels models;
  run([&] { models = CanaryModels::downloadAndLoad(CanaryPrecision::int8); });
  EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

}  // namespace
}  // namespace sonarelle
