// The chunked driver end to end: recordings of minutes through the recogniser's long roads, the
// worker pool, windows finishing out of order, progress, failures and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "Logging/LogCapture.h"
#include "LongAudioTestSupport.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntimeTestSupport/CancellingModel.h"
#include "TdtSampleSources.h"
#include "TdtWindowDoubles.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

constexpr int kFiveMinutes = 300 * kSamplesPerSecond;

[[maybe_unused]] std::vector<std::string> messages(const platform::LogCapture& log, const std::string& category) {
  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.category == category) lines.push_back(record.message);
  }
  return lines;
}

platform::URL writeWav(const platform::testing::TemporaryDirectory& directory, const std::string& name,
                       const std::vector<float>& samples) {
  const auto path = directory / name;
  platform::testing::writeFile(path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                  platform::testing::dataChunkFloat(samples)}));
  return platform::URL::fileURL(path);
}

// The frames a merged result must carry. A window with mel context (v2 after the first) is
// decoded from the frame after its context, yet its frames count from its start: its tokens come
// out one frame late. Within the overlap of the first two windows either stamp can survive.
IdFrames expectedIdFrames(const TokenPlan& plan, const IdFrames& actual, int contextFrom, int contextOnly) {
  IdFrames expected = idFrames(plan);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const int frame = expected[i].second;
    const bool late = frame >= contextOnly ||
                      (frame >= contextFrom && i < actual.size() && actual[i].second == frame + 1);
    if (late) ++expected[i].second;
  }
  return expected;
}

// A five-minute recording: a token every four frames, speech to the last frame.
std::vector<float> fiveMinutes(const TokenPlan& plan, AsrModelVersion version) {
  const int frames = kFiveMinutes / 1280;
  return planAudio(plan, kFiveMinutes, blankOf(version), frameRange(frames - 3, frames));
}

TEST(ChunkedDriverTests, MinutesOfAudioComeOutTokenForTokenWhateverThePoolAndRoad) {
  const TokenPlan plan = spreadPlan(kFiveMinutes / 1280 - 2);
  platform::testing::TemporaryDirectory directory;
  for (AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::v2}) {
    const std::vector<float> audio = fiveMinutes(plan, version);
    const platform::URL file = writeWav(directory, "five-minutes.wav", audio);
    const bool melContext = version == AsrModelVersion::v2;
    const auto windows = ChunkProcessor(arraySource(audio)).planWindows(melContext, version, false);
    ASSERT_GT(windows.size(), 20u);
    const int contextFrom = melContext ? static_cast<int>(windows[1].start / 1280) : 1 << 30;
    const int contextOnly = melContext ? static_cast<int>(windows[0].audioEnd / 1280) : 1 << 30;
    std::optional<ASRResult> first;
    for (int pool : {1, 4, 0}) {  // 0: dual decode (v3 only) on a pool of 4
      if (pool == 0 && melContext) continue;
      for (bool fromFile : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (melContext ? "v2" : "v3") << ", pool " << pool
                                          << (fromFile ? ", file" : ", samples"));
        const ASRConfig config = pool == 0 ? longAudioConfig(4, true) : longAudioConfig(pool);
        const auto manager = AsrManager::make(config, sharedTdtModelSet(version));
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult result =
            fromFile ? manager->transcribe(file, state) : manager->transcribe(audio, state);
        const IdFrames actual = idFrames(result);
        EXPECT_EQ(firstDifference(actual, expectedIdFrames(plan, actual, contextFrom, contextOnly)),
                  "same");
        EXPECT_DOUBLE_EQ(result.duration, 300.0);
        EXPECT_NEAR(result.confidence, 0.9f, 1e-4);
        if (!first) first = result;
        EXPECT_EQ(result.text, first->text);
        EXPECT_EQ(result.tokenTimings, first->tokenTimings);
      }
    }
  }
}

}  // namespace
}  // namespace sonarelle::testing
