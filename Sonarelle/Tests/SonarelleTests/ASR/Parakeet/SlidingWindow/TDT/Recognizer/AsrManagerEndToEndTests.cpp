// Planned audio through the builder-made sets: one window per version with exact text and
// timings, a minute decoded window by window as a streaming caller does, and two transcriptions
// interleaving on one recogniser.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ModelRuntime/MLModel.h"
#include "RecognizerTestSupport.h"

namespace {

using sonarelle::ASRConfig;
using sonarelle::AsrManager;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::ASRResult;
using sonarelle::TdtDecoderState;
using namespace sonarelle::testing;

// 10 s of speech: "the cats sat. dog ran w500 x y".
const TokenPlan kTenSeconds{{3, kThe, 2, 0},   {8, kCat, 1, 1},    {9, kS, 0, 0},
                            {30, kSat, 4, 0},  {40, kPeriod, 0, 2}, {60, kDog, 3, 0},
                            {64, kRan, 0, 1},  {80, 500, 1, 0},    {100, kX, 2, 0},
                            {120, kY, 0, 0}};

TEST(AsrManagerEndToEndTests, TenSecondsOfPlannedSpeechGiveThePlanInEveryVersion) {
  // Starts one frame before the planned frame; ends after the duration, or at the next start.
  const struct {
    int tokenId;
    const char* text;
    double start;
    double end;
  } expected[] = {{kThe, " the", 0.16, 0.32},  {kCat, " cat", 0.56, 0.64}, {kS, "s", 0.64, 2.32},
                  {kSat, " sat", 2.32, 2.64},  {kPeriod, ".", 3.12, 4.72}, {kDog, " dog", 4.72, 4.96},
                  {kRan, " ran", 5.04, 6.32},  {500, " w500", 6.32, 6.40}, {kX, " x", 7.92, 8.08},
                  {kY, " y", 9.52, 9.60}};
  for (AsrModelVersion version :
       {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtJa, AsrModelVersion::tdtCtc110m}) {
    SCOPED_TRACE(version.repo().folderName());
    const auto manager = readableManager(version);
    TdtDecoderState state = TdtDecoderState::make(version.decoderLayers());
    const ASRResult result = manager->transcribe(planAudio(kTenSeconds, 160000, version.blankId()), state);
    EXPECT_EQ(result.text, "the cats sat. dog ran w500 x y");
    EXPECT_DOUBLE_EQ(result.duration, 10.0);
    EXPECT_FLOAT_EQ(result.confidence, (7 * 0.9f + 2 * 0.7f + 0.6f) / 10);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE(i);
      const sonarelle::TokenTiming& timing = (*result.tokenTimings)[i];
      EXPECT_EQ(timing.tokenId, expected[i].tokenId);
      EXPECT_EQ(timing.token, expected[i].text);
      EXPECT_NEAR(timing.startTime, expected[i].start, 1e-9);
      EXPECT_NEAR(timing.endTime, expected[i].end, 1e-9);
    }
    EXPECT_EQ(state.lastToken, kY);
  }
}

// A minute of words of one to three pieces, some followed by a full stop, two to eight frames
// apart; the same plan on every run.
constexpr int kMinuteFrames = 750;
constexpr int kFirstWordId = 300;   // "▁w300" … "▁w599" start words
constexpr int kFirstPieceId = 700;  // "c700" … "c749" continue them

TokenPlan minuteOfWords() {
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  TokenPlan plan;
  int frame = 2;
  int previous = -1;
  const auto add = [&](int label) {
    if (label == previous) ++label;
    plan.push_back({frame, label, 0, static_cast<int>(next(2))});
    previous = label;
  };
  while (frame < kMinuteFrames - 12) {
    add(kFirstWordId + static_cast<int>(next(300)));
    const std::uint32_t pieces = next(3);
    for (std::uint32_t p = 0; p < pieces; ++p) {
      frame += 1 + static_cast<int>(next(2));
      add(kFirstPieceId + static_cast<int>(next(50)));
    }
    if (next(6) == 0) {
      frame += 1;
      add(kPeriod);
    }
    frame += 2 + static_cast<int>(next(7));
  }
  // Durations up to two frames that never reach the next token.
  for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
    plan[i].durationBin = std::min(static_cast<int>(next(3)), plan[i + 1].frame - plan[i].frame);
  }
  return plan;
}

