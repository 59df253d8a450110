// Seam-gap repair over plan-coded recordings: which gaps are probed, the windows that re-decode
// them, the probe budget, what is spliced in, and the deaf-edge encoder whose seam tokens only a
// re-decode hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Concurrency/Task.h"
#include "Logging/LogCapture.h"
#include "LongAudioTestSupport.h"
#include "TdtSampleSources.h"
#include "TdtWindowDoubles.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

constexpr int kFrame = 1280;
constexpr int kTwoMinutes = 120 * kSamplesPerSecond;

TokenList listOf(const TokenPlan& plan) {
  TokenList tokens;
  for (const PlannedToken& token : plan) {
    tokens.push_back({token.label, token.frame, planConfidence(token.confidenceClass), token.durationBin});
  }
  return tokens;
}

std::vector<std::string> repairLines(const platform::LogCapture& log) {
  return loggedLines(log, "ChunkProcessor", "Seam-gap repair");
}

// A recording (plan-coded audio) behind a recording source, and a pool over a v3 (or other)
// set whose preprocessor passes through a gate that knows passes by their first planned token.
struct RepairBench {
  RepairBench(std::vector<float> audio, AsrModelVersion version = AsrModelVersion::v3, int pool = 1)
      : source(std::make_shared<RecordingSampleSource>(arraySource(std::move(audio)))),
        processor(source) {
    AsrModels models = sharedTdtModelSet(version);
    gate = std::make_shared<WindowGate>(models.preprocessor, [](const std::vector<float>& pass) {
      for (std::size_t n = 0; n < pass.size(); n += kFrame) {
        if (const auto code = decodePlanValue(pass[n])) return code->label;
      }
      return -1;
    });
    models.preprocessor = gate;
    vocabulary = models.vocabulary;
    for (int i = 0; i < pool; ++i) workers.push_back(AsrManager::make(ASRConfig::default_(), models));
  }

  TokenList repair(const TokenList& tokens, std::optional<std::unordered_set<int>> safe,
                   std::vector<double> ladder = {}) const {
    return processor.repairSeamGaps(tokens, workers, 2, 240000, ladder, 0.5, 0.008f, safe,
                                    vocabulary, std::nullopt);
  }
  TokenList repair(const TokenList& tokens) const {
    return repair(tokens, ChunkProcessor::spliceSafeTokenIds(vocabulary));
  }
  // Reads other than the speech test's single frames.
  std::vector<SampleRead> placementReads() const {
    std::vector<SampleRead> reads;
    for (const SampleRead& read : source->reads()) {
      if (read.count != kFrame) reads.push_back(read);
    }
    return reads;
  }

  std::shared_ptr<RecordingSampleSource> source;
  ChunkProcessor processor;
  std::shared_ptr<WindowGate> gate;
  ChunkProcessor::Vocabulary vocabulary;
  ChunkProcessor::WorkerPool workers;
};

TEST(SeamGapRepairTests, ThresholdsComeFromTheRecordingsLoudness) {
  EXPECT_FLOAT_EQ(ChunkProcessor(arraySource(std::vector<float>(12800, 0.0f))).adaptiveSpeechRmsThreshold(),
                  0.008f);
  // Silent frames and a trailing part frame do not count; the 75th percentile of the rest is 0.01.
  const std::vector<float> levels{0.0f, 0.002f, 0.004f, 0.0f, 0.006f, 0.008f, 0.009f,
                                  0.0095f, 0.01f, 0.02f, 1.0f};
  const ChunkProcessor levelled(arraySource(frameLevelSamples(levels, 100)));
  EXPECT_NEAR(levelled.adaptiveSpeechRmsThreshold(), 0.003f, 1e-8);
  // Loud recordings are capped at 0.008, quiet ones raised to 0.0005.
  EXPECT_FLOAT_EQ(ChunkProcessor(arraySource(constantRmsSamples(12800, 0.5f))).adaptiveSpeechRmsThreshold(),
                  0.008f);
  EXPECT_FLOAT_EQ(ChunkProcessor(arraySource(constantRmsSamples(12800, 0.0001f))).adaptiveSpeechRmsThreshold(),
                  0.0005f);

  // Speech-like seconds: whole frames strictly above the threshold.
  const ChunkProcessor speech(arraySource(frameLevelSamples({0.01f, 0.01f, 0.002f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f})));
  EXPECT_DOUBLE_EQ(speech.speechLikeSeconds(0, 9 * kFrame, 0.003f), 8 * 0.08);
  EXPECT_DOUBLE_EQ(speech.speechLikeSeconds(0, 9 * kFrame - 1, 0.003f), 7 * 0.08);
}

