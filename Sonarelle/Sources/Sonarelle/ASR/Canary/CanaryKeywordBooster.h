// CanaryKeywordBooster corrects a finished transcript with the custom-vocabulary terms a CTC
// keyword spotter finds in the same audio: a spotted term is written over the transcript words
// that resemble it most, or, when nothing resembles it, optionally inserted where its time in the
// audio falls in the text. It never runs the recogniser's own models.
//
// Per term only the best-scoring detection at or above `minScore` counts (terms are told apart by
// their lower-cased text). Multi-word terms go first, then higher scores. A term already in the
// text, or whose most similar window of words reaches `maxSimilarity`, changes nothing; a window
// of at least `minSimilarity` is replaced by the term; anything less may lead to an insertion.
// Once any detection counts, the text is rebuilt from its space-separated words.
//
// An immutable value: boost may run from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

namespace sonarelle {

class CanaryKeywordBooster {
 public:
  struct Result {
    std::string text;
    std::vector<std::string> detected;  // texts of the terms that passed minScore, sorted
    std::vector<std::string> applied;   // texts of the terms written into the text, in order
  };

  CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer, float minScore,
                       float minSimilarity, float maxSimilarity, bool insertOnMiss, float insertScoreFloor);

  // load makes sure the ctc110m spotting models are in their default cache folder, loads them
  // and the tokenizer of that folder, and returns a booster whose spotter uses blank id 1024 and
  // whose maxSimilarity is 0.97. Throws the download's, the load's and the tokenizer's errors.
  static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

  // boost spots the vocabulary's terms (given CTC token ids where they have none) in 16 kHz
  // `audioSamples` and corrects `transcript` with them. Throws the spotter's errors.
  Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
               const CustomVocabularyContext& vocabulary) const;
  // The same with the spotter's detections in hand, for audio of `sampleCount` samples.
  Result boost(const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
               std::size_t sampleCount) const;

  // Every term without CTC token ids (absent or empty) gets the tokenizer's ids of its text with
  // the word-start marker; the other terms and the settings stay.
  CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
  // Lower-cased, without Unicode punctuation.
  static std::string normalize(std::string_view text);

  const CtcKeywordSpotter& spotter() const { return spotter_; }
  float minScore() const { return minScore_; }
  float minSimilarity() const { return minSimilarity_; }
  float maxSimilarity() const { return maxSimilarity_; }
  bool insertOnMiss() const { return insertOnMiss_; }
  float insertScoreFloor() const { return insertScoreFloor_; }

 private:
  CtcKeywordSpotter spotter_;
  std::shared_ptr<const CtcTokenizer> tokenizer_;
  float minScore_;
  float minSimilarity_;
  float maxSimilarity_;
  bool insertOnMiss_;
  float insertScoreFloor_;
};

}  // namespace sonarelle
