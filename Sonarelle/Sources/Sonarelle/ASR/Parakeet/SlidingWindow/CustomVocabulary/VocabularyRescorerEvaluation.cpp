// The acoustic verdict on a candidate: constrained-CTC scores of the term and of the original
// words over nearby frames, the boost and its gates, and the text rules applied before it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using platform::NumberFormatting::description;
using platform::NumberFormatting::formatFixed;
using IndexRange = VocabularyRescorer::IndexRange;
using LogProbs = std::vector<std::vector<float>>;

// Marks a sequence that was never scored. It loses against every finite score, and finiteOrNone
// keeps it out of the raw score fields of the result.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// The defaults describe a sequence that could not be placed: worst possible score and no
// alignment. scoreSequence returns them untouched when it leaves early.
struct SequenceScore {
  float score = kMinusInfinity;
  std::optional<IndexRange> alignment;
};

// The best per-token score of `tokens` aligned completely inside frames `window` (the earliest
// end on ties); minus infinity when the window cannot hold the sequence.
SequenceScore scoreSequence(const LogProbs& logProbs, IndexRange window, const std::vector<int>& tokens,
                            int blankId) {
  // The window must already lie inside logProbs, because the iterators below are not checked. Both
  // callers' windows are clamped to the frame count first.
  SequenceScore result;
  const int length = window.upperBound - window.lowerBound;
  const int count = static_cast<int>(tokens.size());
  // Each token needs at least one frame, so 3 tokens in a window of 2 frames leave here with the
  // default result, as do an empty window and an empty token list.
  if (length <= 0 || count == 0 || length < count) return result;
  // The copy makes the window's first frame index 0 for the alignment, so the starts and ends that
  // come back are relative to the window and need lowerBound added again further down.
  const LogProbs frames(logProbs.begin() + window.lowerBound, logProbs.begin() + window.upperBound);
  const CtcDPAlgorithm::TerminalStates states = CtcDPAlgorithm::terminalStates(frames, tokens, blankId);
  // Starting at the lowest finite float instead of minus infinity means that an end state of minus
  // infinity never passes the strict comparison below. In that case `found` stays false and no
  // alignment is reported.
  float best = std::numeric_limits<float>::lowest();
  int position = 0;
  bool found = false;
  // An end before frame `count` cannot hold all the tokens, so the search starts there and
  // includes `length` itself. With 3 tokens in 10 frames it looks at ends 3 to 10.
  for (int t = count; t <= length; ++t) {
    if (states.scores[static_cast<std::size_t>(t)] > best) {
      best = states.scores[static_cast<std::size_t>(t)];
      position = t;
      found = true;
    }
  }
  // Dividing by the number of non-wildcard tokens makes sequences of different lengths comparable:
  // a total of -12 over 4 such tokens becomes -3. A sequence made only of wildcards keeps its
  // undivided total, which avoids a division by zero.
  const int divisor = CtcDPAlgorithm::nonWildcardCount(tokens);
  result.score = divisor >= 1 ? best / static_cast<float>(divisor) : best;
  if (found) {
    const int start = states.starts[static_cast<std::size_t>(position)];
    const int end = states.ends[static_cast<std::size_t>(position)];
    if (start < end) result.alignment = IndexRange{window.lowerBound + start, window.lowerBound + end};
  }
  return result;
}

// The upper bound is clamped against the new lower bound, so the result never runs backwards. With
// 200 frames, {-3, 250} becomes {0, 200}, and {220, 250} becomes the empty {200, 200}, which
// scoreSequence rejects.
IndexRange clipped(IndexRange range, int frameCount) {
  const int lower = std::clamp(range.lowerBound, 0, frameCount);
  const int upper = std::clamp(range.upperBound, lower, frameCount);
  return {lower, upper};
}


}  // namespace