TEST(SeamGapRepairTests, AGapIsProbedWhenLongEnoughAndHoldingHalfASecondOfSpeech) {
  // Tokens at 100 and 100 + 1 + gap; a planned token at 104 that the list lacks, loud blanks
  // around it.
  const auto bench = [](int gap, int speechFrames, bool withToken = true) {
    TokenPlan audioPlan{{100, 10, 0, 0}};
    if (withToken) audioPlan.push_back({104, 11, 0, 0});
    audioPlan.push_back({101 + gap, 12, 0, 0});
    std::set<int> speech;
    for (int f = 101; speech.size() < static_cast<std::size_t>(speechFrames) - (withToken ? 1 : 0); ++f) {
      if (f != 104) speech.insert(f);
    }
    return std::pair{audioPlan, planAudio(audioPlan, kTwoMinutes, 8192, speech)};
  };
  const TokenList list{{10, 100, 0.9f, 0}, {12, 108, 0.9f, 0}};

  {  // 7 frames of speech: probed and filled, with the log line.
    auto [plan, audio] = bench(7, 7);
    RepairBench repair(audio);
    platform::LogCapture log;
    EXPECT_EQ(repair.repair(list), (TokenList{{10, 100, 0.9f, 0}, {11, 104, 0.9f, 0}, {12, 108, 0.9f, 0}}));
    EXPECT_EQ(repairLines(log), (std::vector<std::string>{"Seam-gap repair: recovered 1 tokens in 8.08s\u20138.64s gap"}));
  }
  {  // 6 frames: too little speech.
    auto [plan, audio] = bench(7, 6);
    RepairBench repair(audio);
    EXPECT_EQ(repair.repair(list), list);
    EXPECT_TRUE(repair.gate->started().empty());
  }
  // The length test: 6 frames pass it (the speech test reads the gap), 5 do not. (v2: no
  // stretch before the first token is examined.)
  for (const auto& [gap, reads] : {std::pair{6, 6}, std::pair{5, 0}}) {
    SCOPED_TRACE(gap);
    auto [plan, audio] = bench(gap, gap, false);
    RepairBench repair(audio, AsrModelVersion::v2);
    EXPECT_EQ(repair.repair(listOf(plan)), listOf(plan));
    EXPECT_EQ(static_cast<int>(repair.source->reads().size()), reads);
  }
  // Without splice-safe ids a gap needs 18 frames.
  for (const auto& [gap, probed] : {std::pair{17, false}, std::pair{18, true}}) {
    SCOPED_TRACE(gap);
    auto [plan, audio] = bench(gap, gap, false);
    RepairBench repair(audio);
    repair.repair(listOf(plan), std::nullopt);
    EXPECT_EQ(!repair.gate->started().empty(), probed);
  }
  {  // A present but empty set of splice-safe ids examines nothing.
    auto [plan, audio] = bench(7, 7);
    RepairBench repair(audio);
    EXPECT_EQ(repair.repair(list, std::unordered_set<int>{}), list);
    EXPECT_TRUE(repair.source->reads().empty());
  }
}

