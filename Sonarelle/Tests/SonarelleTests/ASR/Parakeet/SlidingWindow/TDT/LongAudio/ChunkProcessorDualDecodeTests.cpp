// Dual-decode arbitration over plan-coded recordings: the probe, what it decodes once, the plan
// it picks, the window reports and progress of the chosen plan, and the manager it runs on.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <chrono>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Logging/LogCapture.h"
#include "LongAudioTestSupport.h"
#include "TdtSampleSources.h"
#include "TdtWindowDoubles.h"

namespace sonarelle::testing {
namespace {

constexpr int kFrame = 1280;

std::vector<std::string> probeLines(const platform::LogCapture& log) {
  return loggedLines(log, "ChunkProcessor", "[dual-decode probe]");
}

std::shared_ptr<WindowGate> countingGate(const std::shared_ptr<platform::MLModel>& preprocessor) {
  return std::make_shared<WindowGate>(preprocessor, [](const std::vector<float>&) { return 0; });
}

// A v3 manager with dual decode on whose preprocessor passes through `gate`.
std::shared_ptr<AsrManager> arbitratingManager(const std::shared_ptr<WindowGate>& gate, int pool = 1) {
  AsrModels models = sharedTdtModelSet(AsrModelVersion::v3);
  models.preprocessor = gate;
  return AsrManager::make(longAudioConfig(pool, true), models);
}

ASRResult arbitrate(const ChunkProcessor& processor, AsrManager& manager,
                    const ChunkProcessor::WorkerPool& workers,
                    const ChunkProcessor::ProgressHandler& progress = nullptr) {
  return processor.processWithDualDecodeArbitration(manager, workers, 2, 240000, std::nullopt,
                                                    std::chrono::steady_clock::now(), progress,
                                                    std::nullopt);
}

TEST(DualDecodeTests, OneWindowIsDecodedOnceWithoutAProbe) {
  const TokenPlan plan{{10, 5, 0, 0}, {40, 6, 0, 0}, {41, 7, 0, 0}};
  const ChunkProcessor processor(arraySource(planAudio(plan, 200000, 8192)));
  const auto gate = countingGate(sharedTdtModelSet(AsrModelVersion::v3).preprocessor);
  const auto manager = arbitratingManager(gate);
  platform::LogCapture log;
  std::vector<double> progress;
  const ASRResult result = arbitrate(processor, *manager, {manager}, [&](double p) { progress.push_back(p); });
  EXPECT_EQ(result.text, "w5 w6 w7");
  EXPECT_EQ(gate->started().size(), 1u);
  EXPECT_EQ(progress, (std::vector<double>{1.0}));
  EXPECT_EQ(probeLines(log), (std::vector<std::string>{
                                 "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) "
                                 "C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 C-agree=1.0 -> A"}));
}

TEST(DualDecodeTests, PlansThatCoincideAreDecodedOnceOnOneManagerAtATime) {
  // Speech in every frame: no pause moves a start and none asks for a warm-up, so all three
  // plans are the regular one.
  const int samples = 60 * 16000;
  const int frames = samples / kFrame;
  const TokenPlan plan = spreadPlan(frames - 2);
  std::set<int> speech = frameRange(0, frames);
  for (const PlannedToken& token : plan) speech.erase(token.frame);
  const ChunkProcessor processor(arraySource(planAudio(plan, samples, 8192, speech)));
  const auto windows = processor.regularChunkStarts(processor.strideSamples(239360)).size();

  const auto usingGate = countingGate(sharedTdtModelSet(AsrModelVersion::v3).preprocessor);
  const auto workerGate = countingGate(sharedTdtModelSet(AsrModelVersion::v3).preprocessor);
  const auto manager = arbitratingManager(usingGate);
  const auto worker = arbitratingManager(workerGate);
  platform::LogCapture log;
  const ASRResult result = arbitrate(processor, *manager, {worker, manager});
  EXPECT_EQ(firstDifference(idFrames(result), idFrames(plan)), "same");
  // Every window once, all on the first worker, one after another.
  EXPECT_EQ(workerGate->started().size(), windows);
  EXPECT_TRUE(usingGate->started().empty());
  EXPECT_EQ(workerGate->mostInFlight(), 1);
  const std::vector<std::string> lines = probeLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("B/A=1.0 C/A=1.0 C-agree=1.0 -> A")) << lines[0];

