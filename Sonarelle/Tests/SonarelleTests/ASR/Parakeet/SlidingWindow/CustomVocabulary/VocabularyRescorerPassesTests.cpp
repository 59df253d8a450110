// The rescoring entry points and the word-centric pass, on hand-built log-probability frames.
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
using IndexRange = Rescorer::IndexRange;

// An eighth of a second is exact in binary, so frame n starts at exactly n / 8 s and the word
// times below fall on frame edges: frame 4 is 0.5 s, frame 8 is 1.0 s.
constexpr double kFrame = 0.125;
constexpr double kMargin = 0.25;

// The list holds fillers + 1 terms, "kelso" first. Tests of the limit of 10 terms must count that
// one in: 9 fillers reach the limit, 10 exceed it.
std::vector<CustomVocabularyTerm> termsWithFillers(int fillers) {
  std::vector<CustomVocabularyTerm> terms{passTerm("kelso", CtcFixtureTerms::kelso)};
  for (int i = 0; i < fillers; ++i) {
    std::string text = "zyxwvu";
    // The last letter keeps the fillers distinct: "zyxwvua", "zyxwvub" and so on. None is near a
    // word the tests speak, so a candidate can come from "kelso" alone.
    text += static_cast<char>('a' + i);
    terms.push_back(passTerm(text, std::vector<int>{3, 4}));
  }
  return terms;
}

TEST(VocabularyRescorerPassesTests, HasCandidatesAnswersFromTheTextAlone) {
  // "kelsa" is one edit in five characters from "kelso", a similarity of 0.8 against the 0.5 asked
  // for. "cat" shares no letter with it and scores 0.
  const std::vector<SpokenWord> close{{"we", 0, 0.5}, {"kelsa", 0.5, 1.0}};
  const std::vector<SpokenWord> far{{"we", 0, 0.5}, {"cat", 0.5, 1.0}};
  const auto has = [](const Rescorer& rescorer, const std::vector<SpokenWord>& words) {
    return rescorer.hasCTCRescoringCandidates(passText(words), passTimings(words), 0.5f);
  };
  EXPECT_FALSE(has(passRescorer({}), close));
  // A close word is not enough without timings. This holds even with one term and the rescue on,
  // so the check for timings has to come before the shortcut for small vocabularies.
  EXPECT_FALSE(passRescorer(termsWithFillers(0)).hasCTCRescoringCandidates("we kelsa", {}, 0.5f));

  // Up to 10 terms with the rescue on, the spotter may find what the text does not show.
  EXPECT_TRUE(has(passRescorer(termsWithFillers(9)), far));
  // Beyond, or with the rescue off, or with a term index, the dry pass answers.
  Rescorer::Config noRescue;
  noRescue.spotterRescueEnabled = false;
  // One rescorer for each way out of the shortcut: 11 terms, 10 terms with the rescue off, and 10
  // terms with the tree. In all three the answer has to follow the words, true for the close ones
  // and false for the far ones.
  for (const Rescorer& rescorer : {passRescorer(termsWithFillers(10)), passRescorer(termsWithFillers(9), {.config = noRescue}),
                                   passRescorer(termsWithFillers(9), {.bkTree = true})}) {
    EXPECT_TRUE(has(rescorer, close));
    EXPECT_FALSE(has(rescorer, far));
  }
  // The dry pass stops at its first candidate and evaluates nothing: no comparison is logged.
  platform::LogCapture capture;
  // Eleven terms force the dry pass, and debug logging is on so that an evaluated comparison would
  // leave a "CTC(" line. With logging off the loop below would prove nothing.
  EXPECT_TRUE(has(passRescorer(termsWithFillers(10), {.debug = true}), close));
  for (const platform::LogRecord& record : capture.records()) {
    EXPECT_EQ(record.message.find("CTC("), std::string::npos) << record.message;
  }
}