TEST(AsrManagerEndToEndTests, AMinuteInOverlappingWindowsGivesEachPlannedTokenOnceAtItsFrame) {
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  for (int id = kFirstPieceId; id < kFirstPieceId + 50; ++id) {
    std::string piece = "c";
    piece += std::to_string(id);
    models.vocabulary[id] = piece;
  }
  const auto manager = AsrManager::make(ASRConfig::default_(), models);
  const TokenPlan plan = minuteOfWords();
  const std::vector<float> audio = planAudio(plan, kMinuteFrames * kSamplesPerEncoderFrame, 8192);

  // The caller's transcript, as the sliding-window recogniser keeps it: windows of 15 s every
  // 10 s, each restarted at the transcript's last word, its published tokens as the floor.
  constexpr int kHopFrames = 125;
  std::vector<int> tokens;
  std::vector<int> frames;
  TdtDecoderState state = TdtDecoderState::make(2);
  int restartsThatReplaced = 0;
  for (int offset = 0;; offset += kHopFrames) {
    const std::size_t begin = static_cast<std::size_t>(offset) * kSamplesPerEncoderFrame;
    const std::size_t end = std::min(audio.size(), begin + sonarelle::ASRConstants::maxModelSamples);
    const bool last = end == audio.size();
    const int published = manager->stableStreamingTokenCount(tokens);
    const auto chunk = manager->transcribeChunk({audio.begin() + begin, audio.begin() + end}, state,
                                                tokens, frames, offset, last, std::nullopt, published);
    ASSERT_LE(chunk.droppedPreviousTokens, static_cast<int>(tokens.size()) - published);
    restartsThatReplaced += chunk.droppedPreviousTokens > 0;
    tokens.resize(tokens.size() - static_cast<std::size_t>(chunk.droppedPreviousTokens));
    frames.resize(frames.size() - static_cast<std::size_t>(chunk.droppedPreviousTokens));
    tokens.insert(tokens.end(), chunk.tokens.begin(), chunk.tokens.end());
    for (int frame : chunk.timestamps) frames.push_back(frame + offset);
    if (last) break;
  }
  const ExpectedTokens expected = expectedTokens(plan);
  EXPECT_EQ(tokens, expected.ids);
  EXPECT_EQ(frames, expected.frames);
  EXPECT_GT(plan.size(), 150u);
  // At least one window ended inside a word, which the next window's decode replaced.
  EXPECT_GE(restartsThatReplaced, 1);
}

// Holds the first two predictions until both have begun, so two transcriptions can only finish
// when the actor lets the second in while the first one's model runs.
class RendezvousModel : public platform::MLModel {
 public:
  explicit RendezvousModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

  bool met() const {
    std::lock_guard lock(mutex_);
    return arrived_ >= 2;
  }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    {
      std::unique_lock lock(mutex_);
      if (arrived_ < 2 && ++arrived_ < 2) {
        arrivals_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= 2; });
      }
      arrivals_.notify_all();
    }
    return inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::condition_variable arrivals_;
  int arrived_ = 0;
};

TEST(AsrManagerEndToEndTests, TwoTranscriptionsInterleaveOnOneRecogniser) {
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  auto preprocessor = std::make_shared<RendezvousModel>(models.preprocessor);
  models.preprocessor = preprocessor;
  const auto manager = AsrManager::make(ASRConfig::default_(), models);
  const TokenPlan plans[2] = {{{5, kThe, 1, 0}, {12, kCat, 0, 0}, {30, kSat, 0, 0}},
                              {{4, kDog, 0, 1}, {20, kRan, 2, 0}, {50, kX, 0, 0}, {51, kY, 0, 0}}};
  const char* texts[2] = {"the cat sat", "dog ran x y"};
  std::string results[2][3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<float> audio = planAudio(plans[i], 80000, 8192);
      TdtDecoderState state = TdtDecoderState::make(2);
      for (std::string& result : results[i]) {
        result = manager->transcribe(audio, state).text;
        if (i == 1) manager->convertTokensToText({kThe});  // the actor answers meanwhile
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(preprocessor->met());
  for (int i = 0; i < 2; ++i) {
    for (const std::string& result : results[i]) EXPECT_EQ(result, texts[i]);
  }
}

}  // namespace
