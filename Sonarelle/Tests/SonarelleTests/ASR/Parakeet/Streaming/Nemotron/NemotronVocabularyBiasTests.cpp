/*
 * Checks which spellings of a custom term can be boosted, how text becomes the form matched
 * against vocabulary pieces, and which pieces are offered as decoding advances. Each bias comes
 * from make with the small piece table below; observe then moves its match state, so later
 * expectations depend on the tokens fed before them. Candidates are compared as a map from token
 * id to boost.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using sonarelle::CustomVocabularyTerm;
using sonarelle::NemotronVocabularyBias;

CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
  return CustomVocabularyTerm(std::move(text), weight, std::move(aliases), std::nullopt, std::nullopt, std::nullopt);
}

// Pieces by id: 0 ▁ne, 1 ▁new, 2 ▁n, 3 ▁y, 4 ▁yo, 5 ▁yor, 6 ▁york, 7 <en>, 8 ▁NEW (case folds to 1's
// key), 9 ▁東, 10 東京, 11 <blank>, 12 ▁.
std::map<int, std::string> pieces() {
  return {{0, "\u2581ne"}, {1, "\u2581new"},  {2, "\u2581n"},       {3, "\u2581y"},  {4, "\u2581yo"},
          {5, "\u2581yor"}, {6, "\u2581york"}, {7, "<en>"},          {8, "\u2581NEW"}, {9, "\u2581\u6771"},
          {10, "\u6771\u4eac"}, {11, "<blank>"}, {12, "\u2581."}};
}

std::map<int, float> boosts(NemotronVocabularyBias& bias) {
  std::map<int, float> out;
  // Keying by token id makes the comparison independent of candidate order; if an id came twice,
  // the later boost would win.
  for (const auto& candidate : bias.candidates()) out[candidate.tokenId] = candidate.boost;
  return out;
}

TEST(NemotronVocabularyBiasTests, UsableSurfacesAndBoosts) {
  struct Case {
    CustomVocabularyTerm term;
    std::vector<std::string> surfaces;
  };
  // Length is judged without spaces: "a b" has two letters and is refused like "AI", "abc" passes,
  // and two CJK characters are enough. A weight of 0 or below removes the term. The short alias
  // "SW" is dropped, while an alias equal to the term stays, so the list may hold duplicates.
  const Case cases[] = {
      {term("AI"), {}},
      {term("\u6771\u4eac"), {"\u6771\u4eac"}},
      {term("a b"), {}},
      {term("abc"), {"abc"}},
      {term("Sablewick", 10.0f), {"Sablewick"}},
      {term("Sablewick", 0.0f), {}},
      {term("Sablewick", -1.0f), {}},
      {term("Sablewick", 6.0f), {"Sablewick"}},
      {term("Sablewick", std::nullopt, std::vector<std::string>{"Sable wick", "SW", "Sablewick"}),
       {"Sablewick", "Sable wick", "Sablewick"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.text());
    EXPECT_EQ(NemotronVocabularyBias::usableSurfaces(c.term, 4.5f), c.surfaces);
  }
  EXPECT_EQ(NemotronVocabularyBias::make({term("AI"), term("a b")}, pieces(), 4.5f), nullptr);

  // The boost reaches the candidates: 10 is a rescoring weight (default 4.5), 6.0 stays.
  auto heavy = NemotronVocabularyBias::make({term("New", 10.0f)}, pieces(), 4.5f);
  EXPECT_EQ(boosts(*heavy)[1], 4.5f);
  auto six = NemotronVocabularyBias::make({term("New", 6.0f), term("New", 2.0f)}, pieces(), 4.5f);
  // The second, lighter entry for the same word does not pull the boost down to 2.0.
  EXPECT_EQ(boosts(*six)[1], 6.0f);
}

TEST(NemotronVocabularyBiasTests, PieceForms) {
  EXPECT_EQ(NemotronVocabularyBias::pieceForm("New York"), U"\u2581new\u2581york");
  EXPECT_EQ(NemotronVocabularyBias::pieceForm("  New\tYORK "), U"\u2581new\u2581york");
  // No marker precedes CJK text, and a space between CJK characters vanishes.
  EXPECT_EQ(NemotronVocabularyBias::pieceForm("\u6771\u4eac \u90fd"), U"\u6771\u4eac\u90fd");
  EXPECT_EQ(NemotronVocabularyBias::pieceForm("Cafe\u0301"), U"\u2581caf\u00e9");
}

TEST(NemotronVocabularyBiasTests, NewYorkCandidatesFollowTheTail) {
  auto bias = NemotronVocabularyBias::make({term("New York")}, pieces(), 4.5f);
  ASSERT_NE(bias, nullptr);
  // Fresh start: ▁ne and ▁new (and ▁NEW, the same key), never ▁n (marker and one scalar).
  EXPECT_EQ(boosts(*bias), (std::map<int, float>{{0, 4.5f}, {1, 4.5f}, {8, 4.5f}}));

  bias->observe(7);  // a tag changes nothing
  EXPECT_EQ(boosts(*bias).size(), 3u);
  bias->observe(1);
  // After piece 1 the rest of the term is "▁york", so its prefixes 3 to 6 join the three fresh
  // starts. Piece 3 is allowed here although it is just the marker and one letter, because the
  // term is already under way.
  EXPECT_EQ(boosts(*bias), (std::map<int, float>{{0, 4.5f}, {1, 4.5f}, {8, 4.5f}, {3, 4.5f}, {4, 4.5f}, {5, 4.5f},
                                                 {6, 4.5f}}));
  bias->observe(6);
  EXPECT_EQ(boosts(*bias).size(), 3u) << "a completed term offers only its fresh start";
  bias->observe(1);
  bias->resetMatchState();
  EXPECT_EQ(boosts(*bias).size(), 3u);
}

TEST(NemotronVocabularyBiasTests, CjkTermsStartWithoutMarker) {
  auto bias = NemotronVocabularyBias::make({term("\u6771\u4eac")}, pieces(), 4.5f);
  ASSERT_NE(bias, nullptr);
  // Piece 9 carries the marker, which this term's form lacks, so only piece 10 matches.
  EXPECT_EQ(boosts(*bias), (std::map<int, float>{{10, 4.5f}}));
}

}  // namespace