TEST(VocabularyRescorerPassesTests, WithoutLogProbsTheTranscriptStands) {
  const std::vector<SpokenWord> words{{"we", 0, 0.5}, {"kelsa", 0.5, 1.0}};
  // The term is spoken from frame 4, which is 0.5 s, just where "kelsa" starts. The audio
  // therefore backs the replacement as soon as both frames and timings are given.
  const LogProbs spoken = passFrames(12, {{4, CtcFixtureTerms::kelso}});
  for (const bool bkTree : {false, true}) {
    SCOPED_TRACE(bkTree ? "word-centric" : "term-centric");
    const Rescorer rescorer = passRescorer(termsWithFillers(0), {.bkTree = bkTree});
    // The empty braces are the log probabilities. The text must come back byte for byte, with its
    // double space and its trailing space, because no pass has split and joined it.
    const Rescorer::RescoreOutput kept =
        rescorer.ctcTokenRescore("we  kelsa ", passTimings(words), {}, kFrame, 3.0f, kMargin, 0.5f);
    EXPECT_EQ(kept.text, "we  kelsa ");
    EXPECT_TRUE(kept.replacements.empty());
    EXPECT_FALSE(kept.wasModified);
    // The other missing input: frames are there, but the timings are empty, and the text is again
    // returned untouched.
    EXPECT_EQ(rescorer.ctcTokenRescore("we  kelsa ", {}, spoken, kFrame, 3.0f, kMargin, 0.5f).text, "we  kelsa ");

    const Rescorer::RescoreOutput changed =
        rescorer.ctcTokenRescore("we  kelsa ", passTimings(words), spoken, kFrame, 3.0f, kMargin, 0.5f);
    // Once a pass has run, the words are joined with single spaces, so the double and trailing
    // spaces go along with the misspelling.
    EXPECT_EQ(changed.text, "we kelso");
    EXPECT_TRUE(changed.wasModified);
    // detectedTerms stays empty even when a term was written into the text; callers have to read
    // the replacements instead.
    EXPECT_TRUE(changed.detectedTerms.empty());
  }
}

TEST(VocabularyRescorerPassesTests, WordCentricTextFilters) {
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<SpokenWord> words;
    // Counts the candidates that reach evaluation, whether or not they win, so the cases test the
    // text filters and not the acoustics.
    std::size_t candidates;
  };
  // The two-word figures are edits over eight characters: "tan arka" differs from "ten orca" in
  // three, 1 - 3/8 = 0.625, and "cat orka" in four, 0.5. The latter clears the term's own 0.4 and
  // is still dropped, so a low term floor does not undercut the two-word one. "when" is one edit
  // from "wheen", 0.8, and falls only because it is a stopword. An empty ctcTokenIds counts as
  // present, so tokenIds is not consulted.
  const std::vector<Case> cases = {
      {"a close spelling", {passTerm("kelso", CtcFixtureTerms::kelso)}, {{"kelsa", 0.5, 1.0}}, 1},
      {"the term itself", {passTerm("kelso", CtcFixtureTerms::kelso)}, {{"Kelso,", 0.5, 1.0}}, 0},
      {"another term's form",
       {passTerm("kelso", CtcFixtureTerms::kelso), passTerm("kelsa", std::vector<int>{14, 10, 2})},
       {{"kelsa", 0.5, 1.0}},
       0},
      {"two words at 0.625 under an own floor of 0.4",
       {passTerm("ten orca", std::vector<int>{18, 16, 17}, 0.4f)},
       {{"tan", 0.5, 0.75}, {"arka", 0.75, 1.0}},
       1},
      {"two words at 0.5: the two-word floor is 0.55",
       {passTerm("ten orca", std::vector<int>{18, 16, 17}, 0.4f)},
       {{"cat", 0.5, 0.75}, {"orka", 0.75, 1.0}},
       0},
      {"a content word at 0.8", {passTerm("wheen", std::vector<int>{3, 4})}, {{"whan", 0.5, 1.0}}, 1},
      {"a stopword at 0.8", {passTerm("wheen", std::vector<int>{3, 4})}, {{"when", 0.5, 1.0}}, 0},
      {"tokenIds stand in for absent ctcTokenIds",
       {passTerm("kelso", std::nullopt, std::nullopt, std::nullopt, CtcFixtureTerms::kelso)},
       {{"kelsa", 0.5, 1.0}},
       1},
      {"present but empty ctcTokenIds",
       {passTerm("kelso", std::vector<int>{}, std::nullopt, std::nullopt, CtcFixtureTerms::kelso)},
       {{"kelsa", 0.5, 1.0}},
       0},
  };
  const LogProbs logProbs = passFrames(12, {{4, CtcFixtureTerms::kelso}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bkTree option selects the word-centric pass; without it the same cases would run through
    // the term-centric one and its different rules.
    const Rescorer rescorer = passRescorer(c.terms, {.bkTree = true});
    const auto evidence = rescorer.ctcTokenEvaluateCandidates(passText(c.words), passTimings(c.words), logProbs,
                                                              kFrame, 3.0f, kMargin, 0.5f);
    EXPECT_EQ(evidence.candidates.size(), c.candidates);
  }
}

