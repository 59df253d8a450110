// Shared pieces of the Nemotron 3 tests: a temporary directory, captured logs, fixture models
// loaded from it, and audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLModel.h"
#include "Nemotron3Fixtures.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

namespace fs = std::filesystem;

// Base fixture for tests that need models on disk. GoogleTest creates a new object for each test,
// so each starts with its own temporary directory, log capture and model counter. Console
// mirroring is switched off for the object's lifetime and set to on afterwards, whatever it was
// before.
class Nemotron3TestCase : public ::testing::Test {
 protected:
  Nemotron3TestCase() { AppLogger::setMirrorsToConsole(false); }
  ~Nemotron3TestCase() override { AppLogger::setMirrorsToConsole(true); }

  // The fixture model for `config`, written once per test and loaded on the CPU.
  std::shared_ptr<platform::MLModel> fixtureModel(
      const Nemotron3Config& config,
      Nemotron3FixtureOutputType type = Nemotron3FixtureOutputType::float32) {
    // The counter gives each call its own path, model-1 and then model-2, so a second model in the
    // same test doesn't overwrite one already loaded.
    const fs::path path = temp / ("model-" + std::to_string(++models_) + ".mlmodelc");
    // The output type affects only the monolithic model; the split writer takes no such parameter.
    if (config.splitGraph) {
      writeNemotron3SplitModel(path, config);
    } else {
      writeNemotron3MonolithicModel(path, config, type);
    }
    platform::MLModelConfiguration cpu;
    cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
    return platform::MLModel::load(path, cpu);
  }

  Nemotron3Models fixtureRecord(const Nemotron3Config& config,
                                Nemotron3FixtureOutputType type = Nemotron3FixtureOutputType::float32) {
    std::optional<std::vector<float>> projection;
    // Only the split graph gets a projection, because its model takes ready embeddings instead of
    // mel frames.
    if (config.splitGraph) projection = nemotron3FixtureProjection();
    return Nemotron3Models(config, fixtureModel(config, type), nemotron3FixtureSilenceEmbedding(),
                           projection, 0);
  }

  // The Nemotron3Models warnings logged so far.
  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      // Both the category and the prefix must match, so other messages don't disturb a test that
      // counts these warnings.
      if (record.category == "Nemotron3Models" && record.message.starts_with("Output backings")) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  platform::testing::TemporaryDirectory temp;
  platform::LogCapture capture;

 private:
  int models_ = 0;
};

// Runs `body` and returns the Nemotron3Error it threw; fails the test when it throws nothing.
template <class Body>
std::optional<Nemotron3Error> nemotron3ErrorOf(Body body) {
  try {
    body();
  } catch (const Nemotron3Error& error) {
    return error;
  }
  // This failure doesn't stop the test, so callers must check the result before using it.
  // Exceptions of other types pass through.
  ADD_FAILURE() << "no Nemotron3Error";
  return std::nullopt;
}

inline std::vector<float> randomFloats(std::size_t count, unsigned seed, float low = -1, float high = 1) {
  // The generator is seeded on each call, so equal arguments give equal values within one build.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = value(random);
  return values;
}

inline float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // A size mismatch is reported but not fatal; the loop then compares the common part, and two
  // empty vectors give 0.
  EXPECT_EQ(a.size(), b.size());
  float largest = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

}  // namespace sonarelle::testing
