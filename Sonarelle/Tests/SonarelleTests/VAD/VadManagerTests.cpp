// The recurrent detector's model step, whole-array processing, front ends and model loading,
// run on the builder-made fixture whose probability is each chunk's first sample.
#include <gtest/gtest.h>

#include <numeric>

#include "HubTestCase.h"
#include "Logging/LogCapture.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/Download/DownloadError.h"
#include "VAD/VadError.h"
#include "VadTestSupport.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using platform::FaultInjectingModel;

// Starts at step, not 0, and rises with every sample, so a value reveals its position and real
// audio cannot be mistaken for zero padding. With the default step, sample 4,095 holds about
// 0.4096.
std::vector<float> ramp(std::size_t count, float step = 1e-4f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = step * static_cast<float>(i + 1);
  return values;
}

std::vector<float> repeated(std::size_t count, float value) { return std::vector<float>(count, value); }

// Takes the first part by value, so the caller's vector stays unchanged.
std::vector<float> concatenated(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Supplies recurrent fixture models in a temporary folder and keeps the log off the console for
// the length of each test.
class VadManagerTests : public ::testing::Test {
 protected:
  VadManagerTests() { AppLogger::setMirrorsToConsole(false); }
  ~VadManagerTests() override { AppLogger::setMirrorsToConsole(true); }

  std::shared_ptr<platform::MLModel> model(const RecurrentVadFixtureOptions& options = {}) {
    return recurrentFixture(folder, options);
  }

  platform::testing::TemporaryDirectory folder;
};

TEST_F(VadManagerTests, ChunksAreCutOrExtendedToTheModelLength) {
  // The fixture's cell state shows what the step fed the model: the 64 context samples, then the
  // chunk's first 64; the result's context is the fitted chunk's last 64.
  struct Case {
    std::string name;
    std::vector<float> chunk;
    float probability;
    std::vector<float> chunkStart;  // the fitted chunk's first 64 samples
    std::vector<float> nextContext;
  };
  const std::vector<float> exact = ramp(4096);
  const std::vector<float> long5000 = ramp(5000);
  const std::vector<float> short100 = ramp(100, 0.005f);
  // For 5,000 samples the next context is 4032 up to 4096, the tail of what is kept and not of the
  // input. For 100 samples, positions 100 to 4095 repeat the last value, so the whole tail holds
  // that one level.
  const std::vector<Case> cases = {
      {"exactly 4096", exact, 1e-4f, ramp(64), std::vector<float>(exact.end() - 64, exact.end())},
      {"5000 keeps its first 4096", long5000, 1e-4f, ramp(64),
       std::vector<float>(long5000.begin() + 4032, long5000.begin() + 4096)},
      {"100 repeats its last sample", short100, 0.005f,
       std::vector<float>(short100.begin(), short100.begin() + 64), repeated(64, short100.back())},
      {"empty is zeros", {}, 0.0f, repeated(64, 0), repeated(64, 0)},
  };
  VadManager manager(cpuConfig(), model());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VadResult result = manager.processChunk(c.chunk);
    EXPECT_FLOAT_EQ(result.probability(), c.probability);
    // No state is passed in, so the context half is 64 zeros in every case.
    EXPECT_EQ(result.outputState().cellState(), concatenated(repeated(64, 0), c.chunkStart));
    EXPECT_EQ(result.outputState().context(), c.nextContext);
    // The count stays at 1 for each case because the manager keeps no state between separate
    // calls.
    EXPECT_EQ(result.outputState().hiddenState(), repeated(128, 1));
  }
}

TEST_F(VadManagerTests, ArraysAreScoredChunkByChunkWithTheStateCarried) {
  // The wrapper changes nothing here; it only counts predictions, to show that empty input never
  // reaches the model.
  const auto counting = std::make_shared<FaultInjectingModel>(model());
  VadManager manager(cpuConfig(0.5f), counting);
  EXPECT_TRUE(manager.processAudioSamples({}).empty());
  EXPECT_EQ(counting->callCount(), 0);

  EXPECT_EQ(manager.processAudioSamples(repeated(4096, 0.3f)).size(), 1u);
  // 4,097 samples: the second chunk is the last sample 4,096 times.
  std::vector<float> samples = chunkAudio({0.9f});
  // One sample beyond a full chunk already makes a second chunk, so the result count rounds up.
  samples.push_back(0.7f);
  const std::vector<VadResult> results = manager.processAudioSamples(samples);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(probabilitiesOf(results), (std::vector<float>{0.9f, 0.7f}));
  EXPECT_TRUE(results[0].isVoiceActive());
  EXPECT_TRUE(results[1].isVoiceActive());
  EXPECT_EQ(results[1].outputState().context(), repeated(64, 0.7f));
  // The state is carried: the hidden state counts the steps, and the second step saw the first
  // chunk's tail as its context.
  EXPECT_EQ(results[0].outputState().hiddenState(), repeated(128, 1));
  EXPECT_EQ(results[1].outputState().hiddenState(), repeated(128, 2));
  // The first half comes from the end of chunk one and the second half from the start of chunk
  // two.
  EXPECT_EQ(results[1].outputState().cellState(), concatenated(repeated(64, 0.9f), repeated(64, 0.7f)));

  // The process overload for arrays must score and carry state in the same way, so after three
  // chunks the count is 3.
  const std::vector<VadResult> three = manager.process(chunkAudio({0.1f, 0.2f, 0.6f}));
  EXPECT_EQ(probabilitiesOf(three), (std::vector<float>{0.1f, 0.2f, 0.6f}));
  EXPECT_EQ(three[2].outputState().hiddenState(), repeated(128, 3));
}