// Scores the term and the original phrase separately, each as an average per token over its own
// window, adds the boost to the term only and compares. It changes no words: callers record the
// result as evidence and queue it when shouldReplace is set.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, const std::vector<std::vector<float>>& logProbs,
    double frameDuration, float cbw, double marginSeconds) const {
  using rescorer_detail::framesOf;
  // Frame indices are plain ints from here on, so the size is capped before the cast.
  const int frameCount = static_cast<int>(std::min<std::size_t>(logProbs.size(), std::numeric_limits<int>::max()));
  const int blankId = spotter_.blankId();

  const ProtectedSearchWindow searchWindow =
      protectedSearchWindow(candidate, wordTimings, recognizedSpans, frameDuration, frameCount, marginSeconds);
  const IndexRange termWindow = clipped(searchWindow.frames, frameCount);
  const std::string term = preservingPossessive(candidate.vocabTerm, candidate.originalPhrase);

  // The stored tokens belong to the exact vocabulary spelling. Once preservingPossessive has
  // changed the text they no longer match it, so the new text is encoded. Without a tokenizer the
  // stored tokens are still scored, so that noComparison has a term score to report.
  std::vector<int> chosen = term == candidate.vocabTerm || !ctcTokenizer_ ? candidate.vocabTokens
                                                                          : ctcTokenizer_->encode(term);
  SequenceScore termScore = scoreSequence(logProbs, termWindow, chosen, blankId);

  // Used when the original phrase cannot be scored. The term score goes out without any boost. It
  // is captured by reference, so a call after the second tokenization below reports whichever of
  // the two scores won.
  const auto noComparison = [&](std::string reason) {
    CTCMatchResult result;
    result.originalScore = kMinusInfinity;
    result.boostedVocabScore = termScore.score;
    result.rawVocabularyCTCScore = rescorer_detail::finiteOrNone(termScore.score);
    result.replacement = candidate.vocabTerm;
    result.reason = std::move(reason);
    return result;
  };
  if (!ctcTokenizer_) {
    if (debugMode_) {
      logger_.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    }
    return noComparison("No tokenizer available");
  }

  // Only the debug text reads this flag; the decision depends on `chosen` and `termScore`.
  bool boundaryKept = true;
  // The term may have been spoken joined to its neighbour, so a second token sequence without the
  // word boundary competes in the same window. It has to be strictly better: at -1.8 against -2.1
  // it wins, at equal scores the first sequence stays.
  std::vector<int> withoutBoundary = ctcTokenizer_->encodeWithoutBoundary(term);
  if (!withoutBoundary.empty() && withoutBoundary != chosen) {
    SequenceScore score = scoreSequence(logProbs, termWindow, withoutBoundary, blankId);
    if (score.score > termScore.score) {
      termScore = score;
      // `chosen` has to change together with the score, because its length feeds the adaptive
      // boost further down.
      chosen = std::move(withoutBoundary);
      boundaryKept = false;
    }
  }

  const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
  if (originalTokens.empty()) {
    if (debugMode_) logger_.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    return noComparison("Empty tokens for original phrase");
  }

  // With an unusable frame duration, seconds cannot be turned into frames, so neither the window
  // from the span times nor the source frames are computed.
  const bool usable = rescorer_detail::isUsableFrameDuration(frameDuration);
  IndexRange originalWindow;
  if (usable) {
    // The margin and both span times are truncated separately and then combined. With 0.08 s
    // frames, a span of 1.00 to 1.40 s and a margin of 0.5 s, that gives 12 - 6 = 6 and 17 + 6 =
    // 23. The sums stay in 64 bits until they are clamped to the frame count.
    const std::int64_t margin = framesOf(marginSeconds, frameDuration, rescorer_detail::truncated);
    const std::int64_t from = framesOf(candidate.spanStartTime, frameDuration, rescorer_detail::truncated) - margin;
    const std::int64_t to = framesOf(candidate.spanEndTime, frameDuration, rescorer_detail::truncated) + margin;
    const std::int64_t lower = std::clamp<std::int64_t>(from, 0, frameCount);
    originalWindow = {static_cast<int>(lower), static_cast<int>(std::clamp<std::int64_t>(to, lower, frameCount))};
  }
  const float original = scoreSequence(logProbs, originalWindow, originalTokens, blankId).score;

  // The boost depends on the token count of the sequence that won above, not on the tokens stored
  // with the candidate.
  float boost = config_.adaptiveCbw(cbw, static_cast<int>(chosen.size()));
  // A replacement that would put the term next to another copy of itself gets no help from the
  // boost, unless the text itself supports the repetition.
  const bool duplicateGate = searchWindow.createsAdjacentDuplicate && !isTextSupportedRepetition(candidate);
  const bool confidenceGate = config_.confidentWordBiasGate && !isCloseSpelling(candidate) &&
                              isConfidentlyHeard(candidate, wordTimings);
  // The gates do not forbid a replacement; they only take away a positive boost, and a negative
  // one stays. With a term at -3.0, an original at -2.0 and a boost of 2.0, the term wins at -1.0
  // ungated but loses at -3.0 gated.
  if (duplicateGate || confidenceGate) boost = std::min(boost, 0.0f);
  const float boosted = termScore.score + boost;
  // The comparison is strict, so a tie keeps the original words. That includes the case where both
  // sides are minus infinity.
  const bool shouldReplace = original < boosted;

  std::optional<IndexRange> sourceFrames;
  if (usable) {
    // Moving both times inward by a millisecond keeps a boundary that falls on a frame edge from
    // claiming an extra frame. With 0.08 s frames, 0.16 to 0.40 s gives floor(2.01) = 2 and
    // ceil(4.99) = 5, whereas rounding noise above 5 would otherwise give 6.
    const std::int64_t s = std::clamp<std::int64_t>(
        framesOf(candidate.spanStartTime + 0.001, frameDuration, rescorer_detail::floored), 0, frameCount);
    const std::int64_t e = std::clamp<std::int64_t>(
        framesOf(candidate.spanEndTime - 0.001, frameDuration, rescorer_detail::ceiled), s, frameCount);
    sourceFrames = IndexRange{static_cast<int>(s), static_cast<int>(e)};
  }

  // The first word sets the capitalization for the whole replacement. Without a space, find
  // returns npos and substr yields the full phrase.
  const std::size_t space = candidate.originalPhrase.find(' ');
  const std::string model = candidate.originalPhrase.substr(0, space);
  const bool multiWord = candidate.spanLength >= 2;
  // These strings are rounded for reading only. Scores of -1.001 and -1.004 both print as -1.00,
  // while the decision uses the unrounded values.
  const std::string originalText = formatFixed(original, 2);
  const std::string boostedText = formatFixed(boosted, 2);

  CTCMatchResult result;
  result.shouldReplace = shouldReplace;
  result.comparisonWasPerformed = true;
  result.originalScore = original;
  result.boostedVocabScore = boosted;
  // The raw fields leave out the boost, unlike boostedVocabScore, and are empty when the score is
  // not finite.
  result.rawVocabularyCTCScore = rescorer_detail::finiteOrNone(termScore.score);
  result.rawOriginalCTCScore = rescorer_detail::finiteOrNone(original);
  result.effectiveBoost = rescorer_detail::finiteOrNone(boost);
  result.replacement = preserveCapitalization(model, term);
  result.reason = std::string(multiWord ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" + term +
                  "'=" + boostedText + (shouldReplace ? " > '" : " <= '") + candidate.originalPhrase +
                  "'=" + originalText;
  result.acousticFrameRange = termScore.alignment;
  result.sourceFrameRange = sourceFrames;

  if (debugMode_) {
    logger_.debug(std::string("  ") + (multiWord ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
                  "' vs '" + candidate.vocabTerm + "' (sim=" + formatFixed(candidate.similarity, 2) +
                  ", span=" + std::to_string(candidate.spanLength) + ")");
    logger_.debug("    TDT span: [" + formatFixed(candidate.spanStartTime, 2) + "-" +
                  formatFixed(candidate.spanEndTime, 2) + "s]");
    logger_.debug("    CTC('" + candidate.originalPhrase + "')= " + originalText);
    logger_.debug("    CTC('" + term + "' [" + (boundaryKept ? "boundary" : "no-boundary") + "])= " +
                  formatFixed(termScore.score, 2) + " + cbw=effective=" + formatFixed(boost, 2) +
                  " (base=" + description(cbw) + ", tokens=" + std::to_string(chosen.size()) + ") = " +
                  boostedText);
    logger_.debug(shouldReplace ? "    -> REPLACE (vocab > original)" : "    -> KEEP (vocab <= original)");
  }
  return result;
}

// Every word of the span has to reach the confidence limit. An empty span, an index out of range
// or a word without a confidence all answer false, which leaves the confidence gate in
// evaluateCTCMatch open and the boost in place.
bool VocabularyRescorer::isConfidentlyHeard(const CTCMatchCandidate& candidate,
                                            const std::vector<WordTiming>& wordTimings) {
  if (candidate.spanIndices.empty()) return false;
  return std::all_of(candidate.spanIndices.begin(), candidate.spanIndices.end(), [&](int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= wordTimings.size()) return false;
    const std::optional<float>& confidence = wordTimings[static_cast<std::size_t>(index)].minConfidence;
    return confidence && *confidence >= ContextBiasingConstants::confidentWordMinConfidence;
  });
}

// Returns the threshold the caller should use; it does not judge the candidate itself. Lengths are
// counted in characters, not bytes. A word of 3 against a term of 10 has a ratio of 0.3.
// currentSimilarity only decides whether the change is logged.
float VocabularyRescorer::checkLengthRatioRules(std::string_view normalizedWord, std::string_view vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const std::size_t wordLength = unicode::characterCount(normalizedWord);
  const std::size_t termLength = unicode::characterCount(vocabTerm);
  // Guards the division below against an empty term.
  if (termLength == 0) return minSimilarity;
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
  // Both conditions are needed for the stricter threshold: the word is short relative to the term
  // and short in itself. A word of exactly shortWordMaxLength still counts as short.
  if (!(ratio < ContextBiasingConstants::lengthRatioThreshold) ||
      wordLength > static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
    return minSimilarity;
  }
  // Taking the maximum means this rule can raise a threshold but never lower one that is already
  // stricter.
  const float threshold = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
  if (debugMode_ && currentSimilarity >= minSimilarity) {
    logger_.debug("    [LENGTH] '" + std::string(normalizedWord) + "' too short (ratio=" +
                  formatFixed(ratio, 2) + "), raising threshold to " + formatFixed(threshold, 2));
  }
  return threshold;
}

// Works in two modes. A single word that is a stopword is skipped outright, and its threshold
// stays as given. A longer span is never skipped here, but its threshold may go up.
VocabularyRescorer::StopwordRuleResult VocabularyRescorer::checkStopwordRules(
    std::string_view normalizedWord, int spanLength, const std::vector<std::string>& spanWords,
    std::string_view vocabTerm, float /*currentSimilarity*/, float minSimilarity) const {
  StopwordRuleResult result{false, minSimilarity};
  if (spanLength <= 1) {
    result.shouldSkip = stopwords().contains(std::string(normalizedWord));
    if (result.shouldSkip && debugMode_) {
      logger_.debug("    [STOPWORD] '" + std::string(normalizedWord) +
                    "' is a stopword, skipping replacement with '" + std::string(vocabTerm) + "'");
    }
    return result;
  }
  // One stopword is enough and further ones add nothing, so the loop ends at the first hit.
  for (const std::string& word : spanWords) {
    if (!multiWordStopwords().contains(word)) continue;
    result.adjustedMinSimilarity = std::max(minSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
    if (debugMode_) {
      logger_.debug("    [STOPWORD] span '" + rescorer_detail::joined(spanWords, " ") + "' contains stopword, raising threshold to " +
                    formatFixed(result.adjustedMinSimilarity, 2));
    }
    break;
  }
  return result;
}

// Built once on first use. Callers look up normalized words, so an entry has to be written the way
// normalizeForSimilarity would leave it or it will never match.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
  static const std::unordered_set<std::string> set{
      "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if",
      "then", "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down",
      "out", "about", "into", "over", "after", "before", "between", "under", "is", "are", "was",
      "were", "be", "been", "being", "am", "have", "has", "had", "do", "does", "did", "will",
      "would", "can", "could", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her",
      "us", "them", "my", "your", "his", "its", "our", "their", "this", "that", "these", "those",
      "who", "what", "which", "where", "when", "how", "why"};
  return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  // Starts from a copy of the multi-word list, so a word added there is also skipped when it
  // stands alone. The extra words below count only for the single-word check: "go" alone is
  // skipped, but it does not raise the threshold of a longer span.
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> words = multiWordStopwords();
    words.insert({"go", "goes", "went", "come", "comes", "came", "get", "got", "take", "took",
                  "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought",
                  "just", "also", "only", "even", "still", "now", "here", "there", "very", "well",
                  "back", "way", "own", "new", "old", "good", "great", "first", "last"});
    return words;
  }();
  return set;
}

}  // namespace sonarelle
