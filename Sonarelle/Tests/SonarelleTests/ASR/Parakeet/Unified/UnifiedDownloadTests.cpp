// The unified recognisers' own download: the English unified repository from a loopback hub into
// its folder under the base folder, then loaded, for the streaming and the offline recogniser.
#include <gtest/gtest.h>

#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "TdtModelSetTestCase.h"
#include "UnifiedFixtures.h"

namespace sonarelle::testing {
namespace {

class UnifiedDownloadTests : public TdtModelSetTestCase {
 protected:
  UnifiedDownloadTests() { writeUnifiedFolder(hubRepositoryFolder(tree, Repo::parakeetUnified)); }
  UnifiedNetworks networks_;
};

TEST_F(UnifiedDownloadTests, StreamingRecogniserFetchesItsContextThenLoads) {
  auto given = std::make_shared<platform::MLModelConfiguration>();
  given->computeUnits = platform::MLComputeUnits::cpuOnly;
  StreamingUnifiedAsrManager manager(nullptr, englishConfig(7, 1), UnifiedEncoderPrecision::int8);
  manager.loadModels(models, given, {});
  EXPECT_EQ(manager.mlConfiguration(), given);
  const fs::path folder = models / std::string(Repo(Repo::parakeetUnified).folderName());
  // The name follows the configuration: left 70, chunk 7 and right 1 give 70_7_1, and the int8
  // precision adds the suffix.
  EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc"));
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  ASSERT_FALSE(networks_.loads().empty());
  EXPECT_EQ(networks_.loads()[0].file, "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc");
  EXPECT_EQ(networks_.loads()[0].units, platform::MLComputeUnits::cpuOnly);
  // The single loud frame 20 reads "▁word" and quiet frame 21 reads "s", giving "words".
  const std::vector<float> audio = burstAudio(40, {{20, 1}});
  manager.appendAudio(*bufferOf(audio.data(), audio.size()));
  EXPECT_EQ(manager.finish(), "words");
}

TEST_F(UnifiedDownloadTests, OfflineRecogniserFetchesTheOfflineEncoderThenLoads) {
  UnifiedAsrManager manager(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  manager.loadModels(models, nullptr, {});
  const fs::path folder = models / std::string(Repo(Repo::parakeetUnified).folderName());
  EXPECT_TRUE(fs::exists(folder / "parakeet_unified_encoder_int8.mlmodelc"));
  EXPECT_EQ(manager.transcribe(burstAudio(40, {{20, 1}})), "words");
}

}  // namespace
}  // namespace sonarelle::testing
