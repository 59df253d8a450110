// Long-audio window planning over audio of chosen loudness per frame (1,280 samples).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "TdtPlan.h"
#include "TdtSampleSources.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

constexpr std::int64_t kFrame = 1280;
constexpr std::int64_t kChunk = 239360;   // the layout without mel chunk context
constexpr std::int64_t kStride = 207360;
constexpr float kLoud = 0.1f;             // boundary score 0.01 between two loud frames

ChunkProcessor processorOf(std::vector<float> samples, int noMelWarmupPrefixFrames = 0) {
  return ChunkProcessor(arraySource(std::move(samples)), 2.0, 1280, noMelWarmupPrefixFrames);
}

// Frame levels of a recording of `samples` samples, all at `level`.
std::vector<float> levelsOf(std::int64_t samples, float level) {
  return std::vector<float>(static_cast<std::size_t>((samples + kFrame - 1) / kFrame), level);
}

std::vector<float> samplesOf(const std::vector<float>& levels, std::int64_t total) {
  return frameLevelSamples(levels, total - static_cast<std::int64_t>(levels.size() - 1) * kFrame);
}

void setFrames(std::vector<float>& levels, int first, int last, float level) {
  for (int k = first; k <= last; ++k) levels[static_cast<std::size_t>(k)] = level;
}

std::string describe(const std::vector<ChunkStartDecision>& decisions) {
  std::string text;
  for (const auto& d : decisions) {
    text += std::to_string(d.start);
    text += d.useWarmupPrefix ? " warm-up" : "";
    text += d.pauseCut ? " pause" : "";
    text += "; ";
  }
  return text;
}