TEST_F(VadManagerTests, VoiceActivityStartsAtTheThresholdAndAnAbsentStateIsTheInitialOne) {
  VadManager manager(cpuConfig(0.5f), model());
  // The threshold itself counts as speech: 0.5 is active and 0.49 is not.
  EXPECT_TRUE(manager.processChunk(repeated(4096, 0.5f)).isVoiceActive());
  EXPECT_FALSE(manager.processChunk(repeated(4096, 0.49f)).isVoiceActive());

  const std::vector<float> chunk = ramp(4096);
  const VadResult absent = manager.processChunk(chunk);
  const VadResult initial = manager.processChunk(chunk, VadState::initial());
  // Exact equality holds because both calls have to feed the model identical input.
  EXPECT_EQ(absent.probability(), initial.probability());
  EXPECT_EQ(absent.outputState(), initial.outputState());
  EXPECT_GE(absent.processingTime(), 0.0);

  // A caller's state is read as far as the model takes it.
  const VadState odd(repeated(200, 5), repeated(3, 2), repeated(10, 0.25f));
  const VadResult carried = manager.processChunk(repeated(4096, 0.6f), odd);
  // The first 128 of the 200 hidden values are used, and 5 + 1 = 6. The 10 context values below
  // are followed by 54 zeros to make 64.
  EXPECT_EQ(carried.outputState().hiddenState(), repeated(128, 6));
  EXPECT_EQ(carried.outputState().cellState(),
            concatenated(concatenated(repeated(10, 0.25f), repeated(54, 0)), repeated(64, 0.6f)));
}

// The probability output may carry another name, and all outputs may be half precision, without a
// change in the results.
TEST_F(VadManagerTests, OutputsAreFoundByNameAndReadWhateverTheirType) {
  RecurrentVadFixtureOptions renamed;
  renamed.probabilityName = "VAD_Output_1";
  RecurrentVadFixtureOptions halfPrecision;
  halfPrecision.float16Outputs = true;
  for (const auto& [name, options] : {std::pair{"renamed", renamed}, std::pair{"Float16", halfPrecision}}) {
    SCOPED_TRACE(name);
    VadManager manager(cpuConfig(), model(options));
    // 0.875 and 0.25 are exact in half precision, so the comparison needs no tolerance.
    const std::vector<VadResult> results = manager.processAudioSamples(chunkAudio({0.875f, 0.25f}));
    EXPECT_EQ(probabilitiesOf(results), (std::vector<float>{0.875f, 0.25f}));
    EXPECT_TRUE(results[0].isVoiceActive());
    EXPECT_EQ(results[1].outputState().hiddenState(), repeated(128, 2));
    EXPECT_EQ(results[1].outputState().cellState(), concatenated(repeated(64, 0.875f), repeated(64, 0.25f)));
  }
}

