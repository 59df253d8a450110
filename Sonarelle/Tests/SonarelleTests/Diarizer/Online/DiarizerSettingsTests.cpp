/*
 * Pins the fixed values and texts of the diarizer's settings, and shows which settings depend on
 * the environment. The tests on the default configuration and the models directory change a
 * process-wide variable through ScopedEnvironment, which puts the old state back at the end of its
 * scope. The last test checks the error type that a load from local paths passes on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Diarizer/Core/DiarizerConfig.h"
#include "Diarizer/Core/DiarizerError.h"
#include "Diarizer/Core/DiarizerModels.h"
#include "Foundation/Environment.h"
#include "ModelRuntime/MLModelError.h"

namespace {

using ::testing::UnorderedElementsAre;
using platform::MLComputeUnits;
using sonarelle::DiarizerConfig;
using sonarelle::DiarizerError;
using sonarelle::DiarizerModels;

// Sets or removes an environment variable for one scope and restores it afterwards.
class ScopedEnvironment {
 public:
  // The old value is read in the initializer list, before the body overwrites it. Passing nullopt
  // removes the variable.
  ScopedEnvironment(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::environmentValue(name_)) {
    set(value);
  }
  // A variable saved as nullopt is removed again here instead of being left defined for later
  // tests.
  ~ScopedEnvironment() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      platform::setEnvironmentValue(name_, *value);
    } else {
      platform::unsetEnvironmentValue(name_);
    }
  }
  // Must be declared before saved_: members are initialised in declaration order, and saved_ is
  // looked up through name_ because the parameter has been moved from by then.
  std::string name_;
  std::optional<std::string> saved_;
};

TEST(DiarizerSettingsTests, ConfigurationDefaults) {
  const DiarizerConfig config;
  const DiarizerConfig& shared = DiarizerConfig::default_();
  // A fresh object and the shared default must agree, so a change to one alone fails here.
  for (const DiarizerConfig* c : {&config, &shared}) {
    EXPECT_EQ(c->clusteringThreshold, 0.7f);
    EXPECT_EQ(c->minSpeechDuration, 1.0f);
    EXPECT_EQ(c->minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(c->minSilenceGap, 0.5f);
    EXPECT_EQ(c->numClusters, -1);
    EXPECT_EQ(c->minActiveFramesCount, 10.0f);
    EXPECT_FALSE(c->debugMode);
    EXPECT_EQ(c->chunkDuration, 10.0f);
    EXPECT_EQ(c->chunkOverlap, 0.0f);
    EXPECT_FALSE(c->exposeChunkEmbeddings);
  }
}

TEST(DiarizerSettingsTests, ErrorDescriptions) {
  struct Case {
    DiarizerError error;
    const char* description;
  };
  const Case cases[] = {
      {DiarizerError::processingFailed("abc"), "Processing failed: abc"},
      {DiarizerError::processingFailed(""), "Processing failed: "},
      {DiarizerError(DiarizerError::Kind::notInitialized),
       "Diarization system not initialized. Call initialize() first."},
      {DiarizerError(DiarizerError::Kind::modelDownloadFailed), "Failed to download required models."},
      {DiarizerError(DiarizerError::Kind::modelCompilationFailed), "Failed to compile CoreML models."},
      {DiarizerError(DiarizerError::Kind::embeddingExtractionFailed),
       "Failed to extract speaker embedding from audio."},
      {DiarizerError(DiarizerError::Kind::invalidAudioData), "Invalid audio data provided."},
      {DiarizerError(DiarizerError::Kind::memoryAllocationFailed),
       "Failed to allocate ANE-aligned memory."},
      {DiarizerError(DiarizerError::Kind::invalidArrayBounds),
       "Array bounds exceeded for zero-copy view."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // This compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.what(), c.description);
  }
}

TEST(DiarizerSettingsTests, DefaultConfigurationFollowsThePresenceOfCI) {
  {
    ScopedEnvironment ci("CI", "");
    const platform::MLModelConfiguration configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  {
    // CI is removed explicitly so that the result is the same on a build server that defines it.
    // The block above has ended, so its guard has already restored the variable.
    ScopedEnvironment ci("CI", std::nullopt);
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
  }
}

TEST(DiarizerSettingsTests, ModelNamesAndFolder) {
  EXPECT_THAT(DiarizerModels::requiredModelNames(),
              UnorderedElementsAre("pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"));
  ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(),
            std::filesystem::path("/srv/data/Sonarelle/Models/speaker-diarization"));
}

TEST(DiarizerSettingsTests, LocalLoadPassesTheLoadErrorOn) {
  // The same absent path serves for both models, so the load fails whichever one is opened first.
  const auto missing = std::filesystem::temp_directory_path() / "no-such-model.mlmodelc";
  EXPECT_THROW(DiarizerModels::load(missing, missing), platform::MLModelError);
}

}  // namespace
