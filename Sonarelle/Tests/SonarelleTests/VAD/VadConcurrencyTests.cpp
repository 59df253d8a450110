// One detector shared by several threads gives every caller what it would get alone.
#include <gtest/gtest.h>

#include <thread>

#include "VAD/FsmnVadManager.h"
#include "VAD/FsmnVadModels.h"
#include "VadTestSupport.h"

namespace sonarelle::testing {
namespace {

// The probability and event of every chunk of one stream.
struct StreamRun {
  // One entry per chunk, in the order the chunks were fed.
  std::vector<float> probabilities;
  std::vector<std::optional<VadStreamEvent>> events;
  // The state after the final chunk; its hidden values count the steps of the stream.
  VadStreamState last;
  // Compares probabilities, events and state exactly, without a tolerance, so a run must be
  // repeated to the last bit.
  friend bool operator==(const StreamRun&, const StreamRun&) = default;
};

// The state is a local variable handed from chunk to chunk, so concurrent calls share nothing here
// but the manager.
StreamRun runStream(VadManager& manager, const std::vector<float>& levels) {
  StreamRun run;
  VadStreamState state = manager.makeStreamState();
  for (float level : levels) {
    const VadStreamResult result = manager.processStreamingChunk(std::vector<float>(4096, level), state, {}, true, 2);
    run.probabilities.push_back(result.probability);
    run.events.push_back(result.event);
    // Without this line every chunk would start from the initial state.
    state = result.state;
  }
  run.last = state;
  return run;
}

TEST(VadConcurrencyTests, FourStreamsThroughOneManagerMatchTheirSoloRuns) {
  platform::testing::TemporaryDirectory folder;
  VadManager manager(cpuConfig(), recurrentFixture(folder));
  std::vector<std::vector<float>> streams(4);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    // Stream s switches level every 3 + s chunks and has its own low level, 0.05 to 0.08, so
    // values taken from another stream would show.
    for (int i = 0; i < 40; ++i) streams[s].push_back(((i / (3 + static_cast<int>(s))) % 2) ? 0.95f : 0.05f + 0.01f * static_cast<float>(s));
  }
  std::vector<StreamRun> solo;
  for (const auto& levels : streams) solo.push_back(runStream(manager, levels));

  // Sized before the threads start: each writes its own element and the vector never reallocates.
  std::vector<StreamRun> together(streams.size());
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < streams.size(); ++s) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, s] { together[s] = runStream(manager, streams[s]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t s = 0; s < streams.size(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(together[s], solo[s]);
    // Each of the 40 chunks adds one to the hidden state, so a lost or mixed-up state would give
    // another number.
    EXPECT_EQ(together[s].last.modelState.hiddenState().front(), 40.0f);
  }
}

// 4,000 frames are 640,000 samples, more than one window of 488,320, so each detection makes
// several model calls that can interleave with the other's.
TEST(VadConcurrencyTests, TwoDetectionsThroughOneFsmnManagerMatchTheirSoloRuns) {
  platform::testing::TemporaryDirectory folder;
  FsmnVadManager manager(FsmnVadModels::load(writeFsmnVadModels(folder / "fsmn")));
  std::vector<std::vector<float>> recordings(2);
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    std::vector<float> silence;
    // The recordings switch every 150 and every 210 frames, which gives them different segments.
    for (int i = 0; i < 4000; ++i) silence.push_back(((i / (150 + 60 * static_cast<int>(r))) % 2) ? 1.0f : 0.0f);
    recordings[r] = frameAudio(silence);
  }
  std::vector<std::vector<FsmnVadSegment>> solo;
  for (const auto& audio : recordings) solo.push_back(manager.detect(audio));

  std::vector<std::vector<FsmnVadSegment>> together(recordings.size());
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    threads.emplace_back([&, r] { together[r] = manager.detect(recordings[r]); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(together, solo);
  // These two checks keep the comparison meaningful: there are segments, and swapped results would
  // be noticed.
  EXPECT_FALSE(solo[0].empty());
  EXPECT_NE(solo[0], solo[1]);
}

}  // namespace
}  // namespace sonarelle::testing
