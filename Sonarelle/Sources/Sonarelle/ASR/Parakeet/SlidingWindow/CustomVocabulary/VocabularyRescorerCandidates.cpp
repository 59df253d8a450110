// Candidate matching: the vocabulary terms a transcript word, alone or with its neighbours,
// might be a misrecognition of.
#include <algorithm>
#include <cmath>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using CandidateMatch = VocabularyRescorer::CandidateMatch;

// A term's own threshold replaces the general one, whether it is stricter or looser.
float floorOf(const CustomVocabularyTerm& term, float minSimilarity) {
  return term.minSimilarity().value_or(minSimilarity);
}

// A joined text is scored against a form of different length: the similarity times
// sqrt(shorter ÷ longer), so a joined run much longer or shorter than the term is penalised.
float joinedScore(const std::string& joined, const std::string& form) {
  const double a = static_cast<double>(unicode::characterCount(joined));
  const double b = static_cast<double>(unicode::characterCount(form));
  const double longer = std::max(a, b);
  // Lengths 4 and 9 give sqrt(4/9), about 0.67, so even a high similarity is cut by a third. Two
  // empty texts are not penalised, which also avoids dividing by zero.
  const double penalty = longer > 0 ? std::sqrt(std::min(a, b) / longer) : 1.0;
  return static_cast<float>(VocabularyRescorer::stringSimilarity(joined, form) * penalty);
}

void keepIfAtFloor(std::vector<CandidateMatch>& matches, const CustomVocabularyTerm& term,
                   float score, int spanLength, float minSimilarity) {
  if (score >= floorOf(term, minSimilarity)) matches.push_back({term, score, spanLength});
}

std::string phraseOf(const std::string& word, const std::vector<std::string>& adjacent, std::size_t n) {
  std::string phrase = word;
  for (std::size_t i = 0; i < n; ++i) phrase += " " + adjacent[i];
  return phrase;
}

// Counts the non-empty stretches between spaces, so doubled, leading or trailing spaces add
// nothing.
int formWordCount(const std::string& form) {
  int count = 0;
  std::size_t start = 0;
  while (start <= form.size()) {
    const std::size_t space = std::min(form.find(' ', start), form.size());
    if (space > start) ++count;
    start = space + 1;
  }
  return count;
}

// The search radius for a query: factor × max(3, length), truncated, kept within 0 … cap (a
// NaN or out-of-range floor clamps rather than reaching the integer conversion).
int searchRadius(const std::string& query, double factor, int cap) {
  const double length = static_cast<double>(unicode::characterCount(query));
  // Treating short queries as three characters long leaves them some tolerance: with a factor of
  // 0.5 a single letter gets 1.5, cut to 1, instead of 0.
  double radius = factor * std::max(3.0, length);
  if (!(radius >= 0)) radius = 0;
  if (radius > cap) radius = cap;
  return static_cast<int>(std::trunc(radius));
}

}  // namespace

// Scores the word alone, run together with its neighbours, and as a spaced phrase with them. A
// term may appear several times in the result with different span lengths, as duplicates are not
// merged. The span length is the number of transcript words covered.
std::vector<CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized,
    float minSimilarity, std::optional<float> searchFloor) const {
  std::vector<CandidateMatch> matches;
  if (normalizedWord.empty()) return matches;
  const std::size_t neighbours = std::min<std::size_t>(adjacentNormalized.size(), 3);
  const bool joinOne = neighbours >= 1 && !adjacentNormalized[0].empty();
  // The second neighbour is joined only if the first is not empty, so that a joined run never
  // skips over a word.
  const bool joinTwo = neighbours >= 2 && joinOne && !adjacentNormalized[1].empty();
  const std::string joined1 = joinOne ? normalizedWord + adjacentNormalized[0] : std::string();
  const std::string joined2 = joinTwo ? joined1 + adjacentNormalized[1] : std::string();
  // Three words run together must reach six characters to be scored; shorter runs are ignored.
  const bool scoreJoinedTwo = joinTwo && unicode::characterCount(joined2) >= 6;

  if (useBKTree_ && bkTree_) {
    // searchFloor can only widen the search, for example to reach terms whose own threshold is
    // lower. With a minimum of 0.5 and a search floor of 0.25, the factor is 0.75, and an
    // eight-letter word is searched to distance 6 instead of 4, before the cap. What is kept still
    // depends on each term's threshold or minSimilarity.
    const double factor =
        1.0 - static_cast<double>(std::min(minSimilarity, searchFloor.value_or(minSimilarity)));
    const int cap = bkTreeMaxDistance_;
    for (const BKTree::SearchResult& entry :
         bkTree_->search(normalizedWord, searchRadius(normalizedWord, factor, cap))) {
      keepIfAtFloor(matches, entry.term, stringSimilarity(normalizedWord, entry.normalizedText), 1,
                    minSimilarity);
    }
    if (neighbours >= 1) {
      if (joinOne) {
        for (const BKTree::SearchResult& entry : bkTree_->search(joined1, searchRadius(joined1, factor, cap))) {
          keepIfAtFloor(matches, entry.term, joinedScore(joined1, entry.normalizedText), 2, minSimilarity);
        }
      }
      if (scoreJoinedTwo) {
        for (const BKTree::SearchResult& entry : bkTree_->search(joined2, searchRadius(joined2, factor, cap))) {
          keepIfAtFloor(matches, entry.term, joinedScore(joined2, entry.normalizedText), 3, minSimilarity);
        }
      }
      for (std::size_t n = 1; n <= neighbours; ++n) {
        const std::string phrase = phraseOf(normalizedWord, adjacentNormalized, n);
        for (const BKTree::SearchResult& entry :
             bkTree_->search(phrase, searchRadius(phrase, factor, cap + 1))) {
          keepIfAtFloor(matches, entry.term, stringSimilarity(phrase, entry.normalizedText),
                        static_cast<int>(n) + 1, minSimilarity);
        }
      }
    }
  } else {
    // Used when the tree is switched off or absent: every term is normalised and scored on each
    // call, with no distance limit.
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
      const std::string form = normalizeForSimilarity(term.text());
      if (form.empty()) continue;
      // One-word forms are compared with the word and its joined runs, longer forms only with
      // spaced phrases. A multi-word term is therefore never matched to a lone word on this path.
      if (formWordCount(form) == 1) {
        keepIfAtFloor(matches, term, stringSimilarity(normalizedWord, form), 1, minSimilarity);
        if (joinOne) keepIfAtFloor(matches, term, joinedScore(joined1, form), 2, minSimilarity);
        if (scoreJoinedTwo) keepIfAtFloor(matches, term, joinedScore(joined2, form), 3, minSimilarity);
      } else {
        for (std::size_t n = 1; n <= neighbours; ++n) {
          keepIfAtFloor(matches, term,
                        stringSimilarity(phraseOf(normalizedWord, adjacentNormalized, n), form),
                        static_cast<int>(n) + 1, minSimilarity);
        }
      }
    }
  }

  std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    // On equal similarity the longer span comes first, the reverse of the preference for shorter
    // spans within a similarity step in arbitratePendingReplacements.
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return matches;
}

}  // namespace sonarelle
