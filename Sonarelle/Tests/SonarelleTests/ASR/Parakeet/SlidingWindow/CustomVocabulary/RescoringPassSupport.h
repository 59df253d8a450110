// What the rescoring pass tests share: rescorers over the CTC fixture tokenizer, transcripts as
// token timings, and log-probability frames that speak chosen tokens.
//
// Fixture pieces: 0 "<unk>", 1 "▁", 2 a, 3 c, 4 e, 5 k, 6 l, 7 n, 8 o, 9 r, 10 s, 11 t, 12 "▁k",
// 13 el, 14 "▁kel", 15 so, 16 "▁or", 17 ca, 18 "▁t", 19 ern; the blank is 20. Letters outside
// the pieces encode as "<unk>".
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "CtcFixtureModels.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

using LogProbs = std::vector<std::vector<float>>;

inline constexpr int kPassBlank = 20;
inline constexpr float kSpoken = -0.05f;
inline constexpr float kSilent = -12.0f;

inline std::shared_ptr<const CtcTokenizer> passFixtureTokenizer() {
  static const std::shared_ptr<const CtcTokenizer> tokenizer = [] {
    platform::testing::TemporaryDirectory temp;
    std::ofstream(temp.path() / "tokenizer.json") << ctcFixtureTokenizerJson();
    return std::shared_ptr<const CtcTokenizer>(CtcTokenizer::load(temp.path()));
  }();
  return tokenizer;
}

inline CustomVocabularyTerm passTerm(const std::string& text, std::optional<std::vector<int>> ctcTokenIds,
                                     std::optional<float> minSimilarity = std::nullopt,
                                     std::optional<std::vector<std::string>> aliases = std::nullopt,
                                     std::optional<std::vector<int>> tokenIds = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::move(tokenIds), std::move(ctcTokenIds),
                              minSimilarity);
}

// The fixture tokenizer's ids of `text` with the word-start marker.
inline std::vector<int> passTokens(const std::string& text) { return passFixtureTokenizer()->encode(text); }

struct PassRescorerOptions {
  bool bkTree = false;  // the word-centric pass over a term index
  bool debug = false;
  std::int64_t minTermLength = 3;
  float vocabularyMinSimilarity = 0.5f;
  VocabularyRescorer::Config config = {};
};

inline VocabularyRescorer passRescorer(std::vector<CustomVocabularyTerm> terms, PassRescorerOptions options = {}) {
  std::shared_ptr<const BKTree> tree;
  if (options.bkTree) tree = std::make_shared<const BKTree>(terms);
  return VocabularyRescorer(
      CtcKeywordSpotter(CtcModels{}, kPassBlank),
      CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, options.vocabularyMinSimilarity, 0.54f,
                              options.minTermLength},
      passFixtureTokenizer(), options.debug, options.bkTree, std::move(tree), 3, options.config);
}

// One transcript word: its text, which becomes a single "▁" piece, and its times in seconds.
struct SpokenWord {
  std::string text;
  double start = 0;
  double end = 0;
};

inline std::vector<TokenTiming> passTimings(const std::vector<SpokenWord>& words, float confidence = 0.5f) {
  std::vector<TokenTiming> timings;
  for (const SpokenWord& word : words) {
    timings.push_back({"\u2581" + word.text, 0, word.start, word.end, confidence});
  }
  return timings;
}

inline std::string passText(const std::vector<SpokenWord>& words) {
  std::string text;
  for (const SpokenWord& word : words) {
    if (!text.empty()) text += ' ';
    text += word.text;
  }
  return text;
}

// `count` frames of blank; from each `first` frame on, one frame per token speaks it.
struct SpokenTokens {
  int first = 0;
  std::vector<int> tokens;
  int framesPerToken = 1;
};

inline LogProbs passFrames(int count, const std::vector<SpokenTokens>& spoken) {
  LogProbs matrix(static_cast<std::size_t>(count), std::vector<float>(kPassBlank + 1, kSilent));
  for (auto& row : matrix) row[kPassBlank] = kSpoken;
  for (const SpokenTokens& run : spoken) {
    int frame = run.first;
    for (const int token : run.tokens) {
      for (int k = 0; k < run.framesPerToken; ++k, ++frame) {
        auto& row = matrix[static_cast<std::size_t>(frame)];
        row[kPassBlank] = kSilent;
        row[static_cast<std::size_t>(token)] = kSpoken;
      }
    }
  }
  return matrix;
}

}  // namespace sonarelle::testing