// Drops or shortens one output at a time and checks both the error that is thrown and the error
// lines that are logged.
TEST_F(VadManagerTests, FailuresInsideTheModelRunAreModelProcessingFailures) {
  // The phrase occurs twice because the step raises a processing error of its own and the
  // surrounding run wraps it in another.
  const std::string prefix = "Model processing failed: Model processing failed: ";
  struct Case {
    std::string name;
    std::function<void(RecurrentVadFixtureOptions&)> change;
    std::string description;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no probability", [](auto& o) { o.producesProbability = false; }, prefix + "No VAD output",
       "No vad output found"},
      {"no hidden state", [](auto& o) { o.producesHiddenState = false; }, prefix + "No new hidden state output",
       "No new hidden state output found"},
      {"no cell state", [](auto& o) { o.producesCellState = false; }, prefix + "No new cell state output",
       "No new cell state output found"},
      {"short hidden state", [](auto& o) { o.hiddenStateLength = 64; },
       prefix + "new_hidden_state holds 64 values, expected 128", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so errors logged by an earlier case are not counted.
    platform::LogCapture capture;
    RecurrentVadFixtureOptions options;
    c.change(options);
    VadManager manager(cpuConfig(), model(options));
    try {
      manager.processAudioSamples(chunkAudio({0.9f}));
      ADD_FAILURE() << "no error";
    } catch (const VadError& error) {
      EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
    std::vector<std::string> errors;
    for (const platform::LogRecord& record : capture.records()) {
      // Only error records of this category are compared; the message logged at construction is
      // left out.
      if (record.category == "VadManager" && record.type == platform::OSLogType::error) errors.push_back(record.message);
    }
    std::vector<std::string> expected;
    // A missing output logs its own line before the final description. The wrong length has no
    // such line, so its case leaves this text empty.
    if (!c.logged.empty()) expected.push_back(c.logged);
    expected.push_back(c.description);
    EXPECT_EQ(errors, expected);
  }
}

// An error from the prediction itself is wrapped once, unlike the output errors, which carry the
// prefix twice.
TEST_F(VadManagerTests, APredictionErrorEndsTheRunAndAMissingModelIsNotInitialized) {
  const auto failing = std::make_shared<FaultInjectingModel>(model());
  // The second of three chunks fails, and the call count of 2 shows that the third is not
  // attempted.
  failing->failOnCall(2, std::make_exception_ptr(platform::MLModelError(platform::MLModelError::Kind::generic, "boom")));
  VadManager manager(cpuConfig(), failing);
  EXPECT_EQ(errorText([&] { manager.processAudioSamples(chunkAudio({0.1f, 0.2f, 0.3f})); }),
            "Model processing failed: boom");
  EXPECT_EQ(failing->callCount(), 2);

  // A null model can be passed to the constructor. The manager then reports itself unavailable,
  // and each processing call throws.
  VadManager empty(cpuConfig(), std::shared_ptr<platform::MLModel>());
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_EQ(errorText([&] { empty.processChunk(ramp(10)); }), "VAD system not initialized");
  EXPECT_EQ(errorText([&] { empty.processAudioSamples(ramp(10)); }), "VAD system not initialized");
}

// Levels that change in the middle of each chunk, so a chunk's first sample sits where the level
// is steady and survives resampling.
float levelAt(std::size_t sample, const std::vector<float>& levels) {
  // Adding half a chunk moves each change to a chunk's middle: samples 0 to 2047 give level 0 and
  // 2048 to 6143 give level 1, so chunk 1 starts at 4096 with steady signal on both sides. The
  // minimum holds the last level to the end. The levels must not be empty, or size() - 1 would
  // wrap around.
  return levels[std::min(levels.size() - 1, (sample + 2048) / 4096)];
}

// The same signal goes in as an array, a 16 kHz buffer, a 48 kHz stereo buffer and a WAV file, and
// the array's results are the reference for the others.
TEST_F(VadManagerTests, BuffersAndFilesGiveTheArrayResults) {
  // The first chunk starts silent: a resampler fades the signal in at its very start.
  const std::vector<float> levels = {0.0f, 0.9f, 0.1f, 0.7f, 0.2f, 1.0f};
  std::vector<float> samples(levels.size() * 4096);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = levelAt(i, levels);
  VadManager manager(cpuConfig(0.5f), model());
  const std::vector<VadResult> expected = manager.process(samples);
  // Confirms the script before anything is compared with it, and stops the test if the reference
  // itself is off.
  ASSERT_EQ(probabilitiesOf(expected), levels);

  const auto mono16k = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  const auto target = platform::AVAudioPCMBuffer::make(mono16k, static_cast<platform::AVAudioFrameCount>(samples.size()));
  std::copy(samples.begin(), samples.end(), target->floatChannelData()[0]);
  // The capacity given at creation does not count as content; the frame length says how many
  // frames are valid.
  target->setFrameLength(static_cast<platform::AVAudioFrameCount>(samples.size()));

  const auto stereo48k = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false);
  const std::size_t frames48k = samples.size() * 3;
  const auto stereo = platform::AVAudioPCMBuffer::make(stereo48k, static_cast<platform::AVAudioFrameCount>(frames48k));
  for (std::size_t i = 0; i < frames48k; ++i) {
    // At three times the rate, index i / 3 is the matching 16 kHz sample. Both channels are equal,
    // so averaging them keeps the level.
    stereo->floatChannelData()[0][i] = stereo->floatChannelData()[1][i] = levelAt(i / 3, levels);
  }
  stereo->setFrameLength(static_cast<platform::AVAudioFrameCount>(frames48k));

  const fs::path wav = folder / "levels.wav";
  platform::testing::writeFile(wav, platform::testing::pcm16Wav(platform::testing::toInt16(samples), 16000));

  const std::vector<std::pair<std::string, std::function<std::vector<VadResult>()>>> forms = {
      {"target-format buffer", [&] { return manager.process(*target); }},
      {"48 kHz stereo buffer", [&] { return manager.process(*stereo); }},
      {"16-bit WAV file", [&] { return manager.process(platform::URL::fileURL(wav)); }},
  };
  for (const auto& [name, run] : forms) {
    SCOPED_TRACE(name);
    const std::vector<VadResult> results = run();
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Resampling and 16-bit rounding shift values slightly, hence the tolerance. The level
      // nearest to the 0.5 threshold is 0.7, so such a shift cannot change the activity compared
      // below.
      EXPECT_NEAR(results[i].probability(), expected[i].probability(), 0.01f) << "chunk " << i;
      EXPECT_EQ(results[i].isVoiceActive(), expected[i].isVoiceActive()) << "chunk " << i;
    }
  }
  EXPECT_THROW(manager.process(platform::URL::fileURL(folder / "missing.wav")), platform::Error);
}

