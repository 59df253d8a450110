/*
 * Takes the diarizer's model pair from a test hub through download and load and, in the last test,
 * on into diarization. writeVoiceSegmentation and writeVoiceEmbedding build two tiny networks
 * whose outputs follow from the sample level of the audio, so the expected speakers can be worked
 * out by hand. speech makes audio at those levels, and labels reduces a result to its speaker ids.
 * The fixture publishes both models before a test body starts; the last test overwrites them on
 * the hub and must do so before it downloads.
 */
#include "Diarizer/Core/DiarizerModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "Diarizer/Core/DiarizerManager.h"
#include "Diarizer/Core/DiarizerTypes.h"
#include "HubTestCase.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const std::string kSegmentation(ModelNames::Diarizer::segmentationFile);
const std::string kEmbedding(ModelNames::Diarizer::embeddingFile);

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;

// A "voice" is a constant sample level; silence is 0.
constexpr float kVoiceA = 0.25f;
constexpr float kVoiceB = -0.25f;
// Levels must stay well apart: the embedding model stops counting a voice 0.01 away from its
// level, and the closest pair, A and C, differ by 0.125.
constexpr float kVoiceC = 0.125f;
constexpr int kFrames = 589;
constexpr int kFrameSamples = 270;

// [1, 589] mean level of each 270-sample frame of the first 589 frames of a [1, …] row.
BuilderValue frameLevels(platform::mil::ModelFunctionBuilder& f, const BuilderValue& row,
                         std::vector<int32_t> begin, std::vector<int32_t> end,
                         std::vector<int32_t> framed, bool keepDims) {
  // Reshape needs exactly 589 × 270 = 159,030 elements, so the slice drops the last 970 samples of
  // the row. On a waveform batch it also keeps row 0 alone.
  auto used = f.op("slice_by_index", {{"x", row}, {"begin", f.ints(begin)}, {"end", f.ints(end)}});
  auto frames = f.op("reshape", {{"x", used}, {"shape", f.ints(framed)}});
  // The samples are the last axis of the framed shape, axis 2 for [1, 589, 270]. Keeping it gives
  // [1, 589, 1], the single input feature the linear layer needs; dropping it gives [1, 589].
  return f.op("reduce_mean", {{"x", frames},
                              {"axes", f.ints({static_cast<int32_t>(framed.size()) - 1})},
                              {"keep_dims", f.boolean(keepDims)}});
}

// "audio" [1, 1, 160000] → "segments" [1, 589, 7]: the powerset class whose level lies nearest
// to the frame's level wins (silence, A, B, C, A and B, two unused), scored 2·v·x − v².
void writeVoiceSegmentation(const fs::path& directory) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio", DataType::fp32, {1, 1, 160000});
  auto level = frameLevels(f, audio, {0, 0, 0}, {1, 1, kFrames * kFrameSamples},
                           {1, kFrames, kFrameSamples}, true);
  // The position in this list is the class index, so the order matters. 4 and -4 lie so far from
  // the voice levels that their classes lose to silence, which scores 0.
  const std::vector<float> levels = {0, kVoiceA, kVoiceB, kVoiceC, 0.5f, 4, -4};
  std::vector<float> weight, bias;
  for (float v : levels) {
    // The score equals 100·x² − 100·(x − v)², and the first term is the same for all classes, so
    // the smallest distance wins. At x = 0.25, A scores 12.5 − 6.25 = 6.25, C 6.25 − 1.5625 =
    // 4.6875, silence 0 and B −18.75.
    weight.push_back(200 * v);
    bias.push_back(-100 * v * v);
  }
  auto segments = f.op("linear", {{"x", level},
                                  {"weight", f.floats(DataType::fp32, {7, 1}, weight)},
                                  {"bias", f.floats(DataType::fp32, {7}, bias)}});
  f.output(segments, "segments");
  builder.write(directory.string());
}