TEST(SeamGapRepairTests, PlacementsAreTriedInOrderAndClampedToTheRecording) {
  const auto gapAudio = [](int first, int next, int total) {
    const TokenPlan plan{{first, 10, 0, 0}, {next, 12, 0, 0}};
    return std::pair{plan, planAudio(plan, total, 8192, frameRange(first + 1, next))};
  };
  constexpr int W = 239360;
  const struct {
    const char* name;
    int first, next, total;
    std::vector<SampleRead> reads;
  } cases[] = {
      {"17 frames: the padded gap", 100, 118, kTwoMinutes, {{101 * kFrame - 12800, 17 * kFrame + 25600}}},
      {"18 frames: start-aligned, centred, padded", 100, 119, kTwoMinutes,
       {{101 * kFrame, W}, {((101 * kFrame + 119 * kFrame) / 2 - W / 2) / kFrame * kFrame, W},
        {101 * kFrame - 12800, 18 * kFrame + 25600}}},
      {"in the first 0.8 s", 2, 12, kTwoMinutes, {{0, 9 * kFrame + 25600}}},
      // Moved left to end at the last sample, then rounded down to a whole frame.
      {"near the end", 1480, 1490, kTwoMinutes - 100,
       {{(kTwoMinutes - 100 - (9 * kFrame + 25600)) / kFrame * kFrame, 9 * kFrame + 25600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [plan, audio] = gapAudio(c.first, c.next, c.total);
    RepairBench repair(audio);
    repair.repair(listOf(plan));
    const std::vector<SampleRead> reads = repair.placementReads();
    ASSERT_EQ(reads.size(), c.reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].offset, c.reads[i].offset) << i;
      // A read never reaches past the recording.
      EXPECT_EQ(reads[i].count, std::min<std::int64_t>(c.reads[i].count, c.total - c.reads[i].offset)) << i;
    }
    // Every placement that found nothing was decoded, one pass each.
    EXPECT_EQ(repair.gate->started().size(), c.reads.size());
  }
  // A ladder limits the window: a 5 s rung gives windows of 79,360 samples.
  auto [plan, audio] = gapAudio(100, 119, kTwoMinutes);
  RepairBench laddered(audio);
  laddered.repair(listOf(plan), ChunkProcessor::spliceSafeTokenIds(laddered.vocabulary), {5.0, 10.0});
  EXPECT_EQ(laddered.placementReads().front().count, 79360);
}

TEST(SeamGapRepairTests, TheStretchBeforeTheFirstTokenIsExaminedForTheV3FamilyOnly) {
  const TokenPlan audioPlan{{20, 11, 0, 0}, {50, 12, 0, 0}, {60, 13, 0, 0}};
  const std::vector<float> audio = planAudio(audioPlan, kTwoMinutes, 8192, frameRange(10, 30));
  const TokenList list{{12, 50, 0.9f, 0}, {13, 60, 0.9f, 0}};
  RepairBench v3(audio);
  EXPECT_EQ(v3.repair(list), (TokenList{{11, 20, 0.9f, 0}, {12, 50, 0.9f, 0}, {13, 60, 0.9f, 0}}));
  EXPECT_EQ(v3.placementReads().front().offset, 0);
  EXPECT_EQ(v3.placementReads().front().count, 50 * kFrame);
  RepairBench v2(audio, AsrModelVersion::v2);
  EXPECT_EQ(v2.repair(list), list);
  EXPECT_TRUE(v2.gate->started().empty());
}

TEST(SeamGapRepairTests, TheBudgetAllowsTwelveProbesAMinuteAndAGapStartIsProbedOnce) {
  // Gaps of 15 frames full of speech without tokens, every 16 frames.
  const auto gaps = [](int total, int count) {
    TokenPlan plan;
    std::set<int> speech;
    for (int k = 0; k <= count; ++k) {
      plan.push_back({10 + 16 * k, 1 + k, 0, 0});
      if (k < count) {
        for (int f = 11 + 16 * k; f < 10 + 16 * (k + 1); ++f) speech.insert(f);
      }
    }
    return std::pair{plan, planAudio(plan, total, 8192, speech)};
  };
  for (const auto& [minutes, probes] : {std::pair{2, 32}, std::pair{3, 36}}) {
    SCOPED_TRACE(minutes);
    auto [plan, audio] = gaps(minutes * 60 * kSamplesPerSecond, 40);
    RepairBench repair(audio);
    EXPECT_EQ(repair.repair(listOf(plan)), listOf(plan));
    EXPECT_EQ(static_cast<int>(repair.gate->started().size()), probes);
  }

  // One gap is filled in the first pass, another stays empty: the second pass finds it again
  // and leaves it, so it is decoded once.
  const TokenPlan audioPlan{{100, 10, 0, 0}, {104, 11, 0, 0}, {108, 12, 0, 0}, {300, 20, 0, 0}, {315, 21, 0, 0}};
  std::set<int> speech = frameRange(301, 315);
  for (int f : {101, 102, 103, 105, 106, 107}) speech.insert(f);
  RepairBench repair(planAudio(audioPlan, kTwoMinutes, 8192, speech));
  const TokenList list{{10, 100, 0.9f, 0}, {12, 108, 0.9f, 0}, {20, 300, 0.9f, 0}, {21, 315, 0.9f, 0}};
  EXPECT_EQ(repair.repair(list).size(), 5u);
  const std::vector<int> started = repair.gate->started();
  EXPECT_EQ(std::count(started.begin(), started.end(), 20), 1);
}

TEST(SeamGapRepairTests, AFailingReDecodeCancelsTheOthersAndIsThrown) {
  // Three gaps of speech, each holding a token the list lacks; two workers.
  TokenPlan audioPlan;
  std::set<int> speech;
  TokenList list;
  for (int k = 0; k < 3; ++k) {
    const int at = 200 + 300 * k;
    audioPlan.push_back({at, 10 + 3 * k, 0, 0});
    audioPlan.push_back({at + 4, 11 + 3 * k, 0, 0});
    audioPlan.push_back({at + 8, 12 + 3 * k, 0, 0});
    for (int f : {1, 2, 3, 5, 6, 7}) speech.insert(at + f);
    list.push_back({10 + 3 * k, at, 0.9f, 0});
    list.push_back({12 + 3 * k, at + 8, 0.9f, 0});
  }
  RepairBench repair(planAudio(audioPlan, kTwoMinutes, 8192, speech), AsrModelVersion::v3, 2);
  repair.gate->hold({10, 13});
  std::string error;
  platform::Task run([&] { error = thrownDescription([&] { repair.repair(list); }); });
  ASSERT_TRUE(repair.gate->waitUntilHeld(2));
  repair.gate->failOn(13, std::make_exception_ptr(ASRError::processingFailed("re-decode broke")));
  repair.gate->release(13);
  run.value();
  EXPECT_EQ(error, "ASR processing failed: re-decode broke");
  // The third probe never started: its worker was the failing one's, freed only by the failure.
  const std::vector<int> started = repair.gate->started();
  EXPECT_EQ(std::count(started.begin(), started.end(), 16), 0);
}

TEST(SeamGapRepairTests, TokensADeafEncoderLosesAtTheSeamsAreRestored) {
  // Speech in every frame, a token every four; the encoder hears neither the first nor the last
  // 24 frames of any pass, so both windows of a seam miss the tokens in its middle.
  const int samples = 60 * kSamplesPerSecond;
  const int frames = samples / kFrame;
  const TokenPlan plan = spreadPlan(frames - 30, 4, 40);
  std::set<int> speech = frameRange(0, frames);
  for (const PlannedToken& token : plan) speech.erase(token.frame);
  const std::vector<float> audio = planAudio(plan, samples, 8192, speech);
  AsrModels models = sharedTdtModelSet(AsrModelVersion::v3);
  models.encoder = std::make_shared<DeafEdgeEncoder>(models.encoder, 24);

  const auto transcribe = [&](bool repair) {
    const auto manager = AsrManager::make(longAudioConfig(2, false, repair), models);
    TdtDecoderState state = TdtDecoderState::make(2);
    return idFrames(manager->transcribe(audio, state));
  };
  const IdFrames unrepaired = transcribe(false);
  EXPECT_LT(unrepaired.size() + 8, plan.size());
  platform::LogCapture log;
  EXPECT_EQ(firstDifference(transcribe(true), idFrames(plan)), "same");
  EXPECT_FALSE(repairLines(log).empty());
}

}  // namespace
}  // namespace sonarelle::testing