TEST(VocabularyRescorerPassesTests, OverlappingWinnersAllReachArbitration) {
  const std::vector<SpokenWord> words{{"We", 0, 0.5}, {"kelsa", 0.5, 1.0}, {"orca.", 1.0, 1.5}};
  const std::string text = "We kelsa orca.";
  // Each term is spoken where its word starts: frame 4 is 0.5 s for "kelsa", frame 8 is 1.0 s for
  // "orca.". Both the single word and the phrase can thus win acoustically, which the overlap
  // needs.
  const LogProbs logProbs = passFrames(16, {{4, CtcFixtureTerms::kelso}, {8, CtcFixtureTerms::orca}});
  // The phrase's token ids are those of its two words in order, so the same frames serve as
  // evidence for "kelso" and for "kelso orca".
  std::vector<int> both = CtcFixtureTerms::kelso;
  both.insert(both.end(), CtcFixtureTerms::orca.begin(), CtcFixtureTerms::orca.end());
  const Rescorer rescorer =
      passRescorer({passTerm("kelso", CtcFixtureTerms::kelso), passTerm("kelso orca", both)}, {.bkTree = true, .debug = true});

  // The capture has to exist before the evaluation, as the header lines are expected at the front
  // of what it records.
  platform::LogCapture capture;
  const auto evidence =
      rescorer.ctcTokenEvaluateCandidates(text, passTimings(words), logProbs, kFrame, 3.0f, kMargin, 0.5f);
  EXPECT_EQ(evidence.baseText, text);
  EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"We", "kelsa", "orca."}));
  // Fatal on purpose: the checks below index the first three candidates.
  ASSERT_EQ(evidence.candidates.size(), 3u);
  const auto& phrase = evidence.candidates[0];
  EXPECT_EQ(phrase.canonicalTerm, "kelso orca");
  EXPECT_EQ(phrase.basePhrase, "kelsa orca.");
  // One edit over the ten characters of "kelso orca" gives 0.9; the full stop is not counted,
  // though basePhrase keeps it.
  EXPECT_FLOAT_EQ(phrase.similarity, 0.9f);
  EXPECT_EQ(phrase.wordRange, (IndexRange{1, 3}));
  // Byte offsets into the text, end excluded: "We " takes bytes 0 to 2, "kelsa" 3 to 7, a space 8,
  // "orca" 9 to 12. The range ends at 13, before the full stop, so a replacement leaves the
  // punctuation standing.
  EXPECT_EQ(phrase.baseTextUTF8Range, (IndexRange{3, 13}));
  EXPECT_EQ(phrase.legacyOutcome, Outcome::applied);
  const auto& word = evidence.candidates[1];
  EXPECT_EQ(word.canonicalTerm, "kelso");
  EXPECT_EQ(word.wordRange, (IndexRange{1, 2}));
  EXPECT_EQ(word.baseTextUTF8Range, (IndexRange{3, 8}));
  EXPECT_TRUE(word.comparisonPassed);
  // It passed its comparison and lost only to the phrase, which covers the same word. The two
  // fields have to be read together to tell this from an acoustic loss.
  EXPECT_EQ(word.legacyOutcome, Outcome::supersededByOverlap);
  // The pair run together scores against the phrase too, a third winner over the same words.
  EXPECT_EQ(evidence.candidates[2].canonicalTerm, "kelso orca");
  EXPECT_EQ(evidence.candidates[2].legacyOutcome, Outcome::supersededByOverlap);
  for (const auto& candidate : evidence.candidates) EXPECT_EQ(candidate.origin, Rescorer::CandidateOrigin::wordCentric);

  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    if (record.category == "VocabularyRescorer") lines.push_back(record.message);
  }
  // Fatal on purpose: begin() + 5 and end() - 3 below would leave the vector if fewer lines were
  // logged.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{
                "=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
                "Words: 3, Frames: 16, Vocab: 2",
                "Frame duration: 0.125s",
                "CBW: 3.0, Margin: 0.25s, MinSimilarity: 0.5",
                "Mode: BK-tree O(W \u00d7 log V)",
            }));
  // The matches are listed by falling similarity, 0.90, 0.80, 0.76, the same order as the
  // candidates checked above.
  const std::string matches =
      "  'kelsa' -> 3 candidates: kelso orca(sim=0.90, span=2), kelso(sim=0.80, span=1), "
      "kelso orca(sim=0.76, span=2)";
  EXPECT_NE(std::find(lines.begin(), lines.end(), matches), lines.end());
  // All three candidates may win their comparison, yet the closing lines report one replacement,
  // since arbitration keeps a single winner for the overlapping words.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Final: We kelso orca.", "Replacements: 1", std::string(43, '=')}));

  // Rescoring the same input has to agree with the evidence: the one applied candidate becomes the
  // one replacement.
  const Rescorer::RescoreOutput output =
      rescorer.ctcTokenRescore(text, passTimings(words), logProbs, kFrame, 3.0f, kMargin, 0.5f);
  EXPECT_EQ(output.text, "We kelso orca.");
  ASSERT_EQ(output.replacements.size(), 1u);
  EXPECT_EQ(output.replacements[0].originalWord, "kelsa orca.");
  EXPECT_EQ(output.replacements[0].replacementWord, "kelso orca");
  // Only the start of the reason is fixed, up to the equals sign; the scores after it are left
  // open.
  EXPECT_TRUE(output.replacements[0].reason.starts_with("CTC-vs-CTC (multi-word): 'kelso orca'="));
}

}  // namespace
}  // namespace sonarelle
