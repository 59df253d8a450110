// The offline diarizer from end to end over the fixture models: tone recordings in, speaker
// turns out, with the progress calls, the temporary file of a converted input, and the ways a
// run fails or is cancelled.
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Foundation/Error.h"
#include "Logging/LogCapture.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntime/MLModelError.h"
#include "OfflineFixtureModels.h"
#include "ScopedEnvironment.h"
#include "TemporaryDirectory.h"
#include "Shared/Download/ModelHub.h"
#include "ToneAudio.h"

namespace sonarelle::testing {
namespace {

using platform::FaultInjectingModel;

namespace fs = std::filesystem;
using Kind = OfflineDiarizationError::Kind;

// A speaker turn as the tests expect it.
struct Turn {
  double start;
  double end;
};

// The models are written and loaded once for the whole suite.
const OfflineDiarizerModels& fixtureModels() {
  static const OfflineDiarizerModels models = [] {
    static platform::testing::TemporaryDirectory folder;
    return loadOfflineFixtureModels(writeOfflineModelsDirectory(folder.path()));
  }();
  return models;
}

// A float WAV is not 16-bit PCM, so the source factory converts it into a temporary file.
fs::path writeFloatWav(const fs::path& path, const std::vector<float>& samples) {
  platform::testing::writeFile(
      path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, kFixtureSampleRate, 32),
                                         platform::testing::dataChunkFloat(samples)}));
  return path;
}

// What a run left in `folder`: the converted copy of a recording never has a name there.
std::vector<fs::path> convertedFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// The recording's turns per speaker, as start and end seconds.
std::map<std::string, std::vector<Turn>> turnsBySpeaker(const DiarizationResult& result) {
  std::map<std::string, std::vector<Turn>> turns;
  for (const TimedSpeakerSegment& segment : result.segments) {
    turns[segment.speakerId].push_back({segment.startTimeSeconds, segment.endTimeSeconds});
  }
  return turns;
}

void expectTurns(const std::vector<Turn>& actual, const std::vector<Turn>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(actual[i].start, expected[i].start, 0.2);
    EXPECT_NEAR(actual[i].end, expected[i].end, 0.2);
  }
}

// The run's error as kind and description.
template <class Run>
std::pair<Kind, std::string> offlineError(Run&& run) {
  try {
    run();
  } catch (const OfflineDiarizationError& error) {
    return {error.kind(), error.errorDescription()};
  }
  ADD_FAILURE() << "no OfflineDiarizationError";
  return {};
}

OfflineDiarizerModels withModels(std::shared_ptr<platform::MLModel> segmentation,
                                 std::shared_ptr<platform::MLModel> embedding) {
  OfflineDiarizerModels models = fixtureModels();
  if (segmentation) models.segmentationModel = std::move(segmentation);
  if (embedding) models.embeddingModel = std::move(embedding);
  return models;
}

// Returns once the calling task is cancelled (or after 30 s, so a broken run cannot hang).
void waitForCancellation() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!platform::Task::isCurrentCancelled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A segmentation model that, from its third call on, holds each prediction until the calling
// task is cancelled (so a run's other worker has time to fail), then answers normally.
class WaitsForCancellation : public FaultInjectingModel {
 public:
  using FaultInjectingModel::FaultInjectingModel;

  // Calls begun, held ones included (callCount counts a held call only once it is let go).
  int callsBegun() const { return calls_; }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predictAsync(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override {
    if (++calls_ >= 3) waitForCancellation();
    return FaultInjectingModel::predictAsync(input, state, options);
  }

 private:
  std::atomic<int> calls_{0};
};

// An embedding model whose calls from the second on first wait (up to 30 s) until `held` has
// begun its third call, so a failure injected there lands while segmentation is held.
class WaitsForHeldSegmentation : public FaultInjectingModel {
 public:
  WaitsForHeldSegmentation(std::shared_ptr<platform::MLModel> inner,
                           std::shared_ptr<const WaitsForCancellation> held)
      : FaultInjectingModel(std::move(inner)), held_(std::move(held)) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override {
    waitFromSecondCall();
    return FaultInjectingModel::predict(input, state, options);
  }
  std::shared_ptr<platform::MLFeatureProvider> predictAsync(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override {
    waitFromSecondCall();
    return FaultInjectingModel::predictAsync(input, state, options);
  }
  std::shared_ptr<platform::MLBatchProvider> predictBatch(
      const platform::MLBatchProvider& inputs, const platform::MLPredictionOptions& options) override {
    waitFromSecondCall();
    return FaultInjectingModel::predictBatch(inputs, options);
  }

 private:
  void waitFromSecondCall() {
    if (++calls_ < 2) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held_->callsBegun() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<const WaitsForCancellation> held_;
  std::atomic<int> calls_{0};
};

class OfflineDiarizerManagerTests : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLogger::setMirrorsToConsole(false);
    fixtureModels();
    fs::create_directory(temporary_);
  }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  // A float WAV of the stretches in the scratch folder.
  fs::path toneFile(double seconds, const std::vector<ToneStretch>& stretches) const {
    return writeFloatWav(scratch_.path() / "tones.wav", toneAudio(seconds, stretches));
  }