TEST(ChunkProcessorPlanningTests, LayoutAndStride) {
  struct Row {
    const char* name;
    bool melChunkContext;
    std::optional<AsrModelVersion> version;
    double overlapSeconds;
    int warmupFrames;
    ChunkProcessor::ChunkLayout expected;
  };
  const Row rows[] = {
      {"no context", false, AsrModelVersion::v3, 2.0, 0, {239360, 207360, 0, 0}},
      {"context", true, AsrModelVersion::v3, 2.0, 0, {238080, 206080, 1280, 0}},
      {"v3 warm-up", false, AsrModelVersion::v3, 2.0, 3, {239360, 207360, 0, 3840}},
      {"warm-up needs v3", false, AsrModelVersion::tdtJa, 2.0, 3, {239360, 207360, 0, 0}},
      {"warm-up needs no context", true, AsrModelVersion::ultra, 2.0, 3, {238080, 206080, 1280, 0}},
      {"no version", false, std::nullopt, 2.0, 3, {239360, 207360, 0, 0}},
      {"no overlap", false, AsrModelVersion::v3, 0.0, 0, {239360, 239360, 0, 0}},
      {"overlap in whole frames", false, AsrModelVersion::v3, 1.0, 0, {239360, 224000, 0, 0}},
      {"overlap at most half", false, AsrModelVersion::v3, 100.0, 0, {239360, 120320, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChunkProcessor processor(arraySource({}), row.overlapSeconds, 1280, row.warmupFrames);
    EXPECT_EQ(processor.chunkLayout(row.melChunkContext, row.version), row.expected);
  }
}

TEST(ChunkProcessorPlanningTests, RegularStartsFollowTheStride) {
  const auto starts = [](std::int64_t total, std::int64_t stride) {
    std::vector<std::int64_t> values;
    for (const auto& d : processorOf(std::vector<float>(total)).regularChunkStarts(stride)) {
      EXPECT_FALSE(d.useWarmupPrefix || d.pauseCut);
      values.push_back(d.start);
    }
    return values;
  };
  EXPECT_EQ(starts(300000, kStride), (std::vector<std::int64_t>{0, 207360}));
  EXPECT_EQ(starts(414720, kStride), (std::vector<std::int64_t>{0, 207360}));
  EXPECT_EQ(starts(414721, kStride), (std::vector<std::int64_t>{0, 207360, 414720}));
  EXPECT_EQ(starts(0, kStride), (std::vector<std::int64_t>{0}));
}

TEST(ChunkProcessorPlanningTests, SpeechEndCountsFramesBackFromTheEnd) {
  constexpr std::int64_t total = 100000;  // not a whole number of frames
  struct Row {
    const char* name;
    std::vector<float> samples;
    std::int64_t expected;
  };
  std::vector<float> early = constantRmsSamples(total, 0.01f);
  std::fill(early.begin() + (total - 10 * kFrame), early.end(), 0.0f);
  std::vector<float> lastLoud(total, 0.0f);
  std::fill(lastLoud.end() - 640, lastLoud.end(), 0.001f);  // RMS 0.0007 over the last frame
  std::vector<float> lastQuiet = constantRmsSamples(total, 0.0004f);
  std::vector<float> lastAtThreshold = constantRmsSamples(total, 0.0006f);
  std::vector<float> shortSpeech = constantRmsSamples(700, 0.01f);
  const Row rows[] = {
      {"speech ends early", early, total - 10 * kFrame},
      {"loud last frame", lastLoud, total},
      {"quiet throughout", lastQuiet, total},
      {"above the threshold", lastAtThreshold, total},
      {"silent", std::vector<float>(total, 0.0f), total},
      {"shorter than a frame", shortSpeech, 700},
      {"shorter than a frame, silent", std::vector<float>(700, 0.0f), 700},
      {"empty", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(processorOf(row.samples).speechEndSamples(), row.expected);
  }

  // One frame at a time, backwards, up to the first frame with speech.
  auto recording = std::make_shared<RecordingSampleSource>(arraySource(early));
  ChunkProcessor(recording).speechEndSamples();
  const auto reads = recording->reads();
  ASSERT_EQ(reads.size(), 11u);
  EXPECT_EQ(reads.front().offset, total - kFrame);
  EXPECT_EQ(reads.back().offset, total - 11 * kFrame);
  for (const auto& read : reads) EXPECT_EQ(read.count, kFrame);
}

TEST(ChunkProcessorPlanningTests, FrameEnergiesInBlocksOf256Frames) {
  const ChunkProcessor short_ = processorOf(frameLevelSamples({0.5f, 0.25f, 0.5f}, 640));
  const std::vector<float> energies = short_.frameEnergySums();
  ASSERT_EQ(energies.size(), 3u);
  EXPECT_FLOAT_EQ(energies[0], 1280 * 0.25f);
  EXPECT_FLOAT_EQ(energies[1], 1280 * 0.0625f);
  EXPECT_FLOAT_EQ(energies[2], 640 * 0.25f);  // the short last frame is not scaled
  EXPECT_TRUE(processorOf({}).frameEnergySums().empty());

  auto recording =
      std::make_shared<RecordingSampleSource>(arraySource(std::vector<float>(600 * kFrame)));
  EXPECT_EQ(ChunkProcessor(recording).frameEnergySums().size(), 600u);
  const auto reads = recording->reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].offset, 0);
  EXPECT_EQ(reads[0].count, 256 * kFrame);
  EXPECT_EQ(reads[1].offset, 256 * kFrame);
  EXPECT_EQ(reads[2].offset, 512 * kFrame);
  EXPECT_EQ(reads[2].count, 88 * kFrame);
}

TEST(ChunkProcessorPlanningTests, LatestPauseCut) {
  // A window from 0 of 239,360 samples: boundaries 125 … 186 lie in its last 5 s.
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> silentFrames;  // inclusive ranges
    std::int64_t total;
    std::optional<std::int64_t> expected;
  };
  const Row rows[] = {
      // Four silent frames make three quiet boundaries; the cut is the middle one.
      {"run of three", {{170, 173}}, 300000, 172 * kFrame},
      {"run of four: the earlier middle", {{170, 174}}, 300000, 172 * kFrame},
      {"run of two is skipped", {{170, 172}}, 300000, std::nullopt},
      {"the latest long run", {{140, 143}, {170, 173}, {180, 182}}, 300000, 172 * kFrame},
      {"before the last 5 s", {{100, 110}}, 300000, std::nullopt},
      {"at the window's last boundary", {{183, 186}}, 300000, 185 * kFrame},
      // The recording ends inside the window: two boundaries are left in its last 5 s.
      {"two candidates", {{100, 126}}, 127 * kFrame, std::nullopt},
      {"three candidates", {{100, 127}}, 128 * kFrame, 126 * kFrame},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> levels = levelsOf(row.total, kLoud);
    for (const auto& [first, last] : row.silentFrames) setFrames(levels, first, last, 0.0f);
    const ChunkProcessor processor = processorOf(samplesOf(levels, row.total));
    EXPECT_EQ(processor.latestPauseCut(0, kChunk, processor.frameEnergySums()), row.expected);
  }

  const ChunkProcessor silent = processorOf(std::vector<float>(300000, 0.0f));
  EXPECT_EQ(silent.latestPauseCut(0, kChunk, silent.frameEnergySums()), std::nullopt);  // no peak
  // Quiet is relative to the window's peak, with a floor: 0.003 is quiet beside 0.1 …
  std::vector<float> levels = levelsOf(300000, kLoud);
  setFrames(levels, 170, 173, 0.003f);
  const ChunkProcessor soft = processorOf(samplesOf(levels, 300000));
  EXPECT_EQ(soft.latestPauseCut(0, kChunk, soft.frameEnergySums()), 172 * kFrame);
  // … and beside 0.01 too, since the floor 0.004 exceeds 0.18 × 0.01.
  std::fill(levels.begin(), levels.end(), 0.01f);
  setFrames(levels, 170, 173, 0.003f);
  const ChunkProcessor faint = processorOf(samplesOf(levels, 300000));
  EXPECT_EQ(faint.latestPauseCut(0, kChunk, faint.frameEnergySums()), 172 * kFrame);
  // A later window is searched from its own start.
  EXPECT_EQ(soft.latestPauseCut(100 * kFrame, kChunk, soft.frameEnergySums()), std::nullopt);
}

