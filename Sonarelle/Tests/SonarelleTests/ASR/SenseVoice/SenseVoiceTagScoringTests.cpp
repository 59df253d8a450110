/*
 * Tests the two halves of tag scoring without any model: picking the language, emotion and event
 * candidates out of a vocabulary, and turning a row of logits into ranked probabilities over such
 * candidates. A candidate's id doubles as its index into the row.
 */
#include "ASR/SenseVoice/SenseVoiceTagScoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonarelle {
namespace {

using SenseVoiceTagScoring::Candidate;
using SenseVoiceTagScoring::Candidates;

// Drops the ids but keeps the order, which is part of what the tests compare.
std::vector<std::string> tagsOf(const std::vector<Candidate>& candidates) {
  std::vector<std::string> tags;
  for (const auto& candidate : candidates) tags.push_back(candidate.tag);
  return tags;
}

TEST(SenseVoiceTagScoringTests, CandidatesFollowTheListsAndTheIds) {
  // Among the entries that must not become a language are an empty name, a piece without markers,
  // one with no closing marker, and names with an upper-case letter, including the non-ASCII Ü.
  const std::unordered_map<int, std::string> vocabulary = {
      {2, "<|zh|>"},      {1, "<|en|>"},       {9, "<|withitn|>"},  {10, "<|woitn|>"},
      {4, "<|SAD|>"},     {3, "<|HAPPY|>"},    {5, "<|Speech|>"},   {6, "<|BGM|>"},
      {7, "<||>"},        {8, "<|Zh|>"},       {11, "<|ko|>"},      {12, "hello"},
      {13, "<|ja"},       {20, "<|yue|>"},     {19, "<|yue|>"},     {14, "<|Event_UNK|>"},
      {15, "<|ünï|>"},    {16, "<|Ünï|>"}};
  const Candidates candidates(vocabulary);
  // Emotion and event names absent from the vocabulary are simply left out, so these lists may be
  // short or empty.
  EXPECT_EQ(tagsOf(candidates.emotion), (std::vector<std::string>{"HAPPY", "SAD"}));
  EXPECT_EQ(tagsOf(candidates.event), (std::vector<std::string>{"Speech", "BGM", "Event_UNK"}));
  // By ascending id, "itn" names and names with any upper-case letter left out; the lower of
  // two ids of one piece stands for it.
  EXPECT_EQ(candidates.language,
            (std::vector<Candidate>{{1, "en"}, {2, "zh"}, {11, "ko"}, {15, "ünï"}, {19, "yue"}}));

  const Candidates none(std::unordered_map<int, std::string>{{0, "<unk>"}, {1, "<|en|>"}});
  EXPECT_TRUE(none.emotion.empty());
  EXPECT_TRUE(none.event.empty());
}

TEST(SenseVoiceTagScoringTests, ScoresAreASoftmaxOverTheCandidatesAlone) {
  const std::vector<Candidate> three = {{0, "a"}, {1, "b"}, {2, "c"}};
  // The exponentials are 1, 1 and 2, so c gets 2/4 and the others 1/4 each. The logit of 50
  // belongs to no candidate and would swamp the rest if it were counted. Results run from highest
  // to lowest, and the tie keeps candidate order.
  const auto scores = SenseVoiceTagScoring::score({0.0f, 0.0f, std::log(2.0f), 50.0f}, three);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].tag, "c");
  EXPECT_EQ(scores[1].tag, "a");
  EXPECT_EQ(scores[2].tag, "b");
  EXPECT_NEAR(scores[0].probability, 0.5f, 1e-6f);
  EXPECT_NEAR(scores[1].probability, 0.25f, 1e-6f);
  EXPECT_EQ(scores[1].probability, scores[2].probability);
}

TEST(SenseVoiceTagScoringTests, UnscorableCandidatesTakeNoShare) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Candidate> candidates = {{0, "inf"}, {1, "nan"}, {2, "x"}, {3, "y"}, {9, "past"}, {-1, "neg"}};
  // The row has four logits, so ids 9 and -1 lie outside it, and the infinite and NaN entries are
  // dropped before the sum. The two equal logits left share the whole probability.
  const auto scores = SenseVoiceTagScoring::score({inf, nan, 1.0f, 1.0f}, candidates);
  EXPECT_EQ(scores, (std::vector<SenseVoiceTagScore>{{"x", 0.5f}, {"y", 0.5f}}));

  // With no usable candidate the result is empty, which also avoids dividing by a zero sum.
  EXPECT_TRUE(SenseVoiceTagScoring::score({1.0f, 2.0f}, {}).empty());
  EXPECT_TRUE(SenseVoiceTagScoring::score({inf, nan}, {{0, "inf"}, {1, "nan"}, {5, "past"}}).empty());
  EXPECT_TRUE(SenseVoiceTagScoring::score({}, {{0, "a"}}).empty());
  // −∞ is finite for no one either.
  EXPECT_EQ(SenseVoiceTagScoring::score({-inf, 3.0f}, {{0, "low"}, {1, "high"}}),
            (std::vector<SenseVoiceTagScore>{{"high", 1.0f}}));
}

}  // namespace
}  // namespace sonarelle
