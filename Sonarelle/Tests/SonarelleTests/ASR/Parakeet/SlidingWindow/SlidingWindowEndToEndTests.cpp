// Planned speech through the builder-made TDT set: the recogniser streams it in small buffers
// and gives every planned token once, at its frame, with the text the tokens spell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "RecognizerTestSupport.h"
#include "SlidingWindowTestSupport.h"

namespace {

using sonarelle::SlidingWindowAsrManager;
using namespace sonarelle::testing;

// 40 s of words two to nine frames apart, some of two pieces.
TokenPlan fortySeconds() {
  const int words[] = {kThe, kCat, kSat, kDog, kRan, kX, kY};
  TokenPlan plan;
  int frame = 4;
  for (int i = 0; frame < 480; ++i) {
    plan.push_back({frame, words[i % 7], 0, i % 2});
    if (i % 5 == 1) plan.push_back({frame + 1, kS, 0, 0});
    if (i % 11 == 3) plan.push_back({frame + 2, kPeriod, 0, 0});
    frame += 3 + (i * 7) % 7;
  }
  return plan;
}

TEST(SlidingWindowEndToEndTests, PlannedSpeechStreamedInSmallBuffersGivesThePlan) {
  const TokenPlan plan = fortySeconds();
  const std::vector<float> audio = planAudio(plan, 40 * 16000, 8192);
  const ExpectedTokens expected = expectedTokens(plan);
  ASSERT_GT(expected.ids.size(), 80u);
  const auto reference = readableManager();
  const std::string expectedText = reference->convertTokensToText(expected.ids);
  for (const std::size_t bufferSize : {std::size_t{320}, std::size_t{7919}}) {
    SCOPED_TRACE(bufferSize);
    const auto manager = SlidingWindowAsrManager::make();
    manager->loadModels(readableModelSet(sonarelle::AsrModelVersion::v3));
    auto tokens = manager->tokenUpdates();
    manager->startStreaming();
    streamInBuffers(*manager, audio, bufferSize);
    EXPECT_EQ(manager->finish(), expectedText);

    // The subscriber's list, with every revision applied, is the plan at its frames.
    std::vector<sonarelle::TokenTiming> held;
    while (const auto update = tokens.next()) {
      ASSERT_EQ(static_cast<std::int64_t>(held.size()), update->revision.previousTokenCount);
      held.resize(static_cast<std::size_t>(update->revision.retainedTokenCount));
      held.insert(held.end(), update->tokens.begin(), update->tokens.end());
    }
    std::vector<int> ids;
    std::vector<double> starts;
    for (const auto& token : held) {
      ids.push_back(token.tokenId);
      starts.push_back(token.startTime);
    }
    EXPECT_EQ(ids, expected.ids);
    ASSERT_EQ(starts.size(), expected.frames.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_NEAR(starts[i], std::max(0, expected.frames[i] - 1) * 0.08, 1e-9) << i;
    }
    manager->cleanup();
  }
}

}  // namespace
