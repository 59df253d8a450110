// Streaming speech events on the fixture model: each chunk's level is its speech probability.
#include <gtest/gtest.h>

#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "VadTestSupport.h"

namespace sonarelle::testing {
namespace {

using Kind = VadStreamEvent::Kind;

struct Chunk {
  float probability;
  std::size_t length = 4096;
};

// What one chunk must leave behind: the event it reports, if any, the position recorded for a
// running silence, and whether speech is still open.
struct Expected {
  std::optional<VadStreamEvent> event;
  std::optional<std::int64_t> tempEndSample;
  bool triggered;
};

VadStreamEvent start(std::int64_t index, std::optional<double> time = std::nullopt) {
  return {Kind::speechStart, index, time};
}
VadStreamEvent end(std::int64_t index, std::optional<double> time = std::nullopt) {
  return {Kind::speechEnd, index, time};
}

// Lets a case in the table change one default inline.
VadSegmentationConfig configWith(const std::function<void(VadSegmentationConfig&)>& change) {
  VadSegmentationConfig config;
  change(config);
  return config;
}

// A start is the chunk's first sample less 1,600 of padding, not below 0; an end is the first
// silent chunk's start plus 1,600. Chunk 5 starts at 20,480, so its event is at 18,880, or 1.18 s.
TEST(VadStreamingTests, ChunksReportSpeechStartsAndEnds) {
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::vector<Expected> expected;  // one per chunk
    VadSegmentationConfig config = {};
    bool returnSeconds = false;
    int resolution = 1;
    std::int64_t processedBefore = 0;
  };
  // tempEndSample is the position after the first silent chunk, here 8,192. Speech ends once the
  // position is at least 12,000 samples past it: after chunk 3 the distance is 8,192, after chunk
  // 4 it is 12,288. The end is then 4,096 + 1,600 = 5,696. A 0.75 chunk lies between the
  // thresholds 0.70 and 0.85 and leaves the mark alone, while 0.85 clears it, so the next silence
  // marks 16,384 and the end becomes 13,888. With 5,600 samples already processed, the start is
  // 4,000, or 0.25 s, reported as 0.3.
  const std::vector<Case> cases = {
      {"speech at the first chunk", {{0.9f}}, {{start(0), {}, true}}},
      {"speech from chunk 5, in seconds",
       {{0.1f}, {0.1f}, {0.1f}, {0.1f}, {0.1f}, {0.9f}},
       {{{}, {}, false}, {{}, {}, false}, {{}, {}, false}, {{}, {}, false}, {{}, {}, false}, {start(18880, 1.18), {}, true}},
       {}, true, 2},
      {"a silence run ends speech",
       {{0.9f}, {0.1f}, {0.1f}, {0.1f}, {0.1f}},
       {{start(0, 0.0), {}, true}, {{}, 8192, true}, {{}, 8192, true}, {{}, 8192, true}, {end(5696, 0.4), {}, false}},
       {}, true, 1},
      {"a middling chunk neither resets nor advances the run",
       {{0.9f}, {0.1f}, {0.75f}, {0.1f}, {0.1f}},
       {{start(0), {}, true}, {{}, 8192, true}, {{}, 8192, true}, {{}, 8192, true}, {end(5696), {}, false}}},
      {"speech clears the run",
       {{0.9f}, {0.1f}, {0.85f}, {0.1f}, {0.1f}, {0.1f}, {0.1f}},
       {{start(0), {}, true}, {{}, 8192, true}, {{}, {}, true}, {{}, 16384, true}, {{}, 16384, true},
        {{}, 16384, true}, {end(13888), {}, false}}},
      {"a silent first chunk", {{0.1f}, {0.5f}}, {{{}, {}, false}, {{}, {}, false}}},
      {"no minimum silence", {{0.9f}, {0.1f}}, {{start(0), {}, true}, {end(5696), {}, false}},
       configWith([](auto& c) { c.minSilenceDuration = 0; })},
      {"a short chunk advances by its own length", {{0.9f, 1000}, {0.9f, 1000}},
       {{start(0), {}, true}, {{}, {}, true}}},
      {"halves round away from zero", {{0.9f}}, {{start(4000, 0.3), {}, true}}, {}, true, 1, 5600},
      {"a set negative threshold", {{0.6f}, {0.3f}, {0.3f}, {0.3f}, {0.3f}},
       {{start(0), {}, true}, {{}, 8192, true}, {{}, 8192, true}, {{}, 8192, true}, {end(5696), {}, false}},
       configWith([](auto& c) { c.negativeThreshold = 0.4f; })},
  };
  platform::testing::TemporaryDirectory folder;
  VadManager manager(cpuConfig(), recurrentFixture(folder));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh state, because one manager serves them all and the stream's progress
    // is kept in the state.
    VadStreamState state = manager.makeStreamState();
    state.processedSamples = c.processedBefore;
    std::int64_t position = c.processedBefore;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "chunk " << i);
      // Every sample has the same level, so the fixture returns exactly that value and the
      // probability can be compared without a tolerance.
      const std::vector<float> samples(c.chunks[i].length, c.chunks[i].probability);
      const VadStreamResult result = manager.processStreamingChunk(samples, state, c.config, c.returnSeconds, c.resolution);
      position += static_cast<std::int64_t>(samples.size());
      EXPECT_EQ(result.probability, c.chunks[i].probability);
      EXPECT_EQ(result.event, c.expected[i].event);
      EXPECT_EQ(result.state.tempEndSample, c.expected[i].tempEndSample);
      EXPECT_EQ(result.state.triggered, c.expected[i].triggered);
      EXPECT_EQ(result.state.processedSamples, position);
      // The fixture's first hidden value grows by one per step, so i + 1 shows that the model
      // state was carried from chunk to chunk.
      EXPECT_EQ(result.state.modelState.hiddenState().front(), static_cast<float>(i + 1));
      // The caller must hand the returned state to the next call. Otherwise each chunk would be
      // judged as the first of its stream.
      state = result.state;
    }
  }
}

TEST(VadStreamingTests, AFailingStepLeavesTheCallersStateAsItWas) {
  // The failure below is intended, so console output is turned off. The setting is static and is
  // turned back on at the end for the tests that follow.
  AppLogger::setMirrorsToConsole(false);
  platform::testing::TemporaryDirectory folder;
  const auto failing = std::make_shared<platform::FaultInjectingModel>(recurrentFixture(folder));
  // Calls count from 1: the first chunk succeeds, the second fails, and the retry, as the third
  // call, succeeds again.
  failing->failOnCall(2, std::make_exception_ptr(platform::MLModelError(platform::MLModelError::Kind::generic, "busy")));
  VadManager manager(cpuConfig(), failing);
  const std::vector<float> speech(4096, 0.9f);
  const VadStreamState first = manager.processStreamingChunk(speech, manager.makeStreamState(), {}, false, 1).state;
  const VadStreamState kept = first;
  EXPECT_EQ(errorText([&] { manager.processStreamingChunk(std::vector<float>(4096, 0.1f), first, {}, false, 1); }),
            "Model processing failed: busy");
  EXPECT_EQ(first, kept);
  // Retrying from the same state must act as if the failed call had never happened. The silence is
  // marked at 8,192 and the hidden value is 2, not 3.
  const VadStreamResult retried = manager.processStreamingChunk(std::vector<float>(4096, 0.1f), first, {}, false, 1);
  EXPECT_EQ(retried.state.tempEndSample, 8192);
  EXPECT_EQ(retried.state.modelState.hiddenState().front(), 2.0f);
  AppLogger::setMirrorsToConsole(true);
}

}  // namespace
}  // namespace sonarelle::testing
