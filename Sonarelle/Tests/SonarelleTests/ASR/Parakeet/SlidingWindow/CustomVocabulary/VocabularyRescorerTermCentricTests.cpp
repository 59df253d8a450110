// The term-centric pass's candidate generation, without the rescue, on hand-built frames.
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

constexpr double kFrame = 0.125;
constexpr double kMargin = 0.5;

// The rescue could add candidates that the text does not explain. With it off, what the tests see
// comes from the spelling rules alone.
Rescorer::Config withoutRescue() {
  Rescorer::Config config;
  config.spotterRescueEnabled = false;
  return config;
}

// Words of 0.25 s from 1.875 s on.
std::vector<SpokenWord> wordsFrom(const std::vector<std::string>& texts) {
  std::vector<SpokenWord> words;
  // Frame 15, where the audio below starts. Each word lasts two frames, so a first and second word
  // cover 1.875 s to 2.375 s, exactly the four frames in which "kelso orca" is spoken.
  double start = 1.875;
  for (const std::string& text : texts) {
    words.push_back({text, start, start + 0.25});
    start += 0.25;
  }
  return words;
}

// The two tokens of "kelso" followed by the two of "orca"; one token is spoken per frame.
const std::vector<int> kKelsoOrca{14, 15, 16, 17};
// "kelso orca" spoken from 1.875 s to 2.375 s.
const LogProbs kKelsoOrcaSpoken = passFrames(40, {{15, kKelsoOrca}});

// Whatever is not multi-word reads as "single", a spotter rescue included, so this suits only runs
// without the rescue.
std::string originOf(Rescorer::CandidateOrigin origin) {
  return origin == Rescorer::CandidateOrigin::termCentricMultiWord ? "multi" : "single";
}