  platform::testing::TemporaryDirectory scratch_;
  // The temporary directory of the runs that convert a file.
  const fs::path temporary_ = scratch_.path() / "tmp";
};

TEST_F(OfflineDiarizerManagerTests, AlternatingTonesFromAFileGiveTwoSpeakersAndTheirTurns) {
  const fs::path file = toneFile(30, {{Tone::a, 0, 12}, {Tone::b, 12, 24}, {Tone::a, 24, 30}});

  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  manager.initialize(fixtureModels());
  std::vector<std::pair<int, int>> progress;
  size_t convertedDuringRun = 0;
  DiarizationResult result;
  {
    ScopedEnvironment environment;
    environment.set("TMPDIR", temporary_.string());
    result = manager.process(platform::URL::fileURL(file), [&](int done, int total) {
      progress.emplace_back(done, total);
      convertedDuringRun = convertedFiles(temporary_).size();
    });
  }

  std::vector<std::pair<int, int>> expectedProgress;
  for (int window = 1; window <= 15; ++window) expectedProgress.emplace_back(window, 15);
  EXPECT_EQ(progress, expectedProgress);
  EXPECT_EQ(convertedDuringRun, 0u);
  EXPECT_TRUE(convertedFiles(temporary_).empty());

  const auto turns = turnsBySpeaker(result);
  ASSERT_EQ(turns.size(), 2u);
  // The speaker of tone A talks first, so it is the one with two turns.
  const auto& toneA = turns.begin()->second.size() == 2 ? turns.begin()->second : turns.rbegin()->second;
  const auto& toneB = turns.begin()->second.size() == 2 ? turns.rbegin()->second : turns.begin()->second;
  expectTurns(toneA, {{0, 12}, {24, 30}});
  expectTurns(toneB, {{12, 24}});

  ASSERT_TRUE(result.speakerDatabase.has_value());
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  ASSERT_TRUE(result.timings.has_value());
  EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
  EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

TEST_F(OfflineDiarizerManagerTests, ASpeakerBoundMergesThreeTonesIntoTwoSpeakers) {
  const std::vector<float> audio =
      toneAudio(30, {{Tone::a, 0, 10}, {Tone::b, 10, 20}, {Tone::c, 20, 30}});
  struct Case {
    std::optional<int> maxSpeakers;
    size_t speakers;
  };
  for (const Case& c : {Case{std::nullopt, 3}, Case{2, 2}}) {
    SCOPED_TRACE(c.maxSpeakers.value_or(0));
    OfflineDiarizerManager manager(
        OfflineDiarizerConfig::default_().withSpeakers(std::nullopt, c.maxSpeakers));
    manager.initialize(fixtureModels());
    const DiarizationResult result = manager.process(audio);
    EXPECT_EQ(turnsBySpeaker(result).size(), c.speakers);
    // Every second of the recording still belongs to some turn.
    double covered = 0;
    for (const TimedSpeakerSegment& segment : result.segments) covered += segment.durationSeconds();
    EXPECT_NEAR(covered, 30, 0.6);
  }
}

TEST_F(OfflineDiarizerManagerTests, AZeroBatchSizeFailsBeforeAnyModelRunsAndTheFileIsRemoved) {
  const fs::path file = toneFile(5, {{Tone::a, 0, 5}});
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 0;
  auto segmentation = std::make_shared<FaultInjectingModel>(fixtureModels().segmentationModel);
  OfflineDiarizerManager manager(config);
  manager.initialize(withModels(segmentation, nullptr));

  ScopedEnvironment environment;
  environment.set("TMPDIR", temporary_.string());
  const auto [kind, description] = offlineError([&] { manager.process(platform::URL::fileURL(file)); });
  EXPECT_EQ(kind, Kind::invalidBatchSize);
  EXPECT_EQ(segmentation->callCount(), 0);
  EXPECT_TRUE(convertedFiles(temporary_).empty());
}

TEST_F(OfflineDiarizerManagerTests, AnEmbeddingFailureEndsTheRunAndStopsSegmentation) {
  const fs::path file = toneFile(60, {{Tone::a, 0, 60}});
  // One window per segmentation call and per embedding call; the embedding model's first call
  // is the extractor's warm-up, whose failure would be ignored, so the first real one fails.
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 1;
  config.embedding.batchSize = 1;
  auto segmentation = std::make_shared<WaitsForCancellation>(fixtureModels().segmentationModel);
  auto embedding =
      std::make_shared<WaitsForHeldSegmentation>(fixtureModels().embeddingModel, segmentation);
  embedding->failFromCall(2);
  OfflineDiarizerManager manager(config);
  manager.initialize(withModels(segmentation, embedding));

  ScopedEnvironment environment;
  environment.set("TMPDIR", temporary_.string());
  EXPECT_THROW(manager.process(platform::URL::fileURL(file)), platform::MLModelError);
  // Warm-up and two windows of 30, the second held until the failure cancelled the worker.
  EXPECT_EQ(segmentation->callCount(), 3);
  EXPECT_TRUE(convertedFiles(temporary_).empty());
}

TEST_F(OfflineDiarizerManagerTests, EmptyAudioHasNoSpeechAndReportsNoProgress) {
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  manager.initialize(fixtureModels());
  int calls = 0;
  const auto [kind, description] =
      offlineError([&] { manager.process(std::vector<float>{}, [&](int, int) { ++calls; }); });
  EXPECT_EQ(kind, Kind::noSpeechDetected);
  EXPECT_EQ(calls, 0);
}

TEST_F(OfflineDiarizerManagerTests, ShortAudioIsOneWindow) {
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  manager.initialize(fixtureModels());
  std::vector<std::pair<int, int>> progress;
  const PreparedDiarization prepared =
      manager.prepare(toneAudio(1000.0 / kFixtureSampleRate, {{Tone::a, 0, 1}}),
                      [&](int done, int total) { progress.emplace_back(done, total); });
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(prepared.segmentationChunkCount(), 1);
}

TEST_F(OfflineDiarizerManagerTests, CancellingTheCallerEndsTheRunAndRemovesTheFile) {
  const fs::path file = toneFile(60, {{Tone::a, 0, 60}});
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.segmentation.batchSize = 1;
  OfflineDiarizerManager manager(config);
  manager.initialize(fixtureModels());

  ScopedEnvironment environment;
  environment.set("TMPDIR", temporary_.string());
  // The second window's progress call holds segmentation until the caller has cancelled.
  std::atomic<int> windows{0};
  std::atomic<bool> secondWindow{false};
  platform::Task task([&] {
    manager.process(platform::URL::fileURL(file), [&](int, int) {
      if (++windows != 2) return;
      secondWindow = true;
      waitForCancellation();
    });
  });
  while (!secondWindow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task.cancel();
  EXPECT_THROW(task.value(), platform::CancellationError);
  EXPECT_EQ(windows.load(), 2);
  EXPECT_TRUE(convertedFiles(temporary_).empty());
}

TEST_F(OfflineDiarizerManagerTests, AManagerThatCannotLoadModelsThrowsAndStaysWithout) {
  // No models in the default models directory, and no network to fetch them from.
  const char* previous = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("XDG_DATA_HOME", scratch_.path().c_str(), 1);
  ModelHub::setOfflineMode(true);
  OfflineDiarizerManager manager(OfflineDiarizerConfig::default_());
  EXPECT_ANY_THROW(manager.process(toneAudio(5, {{Tone::a, 0, 5}})));
  EXPECT_FALSE(manager.models().has_value());
  ModelHub::setOfflineMode(false);
  if (saved) {
    setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace sonarelle::testing
