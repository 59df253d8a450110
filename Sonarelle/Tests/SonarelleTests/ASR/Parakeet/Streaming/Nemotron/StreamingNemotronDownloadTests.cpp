// The English Nemotron recogniser's own download: the requested variant's folder, encoder
// subfolder included, from a loopback hub into the repository folder under the base folder, then
// loaded (the load hook swaps in a scripted encoder for the probe).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "TdtModelSetTestCase.h"

namespace sonarelle::testing {
namespace {

class StreamingNemotronDownloadTests : public TdtModelSetTestCase {};

TEST_F(StreamingNemotronDownloadTests, TheRequestedVariantIsFetchedThenLoaded) {
  const fs::path published = hubRepositoryFolder(tree, Repo::nemotronStreaming560);
  // The catalogue's file set of the repository (fused model and preprocessor included) is what
  // the download checks.
  for (const char* name : {"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                           "decoder_joint.mlmodelc", "preprocessor.mlmodelc"}) {
    writeFixtureStandInModel(published / name);
  }
  std::ofstream(published / "tokenizer.json") << R"({"0": "\u2581a"})";
  std::ofstream(published / "metadata.json") << R"({"chunk_ms": 560, "chunk_mel_frames": 56, "total_mel_frames": 65})";
  auto encoder = std::make_shared<platform::MLModelDouble>();
  encoder->setHandler([](const platform::MLModelDouble::Call&) {
    auto encoded = platform::MLMultiArray::make({1, 4, 1}, platform::MLMultiArrayDataType::float32);
    (*encoded)[0] = 1;
    return std::map<std::string, platform::MLFeatureValue>{{"encoded", platform::MLFeatureValue(encoded)}};
  });
  const platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    return path.filename() == "encoder_int8.mlmodelc" ? std::shared_ptr<platform::MLModel>(encoder) : model;
  });
  StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
  manager.loadModels(models, std::nullopt, {});
  const fs::path folder = models / std::string(Repo(Repo::nemotronStreaming560).folderName());
  EXPECT_TRUE(fs::exists(folder / "encoder" / "encoder_int8.mlmodelc"));
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
  EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
}  // namespace sonarelle::testing
