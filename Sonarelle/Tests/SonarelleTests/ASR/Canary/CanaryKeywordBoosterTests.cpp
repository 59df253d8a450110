/*
 * Checks how detected vocabulary terms correct a transcript: which detections count, which words
 * they replace, and where a term that matches nothing is inserted. Most tests hand boost
 * ready-made detections, so thresholds, rounding and order can be set exactly without a model. The
 * last one loads fixture models through the hub and runs tokenizing, spotting and correction over
 * synthetic audio.
 */
#include "ASR/Canary/CanaryKeywordBooster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CtcFixtureModels.h"
#include "HubTestCase.h"

namespace sonarelle {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;
using Strings = std::vector<std::string>;

// Four seconds at 16,000 samples a second; insertion positions are worked out as a share of this
// length.
constexpr std::size_t kFourSeconds = 64000;

// Only text, score and start time vary between cases; the end is set half a second after the
// start.
Detection detection(const std::string& text, float score, double startTime = 0) {
  return {CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
          score, 0, 0, 0, startTime, startTime + 0.5};
}

struct Settings {
  float minScore = -5;
  float minSimilarity = 0.5f;
  bool insertOnMiss = false;
  float insertScoreFloor = -3;
};

// The spotter gets default-constructed models, so this booster is used only with the boost
// overload that is handed its detections. The blank id 1024 and the similarity limit 0.97 are the
// values the loading test expects from load.
CanaryKeywordBooster booster(const Settings& s = {}) {
  return CanaryKeywordBooster(CtcKeywordSpotter(CtcModels{}, 1024), nullptr, s.minScore, s.minSimilarity, 0.97f,
                              s.insertOnMiss, s.insertScoreFloor);
}

TEST(CanaryKeywordBoosterTests, OnlyTheBestDetectionOfATermAtOrAboveTheMinimumCounts) {
  // Terms are compared without case: "ravioli" at -1 beats "Ravioli" at -3, and of the two equal
  // scores the first spelling, "Tern", stays. The minimum of -5 is inclusive, so Kelso passes and
  // orca at -5.01 does not. A term can be detected without being applied, as nothing in "abc"
  // resembles one.
  const auto result = booster().boost("abc",
                                      {detection("Ravioli", -3), detection("ravioli", -1), detection("Kelso", -5),
                                       detection("orca", -5.01f), detection("Tern", -2), detection("tern", -2)},
                                      kFourSeconds);
  EXPECT_EQ(result.detected, (Strings{"Kelso", "Tern", "ravioli"}));
  EXPECT_EQ(result.text, "abc");
  EXPECT_TRUE(result.applied.empty());
}

TEST(CanaryKeywordBoosterTests, TheMostSimilarWindowIsReplaced) {
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<Detection> detections;
    std::string text;
    Strings applied;
  };
  // Single-word "york" has the better score, yet "New York Times" is handled first, and york is
  // then not applied. Spaces collapse as soon as one detection passes, even if no word is
  // replaced; at -9, below the minimum of -5, the transcript comes back unchanged with its spaces.
  const std::vector<Case> cases = {
      {"one word", "we ate raviolo", {detection("Ravioli", -1)}, "we ate Ravioli", {"Ravioli"}},
      {"first of equal windows", "raviolo or raviolo", {detection("Ravioli", -1)}, "Ravioli or raviolo", {"Ravioli"}},
      {"two words for two", "meet jon smyth today", {detection("John Smith", -1)}, "meet John Smith today",
       {"John Smith"}},
      {"too different", "we ate pasta", {detection("Ravioli", -1)}, "we ate pasta", {}},
      {"already there", "I like RAVIOLI a lot", {detection("Ravioli", -1)}, "I like RAVIOLI a lot", {}},
      // "rock, and roll" is the term up to punctuation: nothing is replaced or added.
      {"equal up to punctuation", "we love rock, and roll", {detection("rock and roll", -1)},
       "we love rock, and roll", {}},
      {"multi-word terms first", "the new yolk times",
       {detection("york", -0.5f), detection("New York Times", -2)}, "the New York Times", {"New York Times"}},
      {"one term after another", "kelsa met orka",
       {detection("Kelso", -1), detection("Orca", -2)}, "Kelso met Orca", {"Kelso", "Orca"}},
      {"spaces collapse", "  I  like   RAVIOLI  ", {detection("Ravioli", -1)}, "I like RAVIOLI", {}},
      {"no detection passes", "  spaces   stay ", {detection("Ravioli", -9)}, "  spaces   stay ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = booster().boost(c.transcript, c.detections, kFourSeconds);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.applied, c.applied);
  }
}

TEST(CanaryKeywordBoosterTests, AMissIsInsertedAtItsTime) {
  struct Case {
    const char* name;
    std::string transcript;
    Detection spotted;
    bool insertOnMiss;
    std::string text;
  };
  // The position is start time divided by audio length, times the word count, rounded: 2.6 / 4 * 4
  // = 2.6 gives 3, after "c", and 2.0 / 4 * 3 = 1.5 gives 2, after "b". Results outside the text
  // are clamped to its ends. A score of -4 passes the minimum of -5 but lies below the insertion
  // floor of -3, so nothing is inserted.
  const std::vector<Case> cases = {
      {"at 2.6 s of 4 s", "a b c d", detection("T", -1, 2.6), true, "a b c T d"},
      {"at the end", "a b c d", detection("T", -1, 4.0), true, "a b c d T"},
      {"after the end", "a b c d", detection("T", -1, 9.0), true, "a b c d T"},
      {"before the start", "a b c d", detection("T", -1, -2.0), true, "T a b c d"},
      {"half way rounds away from zero", "a b c", detection("T", -1, 2.0), true, "a b T c"},
      {"below the floor", "a b c d", detection("T", -4, 2.6), true, "a b c d"},
      {"insertion off", "a b c d", detection("T", -1, 2.6), false, "a b c d"},
      {"empty transcript", "", detection("T", -1, 2.6), true, ""},
      {"blank transcript", "   ", detection("T", -1, 2.6), true, ""},
      {"equal up to punctuation", "we love rock, and roll", detection("rock and roll", -1, 1.0), true,
       "we love rock, and roll"},
      {"two words", "a b c d", detection("big top", -1, 1.0), true, "a big top b c d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.insertOnMiss = c.insertOnMiss;
    const auto result = booster(settings).boost(c.transcript, {c.spotted}, kFourSeconds);
    EXPECT_EQ(result.text, c.text);
    // A changed text alone does not prove an insertion, because the blank transcript becomes
    // empty; the term must also occur in the result.
    const bool inserted = result.text != c.transcript && result.text.find(c.spotted.term.text()) != std::string::npos;
    EXPECT_EQ(result.applied, inserted ? Strings{c.spotted.term.text()} : Strings{});
  }
  // Audio shorter than a millisecond counts as one.
  Settings on;
  on.insertOnMiss = true;
  // With no samples the length used is 0.001 s, which avoids a division by zero: 0.0006 / 0.001 *
  // 2 words = 1.2, rounded to position 1.
  EXPECT_EQ(booster(on).boost("a b", {detection("T", -1, 0.0006)}, 0).text, "a T b");
}

TEST(CanaryKeywordBoosterTests, NormalizeLowercasesAndDropsPunctuation) {
  EXPECT_EQ(CanaryKeywordBooster::normalize("Rock, and Roll!"), "rock and roll");
  // Removed punctuation leaves no space behind: the dash between two spaces yields a double space,
  // and the apostrophe joins its neighbours. Lowercasing covers accented letters too.
  EXPECT_EQ(CanaryKeywordBooster::normalize("«Ça» — l'été…"), "ça  lété");
  EXPECT_EQ(CanaryKeywordBooster::normalize("C++ $5"), "c++ $5");  // symbols stay
}

// The whole path: the spotting models and tokenizer of the default ctc110m folder, fetched from
// the hub, and the real spotter over audio that speaks "kelso".
class CanaryKeywordBoosterLoadTests : public testing::HubTestCase {
 protected:
  // Points the user data directory into the temporary folder before anything is loaded, so the
  // test stays out of the real one.
  CanaryKeywordBoosterLoadTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }
};

TEST_F(CanaryKeywordBoosterLoadTests, LoadsTheSpotterAndCorrectsWhatItHears) {
  testing::CtcEncoderOptions encoder;
  encoder.classes = 1025;  // the booster's blank is 1024
  testing::writeCtcModelFolder(onHub(Repo::parakeetCtc110m, ""), {}, encoder);
  // An optional, because the booster is only assigned inside the lambda that run executes.
  std::optional<CanaryKeywordBooster> loaded;
  run([&] { loaded = CanaryKeywordBooster::load(-5, 0.5f, false, -3); });
  EXPECT_EQ(loaded->maxSimilarity(), 0.97f);
  EXPECT_EQ(loaded->spotter().blankId(), 1024);

  // Every frame starts as blank. Each token fills two neighbouring frames, which CTC reads as one
  // token since no blank separates them.
  std::vector<int> frames(40, 1024);
  frames[20] = frames[21] = testing::CtcFixtureTerms::kelso[0];
  frames[22] = frames[23] = testing::CtcFixtureTerms::kelso[1];
  const std::vector<float> audio = testing::ctcFixtureAudio(frames, 1024);
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("Kelso", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
                      CustomVocabularyTerm("Orca", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{},
                                           std::nullopt)};
  // Kelso has no token ids and Orca an empty list; tokenizing must fill in both.
  const auto tokenized = loaded->tokenized(vocabulary);
  EXPECT_EQ(tokenized.terms[0].ctcTokenIds(), testing::CtcFixtureTerms::kelso);
  EXPECT_EQ(tokenized.terms[1].ctcTokenIds(), testing::CtcFixtureTerms::orca);

  // The audio carries only Kelso's tokens, so Orca is not detected, and the misheard "kelsa" is
  // close enough to be replaced.
  const auto result = loaded->boost("we met kelsa today", audio, vocabulary);
  EXPECT_EQ(result.detected, Strings{"Kelso"});
  EXPECT_EQ(result.applied, Strings{"Kelso"});
  EXPECT_EQ(result.text, "we met Kelso today");
}

}  // namespace
}  // namespace sonarelle
