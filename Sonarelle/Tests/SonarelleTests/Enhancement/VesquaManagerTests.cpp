// The Vesqua manager: whole buffers and files through a fresh stream each, the three ways to
// obtain the model (hub, directory, loaded model) and concurrent calls on one manager.
#include <gtest/gtest.h>

#include <thread>

#include "Enhancement/Vesqua/VesquaError.h"
#include "Enhancement/Vesqua/VesquaManager.h"
#include "Enhancement/Vesqua/VesquaStream.h"
#include "Foundation/URL.h"
#include "HubTestCase.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "Shared/AudioConverter.h"
#include "ThrownError.h"
#include "VesquaFixtures.h"

namespace sonarelle::testing {
namespace {

using Samples = std::vector<float>;

// Only the chunk differs from the default; the variant stays as it is.
VesquaConfig configWith(VesquaChunk chunk) {
  VesquaConfig config = VesquaConfig::default_();
  config.chunk = chunk;
  return config;
}

TEST(VesquaManagerTests, WholeBuffersComeBackAtTheirLength) {
  auto gated = std::make_shared<GatedModel>(loadVesquaModel());
  VesquaManager manager(VesquaConfig::default_(), gated);
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(manager.process(Samples{}).empty());
  // Empty input must return without running the model at all.
  EXPECT_EQ(gated->callCount(), 0);

  // 16000 is not a multiple of 4096: three blocks cover 12288 samples and 3712 remain, so the
  // partial last block and the delayed tail are tested too.
  const Samples mic = noise(16000, 1);
  const Samples ref = noise(16000, 2);
  // Without a reference the result must be the microphone itself, as if the reference were all
  // zeros.
  EXPECT_EQ(manager.process(mic), mic);
  // Every call starts from zero states.
  EXPECT_EQ(manager.process(mic, ref), difference(mic, ref));
  // If the delay line survived the call above, its last 256 samples would show up at the start of
  // this result.
  EXPECT_EQ(manager.process(mic, ref), difference(mic, ref));
  // For buffers, a difference of one sample is an error; only the file overload fits the reference
  // to the microphone.
  EXPECT_EQ(thrownDescription([&] { manager.process(mic, Samples(15999, 0.0f)); }),
            "Vesqua mic (16000) and reference (15999) sample counts differ");

  VesquaManager realtime(configWith(VesquaChunk::realtime16ms), loadVesquaModel(256));
  // Here the block is as long as the delay, so each call returns exactly the block before it, and
  // the whole result rests on the carried state.
  EXPECT_EQ(realtime.process(mic, ref), difference(mic, ref));
  EXPECT_EQ(realtime.makeStream()->samplesPerCall(), 256);

  // A null model is accepted at construction; the failure comes only on use.
  VesquaManager empty(VesquaConfig::default_(), std::shared_ptr<platform::MLModel>());
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_EQ(thrownDescription([&] { empty.process(mic); }), "Vesqua not initialized");
  EXPECT_EQ(thrownDescription([&] { empty.makeStream(); }), "Vesqua not initialized");
  // A model that does not fit the configured block fails at each call.
  VesquaManager mismatched(VesquaConfig::default_(), loadVesquaModel(256));
  EXPECT_EQ(thrownDescription([&] { mismatched.process(mic); }),
            "Failed to load Vesqua model: model consumes 256 samples per call, expected 4096");
}

TEST(VesquaManagerTests, FilesAreReadAndTheReferenceFittedToTheMicrophone) {
  platform::testing::TemporaryDirectory folder;
  const Samples mic = noise(20000, 3);
  const Samples longer = noise(24000, 4);
  const Samples shorter = noise(9000, 5);
  const auto write = [&](const std::string& name, const Samples& samples) {
    const std::filesystem::path path = folder / name;
    // Written as mono 32-bit float at 16 kHz, so the samples need no rounding to integers.
    platform::testing::writeFile(path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                    platform::testing::dataChunkFloat(samples)}));
    return platform::URL::fileURL(path);
  };
  const platform::URL micURL = write("mic.wav", mic);
  const platform::URL longURL = write("long.wav", longer);
  const platform::URL shortURL = write("short.wav", shorter);
  VesquaManager manager(VesquaConfig::default_(), loadVesquaModel());
  const AudioConverter converter;
  // Expected values start from what the converter reads, not from the generated noise, so the test
  // does not depend on how the converter treats the samples. Only the length is required to match.
  const Samples read = converter.resampleAudioFile(micURL);
  ASSERT_EQ(read.size(), mic.size());
  EXPECT_EQ(manager.process(micURL, std::nullopt), manager.process(read));

