// The multilingual recogniser's blank-span rescue over the age fixture (NemotronAgeFixture.h):
// late in a stream the step decoder hears no letters, so what a span yields comes from decoding
// it again from fresh state. Audio is written window by window (1,280 samples, one encoder
// frame); the first kAgeFreshFrames frames of a stream are still fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Logging/LogCapture.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "NemotronAgeFixture.h"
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

  // The rescue's info lines, in order.
  std::vector<std::string> rescueLines() const {
    std::vector<std::string> out;
    for (const platform::LogRecord& record : capture_.records()) {
      if (record.category == "NemotronMultilingualStreaming" && record.type == platform::OSLogType::info &&
          record.message.rfind("Blank-span rescue", 0) == 0) {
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
    std::optional<std::string> language;  // before finishing; a tag found by a rescue counts too
  };
  const Case cases[] = {
      {"live letters in a fresh span: no rescue", "hh..", {kHel, kLo}, {{kHel, 0}, {kLo, 0}}, 0, 0, {}, std::nullopt},
      {"speech, silent, speech, silent, silent: one span with two speech windows", kStale + "h.h..",
       {kHel, kLo}, {{kHel, 8}, {kLo, 8}}, 1, 1,
       {"Blank-span rescue recovered 2 token(s) from a 0.64s span at frame 5"}, std::nullopt},
      {"a span right after another has no pre-roll", kStale + "hh..hh..", {kHel, kLo, kHel, kLo},
       {{kHel, 8}, {kLo, 8}, {kHel, 12}, {kLo, 12}}, 2, 2,
       {"Blank-span rescue recovered 2 token(s) from a 0.56s span at frame 5",
        "Blank-span rescue recovered 2 token(s) from a 0.32s span at frame 12"},
       std::nullopt},
      {"one speech window is never decoded again", kStale + "h..", {}, {}, 0, 0, {}, std::nullopt},
      {"a span of 32 windows", kStale + std::string(27, 'h') + "..", {kHel, kLo}, {{kHel, 8}, {kLo, 8}}, 1, 1,
       {"Blank-span rescue recovered 2 token(s) from a 2.56s span at frame 5"}, std::nullopt},
      {"a token after the span's end takes the end frame", kStale + "hh.q",
       {kHel, kLo, kWorld, kPeriod}, {{kHel, 8}, {kLo, 8}, {kWorld, 10}, {kPeriod, 11}}, 1, 1,
       {"Blank-span rescue recovered 3 token(s) from a 0.56s span at frame 5"}, std::nullopt},
      {"inserted in front, after the leading tag", "w.........hhw..",
       {kEnglish, kHel, kLo, kWorld, kPeriod}, {{kHel, 10}, {kLo, 10}, {kWorld, 12}, {kPeriod, 12}}, 1, 1,
       {"Blank-span rescue recovered 3 token(s) from a 0.64s span at frame 7"}, "en"},
      {"a tag alone is no lexical content", kStale + "ww..", {kPeriod}, {{kPeriod, 8}}, 1, 0,
       {"Blank-span rescue found no lexical content in a 0.56s span at frame 5"}, "en"},
      {"a span still open at finishing is closed then", kStale + "hh", {}, {{kHel, 8}, {kLo, 8}}, 1, 1,
       {"Blank-span rescue recovered 2 token(s) from a 0.40s span at frame 5"}, std::nullopt},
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
      EXPECT_EQ(Testing::language(manager), c.language);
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

TEST_F(MultilingualRescueTest, AnOverflowedSpanIsNeverDecodedAgainAndShowsEverything) {
  Manager manager;
  manager.loadModels(directory(false));
  struct Partial {
    std::string text;
    Testing::SpanView span;
  };
  std::vector<Partial> partials;
  manager.setPartialCallback([&](const std::string& text) { partials.push_back({text, Testing::span(manager)}); });
  // 200 speech windows: with its pre-roll the span's audio passes 240,000 samples in window 192.
  manager.process(windows(kStale + "w" + std::string(199, 'h') + "..."));
  EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{kPeriod}));
  EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
  EXPECT_TRUE(rescueLines().empty());
  EXPECT_FALSE(Testing::span(manager).open);
  ASSERT_FALSE(partials.empty());
  const auto shown = std::find_if(partials.begin(), partials.end(), [](const Partial& p) { return p.text == "."; });
  ASSERT_NE(shown, partials.end());
  EXPECT_TRUE(shown->span.open && shown->span.overflowed);
  EXPECT_EQ(shown->span.audio, 0u);
  EXPECT_EQ(shown->span.cursor, 194);
  for (auto it = partials.begin(); it != shown; ++it) EXPECT_EQ(it->text, "") << "held back before the overflow";
}

TEST_F(MultilingualRescueTest, ALexicalTokenNearTheSpanSparesIt) {
  // The span's speech is at frames 8 and 9; the search runs from frame 7 to frame 14.
  struct Case {
    const char* piece;
    int id, frame;
    std::int64_t blankSpans;
  };
  const Case cases[] = {
      {"\u2581world", kWorld, 6, 1}, {"\u2581world", kWorld, 7, 0}, {"\u2581world", kWorld, 14, 0},
      {"\u2581world", kWorld, 15, 1}, {"\u2581", 9, 9, 1},          {".", kPeriod, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.piece) + " at frame " + std::to_string(c.frame));
    Manager manager;
    manager.loadModels(directory(false));
    manager.process(windows(kStale + "hh"));
    Testing::setDecoded(manager, {c.id}, {sonarelle::TokenTiming{c.piece, c.id, c.frame * 0.08, c.frame * 0.08 + 0.08, 1.0f}});
    manager.process(windows(".."));
    EXPECT_EQ(manager.detectedBlankSpanCount(), c.blankSpans);
  }
}