TEST_F(VadManagerTests, AProvidedModelIsLoggedAndItsConfigurationKept) {
  // Has to exist before the manager, since the message is logged while it is constructed.
  platform::LogCapture capture;
  const VadConfig config{0.6f, true, platform::MLComputeUnits::cpuOnly};
  VadManager manager(config, model());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.config(), config);
  EXPECT_EQ(manager.currentConfig(), config);
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().back().message, "VAD initialized with provided model");
  EXPECT_EQ(capture.records().back().category, "VadManager");
}

// Adds no members of its own; the separate name groups the tests that need the test hub and its
// log capture.
class VadManagerHubTests : public HubTestCase {};

// Publishes the fixture on the test hub, so the constructor has to fetch it, store it below the
// given base directory and then score with it.
TEST_F(VadManagerHubTests, LoadsTheModelThroughTheHubIntoTheBaseDirectory) {
  const fs::path published = onHub(Repo::vad, std::string(ModelNames::VAD::sileroVadFile));
  writeRecurrentVadModel(published);
  const fs::path base = temp / "base";
  std::unique_ptr<VadManager> manager;
  run([&] { manager = std::make_unique<VadManager>(cpuConfig(), base, recorder()); });

  EXPECT_TRUE(manager->isAvailable());
  EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile / "model.mil"));
  EXPECT_FALSE(hub.requests().empty());
  EXPECT_FALSE(progressReports().empty());
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    // The hub and the model runtime may log as well, so only the manager's own lines are kept for
    // the exact count below.
    if (record.category == "VadManager") lines.push_back(record.message);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "VAD model loaded successfully");
  // "VAD system initialized in <seconds, two decimals>s"
  const std::string prefix = "VAD system initialized in ";
  ASSERT_TRUE(lines[1].starts_with(prefix) && lines[1].ends_with("s")) << lines[1];
  // Removes the prefix and the closing "s", which leaves the number alone.
  const std::string seconds = lines[1].substr(prefix.size(), lines[1].size() - prefix.size() - 1);
  const std::size_t point = seconds.find('.');
  // Two decimals put the point three places from the end: "0.12" has length 4 and its point at
  // index 1.
  EXPECT_EQ(point, seconds.size() - 3) << lines[1];
  EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << lines[1];
  EXPECT_EQ(probabilitiesOf(manager->processAudioSamples(chunkAudio({0.25f, 0.75f}))),
            (std::vector<float>{0.25f, 0.75f}));
}

// The hub stays offline throughout, so the first attempt fails on an empty cache and the second
// can only succeed from the files written in between.
TEST_F(VadManagerHubTests, WithoutADirectoryTheApplicationSupportCacheIsUsed) {
  environment.set("XDG_DATA_HOME", (temp / "data").string());
  ModelHub::setOfflineMode(true);
  // The braces matter: with parentheses the statement would declare a function named cpuConfig and
  // construct nothing.
  EXPECT_THROW(VadManager{cpuConfig()}, DownloadError);
  writeRecurrentVadModelsDirectory(temp / "data" / "Sonarelle");
  VadManager manager(cpuConfig());
  EXPECT_TRUE(manager.isAvailable());
  // Neither the failed attempt nor the cached load sent a request.
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonarelle::testing