TEST(VocabularyRescorerTermCentricTests, CandidateGeneration) {
  struct Case {
    const char* name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> words;
    std::vector<std::string> candidates;  // origin and phrase
    // An empty line means that the case checks no log message.
    std::string line = {};                // a debug line the case logs
  };
  // "single" and "multi" follow the words in the term's form, not in the span: "ke lso" for
  // "kelso" is a single. A two-word form is tried on windows of two and three words, and on one
  // word only when the text has a hyphen there, as in "kelsa-orka". The possessive cases come in a
  // pair: "kelsos'" counts as the term already present, while "kelsas", one letter off, is tried.
  // A word or window that spells another term is left to that term.
  const std::vector<Case> cases = {
      {"a term shorter than minTermLength", {passTerm("ka", std::vector<int>{5, 2})}, {"kat"}, {},
       "  Skipping 'ka': too short (2 < 3 chars)"},
      {"a close spelling", {passTerm("kelso", CtcFixtureTerms::kelso)}, {"kelsa"}, {"single kelsa"}},
      {"the term's possessive", {passTerm("kelso", CtcFixtureTerms::kelso)}, {"Kelso's"}, {}},
      {"a plural possessive", {passTerm("kelsos", std::vector<int>{14, 15, 10})}, {"kelsos'"}, {}},
      {"a plural possessive's look-alike", {passTerm("kelsos", std::vector<int>{14, 15, 10})}, {"kelsas"},
       {"single kelsas"}},
      {"another term's word",
       {passTerm("kelso", CtcFixtureTerms::kelso), passTerm("kelsa", std::vector<int>{14, 10, 2})},
       {"kelsa"},
       {},
       "  Skipping 'kelso': word 'kelsa' matches another vocab term"},
      {"three words spell a term of 8 letters or more", {passTerm("kelsotern", std::vector<int>{14, 15, 18, 19})},
       {"kel", "so", "tern"}, {"single kel so tern"}},
      {"a neighbour that already matches blocks the compound", {passTerm("kelso", CtcFixtureTerms::kelso)},
       {"ke", "kelso"}, {}},
      {"two words spell the term", {passTerm("kelso", CtcFixtureTerms::kelso)}, {"ke", "lso"}, {"single ke lso"}},
      {"a two-word form on hyphen-free text: windows of 2 and 3", {passTerm("kelso orca", kKelsoOrca)},
       {"kelsa", "orka", "cat"}, {"multi kelsa orka", "multi kelsa orka cat"}},
      {"no one-word window on hyphen-free text", {passTerm("kelso orca", kKelsoOrca)}, {"kelsaorka"}, {}},
      {"a hyphenated word of two pieces is a window", {passTerm("kelso orca", kKelsoOrca)}, {"kelsa-orka", "cat"},
       {"multi kelsa-orka", "multi kelsa-orka cat"}},
      {"a form of five words has no windows", {passTerm("kelso orca tern cat ran", kKelsoOrca)},
       {"kelsa", "orca", "tern", "cat", "ran"}, {}},
      {"a window that already is the term", {passTerm("Kelso Orca", kKelsoOrca)}, {"kelso", "orca"}, {}},
      {"a phrase of another term",
       {passTerm("kelso orca", kKelsoOrca), passTerm("kelsa orka", std::vector<int>{14, 10, 2, 16, 5, 2})},
       {"kelsa", "orka"},
       {},
       "  [MULTI] Skipping 'kelso orca': phrase 'kelsa orka' matches another vocab term"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rescorer rescorer = passRescorer(c.terms, {.debug = true, .config = withoutRescue()});
    const std::vector<SpokenWord> words = wordsFrom(c.words);
    // Opened after the rescorer is built, so it holds only what the evaluation logs.
    platform::LogCapture capture;
    const auto evidence = rescorer.ctcTokenEvaluateCandidates(passText(words), passTimings(words), kKelsoOrcaSpoken,
                                                              kFrame, 3.0f, kMargin, 0.5f);
    std::vector<std::string> candidates;
    for (const auto& candidate : evidence.candidates) {
      candidates.push_back(originOf(candidate.origin) + " " + candidate.basePhrase);
    }
    // Order matters as well as content: the window of two words is expected before the window of
    // three.
    EXPECT_EQ(candidates, c.candidates);
    if (c.line.empty()) continue;
    std::vector<std::string> lines;
    for (const platform::LogRecord& record : capture.records()) lines.push_back(record.message);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
}

// Windows that share words are compared independently, and both may pass. The overlap is settled
// afterwards, when one is applied and the other marked as superseded.
TEST(VocabularyRescorerTermCentricTests, OverlappingWindowsMayAllWin) {
  const Rescorer rescorer = passRescorer({passTerm("kelso orca", kKelsoOrca)}, {.config = withoutRescue()});
  const std::vector<SpokenWord> words = wordsFrom({"kelsa", "orka", "cat"});
  const auto evidence = rescorer.ctcTokenEvaluateCandidates(passText(words), passTimings(words), kKelsoOrcaSpoken,
                                                            kFrame, 3.0f, kMargin, 0.5f);
  ASSERT_EQ(evidence.candidates.size(), 2u);
  EXPECT_TRUE(evidence.candidates[0].comparisonPassed);
  EXPECT_TRUE(evidence.candidates[1].comparisonPassed);
  EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::applied);
  EXPECT_EQ(evidence.candidates[1].legacyOutcome, Outcome::supersededByOverlap);
  // The shorter window is the one applied, so "cat" survives. Had the three-word window been
  // written, the word would be gone from the text.
  EXPECT_EQ(rescorer.ctcTokenRescore(passText(words), passTimings(words), kKelsoOrcaSpoken, kFrame, 3.0f, kMargin, 0.5f)
                .text,
            "kelso orca cat");
}

TEST(VocabularyRescorerTermCentricTests, DebugHeader) {
  const Rescorer rescorer = passRescorer({passTerm("kelso", CtcFixtureTerms::kelso)}, {.debug = true});
  const std::vector<SpokenWord> words = wordsFrom({"cat"});
  platform::LogCapture capture;
  // The weight of 4.5 and the similarity of 0.52 differ from those of the other tests, so the
  // header must print the arguments it was given. The returned text is of no interest here.
  rescorer.ctcTokenRescore("cat", passTimings(words), kKelsoOrcaSpoken, kFrame, 4.5f, kMargin, 0.52f);
  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    // Each captured record is checked, not just the header, so nothing in this run may log above
    // debug level.
    EXPECT_EQ(record.type, platform::OSLogType::debug);
    lines.push_back(record.message);
  }
  // Fatal on purpose: the range of four lines below needs them to exist.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"=== VocabularyRescorer (Constrained CTC - Term-Centric) ===",
                                      "Words: 1, Frames: 40", "Frame duration: 0.1250s",
                                      "CBW: 4.5, Margin: 0.5s, MinSimilarity: 0.52"}));
}

}  // namespace
}  // namespace sonarelle
