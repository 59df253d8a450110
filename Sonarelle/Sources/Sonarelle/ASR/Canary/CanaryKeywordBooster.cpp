/*
 * Reduces spotted detections to one candidate per term, orders the candidates, then edits a list
 * of transcript words one candidate at a time. The audio overload of boost gives the terms token
 * ids, runs the spotter and hands its detections to the other overload, which does the text work.
 * Each edit changes the word list that later candidates are compared with, so the order of the
 * candidates affects the result. No member changes during a call; the working state is local to
 * boost.
 */
#include "ASR/Canary/CanaryKeywordBooster.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

constexpr int kBlankId = 1024;
constexpr float kMaxSimilarity = 0.97f;
constexpr double kSampleRate = 16000;

// Pieces of `text` between U+0020 characters, empty ones dropped.
std::vector<std::string> words(std::string_view text) {
  // When no space is left, end becomes the text's size and start one more, which ends the loop. "a
  // b" gives "a" and "b": the empty piece between the two spaces has end equal to start.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string joined(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  std::string text;
  for (auto word = begin; word != end; ++word) {
    if (word != begin) text += ' ';
    text += *word;
  }
  return text;
}

// The word count is stored with the term because it is the first sort key, so the comparison need
// not split the text again.
struct Candidate {
  CustomVocabularyTerm term;
  float score;
  double startTime;
  std::size_t wordCount;
};

}  // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer,
                                           float minScore, float minSimilarity, float maxSimilarity,
                                           bool insertOnMiss, float insertScoreFloor)
    : spotter_(std::move(spotter)),
      tokenizer_(std::move(tokenizer)),
      minScore_(minScore),
      minSimilarity_(minSimilarity),
      maxSimilarity_(maxSimilarity),
      insertOnMiss_(insertOnMiss),
      insertScoreFloor_(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
  const std::filesystem::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
  CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
  std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load();
  return CanaryKeywordBooster(CtcKeywordSpotter(std::move(models), kBlankId), std::move(tokenizer), minScore,
                              minSimilarity, kMaxSimilarity, insertOnMiss, insertScoreFloor);
}

std::string CanaryKeywordBooster::normalize(std::string_view text) {
  using platform::UnicodeText::CharacterSet;
  std::u32string scalars = platform::UnicodeText::unicodeScalars(platform::UnicodeText::lowercased(text));
  // Spaces are not punctuation and stay, so a window of several words keeps its word boundaries:
  // "New York," becomes "new york".
  std::erase_if(scalars, [](char32_t c) { return platform::UnicodeText::contains(CharacterSet::punctuationCharacters, c); });
  return platform::UnicodeText::fromUnicodeScalars(scalars);
}

CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
  CustomVocabularyContext result = vocabulary;
  for (CustomVocabularyTerm& term : result.terms) {
    if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) continue;
    // The term is built anew to set its CTC ids, with every other property passed along; one left
    // out here would be lost to the spotter.
    term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                                tokenizer_->bpeTokenizer().encode(term.text(), false, true), term.minSimilarity());
  }
  return result;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
  const auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore_);
  return boost(transcript, spotted.detections, audioSamples.size());
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(
    const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
    std::size_t sampleCount) const {
  // The best detection per term, in the order terms were first seen.
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, std::size_t> byText;
  for (const auto& detection : detections) {
    // Detections can also come straight from a caller, so the threshold is applied here even
    // though the spotter received it. The negated comparison also drops a NaN score.
    if (!(detection.score >= minScore_)) continue;
    // The stored index is the place the push_back below will fill; for a known term the existing
    // index comes back instead. On equal scores the earlier detection stays.
    const auto [entry, added] = byText.try_emplace(detection.term.textLowercased(), candidates.size());
    if (added) {
      candidates.push_back({detection.term, detection.score, detection.startTime, words(detection.term.text()).size()});
    } else if (detection.score > candidates[entry->second].score) {
      // Overwriting in place keeps the indices in byText valid.
      Candidate& best = candidates[entry->second];
      best = {detection.term, detection.score, detection.startTime, words(detection.term.text()).size()};
    }
  }
  Result result;
  for (const Candidate& candidate : candidates) result.detected.push_back(candidate.term.text());
  std::sort(result.detected.begin(), result.detected.end());
  // With no candidate the transcript is returned as it came, including repeated spaces that
  // splitting and joining would collapse.
  if (candidates.empty()) {
    result.text = transcript;
    return result;
  }
  // Longer terms go first so that a short one cannot take words a longer one needs: once "New York
  // City" is written, "York" is found in the text and skipped. Sorting makes the indices in byText
  // stale, so the map must not be used after this point.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
    return a.score > b.score;
  });

  std::vector<std::string> text = words(transcript);
  // The lower bound keeps the division for the insertion point defined when sampleCount is 0.
  const double duration = std::max(static_cast<double>(sampleCount) / kSampleRate, 0.001);
  for (const Candidate& candidate : candidates) {
    const std::string& wanted = candidate.term.textLowercased();
    // The text is joined again for each candidate because an earlier one may have changed it.
    if (platform::UnicodeText::lowercased(joined(text.begin(), text.end())).find(wanted) != std::string::npos) {
      continue;
    }
    const std::vector<std::string> termWords = words(candidate.term.text());
    const std::size_t n = std::max<std::size_t>(1, termWords.size());
    std::optional<std::size_t> bestStart;
    float bestSimilarity = 0;
    for (std::size_t start = 0; text.size() >= n && start + n <= text.size(); ++start) {
      const auto begin = text.begin() + static_cast<std::ptrdiff_t>(start);
      const float similarity =
          VocabularyRescorer::stringSimilarity(normalize(joined(begin, begin + static_cast<std::ptrdiff_t>(n))), wanted);
      // The strict comparison keeps the leftmost of equally similar windows, and leaves bestStart
      // empty when no window scores above 0.
      if (similarity > bestSimilarity) {
        bestSimilarity = similarity;
        bestStart = start;
      }
    }
    // A window this close already is the term (up to punctuation): nothing to write or insert.
    if (bestStart && bestSimilarity >= maxSimilarity_) continue;
    if (bestStart && bestSimilarity >= minSimilarity_) {
      const auto begin = text.begin() + static_cast<std::ptrdiff_t>(*bestStart);
      text.erase(begin, begin + static_cast<std::ptrdiff_t>(n));
      // The position is computed again from the index because erase invalidates the iterators at
      // and after the removed words.
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(*bestStart), termWords.begin(), termWords.end());
      result.applied.push_back(candidate.term.text());
      continue;
    }
    if (!insertOnMiss_ || !(candidate.score >= insertScoreFloor_) || text.empty()) continue;
    double fraction = candidate.startTime / duration;
    // A negative or NaN fraction becomes 0, so the conversion to an index below stays in range.
    if (!(fraction > 0)) fraction = 0;
    fraction = std::min(fraction, 1.0);
    const double count = static_cast<double>(text.size());
    // Time is mapped to words as if speech were evenly spread. A term starting at 2.5 s of 10 s in
    // a text of 8 words gives 0.25 × 8 = 2 and goes before the third word; a fraction of 1 appends
    // it.
    const std::size_t at = static_cast<std::size_t>(std::min(count, std::round(fraction * count)));
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), termWords.begin(), termWords.end());
    result.applied.push_back(candidate.term.text());
  }
  result.text = joined(text.begin(), text.end());
  return result;
}

}  // namespace sonarelle
