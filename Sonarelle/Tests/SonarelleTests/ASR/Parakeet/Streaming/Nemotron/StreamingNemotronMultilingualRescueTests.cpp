// The multilingual recogniser's blank-span rescue over the age fixture (NemotronAgeFixture.h):
// late in a stream the step decoder hears no letters, so what a span yields comes from decoding
// it again from fresh state. Audio is written window by window (1,280 samples, one encoder
// frame); the first kAgeFreshFrames frames of a stream are still fresh.
#include <gtest/gtest.h>

#include <cmath>

#include "Logging/LogCapture.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "NemotronAgeFixture.h"
#include "NemotronMultilingualFixtures.h"
#include "StreamingNemotronMultilingualAsrManagerTesting.h"
#include "TemporaryDirectory.h"

namespace {

using platform::MLMultiArray;
using Manager = sonarelle::StreamingNemotronMultilingualAsrManager;
using Testing = sonarelle::StreamingNemotronMultilingualAsrManagerTesting;
namespace fs = std::filesystem;

constexpr std::size_t kWindow = 1280;
constexpr int kHel = 0, kLo = 1, kWorld = 2, kPeriod = 8, kEnglish = 12;

// One window per letter: 'h' loud 1,000 Hz, 'w' loud 3,000 Hz, 'q' 3,000 Hz too quiet to count
// as speech (RMS 0.0014) but heard by the encoder, '.' silence.
std::vector<float> windows(const std::string& pattern) {
  std::vector<float> samples;
  for (const char kind : pattern) {
    const double frequency = kind == 'h' ? 1000.0 : 3000.0;
    const float amplitude = kind == 'q' ? 0.002f : kind == '.' ? 0.0f : 0.5f;
    for (std::size_t i = 0; i < kWindow; ++i) {
      samples.push_back(amplitude *
                        static_cast<float>(std::sin(6.283185307179586 * frequency * static_cast<double>(i) / 16000.0)));
    }
  }
  return samples;
}

// Eight silent windows: what follows is stale.
const std::string kStale = "........";

std::vector<double> values(const std::shared_ptr<MLMultiArray>& array) {
  return array ? platform::valuesOf(*array) : std::vector<double>{};
}

class MultilingualRescueTest : public ::testing::Test {
 protected:
  MultilingualRescueTest() { sonarelle::AppLogger::setMirrorsToConsole(false); }
  ~MultilingualRescueTest() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  void SetUp() override {
    if (!Manager::blankRescueEnabled() || !(Manager::rescueRmsThreshold() > 0)) {
      GTEST_SKIP() << "rescue off in this process";
    }
    if (Manager::vadRmsThreshold() > 0) GTEST_SKIP() << "silence gate on in this process";
  }

  fs::path directory(bool stateful) {
    const fs::path path = directory_.path() / (stateful ? "stateful" : "explicit");
    if (!fs::exists(path)) sonarelle::testing::writeAgeDirectory(path, stateful);
    return path;
  }

  std::vector<std::string> rescueLines() const {
    std::vector<std::string> out;
    for (const platform::LogRecord& record : capture_.records()) {
      if (record.category == "NemotronMultilingualStreaming" && record.message.rfind("Blank-span rescue", 0) == 0) {
        out.push_back(record.message);
      }
    }
    return out;
  }