  // Without workers the manager decodes.
  arbitrate(processor, *manager, {});
  EXPECT_EQ(usingGate->started().size(), windows);
}

TEST(DualDecodeTests, APlanThatHearsMoreAndAgreesIsChosenAndReported) {
  // A minute with a pause 25 to 40 frames before every grid point, which the silence-aligned
  // plans start at, and a token at every grid point, which regular windows start at. A double
  // makes every window that starts on a token (the regular plan's) hear fourteen more tokens.
  const int samples = 60 * 16000;
  const int frames = samples / kFrame;
  const int stride = 207360 / kFrame;  // 162 frames
  std::set<int> silent;
  for (int g = stride; g < frames; g += stride) {
    for (int f = g - 40; f < g - 25; ++f) silent.insert(f);
  }
  TokenPlan plan;
  int label = 1;
  for (int f = 2; f + 6 < frames; ++f) {
    const bool grid = f % stride == 0;
    if (silent.contains(f) || !(grid || f % 4 == 2)) continue;
    if (!plan.empty() && plan.back().frame + 1 >= f) continue;
    plan.push_back({f, label++ % 900 + 1, 1, 0});
  }
  const std::vector<float> audio = planAudio(plan, samples, 8192, frameRange(frames - 4, frames));
  const ChunkProcessor processor(arraySource(audio));

  AsrModels models = sharedTdtModelSet(AsrModelVersion::v3);
  models.preprocessor = std::make_shared<SignalRewritingPreprocessor>(
      models.preprocessor, [&](std::vector<float>& signal) {
        if (!decodePlanValue(signal[0])) return;
        // The pause before the next grid point, as seen from this window's first frame.
        for (int f = stride - 39; f < stride - 25; ++f) {
          const float value = planValue({0, 950 + f % 2, 0, 0});
          std::fill_n(signal.begin() + f * kFrame, kFrame, value);
        }
      });
  const auto manager = AsrManager::make(longAudioConfig(1, true), models);
  std::vector<AsrManager::WindowProgress> reports;
  manager->setWindowHandler([&](const AsrManager::WindowProgress& window) { reports.push_back(window); });
  platform::LogCapture log;
  std::vector<double> progress;
  const ASRResult result = arbitrate(processor, *manager, {manager}, [&](double p) { progress.push_back(p); });

  const std::vector<std::string> lines = probeLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("-> C")) << lines[0];
  // The regular windows' extra tokens made it into the result, beside every planned one.
  const IdFrames all = idFrames(result);
  const auto extra = std::count_if(all.begin(), all.end(), [](const auto& token) { return token.first >= 950; });
  EXPECT_GE(extra, 14 * 3);
  IdFrames planned;
  std::copy_if(all.begin(), all.end(), std::back_inserter(planned), [](const auto& token) { return token.first < 950; });
  EXPECT_EQ(firstDifference(planned, idFrames(plan)), "same");

  // Reports in window order with the regular windows' frames; progress in plan A's windows.
  const std::int64_t speechEnd = processor.speechEndSamples();
  const auto planA = processor.silenceAlignedChunkStarts(239360, processor.strideSamples(239360), false, false);
  const auto planC = processor.regularChunkStarts(processor.strideSamples(239360));
  ASSERT_EQ(reports.size(), std::max<std::size_t>(4, planC.size()));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    const WindowFrames frames =
        ChunkProcessor::dualDecodeWindow(planC[i].start, 0, samples, speechEnd).frames();
    EXPECT_EQ(reports[i].index, static_cast<int>(i));
    EXPECT_EQ(reports[i].windowCount, static_cast<int>(reports.size()));
    EXPECT_DOUBLE_EQ(reports[i].startSeconds, frames.decodeStart * 0.08);
    EXPECT_DOUBLE_EQ(reports[i].endSeconds, frames.end * 0.08);
  }
  std::vector<double> expected{std::min(1.0 / planA.size(), 1.0), std::min(4.0 / planA.size(), 1.0)};
  for (std::size_t k = 4; k < planC.size(); ++k) expected.push_back(std::min((k + 1.0) / planA.size(), 1.0));
  EXPECT_EQ(progress, expected);
}

}  // namespace
}  // namespace sonarelle::testing
