// The end-of-utterance recogniser's own download: the 160 ms folder from a loopback hub into the
// repository folder under the base folder, then loaded (the load hook swaps in scripted networks).
#include <gtest/gtest.h>

#include <fstream>

#include "ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "EouNetworkDoubles.h"
#include "TdtModelSetTestCase.h"

namespace sonarelle::testing {
namespace {

class StreamingEouDownloadTests : public TdtModelSetTestCase {};

TEST_F(StreamingEouDownloadTests, TheRepositoryFolderIsFetchedThenLoaded) {
  const fs::path published = hubRepositoryFolder(tree, Repo::parakeetEou160);
  for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
    writeFixtureStandInModel(published / name);
  }
  std::ofstream(published / "vocab.json") << R"({"10": "\u2581ten"})";
  Networks networks;
  auto encoder = std::make_shared<MLModelDouble>();
  const platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == "streaming_encoder.mlmodelc") return std::shared_ptr<platform::MLModel>(encoder);
    if (name == "decoder.mlmodelc") return std::shared_ptr<platform::MLModel>(networks.decoder);
    if (name == "joint_decision.mlmodelc") return std::shared_ptr<platform::MLModel>(networks.joint);
    return model;
  });
  StreamingEouAsrManager manager;
  manager.loadModels(models, std::nullopt, {});
  const fs::path folder = models / "parakeet-eou-streaming" / "160ms";
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  EXPECT_TRUE(fs::exists(folder / "streaming_encoder.mlmodelc"));
  // The default base folder repeats the repository's first folder.
  EXPECT_EQ(StreamingEouAsrManager::defaultCacheDirectory(),
            temp / "data" / "Sonarelle" / "Models" / "parakeet-eou-streaming");
}

}  // namespace
}  // namespace sonarelle::testing
