// The spotter-anchored rescue and finalisation, through the term-centric pass of a rescorer with
// one term, on hand-built frames of 0.125 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Logging/LogCapture.h"
#include "RescoringPassSupport.h"

namespace sonarelle {
namespace {

using namespace testing;
using Rescorer = VocabularyRescorer;
using Outcome = Rescorer::LegacyApplicationOutcome;
using Origin = Rescorer::CandidateOrigin;

// Exact in binary, so the times expected in the log lines and the distance limit can be hit
// precisely: frame 16 is 2.0 s.
constexpr double kFrame = 0.125;
constexpr double kMargin = 0.5;

// With a single term in the vocabulary, each candidate in these tests is about "kelso". termFloor
// is the similarity floor of the term itself, separate from the floors in the configuration.
Rescorer kelsoRescorer(PassRescorerOptions options = {}, std::optional<float> termFloor = std::nullopt) {
  return passRescorer({passTerm("kelso", CtcFixtureTerms::kelso, termFloor)}, options);
}

// Returns each candidate that was evaluated, losers included, where ctcTokenRescore would show
// just the replacements. The tests use it to tell "not tried" from "tried and lost".
Rescorer::CandidateEvidenceOutput evidenceOf(const Rescorer& rescorer, const std::vector<SpokenWord>& words,
                                             const LogProbs& logProbs) {
  return rescorer.ctcTokenEvaluateCandidates(passText(words), passTimings(words), logProbs, kFrame, 3.0f, kMargin,
                                             0.5f);
}

std::vector<std::string> rescorerLines(const platform::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    // Other categories may log during the same capture; they are left out, and the order of the
    // rest is kept.
    if (record.category == "VocabularyRescorer") lines.push_back(record.message);
  }
  return lines;
}

// The whole line must match, so a change in wording, spacing or decimals of a debug message fails
// the tests that use this.
bool logged(const platform::LogCapture& capture, const std::string& line) {
  const std::vector<std::string> lines = rescorerLines(capture);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// "kelso" spoken at frames 16 and 17: a detection from 2.0 s to 2.25 s, midpoint 2.125 s.
const LogProbs kDetectionAt2 = passFrames(40, {{16, CtcFixtureTerms::kelso}});

TEST(VocabularyRescorerRescueTests, ADetectionOverNoWordAnchorsOnTheNearestWithinHalfASecond) {
  struct Case {
    double distance;  // seconds between the midpoints
    bool anchored;
    std::string line;
  };
  // The word lasts 0.25 s, as long as the detection. At a distance of 0.375 s it runs from 2.375 s
  // to 2.625 s, past the detection's end at 2.25 s, so nothing overlaps. Half a second is still
  // accepted, 0.625 s is not. The printed distances round ties to the even digit: 0.375 gives
  // 0.38, 0.625 gives 0.62.
  const std::vector<Case> cases = {
      {0.375, true, "  [SPOTTER-RESCUE] detection 2.00\u20132.25s overlaps no word; using nearest 'cola' (0.38s away)"},
      {0.5, true, "  [SPOTTER-RESCUE] detection 2.00\u20132.25s overlaps no word; using nearest 'cola' (0.50s away)"},
      {0.625, false,
       "  [SPOTTER-RESCUE] detection 2.00\u20132.25s overlaps no word; nearest 'cola' is 0.62s away (> 0.50s), skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    platform::LogCapture capture;
    // Placed from the detection's midpoint of 2.125 s, so that distance is exactly what the rescue
    // measures.
    const double middle = 2.125 + c.distance;
    const auto evidence = evidenceOf(kelsoRescorer({.debug = true}), {{"cola", middle - 0.125, middle + 0.125}},
                                     kDetectionAt2);
    ASSERT_EQ(evidence.candidates.size(), c.anchored ? 1u : 0u);
    EXPECT_TRUE(logged(capture, c.line));
    // A skipped detection has no candidate to look at; its log line was already checked.
    if (!c.anchored) continue;
    EXPECT_EQ(evidence.candidates[0].origin, Origin::spotterRescue);
    EXPECT_EQ(evidence.candidates[0].basePhrase, "cola");
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::applied);
  }
}

TEST(VocabularyRescorerRescueTests, SpansOfTheDetection) {
  // "kelso" spoken from 1.0 s to 3.0 s: ▁kel at frame 8, so at frame 23, blanks between.
  const LogProbs long2s = passFrames(40, {{8, {14}}, {23, {15}}});
  // Two detections of "kelso" over one word: the second is not tried again.
  const LogProbs twice = passFrames(40, {{8, CtcFixtureTerms::kelso}, {12, CtcFixtureTerms::kelso}});
  struct Case {
    const char* name;
    std::vector<SpokenWord> words;
    // Points at one of the two matrices above, which several cases share and which must outlive
    // the list.
    const LogProbs* logProbs;
    std::vector<std::string> phrases;
  };
  // Frame 23 ends at 24 x 0.125 = 3.0 s, so long2s is a detection from 1.0 s to 3.0 s. Four words
  // of half a second fill it and are tried as one phrase; five words of 0.4 s are too many and
  // give nothing. Where "ran" lies before the detection, the run breaks after "cat" and "tan" is
  // not joined across the gap. Stopwords are refused only when the span holds nothing else.
  const std::vector<Case> cases = {
      {"four words", {{"cat", 1.0, 1.5}, {"ran", 1.5, 2.0}, {"tan", 2.0, 2.5}, {"nat", 2.5, 3.0}}, &long2s,
       {"cat ran tan nat"}},
      {"five words",
       {{"cat", 1.0, 1.4}, {"ran", 1.4, 1.8}, {"tan", 1.8, 2.2}, {"nat", 2.2, 2.6}, {"rat", 2.6, 3.0}}, &long2s,
       {}},
      {"up to the first word after the end", {{"cat", 0.5, 1.5}, {"ran", 1.5, 2.0}, {"nat", 3.5, 4.0}}, &long2s,
       {"cat ran"}},
      {"past the words that end before it",
       {{"the", 0.0, 0.4}, {"dog", 0.4, 0.9}, {"cat", 1.0, 2.0}, {"ran", 2.0, 3.0}, {"off", 3.5, 4.0}}, &long2s,
       {"cat ran"}},
      {"the first run of consecutive words", {{"cat", 1.0, 1.5}, {"ran", 0.25, 0.5}, {"tan", 2.0, 2.5}}, &long2s,
       {"cat"}},
      {"one word under two detections", {{"cola", 0.875, 1.875}}, &twice, {"cola"}},
      {"a stopword alone", {{"can", 1.0, 3.0}}, &long2s, {}},
      {"stopwords only", {{"can", 1.0, 2.0}, {"on", 2.0, 3.0}}, &long2s, {}},
      {"a stopword and a content word", {{"can", 1.0, 2.0}, {"cat", 2.0, 3.0}}, &long2s, {"can cat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto evidence = evidenceOf(kelsoRescorer(), c.words, *c.logProbs);
    std::vector<std::string> phrases;
    for (const auto& candidate : evidence.candidates) {
      EXPECT_EQ(candidate.origin, Origin::spotterRescue);
      phrases.push_back(candidate.basePhrase);
    }
    // Comparing whole lists also checks the cases that expect none, and that a repeated detection
    // adds no second entry.
    EXPECT_EQ(phrases, c.phrases);
  }
}

TEST(VocabularyRescorerRescueTests, FloorsLeaveTheDecisionToTheAcoustics) {
  // "cat" shares nothing with "kelso" (similarity 0): the floors of 0 let it through, the audio
  // decides.
  const std::vector<SpokenWord> words{{"cat", 1.875, 2.375}};
  // "cat" is spoken at the same frame as "kelso" in the other matrix, so the audio is the sole
  // difference between the two checks.
  const LogProbs original = passFrames(40, {{16, passTokens("cat")}});
  // at() throws on an empty list, so a missing candidate fails the test instead of reading past
  // the end.
  EXPECT_EQ(evidenceOf(kelsoRescorer(), words, kDetectionAt2).candidates.at(0).legacyOutcome, Outcome::applied);
  // The audio says the word: a spotter hit at −10 or better is still needed to try it at all.
  EXPECT_TRUE(evidenceOf(kelsoRescorer(), words, original).candidates.empty());

  Rescorer::Config floors;
  // A similarity of 0 now falls below the floor, and the candidate is dropped before any
  // comparison, whatever the audio says.
  floors.spotterRescueMinSimilarity = 0.5f;
  platform::LogCapture capture;
  EXPECT_TRUE(evidenceOf(kelsoRescorer({.debug = true, .config = floors}), words, kDetectionAt2).candidates.empty());
  EXPECT_TRUE(logged(capture, "  [SPOTTER-RESCUE] Skipping 'kelso' over 'cat': similarity 0.00 < floor 0.50 (span=1)"));
  // The term's own floor counts too; the multi-word floor is not the one-word span's.
  floors.spotterRescueMinSimilarity = 0.0f;
  // "cat" is a span of one word, so even a multi-word floor of 0.9 must leave it alone.
  floors.spotterRescueMultiWordMinSimilarity = 0.9f;
  EXPECT_EQ(evidenceOf(kelsoRescorer({.config = floors}), words, kDetectionAt2).candidates.size(), 1u);
  // The configuration's floors are at their defaults here, which let "cat" through above; the
  // term's 0.3 alone stops it.
  EXPECT_TRUE(evidenceOf(kelsoRescorer({}, 0.3f), words, kDetectionAt2).candidates.empty());
}

TEST(VocabularyRescorerRescueTests, FinalisationWritesTheWinnersIntoTheWords) {
  // The detection runs from 2.0 s to 2.25 s. "cat" ends at 2.0 s, just as it starts, and is still
  // part of the span, while "today." at 2.5 s is not.
  const std::vector<SpokenWord> words{{"We", 1.0, 1.5}, {"cat", 1.875, 2.0}, {"ran,", 2.0, 2.25}, {"today.", 2.5, 3.0}};
  const Rescorer::RescoreOutput output = kelsoRescorer().ctcTokenRescore(
      "We  cat ran, today.", passTimings(words), kDetectionAt2, kFrame, 3.0f, kMargin, 0.5f);
  // The comma of "ran," is carried over behind the term, and the double space is gone because the
  // words are joined again. The replacement record below keeps the comma in originalWord but not
  // in replacementWord.
  EXPECT_EQ(output.text, "We kelso, today.");
  EXPECT_TRUE(output.wasModified);
  EXPECT_TRUE(output.detectedTerms.empty());
  ASSERT_EQ(output.replacements.size(), 1u);
  const RescoringResult& result = output.replacements[0];
  EXPECT_EQ(result.originalWord, "cat ran,");
  EXPECT_EQ(result.replacementWord, "kelso");
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_TRUE(result.reason.starts_with("CTC-vs-CTC (multi-word): 'kelso'="));
  ASSERT_TRUE(result.replacementScore.has_value());
  // The winner's score must exceed the original's; the fatal check before it guards the
  // dereference.
  EXPECT_GT(*result.replacementScore, result.originalScore);

  // A candidate that loses its comparison changes nothing, yet the words are joined again.
  const std::vector<SpokenWord> close{{"we", 1.0, 1.5}, {"kelsa", 1.875, 2.375}};
  // The audio now says exactly what the transcript says. "kelsa" is close enough in spelling to be
  // tried, 0.8, and then loses on the acoustics.
  const LogProbs kelsa = passFrames(40, {{16, passTokens("kelsa")}});
  const Rescorer::RescoreOutput kept =
      kelsoRescorer().ctcTokenRescore("we   kelsa", passTimings(close), kelsa, kFrame, 3.0f, kMargin, 0.5f);
  EXPECT_EQ(kept.text, "we kelsa");
  // wasModified tells of replacements, not of changed bytes: it is false although three spaces
  // became one. Comparing the text with the input would give another answer.
  EXPECT_FALSE(kept.wasModified);
  EXPECT_TRUE(kept.replacements.empty());
  // The text pass and the rescue (the spotter hears half the term) both tried it, and lost.
  const auto evidence = evidenceOf(kelsoRescorer(), close, kelsa);
  // The same word from two sources is kept as two candidates, the text pass first and the rescue
  // after it; they are not merged.
  ASSERT_EQ(evidence.candidates.size(), 2u);
  EXPECT_EQ(evidence.candidates[0].origin, Origin::termCentricSingleWord);
  EXPECT_EQ(evidence.candidates[1].origin, Origin::spotterRescue);
  for (const auto& candidate : evidence.candidates) EXPECT_EQ(candidate.legacyOutcome, Outcome::rejectedByComparison);
}

}  // namespace
}  // namespace sonarelle
