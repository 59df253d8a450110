#include "Diarizer/Core/DiarizerModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HubTestCase.h"
#include "ModelNames/DiarizerModelNames.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const std::string kSegmentation(ModelNames::Diarizer::segmentationFile);
const std::string kEmbedding(ModelNames::Diarizer::embeddingFile);

// The hub holds the diarizer's pair as small compiled models.
class DiarizerModelsTests : public testing::HubTestCase {
 protected:
  DiarizerModelsTests() {
    publishModel(Repo::diarizer, kSegmentation);
    publishModel(Repo::diarizer, kEmbedding);
  }

  template <class Load>
  DiarizerModels loaded(Load load) {
    DiarizerModels result;
    run([&] { result = load(); });
    return result;
  }
};

TEST_F(DiarizerModelsTests, DownloadLoadsThePairBesideTheGivenDirectory) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  const DiarizerModels pair = loaded(
      [&] { return DiarizerModels::download(models / "custom", configuration, recorder()); });

  ASSERT_TRUE(pair.segmentationModel);
  ASSERT_TRUE(pair.embeddingModel);
  EXPECT_NE(pair.segmentationModel, pair.embeddingModel);
  // Only the compute units reach the hub, which allows low precision itself.
  EXPECT_EQ(pair.segmentationModel->configuration().computeUnits,
            platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(pair.embeddingModel->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_GE(pair.compilationDuration, 0.0);
  EXPECT_FALSE(fs::exists(models / "custom"));
  EXPECT_EQ(readFile(local(Repo::diarizer) / kEmbedding / "model.mil"),
            readFile(onHub(Repo::diarizer, kEmbedding + "/model.mil")));
  EXPECT_EQ(readFile(local(Repo::diarizer) / ".sonarelle-revision"),
            std::string(Repo::diarizerRevision) + "\n");
  EXPECT_EQ(progressReports().back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));

  // Complete now: the second call reads nothing from the hub.
  const std::size_t requests = hub.requests().size();
  loaded([&] { return DiarizerModels::downloadIfNeeded(models / "custom"); });
  EXPECT_EQ(hub.requests().size(), requests);
}

TEST_F(DiarizerModelsTests, LoadWithoutADirectoryUsesTheDefaultModelsDirectory) {
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  const DiarizerModels pair = loaded([] { return DiarizerModels::load(std::nullopt); });
  EXPECT_TRUE(pair.segmentationModel);
  EXPECT_TRUE(fs::exists(temp / "data/Sonarelle/Models/speaker-diarization" / kSegmentation /
                         "coremldata.bin"));
}

TEST_F(DiarizerModelsTests, HubErrorsPropagateUnchanged) {
  ModelHub::setOfflineMode(true);
  try {
    loaded([&] { return DiarizerModels::download(models / "speaker-diarization"); });
    ADD_FAILURE() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
    EXPECT_EQ(error.missing(), (std::vector<std::string>{kSegmentation, kEmbedding}));
  }
}

}  // namespace
}  // namespace sonarelle
