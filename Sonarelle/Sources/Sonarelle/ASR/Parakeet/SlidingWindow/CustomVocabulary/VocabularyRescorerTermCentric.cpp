// The term-centric pass: each term in turn, against windows of words that may be a multi-word
// form of it, against single words, and against two or three words that run together spell it.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/SimilaritySketch.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using rescorer_detail::indexSpan;
using rescorer_detail::joinedAt;
using rescorer_detail::termTokens;
using rescorer_detail::withPlainApostrophes;
using NormalizedForm = VocabularyRescorer::NormalizedForm;

constexpr float kMultiWordFloor = ContextBiasingConstants::multiWordSimilarityFloor;
constexpr int kLongestWindow = 4;
// A neighbour this close to the term already matches it alone, so no compound starts before it.
constexpr float kNeighbourMatch = 0.9f;

// The non-empty pieces of `text` split at any of `separators`.
int pieceCount(std::string_view text, std::string_view separators) {
  int count = 0;
  bool inPiece = false;
  for (const char c : text) {
    const bool separator = separators.find(c) != std::string_view::npos;
    if (!separator && !inPiece) ++count;
    inPiece = !separator;
  }
  return count;
}

struct Best {
  float similarity = 0;
  std::optional<std::string> alias;
  int spanLength = 1;
};

// A form with its sketch.
struct SketchedForm {
  const NormalizedForm* form;
  SimilaritySketch sketch;
};

// The form of `forms` most similar to `text`; only a strictly higher score replaces `best`.
// Forms whose sketch shows they stay below `floor` are not compared: a score below the floor
// decides nothing where the caller passes one.
void improve(Best& best, const std::string& text, const SimilaritySketch& sketch,
             const std::vector<SketchedForm>& forms, int spanLength, float floor) {
  for (const SketchedForm& form : forms) {
    if (!SimilaritySketch::reaches(sketch, form.sketch, floor)) continue;
    const float similarity = VocabularyRescorer::stringSimilarity(text, form.form->normalized);
    if (similarity > best.similarity) best = {similarity, form.form->matchedAlias, spanLength};
  }
}