  Samples cut = converter.resampleAudioFile(longURL);
  // The reference of 24000 samples loses its last 4000.
  cut.resize(mic.size());
  EXPECT_EQ(manager.process(micURL, longURL), difference(read, cut));
  Samples padded = converter.resampleAudioFile(shortURL);
  // The reference of 9000 samples gains 11000 zeros, so from sample 9000 on the expected output is
  // the microphone unchanged.
  padded.resize(mic.size(), 0.0f);
  EXPECT_EQ(manager.process(micURL, shortURL), difference(read, padded));
  // Any error will do here; the text for a missing file is not pinned down.
  EXPECT_NE(thrownDescription([&] { manager.process(platform::URL::fileURL(folder / "none.wav"), std::nullopt); }),
            "no error");
}

TEST(VesquaManagerTests, ConcurrentCallsEqualTheirSoloResults) {
  VesquaManager manager(VesquaConfig::default_(), loadVesquaModel());
  std::vector<std::pair<Samples, Samples>> inputs;
  // Lengths run from 5000 to 10000 and no seed occurs twice, so samples or states that leak
  // between calls would change a result.
  for (unsigned i = 0; i < 6; ++i) inputs.push_back({noise(5000 + i * 1000, 20 + i), noise(5000 + i * 1000, 40 + i)});
  std::vector<Samples> results(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      // The repeats give the calls more chance to overlap; the last round is the one compared.
      for (int round = 0; round < 3; ++round) results[i] = manager.process(inputs[i].first, inputs[i].second);
    });
  }
  // The join must come before the results are read below.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(results[i], difference(inputs[i].first, inputs[i].second)) << i;
  }
}

TEST(VesquaManagerTests, ADirectoryMustHoldTheConfiguredModel) {
  platform::testing::TemporaryDirectory folder;
  const std::string file = ModelNames::Vesqua::modelFile(VesquaVariant::v13, VesquaChunk::batch256ms);
  const std::string description =
      thrownDescription([&] { VesquaManager(VesquaConfig::default_(), folder.path()); });
  // The folder is still empty, so the constructor itself throws. The message must name the full
  // path of the model it looked for; the reason after it is left open.
  EXPECT_TRUE(description.starts_with("Failed to load Vesqua model: " + (folder / file).string() + ": ")) << description;
  // With the model at that very path, the same construction succeeds.
  writeVesquaModel(folder / file);
  VesquaManager manager(VesquaConfig::default_(), folder.path());
  const Samples mic = noise(5000, 6);
  EXPECT_EQ(manager.process(mic), mic);
}

class VesquaHubTests : public HubTestCase {};

TEST_F(VesquaHubTests, TheHubLoadFetchesOnlyTheConfiguredVariant) {
  // Points the data directory into the temporary folder, so the download lands there, away from
  // the user's own models.
  environment.set("XDG_DATA_HOME", (temp / "support").string());
  const VesquaConfig config = configWith(VesquaChunk::realtime16ms);
  const std::string wanted = ModelNames::Vesqua::modelFile(config.variant, config.chunk);
  const std::string other = ModelNames::Vesqua::modelFile(VesquaVariant::v13, VesquaChunk::batch256ms);
  // Both models are on the hub, so the absence of the other one after loading proves that the
  // manager chose. At 16 kHz, 256 samples last 16 ms and 4096 last 256 ms, which matches the two
  // chunks.
  writeVesquaModel(onHub(Repo::vesqua, wanted), 256);
  writeVesquaModel(onHub(Repo::vesqua, other), 4096);
  std::unique_ptr<VesquaManager> manager;
  run([&] { manager = std::make_unique<VesquaManager>(config, recorder()); });
  const std::filesystem::path folder = temp / "support" / "Sonarelle" / "Models" / "vesqua";
  EXPECT_TRUE(std::filesystem::exists(folder / wanted / "model.mil"));
  EXPECT_FALSE(std::filesystem::exists(folder / other));
  const Samples mic = noise(3000, 7);
  EXPECT_EQ(manager->process(mic), mic);
  EXPECT_FALSE(progressReports().empty());
  std::size_t loadLines = 0;
  for (const auto& record : capture.records()) {
    // The load time varies, so only the text around it is checked. Each match adds 1, and the
    // total must show that the load was logged exactly once.
    loadLines += record.category == "Vesqua" && record.message.starts_with("Vesqua v1.3/16ms loaded in ") &&
                 record.message.ends_with("s");
  }
  EXPECT_EQ(loadLines, 1u);

  // With an empty first argument the configured model cannot be found, and the error must name the
  // missing file.
  EXPECT_EQ(thrownDescription([&] { VesquaManager::hubModel({}, config); }),
            "Failed to load Vesqua model: vesqua-v1.3-4.8M-16ms.mlmodelc missing after download");
}

}  // namespace
}  // namespace sonarelle::testing