  platform::testing::TemporaryDirectory directory_;
  platform::LogCapture capture_;
};

// Token id and start frame of each timing; every end is 80 ms after its start.
std::vector<std::pair<int, int>> framesOf(const std::vector<sonarelle::TokenTiming>& timings) {
  std::vector<std::pair<int, int>> out;
  for (const sonarelle::TokenTiming& timing : timings) {
    EXPECT_NEAR(timing.endTime - timing.startTime, 0.08, 1e-9) << timing.token;
    out.emplace_back(timing.tokenId, static_cast<int>(std::lround(timing.startTime / 0.08)));
  }
  return out;
}

TEST_F(MultilingualRescueTest, SpansFoundAndDecodedAgain) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<int> ids;                      // before finishing
    std::vector<std::pair<int, int>> timings;  // (id, frame) after finishing
    std::int64_t blankSpans, rescues;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"live letters in a fresh span: no rescue", "hh..", {kHel, kLo}, {{kHel, 0}, {kLo, 0}}, 0, 0, {}},
      {"speech, silent, speech, silent, silent: one span with two speech windows", kStale + "h.h..",
       {kHel, kLo}, {{kHel, 8}, {kLo, 8}}, 1, 1,
       {"Blank-span rescue recovered 2 token(s) from a 0.64s span at frame 5"}},
      {"one speech window is never decoded again", kStale + "h..", {}, {}, 0, 0, {}},
      {"a span of 32 windows", kStale + std::string(27, 'h') + "..", {kHel, kLo}, {{kHel, 8}, {kLo, 8}}, 1, 1,
       {"Blank-span rescue recovered 2 token(s) from a 2.56s span at frame 5"}},
      {"a token after the span's end takes the end frame", kStale + "hh.q",
       {kHel, kLo, kWorld, kPeriod}, {{kHel, 8}, {kLo, 8}, {kWorld, 10}, {kPeriod, 11}}, 1, 1,
       {"Blank-span rescue recovered 3 token(s) from a 0.56s span at frame 5"}},
      {"inserted in front, after the leading tag", "w.........hhw..",
       {kEnglish, kHel, kLo, kWorld, kPeriod}, {{kHel, 10}, {kLo, 10}, {kWorld, 12}, {kPeriod, 12}}, 1, 1,
       {"Blank-span rescue recovered 3 token(s) from a 0.64s span at frame 7"}},
      {"a tag alone is no lexical content", kStale + "ww..", {kPeriod}, {{kPeriod, 8}}, 1, 0,
       {"Blank-span rescue found no lexical content in a 0.56s span at frame 5"}},
      {"a span still open at finishing is closed then", kStale + "hh", {}, {{kHel, 8}, {kLo, 8}}, 1, 1,
       {"Blank-span rescue recovered 2 token(s) from a 0.40s span at frame 5"}},
  };
  for (const bool stateful : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stateful ? ", stateful encoder" : ""));
      capture_.clear();
      Manager manager;
      manager.loadModels(directory(stateful));
      std::string pattern = c.pattern;
      if (pattern.size() % 2 == 1) pattern += '.';
      manager.process(windows(pattern));
      EXPECT_EQ(Testing::tokenIds(manager), c.ids);
      const std::int64_t chunks = Testing::processedChunks(manager);
      EXPECT_EQ(chunks, static_cast<std::int64_t>(pattern.size() / 2));
      if (!stateful) {
        // The live caches went on as if no rescue had run.
        EXPECT_EQ(values(Testing::cacheLen(manager)), (std::vector<double>{1.0 + 2.0 * static_cast<double>(chunks)}));
      }
      auto [text, timings] = manager.finishWithTokenTimings();
      EXPECT_EQ(framesOf(timings), c.timings);
      EXPECT_EQ(manager.detectedBlankSpanCount(), c.blankSpans);
      EXPECT_EQ(manager.blankRescueCount(), c.rescues);
      EXPECT_EQ(rescueLines(), c.log);
      EXPECT_EQ(Testing::span(manager).suppression, 0);
    }
  }
}

TEST_F(MultilingualRescueTest, TagsFoundInASpanAreDroppedButSetTheLanguage) {
  Manager manager;
  manager.loadModels(directory(false));
  manager.process(windows(kStale + "ww.."));
  EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{kPeriod}));
  EXPECT_EQ(Testing::language(manager), "en");
}

TEST_F(MultilingualRescueTest, ChunksWithoutAWholeWindowLeaveTheTrackingAlone) {
  Manager manager;
  manager.loadModels(directory(false));
  manager.process(windows(kStale + "hh"));
  const Testing::SpanView open = Testing::span(manager);
  ASSERT_TRUE(open.open);
  EXPECT_EQ((std::vector<std::int64_t>{open.cursor, open.startFrame, open.lastSpeechFrame, open.speechWindows,
                                       open.preRollFrames}),
            (std::vector<std::int64_t>{10, 8, 9, 2, 3}));
  EXPECT_EQ(open.audio, 5 * kWindow);
  const std::vector<float> loud = windows("h");
  Testing::trackChunk(manager, std::vector<float>(loud.begin(), loud.begin() + 1000));
  EXPECT_EQ(Testing::span(manager), open);
  // Samples after the last whole window count for nothing either.
  std::vector<float> silentThenPart = windows(".");
  silentThenPart.insert(silentThenPart.end(), loud.begin(), loud.begin() + 1279);
  Testing::trackChunk(manager, silentThenPart);
  const Testing::SpanView after = Testing::span(manager);
  EXPECT_EQ((std::vector<std::int64_t>{after.cursor, after.lastSpeechFrame, after.speechWindows, after.silentRun}),
            (std::vector<std::int64_t>{11, 9, 2, 1}));
  EXPECT_EQ(after.audio, 6 * kWindow);
}

}  // namespace
