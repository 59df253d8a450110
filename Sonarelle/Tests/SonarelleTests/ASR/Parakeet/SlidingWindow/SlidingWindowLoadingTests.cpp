// The sliding-window recogniser's own download and load: the v3 set from a loopback hub into a
// folder, its encoder on CPU and Neural Engine, then a stream over it.
#include <gtest/gtest.h>

#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "SlidingWindowTestSupport.h"
#include "TdtModelSetTestCase.h"

namespace sonarelle::testing {
namespace {

class SlidingWindowLoadingTests : public TdtModelSetTestCase {};

TEST_F(SlidingWindowLoadingTests, TheV3SetIsFetchedLoadedAndStreamedOver) {
  publishTdtModelSet(tree, {.version = AsrModelVersion::v3});
  const fs::path folder = cacheFolder(AsrModelVersion::v3);
  const auto manager = SlidingWindowAsrManager::make();
  manager->loadModels(folder);
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  const std::vector<std::string> expected{"Loading ASR models...",
                                          "Loading SlidingWindowAsrManager with provided models",
                                          "SlidingWindowAsrManager loaded successfully"};
  std::vector<std::string> recogniser = messages("SlidingWindowASR");
  recogniser.erase(recogniser.begin());  // the initialisation line
  EXPECT_EQ(recogniser, expected);
  bool encoderOnNeuralEngine = false;
  for (const LoadedModel& loaded : loads()) {
    if (loaded.path.filename().string().starts_with("Encoder")) {
      encoderOnNeuralEngine = loaded.units == platform::MLComputeUnits::cpuAndNeuralEngine;
    }
  }
  EXPECT_TRUE(encoderOnNeuralEngine);

  manager->startStreaming();
  const std::vector<float> silence(16000, 0.0f);
  manager->streamAudio(bufferOf(silence.data(), silence.size()));
  EXPECT_EQ(manager->finish(), "");
  manager->cleanup();
  EXPECT_TRUE(logged("AsrManager resources cleaned up", "ASR"));
}

}  // namespace
}  // namespace sonarelle::testing