// A window of words as every term's scan reads it; the same for every term, so made once.
struct Window {
  std::string phrase;      // the recognised words joined with single spaces
  std::string normalized;  // its comparison form
  std::string lexical;     // the apostrophe-normalised words joined
  int pieces = 0;          // the words' hyphen pieces, added up
  SimilaritySketch sketch;  // of `normalized`
};

}  // namespace

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
  if (wordTimings.empty() || (candidateFound == nullptr && logProbs.empty())) return unchangedOutput(transcript);
  const PassArguments arguments{wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence,
                                candidateFound};
  if (debugMode_) {
    logPassHeader("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===", arguments, minSimilarity, true);
  }
  PassState state = makePassState(wordTimings, vocabulary_.terms);

  const int wordCount = static_cast<int>(wordTimings.size());
  std::vector<int> hyphenPieces(wordTimings.size());
  bool hyphenFree = true;
  for (std::size_t i = 0; i < wordTimings.size(); ++i) {
    hyphenPieces[i] = std::max(1, pieceCount(state.normalizedWords[i], "-"));
    if (hyphenPieces[i] >= 2) hyphenFree = false;
  }
  std::vector<std::string> recognized;
  recognized.reserve(wordTimings.size());
  for (const WordTiming& word : wordTimings) recognized.push_back(word.word);

  // What does not depend on the term, made once for the whole vocabulary: windows (lazily), the
  // words' membership of the vocabulary's forms, and the words run together with the next ones.
  std::vector<std::vector<std::optional<Window>>> windows(
      kLongestWindow, std::vector<std::optional<Window>>(wordTimings.size()));
  const auto windowAt = [&](int start, int length) -> const Window& {
    std::optional<Window>& cached = windows[static_cast<std::size_t>(length - 1)][static_cast<std::size_t>(start)];
    if (!cached) {
      const std::vector<int> span = indexSpan(start, length);
      Window window;
      window.phrase = joinedAt(recognized, span);
      window.normalized = normalizeForSimilarity(window.phrase);
      window.lexical = lexicalPhrase(state.apostropheNormalizedWords, span);
      for (const int index : span) window.pieces += hyphenPieces[static_cast<std::size_t>(index)];
      window.sketch = SimilaritySketch::of(window.normalized);
      cached = std::move(window);
    }
    return *cached;
  };
  std::vector<bool> inVocabularySet(wordTimings.size());
  std::vector<std::string> runTwo(wordTimings.size());
  std::vector<std::string> runThree(wordTimings.size());
  std::vector<SimilaritySketch> wordSketch(wordTimings.size());
  std::vector<SimilaritySketch> runTwoSketch(wordTimings.size());
  std::vector<SimilaritySketch> runThreeSketch(wordTimings.size());
  for (int i = 0; i < wordCount; ++i) {
    const auto word = [&](int k) -> const std::string& { return state.normalizedWords[static_cast<std::size_t>(k)]; };
    const auto at = static_cast<std::size_t>(i);
    inVocabularySet[at] = vocabularyNormalizedSet_.contains(word(i));
    wordSketch[at] = SimilaritySketch::of(word(i));
    if (i + 1 < wordCount && !word(i + 1).empty()) {
      runTwo[at] = word(i) + word(i + 1);
      runTwoSketch[at] = SimilaritySketch::of(runTwo[at]);
      if (i + 2 < wordCount && !word(i + 2).empty()) {
        runThree[at] = runTwo[at] + word(i + 2);
        runThreeSketch[at] = SimilaritySketch::of(runThree[at]);
      }
    }
  }
  // Debug mode writes a line for candidates below the floors too, so there every form is compared.
  const auto floorOf = [&](float floor) { return debugMode_ ? -std::numeric_limits<float>::infinity() : floor; };
  std::vector<Best> single(wordTimings.size());

  const auto candidateOver = [&](CandidateOrigin origin, const std::string& phrase, const CustomVocabularyTerm& term,
                                 const std::optional<std::string>& alias, const std::vector<int>& tokens,
                                 float similarity, const std::vector<int>& span) {
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = phrase;
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = alias;
    candidate.vocabTokens = tokens;
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<int>(span.size());
    candidate.spanIndices = span;
    candidate.tokenRange = tokenRange(span, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<std::size_t>(span.front())].startTime;
    candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
    return candidate;
  };

  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    const std::size_t termLength = unicode::characterCount(term.text());
    if (static_cast<std::int64_t>(termLength) < vocabulary_.minTermLength) {
      if (debugMode_) {
        logger_.debug("  Skipping '" + term.text() + "': too short (" + std::to_string(termLength) + " < " +
                      std::to_string(vocabulary_.minTermLength) + " chars)");
      }
      continue;
    }
    const std::vector<int>* tokens = termTokens(term);
    if (tokens == nullptr || tokens->empty()) continue;
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    if (forms.empty()) continue;

    const std::string canonicalKey = normalizeForSimilarity(withPlainApostrophes(term.text()));
    const float termFloor = term.minSimilarity().value_or(minSimilarity);
    std::unordered_set<std::string> formSet;
    std::vector<SketchedForm> multiWordForms;
    std::vector<SketchedForm> oneWordForms;
    for (const NormalizedForm& form : forms) {
      formSet.insert(form.normalized);
      if (form.wordCount > 1) multiWordForms.push_back({&form, SimilaritySketch::of(form.normalized)});
      if (form.wordCount == 1) oneWordForms.push_back({&form, SimilaritySketch::of(form.normalized)});
    }
    const auto isOtherTerm = [&](const std::string& normalized) {
      return vocabularyNormalizedSet_.contains(normalized) && !formSet.contains(normalized);
    };
    const auto isOtherTermWord = [&](int i) {
      return inVocabularySet[static_cast<std::size_t>(i)] &&
             !formSet.contains(state.normalizedWords[static_cast<std::size_t>(i)]);
    };

    // Windows of words against the multi-word forms.
    if (!multiWordForms.empty()) {
      int most = 0;
      int fewest = std::numeric_limits<int>::max();
      std::set<int> pieceCounts;
      for (const SketchedForm& form : multiWordForms) {
        most = std::max(most, form.form->wordCount);
        fewest = std::min(fewest, form.form->wordCount);
        pieceCounts.insert(pieceCount(form.form->normalized, " -"));
      }
      const float windowFloor = std::max(termFloor, kMultiWordFloor);
      const bool noWindows = most + 1 >= kLongestWindow && fewest > kLongestWindow;
      const int longest = std::min(most + 1, kLongestWindow);
      const int shortest = hyphenFree ? fewest : 1;
      for (int length = shortest; !noWindows && length <= longest && length <= wordCount; ++length) {
        for (int start = 0; start + length <= wordCount; ++start) {
          const Window& window = windowAt(start, length);
          if (length < fewest && !pieceCounts.contains(window.pieces)) continue;
          if (window.normalized.empty()) continue;
          Best best;
          improve(best, window.normalized, window.sketch, multiWordForms, length, floorOf(windowFloor));
          // The checks between here and the floor only skip, or write debug lines.
          if (!debugMode_ && !(best.similarity >= windowFloor)) continue;
          if (isCanonicalMatch(window.lexical, canonicalKey)) continue;
          if (isOtherTerm(window.normalized)) {
            if (debugMode_) {
              logger_.debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + window.phrase +
                            "' matches another vocab term");
            }
            continue;
          }
          if (!(best.similarity >= windowFloor)) continue;
          const CTCMatchCandidate candidate =
              candidateOver(CandidateOrigin::termCentricMultiWord, window.phrase, term, best.alias, *tokens,
                            best.similarity, indexSpan(start, length));
          if (runCandidatePipeline(candidate, arguments, state)) return unchangedOutput(transcript);
        }
      }
    }

    // Single words, and two or three words run together, against the one-word forms.
    if (oneWordForms.empty()) continue;
    // Each word's best one-word form, also what tells whether a neighbour already matches; a
    // score below both the term's floor and a neighbour's match decides nothing.
    const float singleFloor = floorOf(std::min(termFloor, kNeighbourMatch));
    for (int i = 0; i < wordCount; ++i) {
      single[static_cast<std::size_t>(i)] = Best{};
      const std::string& word = state.normalizedWords[static_cast<std::size_t>(i)];
      if (!word.empty()) {
        improve(single[static_cast<std::size_t>(i)], word, wordSketch[static_cast<std::size_t>(i)], oneWordForms, 1,
                singleFloor);
      }
    }
    const auto matchesAlone = [&](int i) { return single[static_cast<std::size_t>(i)].similarity >= kNeighbourMatch; };
    for (int i = 0; i < wordCount; ++i) {
      const std::string& a = state.normalizedWords[static_cast<std::size_t>(i)];
      if (a.empty()) continue;
      // The word already is the term, or its possessive.
      if (isCanonicalMatch(state.apostropheNormalizedWords[static_cast<std::size_t>(i)], canonicalKey)) continue;
      if (isOtherTermWord(i)) {
        if (debugMode_) {
          logger_.debug("  Skipping '" + term.text() + "': word '" + recognized[static_cast<std::size_t>(i)] +
                        "' matches another vocab term");
        }
        continue;
      }
      Best best = single[static_cast<std::size_t>(i)];
      const std::string& two = runTwo[static_cast<std::size_t>(i)];
      const std::string& three = runThree[static_cast<std::size_t>(i)];
      // A run below the term's floor cannot win: it replaces only a lower score, itself below.
      const float runFloor = floorOf(termFloor);
      if (!two.empty() && termLength >= 4 && !matchesAlone(i + 1)) {
        improve(best, two, runTwoSketch[static_cast<std::size_t>(i)], oneWordForms, 2, runFloor);
      }
      if (!three.empty() && termLength >= 8 && !matchesAlone(i + 1) && !matchesAlone(i + 2)) {
        improve(best, three, runThreeSketch[static_cast<std::size_t>(i)], oneWordForms, 3, runFloor);
      }

      float threshold = best.spanLength == 1 ? termFloor : std::max(termFloor, kMultiWordFloor);
      // The rules below only raise the threshold; outside debug mode, whose lines they write,
      // a word already below it is done with.
      if (!debugMode_ && !(best.similarity >= threshold)) continue;
      const std::vector<int> span = indexSpan(i, best.spanLength);
      std::string phrase;
      if (best.spanLength == 1) {
        threshold = checkLengthRatioRules(a, term.text(), best.similarity, threshold);
        if (checkStopwordRules(a, 1, {a}, term.text(), best.similarity, threshold).shouldSkip) continue;
        phrase = recognized[static_cast<std::size_t>(i)];
      } else {
        std::vector<std::string> spanWords;
        for (const int index : span) spanWords.push_back(state.normalizedWords[static_cast<std::size_t>(index)]);
        threshold =
            checkStopwordRules(a, best.spanLength, spanWords, term.text(), best.similarity, threshold)
                .adjustedMinSimilarity;
        phrase = joinedAt(recognized, span);
      }
      if (!(best.similarity >= threshold)) continue;
      const CTCMatchCandidate candidate = candidateOver(CandidateOrigin::termCentricSingleWord, phrase, term,
                                                        best.alias, *tokens, best.similarity, span);
      if (runCandidatePipeline(candidate, arguments, state)) return unchangedOutput(transcript);
    }
  }

  const bool rescueRuns = config_.spotterRescueEnabled &&
                          vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold);
  if (rescueRuns) {
    collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                     vocabularyNormalizedSet_, state.recognizedSpans, state.pendingReplacements,
                                     candidateEvidence);
  }
  return finalizeReplacements(state.pendingReplacements, state.modifiedWords, state.replacedIndices,
                              state.replacements, candidateEvidence);
}

}  // namespace sonarelle