// "waveform" [3, 160000] + "mask" [3, 589] → "embedding" [1, 256]: 5 × the unit vector of the
// mask-weighted frame counts of voices A, B and C in row 0, on axes 0 to 2.
void writeVoiceEmbedding(const fs::path& directory) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto waveform = f.input("waveform", DataType::fp32, {3, 160000});
  auto mask = f.input("mask", DataType::fp32, {3, kFrames});
  auto level = frameLevels(f, waveform, {0, 0}, {1, kFrames * kFrameSamples},
                           {1, kFrames, kFrameSamples}, false);  // [1, 589]
  auto voices = f.floats(DataType::fp32, {3, 1}, {kVoiceA, kVoiceB, kVoiceC});
  auto distance = f.op("abs", {{"x", f.op("sub", {{"x", level}, {"y", voices}})}});  // [3, 589]
  // Turns distance into a vote that is 1 at the exact level and falls to 0 at 0.01 away. A silent
  // frame is 0.125 from C, so 1 − 12.5 is cut to 0 and it votes for no voice.
  auto near = f.op("relu", {{"x", f.op("sub", {{"x", f.scalar(1.0f)},
                                              {"y", f.op("mul", {{"x", distance},
                                                                 {"y", f.scalar(100.0f)}})}})}});
  auto maskRow = f.op("slice_by_index",
                      {{"x", mask}, {"begin", f.ints({0, 0})}, {"end", f.ints({1, kFrames})}});
  auto counts = f.op("reduce_sum", {{"x", f.op("mul", {{"x", near}, {"y", maskRow}})},
                                    {"axes", f.ints({1})},
                                    {"keep_dims", f.boolean(false)}});
  auto row = f.op("reshape", {{"x", counts}, {"shape", f.ints({1, 3})}});
  auto norm = f.op("sqrt", {{"x", f.op("reduce_sum", {{"x", f.op("square", {{"x", row}})},
                                                      {"axes", f.ints({1})},
                                                      {"keep_dims", f.boolean(true)}})}});
  // The floor on the norm avoids a division by zero: counts 0, 0, 0 give a zero embedding. Counts
  // 30, 40, 0 have norm 50 and become 3, 4, 0 after the scaling by 5.
  auto unit = f.op("real_div",
                   {{"x", row}, {"y", f.op("maximum", {{"x", norm}, {"y", f.scalar(1e-6f)}})}});
  auto scaled = f.op("mul", {{"x", unit}, {"y", f.scalar(5.0f)}});
  auto zeros = f.floats(DataType::fp32, {1, 253}, std::vector<float>(253, 0.0f));
  f.output(f.op("concat", {{"values", std::vector<BuilderValue>{scaled, zeros}},
                           {"axis", f.scalar(1)}}),
           "embedding");
  builder.write(directory.string());
}

// Ten seconds of 16 kHz audio holding `level` from `start` to `end` seconds, for each stretch.
std::vector<float> speech(std::initializer_list<std::tuple<float, double, double>> stretches) {
  std::vector<float> samples(160000, 0.0f);
  for (const auto& [level, start, end] : stretches) {
    // The end is exclusive and nothing clamps it, so a stretch must lie within 0 to 10 seconds; 10
    // maps to samples.end(). Where stretches overlap, the later one wins.
    std::fill(samples.begin() + static_cast<long>(start * 16000),
              samples.begin() + static_cast<long>(end * 16000), level);
  }
  return samples;
}

std::vector<std::string> labels(const DiarizationResult& result) {
  std::vector<std::string> ids;
  for (const auto& segment : result.segments) ids.push_back(segment.speakerId);
  return ids;
}

// The hub holds the diarizer's pair as small compiled models.
class DiarizerModelsTests : public testing::HubTestCase {
 protected:
  DiarizerModelsTests() {
    publishModel(Repo::diarizer, kSegmentation);
    publishModel(Repo::diarizer, kEmbedding);
  }

  template <class Load>
  DiarizerModels loaded(Load load) {
    // The callable's result leaves run through a captured reference. The offline test relies on an
    // exception from load passing through here as well.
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
  // Set before the load so that the default directory resolves under the test's temp folder rather
  // than the user's own data directory.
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

// From the hub through the cache and the model runtime into the online diarizer.
TEST_F(DiarizerModelsTests, TheOnlineDiarizerRunsOnCompiledModelsFromTheHub) {
  writeVoiceSegmentation(onHub(Repo::diarizer, kSegmentation));
  writeVoiceEmbedding(onHub(Repo::diarizer, kEmbedding));
  // One manager serves both calls because the speaker labels must carry over from the first to the
  // second.
  DiarizerManager manager;
  manager.initialize(loaded([&] { return DiarizerModels::download(models / "x"); }));

  // Four seconds are 64,000 samples, or 237 whole frames and 10 samples. Frame 237 averages
  // 0.0093, closest to 0, so the segmentation model already scores it as silence.
  const DiarizationResult first = manager.performCompleteDiarization(speech({{kVoiceA, 0, 4}}));
  const DiarizationResult second = manager.performCompleteDiarization(
      speech({{kVoiceB, 0, 3}, {kVoiceA, 5, 9}, {kVoiceC, 9.2, 10}}));

  EXPECT_EQ(labels(first), std::vector<std::string>{"1"});
  ASSERT_EQ(first.segments.size(), 1u);
  EXPECT_NEAR(first.segments[0].startTimeSeconds, 0.0, 0.05);
  EXPECT_NEAR(first.segments[0].endTimeSeconds, 4.0, 0.05);
  // The same voice keeps its label; C's 0.8 s is below the shortest turn.
  EXPECT_EQ(labels(second), (std::vector<std::string>{"2", "1"}));
}

}  // namespace
}  // namespace sonarelle