// The second decision over 600,000 samples of loud audio shaped around the first grid point
// (target frame 162, eligible boundaries 1 … 181, fallback 207,360).
TEST(ChunkProcessorPlanningTests, DecisionAtTheFirstGridPoint) {
  constexpr std::int64_t total = 600000;
  struct Row {
    const char* name;
    std::vector<std::pair<std::pair<int, int>, float>> frames;  // inclusive ranges and levels
    float background;
    ChunkStartDecision withoutWarmup;
    ChunkStartDecision withWarmup;
  };
  const Row rows[] = {
      // A pause after the grid point, speech one frame after it: a warm-up is wanted.
      {"pause, speech follows",
       {{{164, 165}, 0.0f}},
       kLoud,
       {165 * kFrame, false, true},
       {165 * kFrame, true, true}},
      {"pause, 0.2 s of silence follows",
       {{{164, 168}, 0.0f}},
       kLoud,
       {165 * kFrame, false, true},
       {165 * kFrame, false, true}},
      // Before the grid point, the grid point and the far end of a window from the pause loud.
      {"pause before the grid, loud reach",
       {{{149, 150}, 0.0f}},
       kLoud,
       {150 * kFrame, false, true},
       {kStride, false, false}},
      {"pause before the grid, quiet reach",
       {{{149, 150}, 0.0f}, {{330, 331}, 0.0f}},
       kLoud,
       {150 * kFrame, false, true},
       {150 * kFrame, true, true}},
      // Silence with a few loud frames: a silent median keeps the pause whatever is loud.
      {"silent median",
       {{{113, 113}, kLoud}, {{161, 162}, kLoud}, {{292, 293}, kLoud}},
       0.0f,
       {112 * kFrame, false, true},
       {112 * kFrame, true, true}},
      // No clear pause within 4 s: a boundary quiet enough within 0.48 s, else the grid point.
      {"quieter point", {{{157, 158}, std::sqrt(0.003f)}}, kLoud, {158 * kFrame, false, false},
       {158 * kFrame, false, false}},
      {"not quiet enough", {{{157, 158}, std::sqrt(0.004f)}}, kLoud, {kStride, false, false},
       {kStride, false, false}},
      {"pause beyond 4 s", {{{100, 101}, 0.0f}}, kLoud, {kStride, false, false},
       {kStride, false, false}},
      {"uniform", {}, kLoud, {kStride, false, false}, {kStride, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> levels = levelsOf(total, row.background);
    for (const auto& [range, level] : row.frames) setFrames(levels, range.first, range.second, level);
    const ChunkProcessor processor = processorOf(samplesOf(levels, total));
    for (bool warmup : {false, true}) {
      const auto decisions = processor.silenceAlignedChunkStarts(kChunk, kStride, warmup, false);
      SCOPED_TRACE(describe(decisions));
      ASSERT_GE(decisions.size(), 2u);
      EXPECT_EQ(decisions[0], (ChunkStartDecision{0, false, false}));
      EXPECT_EQ(decisions[1], warmup ? row.withWarmup : row.withoutWarmup);
    }
  }
}

TEST(ChunkProcessorPlanningTests, SilenceAlignedStartsAcrossARecording) {
  // Equal scores pick the earliest boundary: in silence, 50 frames before each grid point.
  const ChunkProcessor silent = processorOf(std::vector<float>(480000, 0.0f));
  for (bool warmup : {false, true}) {
    EXPECT_EQ(silent.silenceAlignedChunkStarts(kChunk, kStride, warmup, false),
              (std::vector<ChunkStartDecision>{
                  {0, false, false}, {143360, false, true}, {350720, false, true}}));
  }
  // The grid advances from the previous target whatever start was chosen.
  const ChunkProcessor loud = processorOf(constantRmsSamples(700000, kLoud));
  EXPECT_EQ(loud.silenceAlignedChunkStarts(kChunk, kStride, true, false),
            (std::vector<ChunkStartDecision>{
                {0, false, false}, {207360, false, false}, {414720, false, false},
                {622080, false, false}}));
  // A stride reaching the end leaves only the first start.
  EXPECT_EQ(loud.silenceAlignedChunkStarts(kChunk, 700000, true, true),
            (std::vector<ChunkStartDecision>{{0, false, false}}));
  // A start that would not advance (the window is shorter than its six-frame margin) is the
  // previous start plus the stride.
  const ChunkProcessor tiny = processorOf(constantRmsSamples(7000, kLoud));
  EXPECT_EQ(tiny.silenceAlignedChunkStarts(5120, 2560, true, false),
            (std::vector<ChunkStartDecision>{
                {0, false, false}, {2560, false, false}, {5120, false, false}}));
  EXPECT_EQ(tiny.silenceAlignedChunkStarts(5120, 4000, true, false),
            (std::vector<ChunkStartDecision>{{0, false, false}, {4000, false, false}}));
}

TEST(ChunkProcessorPlanningTests, LatePausesCutWindowsAndReanchorTheGrid) {
  constexpr std::int64_t total = 600000;
  std::vector<float> levels = levelsOf(total, kLoud);
  setFrames(levels, 170, 173, 0.0f);
  const ChunkProcessor processor = processorOf(samplesOf(levels, total));
  const std::vector<ChunkStartDecision> expected{
      {0, false, false}, {220160, false, true}, {427520, false, false}};
  EXPECT_EQ(processor.silenceAlignedChunkStarts(kChunk, kStride, false, true), expected);

  // A v3 model without mel chunk context and with a ladder: the first window's audio ends at
  // the cut, and the final window decodes earlier audio instead of silence past the end.
  const std::vector<PlannedWindow> plan = processor.planWindows(false, AsrModelVersion::v3, true);
  EXPECT_EQ(plan, (std::vector<PlannedWindow>{
                      {0, 0, 0, 0, 239360, 220160, false},
                      {1, 220160, 0, 0, 459520, 459520, false},
                      {2, 427520, 66560, 0, 600000, 600000, true},
                  }));
  EXPECT_EQ(ChunkProcessor::windowFrames(plan[2]), (WindowFrames{282, 468}));
  // Without a ladder the same pause is no cut.
  const auto withoutLadder = processor.planWindows(false, AsrModelVersion::v3, false);
  ASSERT_EQ(withoutLadder.size(), 3u);
  EXPECT_EQ(withoutLadder[0].audioEnd, 239360);
}

TEST(ChunkProcessorPlanningTests, WorkedWindowPlans) {
  const ChunkProcessor processor = processorOf(std::vector<float>(300000, 0.0f));
  const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
  const auto decisions = processor.regularChunkStarts(layout.strideSamples);
  ASSERT_EQ(decisions.size(), 2u);

  const auto plain = processor.windowPlan(layout, decisions, 300000, false, false);
  EXPECT_EQ(plain, (std::vector<PlannedWindow>{{0, 0, 0, 0, 239360, 239360, false},
                                               {1, 207360, 0, 0, 300000, 300000, true}}));

  // Speech to the end: the final window is filled with 114 frames of earlier audio.
  const auto aware = processor.windowPlan(layout, decisions, 300000, true, false);
  ASSERT_EQ(aware.size(), 2u);
  EXPECT_EQ(aware[1], (PlannedWindow{1, 207360, 145920, 0, 300000, 300000, true}));
  EXPECT_EQ(ChunkProcessor::windowFrames(aware[1]), (WindowFrames{48, 234}));

  // Speech ending at 250,000: the window ends at its decode length and is not last; the next
  // start lies past the end.
  const auto early = processor.windowPlan(layout, decisions, 250000, true, false);
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[1], (PlannedWindow{1, 207360, 195840, 0, 250880, 250880, false}));

  // Decisions that run out continue on the stride.
  const ChunkProcessor longer = processorOf(std::vector<float>(500000, 0.0f));
  EXPECT_EQ(longer.windowPlan(layout, {{0, false, false}}, 500000, false, false),
            (std::vector<PlannedWindow>{{0, 0, 0, 0, 239360, 239360, false},
                                        {1, 207360, 0, 0, 446720, 446720, false},
                                        {2, 414720, 0, 0, 500000, 500000, true}}));
  // A single window of a speech-aware version ends its audio at the speech end.
  const ChunkProcessor single = processorOf(std::vector<float>(200000, 0.0f));
  EXPECT_EQ(single.windowPlan(layout, {{0, false, false}}, 150000, true, false),
            (std::vector<PlannedWindow>{{0, 0, 0, 0, 200000, 150000, true}}));
  EXPECT_EQ(single.windowPlan(layout, {{0, false, false}}, 150000, false, false),
            (std::vector<PlannedWindow>{{0, 0, 0, 0, 200000, 200000, true}}));

  // Nothing to plan.
  EXPECT_TRUE(processorOf({}).windowPlan(layout, {}, 0, true, false).empty());
  EXPECT_TRUE(processor.windowPlan(layout, {{300000, false, false}}, 300000, true, false).empty());
}

TEST(ChunkProcessorPlanningTests, ContextAndWarmupOfLaterWindows) {
  constexpr std::int64_t total = 600000;
  // Mel chunk context: regular starts, mel context for later windows, except the final one
  // of a speech-aware version, which takes a warm-up instead.
  const ChunkProcessor loud = processorOf(constantRmsSamples(total, kLoud));
  const auto context = loud.planWindows(true, AsrModelVersion::v3, false);
  EXPECT_EQ(context, (std::vector<PlannedWindow>{{0, 0, 0, 0, 238080, 238080, false},
                                                 {1, 206080, 0, 1280, 444160, 444160, false},
                                                 {2, 412160, 49920, 0, 600000, 600000, true}}));
  EXPECT_EQ(ChunkProcessor::windowFrames(context[1]), (WindowFrames{161, 347}));
  // Without a version the starts are regular and nothing is speech-aware.
  const auto unknown = loud.planWindows(false, std::nullopt, false);
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown[2], (PlannedWindow{2, 414720, 0, 0, 600000, 600000, true}));

  // A warm-up prefix: a start that wants one decodes min(start, prefix) before it.
  std::vector<float> levels = levelsOf(total, kLoud);
  setFrames(levels, 164, 165, 0.0f);
  const ChunkProcessor prefixed = processorOf(samplesOf(levels, total), 3);
  const auto plan = prefixed.planWindows(false, AsrModelVersion::v3, false);
  ASSERT_GE(plan.size(), 2u);
  EXPECT_EQ(plan[1].start, 165 * kFrame);
  EXPECT_EQ(plan[1].warmupSamples, 3840);
  EXPECT_EQ(plan[1].contextSamples, 0);
  EXPECT_EQ(ChunkProcessor::windowFrames(plan[1]).decodeStart, 162);
}