TEST_F(MultilingualRescueTest, EachTrackedChunkPublishesOnceWhatChanged) {
  Manager manager;
  manager.loadModels(directory(false));
  std::vector<std::pair<std::string, std::int64_t>> partials;  // text, chunks processed
  manager.setPartialCallback(
      [&](const std::string& text) { partials.emplace_back(text, Testing::processedChunks(manager)); });
  // The live "." of frame 8 is held back while its span is open; the chunk that closes the span
  // adds no token but shows it.
  manager.process(windows(kStale + "w......."));
  EXPECT_EQ(partials, (std::vector<std::pair<std::string, std::int64_t>>{{"", 1}, {".", 6}}));
}

// What a rescue saves and puts back: the arrays (which must come back unchanged, so their values
// too), the encoder state and the counters.
struct Snapshot {
  std::vector<std::shared_ptr<MLMultiArray>> arrays;
  std::vector<std::vector<double>> values;
  std::shared_ptr<platform::MLState> encoderState;
  std::int32_t lastToken;
  std::int64_t frameBase, chunkCount, processed, lowRun;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(Manager& m) {
  const auto [encoded, projection] = Testing::prefetched(m);
  Snapshot s{{Testing::cacheChannel(m), Testing::cacheTime(m), Testing::cacheLen(m), Testing::melCache(m),
              Testing::hState(m), Testing::cState(m), encoded, projection},
             {},
             Testing::encoderState(m),
             Testing::lastToken(m),
             Testing::frameBase(m),
             m.chunkCount(),
             Testing::processedChunks(m),
             Testing::lowRun(m)};
  for (const auto& array : s.arrays) s.values.push_back(values(array));
  return s;
}

TEST_F(MultilingualRescueTest, ARescueLeavesTheLiveStreamAsItWas) {
  for (const bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "stateful encoder" : "explicit caches");
    // Frames 0-1 "hw" (three tokens while fresh), 2-7 silent, 8-9 "w." (a live "."), and frames
    // 10-11 prefetched.
    const auto live = [&](Manager& m) {
      m.loadModels(directory(stateful));
      Testing::processChunk(m, windows("hw"));
      for (int chunk = 0; chunk < 3; ++chunk) Testing::processChunk(m, windows(".."));
      Testing::processChunk(m, windows("w."), windows("hh"));
    };
    Manager manager;
    live(manager);
    EXPECT_EQ(Testing::prefetched(manager).first != nullptr, !stateful);
    const Snapshot before = snapshot(manager);
    Testing::rescueDecode(manager, windows("...hh.."), 7, 12);
    EXPECT_EQ(snapshot(manager), before);
    EXPECT_FALSE(Testing::span(manager).inRescue);
    EXPECT_EQ(Testing::span(manager).suppression, 0);
    // Found at frame 10, after the live "." of frame 8.
    EXPECT_EQ(Testing::tokenIds(manager), (std::vector<int>{kHel, kLo, kWorld, kPeriod, kHel, kLo}));
    EXPECT_EQ(framesOf(Testing::timings(manager)),
              (std::vector<std::pair<int, int>>{{kHel, 0}, {kLo, 0}, {kWorld, 1}, {kPeriod, 8}, {kHel, 10}, {kLo, 10}}));
    EXPECT_EQ(manager.blankRescueCount(), 1);

    // The next live chunk continues exactly as in a stream that never ran the rescue.
    Manager twin;
    live(twin);
    Testing::processChunk(manager, windows("hh"));
    Testing::processChunk(twin, windows("hh"));
    Snapshot after = snapshot(manager);
    Snapshot expected = snapshot(twin);
    after.arrays.clear();
    expected.arrays.clear();
    after.encoderState = expected.encoderState = nullptr;
    EXPECT_EQ(after, expected);
  }
}

// Run by CTest with SONARELLE_DISABLE_BLANK_RESCUE=1: no span is tracked, nothing is held back and
// what the live stream heard is the transcript.
class MultilingualRescueOff : public MultilingualRescueTest {
 protected:
  void SetUp() override {
    if (Manager::blankRescueEnabled()) GTEST_SKIP() << "rescue on in this process";
  }
};

TEST_F(MultilingualRescueOff, ASpanIsNeitherTrackedNorDecodedAgain) {
  Manager manager;
  manager.loadModels(directory(false));
  std::vector<std::pair<std::string, std::int64_t>> partials;  // text, chunks processed before
  manager.setPartialCallback(
      [&](const std::string& text) { partials.emplace_back(text, Testing::processedChunks(manager)); });
  manager.process(windows(kStale + "w.h.h..."));
  EXPECT_EQ(Testing::span(manager), Testing::SpanView{});
  // The live period of frame 8 is shown by the fifth chunk, which decoded it, not held back for a span.
  EXPECT_EQ(partials, (std::vector<std::pair<std::string, std::int64_t>>{{".", 4}}));
  auto [text, timings] = manager.finishWithTokenTimings();
  EXPECT_EQ(framesOf(timings), (std::vector<std::pair<int, int>>{{kPeriod, 8}}));
  EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
  EXPECT_EQ(manager.blankRescueCount(), 0);
  EXPECT_TRUE(rescueLines().empty());
}

}  // namespace
