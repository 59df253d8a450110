/*
 * Checks how competing vocabulary replacements are settled and how the evidence behind them is
 * kept. Arbitration takes pending replacements in order of preference and returns the accepted
 * ones along with the ids of the losers. Recording stores a candidate with its comparison result
 * and returns its index as the id; a later step corrects the stored outcomes from the accepted
 * ids. Word, token, byte and frame ranges are half open throughout.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

namespace sonarelle {
namespace {

using R = VocabularyRescorer;
using IndexRange = R::IndexRange;

// A pending replacement of `term` over `words` with id `id`; `acoustic` and `source` frames.
R::PendingReplacement pending(int id, const std::string& term, float similarity,
                              std::vector<int> words,
                              std::optional<IndexRange> acoustic = std::nullopt,
                              std::optional<IndexRange> source = std::nullopt) {
  R::PendingReplacement p;
  p.candidateID = id;
  p.candidate.vocabTerm = term;
  p.candidate.similarity = similarity;
  // Has to be read before the next line moves words away, after which its size can no longer be
  // relied on.
  p.candidate.spanLength = static_cast<int>(words.size());
  p.candidate.spanIndices = std::move(words);
  p.result.shouldReplace = true;
  p.result.comparisonWasPerformed = true;
  p.result.acousticFrameRange = acoustic;
  p.result.sourceFrameRange = source;
  p.similarity = similarity;
  return p;
}

// Two candidates conflict if they share a word, or if they name the same term, whatever its case
// or apostrophes, over overlapping audio. One with a source range counts as anchored and may
// displace an accepted one without it, provided that the two share no word.
TEST(VocabularyRescorerArbitrationTests, DecidesWhichReplacementsApply) {
  struct Case {
    std::string name;
    std::vector<R::PendingReplacement> pending;
    std::set<int> occupied;
    std::vector<int> accepted;  // candidate ids in order of application
    std::set<int> superseded;
  };
  // Preference goes by similarity bucket, then fewer words, then similarity within the bucket. The
  // buckets match similarity / 0.05 rounded: 0.86 gives 17.2 and 0.84 gives 16.8, both 17, whereas
  // 0.824 gives 16.48 and 0.826 gives 16.52, so 16 and 17, and the longer "orca bay" goes first.
  const std::vector<Case> cases = {
      {"one bucket: the more similar wins the word",
       {pending(1, "kelso", 0.79f, {2}), pending(2, "kelso", 0.81f, {2})}, {}, {2}, {1}},
      {"one bucket: fewer words first",
       {pending(1, "orca bay", 0.80f, {2, 3}), pending(2, "orca", 0.79f, {3})}, {}, {2}, {1}},
      {"0.86 and 0.84 share bucket 17: the shorter span first",
       {pending(1, "orca bay", 0.86f, {2, 3}), pending(2, "orca", 0.84f, {3})}, {}, {2}, {1}},
      {"0.87 (bucket 17) after 0.88 (bucket 18), whatever the spans",
       {pending(1, "orca", 0.87f, {3}), pending(2, "orca bay", 0.88f, {3, 4})}, {}, {2}, {1}},
      {"buckets before span length",
       {pending(1, "orca", 0.824f, {3}), pending(2, "orca bay", 0.826f, {3, 4})}, {}, {2}, {1}},
      {"a loose duplicate at overlapping audio loses on other words",
       {pending(1, "Kelso", 0.9f, {1}, IndexRange{10, 20}), pending(2, "kelso", 0.85f, {5}, IndexRange{15, 25})},
       {}, {1}, {2}},
      {"an anchored candidate displaces a loose duplicate",
       {pending(1, "kelso", 0.95f, {1}, IndexRange{10, 20}),
        pending(2, "kelso", 0.85f, {5}, IndexRange{15, 25}, IndexRange{12, 30})},
       {}, {2}, {1}},
      {"an anchored candidate sharing a word displaces nothing",
       {pending(1, "kelso", 0.95f, {4, 5}, IndexRange{10, 20}),
        pending(2, "kelso", 0.85f, {5}, IndexRange{15, 25}, IndexRange{12, 30})},
       {}, {1}, {2}},
      {"typographic and plain apostrophes are one term",
       {pending(1, "O\u2019Neil", 0.9f, {1}, IndexRange{10, 20}), pending(2, "O'Neil", 0.85f, {5}, IndexRange{15, 25})},
       {}, {1}, {2}},
      {"different terms at the same audio both apply",
       {pending(1, "kelso", 0.9f, {1}, IndexRange{10, 20}), pending(2, "orca", 0.85f, {5}, IndexRange{15, 25})},
       {}, {1, 2}, {}},
      {"touching audio is no overlap",
       {pending(1, "kelso", 0.9f, {1}, IndexRange{10, 20}), pending(2, "kelso", 0.85f, {5}, IndexRange{20, 25})},
       {}, {1, 2}, {}},
      {"a word occupied from the start", {pending(1, "kelso", 0.9f, {3}), pending(2, "orca", 0.9f, {4})}, {3}, {2}, {1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const R::ReplacementArbitration arbitration = R::arbitratePendingReplacements(test.pending, test.occupied);
    std::vector<int> accepted;
    for (const auto& p : arbitration.accepted) accepted.push_back(*p.candidateID);
    EXPECT_EQ(accepted, test.accepted);
    EXPECT_EQ(arbitration.supersededCandidateIDs, test.superseded);
  }
  // Without evidence ids the same candidates win and nothing is listed.
  std::vector<R::PendingReplacement> anonymous = {pending(1, "kelso", 0.79f, {2}), pending(2, "kelso", 0.81f, {2})};
  for (auto& p : anonymous) p.candidateID.reset();
  const auto arbitration = R::arbitratePendingReplacements(anonymous, {});
  ASSERT_EQ(arbitration.accepted.size(), 1u);
  EXPECT_FLOAT_EQ(arbitration.accepted[0].similarity, 0.81f);
  EXPECT_TRUE(arbitration.supersededCandidateIDs.empty());
}

// The reason is a fixed text with scores in it, so a test can see whether recording kept it or
// replaced it because a score was missing.
R::CTCMatchResult result(bool performed, bool passed, std::optional<float> vocabulary,
                         std::optional<float> original, std::optional<float> boost) {
  R::CTCMatchResult r;
  r.comparisonWasPerformed = performed;
  r.shouldReplace = passed;
  r.rawVocabularyCTCScore = vocabulary;
  r.rawOriginalCTCScore = original;
  r.effectiveBoost = boost;
  r.reason = "boosted -1.0 > original -2.0";
  return r;
}

// One collector receives four candidates in turn, so the ids 0 to 3 are also positions in
// collector.candidates, and the reconciliation near the end sees them all together.
TEST(VocabularyRescorerArbitrationTests, RecordsTheEvidenceOfEveryCandidate) {
  const std::string text = "I met Kelso, at the orca bay.";
  R::CandidateEvidenceCollector collector{
      text, {"I", "met", "Kelso,", "at", "the", "orca", "bay."}, {}, {}};
  // Filled before anything is recorded, because the byte range of a candidate comes from those of
  // its words: "orca" is [20, 24) and "bay" is [25, 28), together [20, 28).
  collector.baseWordUTF8Ranges = R::alignBaseWordsToUTF8Ranges(text, collector.baseWords);
  R::CTCMatchCandidate candidate;
  candidate.origin = R::CandidateOrigin::termCentricMultiWord;
  candidate.originalPhrase = "orca bay.";
  candidate.vocabTerm = "Orkney Bay";
  candidate.similarity = 0.7f;
  candidate.spanIndices = {5, 6};
  candidate.spanLength = 2;
  candidate.tokenRange = IndexRange{9, 12};
  candidate.spanStartTime = 1.5;
  candidate.spanEndTime = std::numeric_limits<double>::infinity();

  // Without a collector nothing is stored and there is no id to return.
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result(true, true, -1, -2, 0.5f), nullptr), std::nullopt);
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result(true, true, -1, -2, 0.5f), &collector), 0);
  const R::CandidateEvidence& first = collector.candidates[0];
  EXPECT_EQ(first.wordRange, (IndexRange{5, 7}));
  EXPECT_EQ(first.baseTextUTF8Range, (IndexRange{20, 28}));
  EXPECT_EQ(first.tokenRange, (IndexRange{9, 12}));
  EXPECT_EQ(first.startTime, 1.5);
  // An infinite time is stored as absent, while the finite start time is kept.
  EXPECT_EQ(first.endTime, std::nullopt);
  EXPECT_TRUE(first.comparisonPassed);
  // At this point the outcome only says that the comparison passed; reconcileLegacyOutcomes may
  // still change it.
  EXPECT_EQ(first.legacyOutcome, R::LegacyApplicationOutcome::applied);
  EXPECT_EQ(first.reason, "boosted -1.0 > original -2.0");
  EXPECT_EQ(first.origin, R::CandidateOrigin::termCentricMultiWord);

  // Not consecutive: no word range, no bytes. An infinite score is missing evidence.
  candidate.spanIndices = {3, 5};
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result(true, false, std::numeric_limits<float>::infinity(), -2, 0.5f), &collector), 1);
  // The empty range [0, 0) stands for a missing word range, so a reader has to test for emptiness,
  // not for nullopt.
  EXPECT_EQ(collector.candidates[1].wordRange, (IndexRange{0, 0}));
  EXPECT_EQ(collector.candidates[1].baseTextUTF8Range, std::nullopt);
  EXPECT_EQ(collector.candidates[1].rawVocabularyCTCScore, std::nullopt);
  EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::rejectedByComparison);
  EXPECT_EQ(collector.candidates[1].reason,
            "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
  // A missing boost alone rewrites the reason too; a phrase that is not the text there has no bytes.
  candidate.spanIndices = {4, 5};
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result(true, true, -1, -2, std::nullopt), &collector), 2);
  EXPECT_EQ(collector.candidates[2].wordRange, (IndexRange{4, 6}));
  // The indices now point at "the orca" while the phrase is still "orca bay.", so the bytes are
  // withheld instead of marking other text.
  EXPECT_EQ(collector.candidates[2].baseTextUTF8Range, std::nullopt);
  EXPECT_EQ(collector.candidates[2].reason,
            "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  candidate.originalPhrase = "the orca";
  EXPECT_EQ(R::recordCandidateEvidence(candidate, result(false, false, std::nullopt, std::nullopt, std::nullopt), &collector), 3);
  EXPECT_EQ(collector.candidates[3].baseTextUTF8Range, (IndexRange{16, 24}));
  EXPECT_EQ(collector.candidates[3].legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);
  EXPECT_EQ(collector.candidates[3].reason,
            "CTC comparison unavailable: required finite score evidence was missing");

  // The set holds the accepted ids. Candidate 0 had passed but is not among them, so it becomes
  // superseded, and 2 stays applied. Candidates 1 and 3 had not passed and keep their outcomes.
  R::reconcileLegacyOutcomes(collector.candidates, {2});
  EXPECT_EQ(collector.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);
  EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::rejectedByComparison);
  EXPECT_EQ(collector.candidates[2].legacyOutcome, R::LegacyApplicationOutcome::applied);
  EXPECT_EQ(collector.candidates[3].legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);

  EXPECT_EQ(R::nonNumericComparisonReason("too short", false, false), "too short");
}

TEST(VocabularyRescorerArbitrationTests, MapsWordsToTokensAndTimesToWords) {
  const auto word = [](double start, double end, std::optional<IndexRange> tokens) {
    return R::WordTiming{"w", start, end, tokens, std::nullopt};
  };
  const std::vector<R::WordTiming> words = {word(0, 1, IndexRange{0, 2}), word(1, 2, IndexRange{3, 4}),
                                            word(2, 3, IndexRange{4, 6}), word(3, 4, std::nullopt)};
  // Token ranges join only without a gap: words 0 and 1 leave token 2 uncovered, whereas [3, 4)
  // and [4, 6) join to [3, 6). A word without tokens, an index past the end and an empty list also
  // give nullopt.
  EXPECT_EQ(R::tokenRange({0, 1}, words), std::nullopt);  // a gap
  EXPECT_EQ(R::tokenRange({1, 2}, words), (IndexRange{3, 6}));
  EXPECT_EQ(R::tokenRange({2}, words), (IndexRange{4, 6}));
  EXPECT_EQ(R::tokenRange({1, 3}, words), std::nullopt);
  EXPECT_EQ(R::tokenRange({2, 3}, words), std::nullopt);
  EXPECT_EQ(R::tokenRange({}, words), std::nullopt);
  EXPECT_EQ(R::tokenRange({4}, words), std::nullopt);

  // Distance is measured to the middle of a word: 1.0 lies 0.5 from both 0.5 and 1.5, and the tie
  // goes to the earlier word. For 3.4 the nearest middle is 3.5, that of word 3.
  const auto nearest = R::nearestWord(words, 1.0);  // midway between words 0 and 1
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->index, 0);
  EXPECT_DOUBLE_EQ(nearest->delta, 0.5);
  EXPECT_EQ(R::nearestWord(words, 3.4)->index, 3);
  EXPECT_FALSE(R::nearestWord({}, 1.0));
}

}  // namespace
}  // namespace sonarelle