TEST(ChunkProcessorPlanningTests, PlanAudioEndsAtItsLastToken) {
  // Planned audio for tdtJa whose last token lies in frame 380 of 400: the final window is
  // filled with earlier audio up to the speech end, so it stops short of the recording's end.
  const TokenPlan tokens{{10, 5, 0, 0}, {150, 6, 0, 0}, {380, 7, 0, 0}};
  const std::int64_t total = 400 * kFrame;
  const ChunkProcessor processor(arraySource(planAudio(tokens, static_cast<int>(total), 3072)));
  EXPECT_EQ(processor.speechEndSamples(), 381 * kFrame);
  const auto plan = processor.planWindows(true, AsrModelVersion::tdtJa, false);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan.back(), (PlannedWindow{2, 412160, 162560, 0, 381 * kFrame, 381 * kFrame, false}));
}

TEST(ChunkProcessorPlanningTests, ReadErrorsSurfaceUnchanged) {
  std::vector<float> levels = levelsOf(600000, kLoud);
  setFrames(levels, 170, 173, 0.0f);
  const auto audio = arraySource(samplesOf(levels, 600000));
  struct Row {
    const char* name;
    int failingRead;
    std::function<void(const ChunkProcessor&)> plan;
  };
  const Row rows[] = {
      {"speech end", 1, [](const ChunkProcessor& p) { p.speechEndSamples(); }},
      {"frame energies", 2, [](const ChunkProcessor& p) { p.frameEnergySums(); }},
      {"boundary scores", 5,
       [](const ChunkProcessor& p) { p.silenceAlignedChunkStarts(kChunk, kStride, true, false); }},
      {"late pauses", 1,
       [](const ChunkProcessor& p) { p.silenceAlignedChunkStarts(kChunk, kStride, true, true); }},
      {"whole plan", 40, [](const ChunkProcessor& p) { p.planWindows(false, AsrModelVersion::v3, false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChunkProcessor processor(std::make_shared<FailingSampleSource>(audio, row.failingRead));
    try {
      row.plan(processor);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.domain(), "TdtTests.SampleRead");
      EXPECT_EQ(error.errorDescription(), "read " + std::to_string(row.failingRead) + " failed");
    }
  }
}

}  // namespace
}  // namespace sonarelle::testing
