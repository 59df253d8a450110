// The rescoring entry points, the frame both passes share (early exit, header, working state,
// candidate pipeline) and the word-centric pass.
#include <algorithm>
#include <string>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using rescorer_detail::indexSpan;
using rescorer_detail::joinedAt;
using rescorer_detail::termTokens;
using rescorer_detail::withPlainApostrophes;
using platform::NumberFormatting::description;
using platform::NumberFormatting::formatFixed;

constexpr float kMultiWordFloor = ContextBiasingConstants::multiWordSimilarityFloor;

}  // namespace

// ---- Entry points -----------------------------------------------------------------------------

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  // The passes work on words, so the token timings are merged first. With both pointers null, the
  // pass neither collects evidence nor stops at the first candidate.
  const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  return rescoreWithChosenPass(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity,
                               nullptr, nullptr);
}

// Runs the same pass as ctcTokenRescore but drops the rewritten text. The caller gets the
// transcript as it came in, together with the base words and the candidates the pass recorded.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  // The collector has to be filled before the pass starts, because the pass adds its candidates to
  // this same object. The ranges are computed from baseWords, so they come after the loop.
  CandidateEvidenceCollector collector;
  collector.baseText = transcript;
  for (const WordTiming& word : words) collector.baseWords.push_back(word.word);
  collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
  rescoreWithChosenPass(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity,
                        &collector, nullptr);
  return {transcript, std::move(collector.baseWords), std::move(collector.candidates)};
}

// A cheap test of whether scoring is worth doing at all. A true answer means that a candidate
// could exist, not that something will be replaced.
bool VocabularyRescorer::hasCTCRescoringCandidates(const std::string& transcript,
                                                   const std::vector<TokenTiming>& tokenTimings,
                                                   float minSimilarity) const {
  if (vocabulary_.terms.empty() || tokenTimings.empty()) return false;
  // The rescue after the term-centric pass may find a term the text does not show.
  const bool rescueRuns = config_.spotterRescueEnabled &&
                          vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold);
  // In this case the text cannot rule out a candidate, so the answer is yes without looking. With
  // useBKTree_ set, the word-centric pass runs instead; it ends without a rescue step, so the
  // probe below can decide from the text.
  if (rescueRuns && !useBKTree_) return true;
  const std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  bool found = false;
  // The empty log probabilities and zero settings are placeholders: with a candidateFound pointer,
  // runCandidatePipeline returns before it reaches evaluateCTCMatch.
  rescoreWithChosenPass(transcript, words, {}, 0, 0, 0, minSimilarity, nullptr, &found);
  return found;
}

// Single place where the pass is chosen, so that rescoring, evidence collection and the probe all
// follow the same route for a given configuration. Either pointer may be null.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithChosenPass(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
  if (useBKTree_) {
    return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                marginSeconds, minSimilarity, candidateEvidence,
                                                candidateFound);
  }
  return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                              marginSeconds, minSimilarity, candidateEvidence, candidateFound);
}

// ---- The frame both passes share ----------------------------------------------------------------

VocabularyRescorer::RescoreOutput VocabularyRescorer::unchangedOutput(const std::string& transcript) {
  // The second-last decision for callers is the false flag: the text is the transcript itself, not
  // one rebuilt from words.
  return RescoreOutput{transcript, {}, false, {}};
}

// The word lists run parallel to wordTimings, one entry per word. A word that normalizes to
// nothing still keeps its slot, because spans are stored as indices and are used on all of these
// lists.
VocabularyRescorer::PassState VocabularyRescorer::makePassState(const std::vector<WordTiming>& wordTimings,
                                                                const std::vector<CustomVocabularyTerm>& terms) {
  PassState state;
  state.modifiedWords.reserve(wordTimings.size());
  state.normalizedWords.reserve(wordTimings.size());
  state.apostropheNormalizedWords.reserve(wordTimings.size());
  for (const WordTiming& word : wordTimings) {
    // This is the working copy that finalizeReplacements later overwrites; wordTimings stays as it
    // was for the whole pass.
    state.modifiedWords.push_back({word.word, word.startTime, word.endTime});
    state.normalizedWords.push_back(normalizeForSimilarity(word.word));
    // Apostrophes are unified before normalizing, so that different apostrophe characters cannot
    // hide a match with the term's canonical text. The plain normalized list is kept apart for the
    // similarity search.
    state.apostropheNormalizedWords.push_back(normalizeForSimilarity(withPlainApostrophes(word.word)));
  }
  state.recognizedSpans = recognizedVocabularySpans(wordTimings, terms);
  return state;
}

// The return value tells the pass to stop, not whether the candidate won. It is true only in probe
// mode; in normal runs wins and losses both return false and the loop goes on.
bool VocabularyRescorer::runCandidatePipeline(const CTCMatchCandidate& candidate, const PassArguments& arguments,
                                              PassState& state) const {
  // This check comes before the probe's answer, so the probe does not report a candidate that a
  // real run would discard here.
  if (!preservesRecognizedSpans(candidate, state.recognizedSpans, arguments.wordTimings)) return false;
  if (arguments.candidateFound != nullptr) {
    *arguments.candidateFound = true;
    return true;
  }
  CTCMatchResult result = evaluateCTCMatch(candidate, arguments.wordTimings, state.recognizedSpans,
                                           arguments.logProbs, arguments.frameDuration, arguments.cbw,
                                           arguments.marginSeconds);
  // Evidence is recorded for losing candidates too. It has to happen before the result is moved
  // into the pending list; the returned id later ties the replacement to its evidence entry.
  const std::optional<int> id = recordCandidateEvidence(candidate, result, arguments.candidateEvidence);
  if (result.shouldReplace) {
    state.pendingReplacements.push_back({id, candidate, std::move(result), candidate.similarity});
  }
  return false;
}

void VocabularyRescorer::logPassHeader(const char* title, const PassArguments& arguments, float minSimilarity,
                                       bool termCentric) const {
  logger_.debug(title);
  std::string counts = "Words: " + std::to_string(arguments.wordTimings.size()) +
                       ", Frames: " + std::to_string(arguments.logProbs.size());
  if (!termCentric) {
    counts += ", Vocab: ";
    counts += std::to_string(vocabulary_.terms.size());
  }
  logger_.debug(counts);
  logger_.debug("Frame duration: " + formatFixed(arguments.frameDuration, termCentric ? 4 : 3) + "s");
  logger_.debug("CBW: " + description(arguments.cbw) + ", Margin: " + description(arguments.marginSeconds) +
                "s, MinSimilarity: " + description(minSimilarity));
  if (!termCentric) {
    logger_.debug(std::string("Mode: ") + (useBKTree_ ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
  }
}

// ---- Word-centric pass ------------------------------------------------------------------------

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity,
    CandidateEvidenceCollector* candidateEvidence, bool* candidateFound) const {
  // A probe may run without log probabilities because it never scores anything. A normal run has
  // nothing to compare without them.
  if (wordTimings.empty() || (candidateFound == nullptr && logProbs.empty())) return unchangedOutput(transcript);
  const PassArguments arguments{wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence,
                                candidateFound};
  if (debugMode_) {
    logPassHeader("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===", arguments, minSimilarity, false);
  }
  PassState state = makePassState(wordTimings, vocabulary_.terms);

  // The lookup uses the lowest threshold any term asks for, so that a lenient term is not lost
  // early. With a global 0.7 and one term at 0.5 the search runs at 0.5, and a 0.6 match for an
  // ordinary term is still turned away by the threshold check further down.
  float searchFloor = minSimilarity;
  for (const CustomVocabularyTerm& term : vocabulary_.terms) {
    if (term.minSimilarity()) searchFloor = std::min(searchFloor, *term.minSimilarity());
  }

  const int wordCount = static_cast<int>(wordTimings.size());
  for (int i = 0; i < wordCount; ++i) {
    const std::string& normalized = state.normalizedWords[static_cast<std::size_t>(i)];
    if (normalized.empty()) continue;
    std::vector<std::string> neighbours;
    // At most three following words are offered. A word that normalizes to nothing ends the list,
    // so no phrase is built across it.
    for (int j = i + 1; j < wordCount && j <= i + 3; ++j) {
      const std::string& next = state.normalizedWords[static_cast<std::size_t>(j)];
      if (next.empty()) break;
      neighbours.push_back(next);
    }
    const std::vector<CandidateMatch> matches =
        findCandidateTermsForWord(normalized, neighbours, minSimilarity, searchFloor);
    if (debugMode_ && !matches.empty()) {
      std::string listed;
      for (std::size_t m = 0; m < matches.size() && m < 5; ++m) {
        if (m > 0) listed += ", ";
        listed += matches[m].term.text() + "(sim=" + formatFixed(matches[m].similarity, 2) +
                  ", span=" + std::to_string(matches[m].spanLength) + ")";
      }
      logger_.debug("  '" + wordTimings[static_cast<std::size_t>(i)].word + "' -> " +
                    std::to_string(matches.size()) + " candidates: " + listed);
    }

    for (const CandidateMatch& match : matches) {
      const CustomVocabularyTerm& term = match.term;
      if (static_cast<std::int64_t>(unicode::characterCount(term.text())) < vocabulary_.minTermLength) continue;
      const std::vector<int>* tokens = termTokens(term);
      // Without tokens there is nothing to align against the audio, so the term cannot be scored.
      if (tokens == nullptr || tokens->empty()) continue;
      const int spanLength = match.spanLength;
      // Keeps the span inside the transcript: with 10 words, a span of 3 starting at index 8 would
      // need index 10 and is dropped.
      if (spanLength < 1 || i + spanLength > wordCount) continue;
      const std::vector<int> span = indexSpan(i, spanLength);

      // These two lists start at 0, while `span` holds transcript indices. That is why the joins
      // below use indexSpan(0, spanLength) and not `span`.
      std::vector<std::string> recognized;
      std::vector<std::string> normalizedSpan;
      for (const int index : span) {
        recognized.push_back(wordTimings[static_cast<std::size_t>(index)].word);
        normalizedSpan.push_back(state.normalizedWords[static_cast<std::size_t>(index)]);
      }
      const std::string originalPhrase = joinedAt(recognized, indexSpan(0, spanLength));
      const std::string normalizedPhrase = joinedAt(normalizedSpan, indexSpan(0, spanLength));

      const std::string canonicalKey = normalizeForSimilarity(withPlainApostrophes(term.text()));
      // The words already read as the term, so replacing them would gain nothing.
      if (isCanonicalMatch(lexicalPhrase(state.apostropheNormalizedWords, span), canonicalKey)) continue;

      // A phrase that matches a vocabulary form exactly may belong to a different term, and this
      // term must not take it over. If it is one of this term's own forms, such as an alias, the
      // candidate goes on. The forms are built only after the set reports a hit.
      if (vocabularyNormalizedSet_.contains(normalizedPhrase)) {
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        const bool ownForm = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
          return form.normalized == normalizedPhrase;
        });
        if (!ownForm) {
          if (debugMode_) {
            logger_.debug("  Skipping '" + term.text() + "': phrase '" + originalPhrase +
                          "' matches another vocab term");
          }
          continue;
        }
      }

      // A term's own threshold replaces the global one in either direction, so a term at 0.5 under
      // a global 0.6 starts at 0.5. The rules after it can only raise the value.
      float threshold = term.minSimilarity().value_or(minSimilarity);
      if (spanLength >= 2) threshold = std::max(threshold, kMultiWordFloor);
      if (spanLength == 1) {
        // The length rule applies to single words only, and its result is passed on as the base
        // for the stopword check. For longer spans the stopword rule may raise the threshold
        // instead.
        threshold = checkLengthRatioRules(normalized, term.text(), match.similarity, threshold);
        if (checkStopwordRules(normalized, 1, {normalized}, term.text(), match.similarity, threshold).shouldSkip) {
          continue;
        }
      } else {
        threshold = checkStopwordRules(normalized, spanLength, normalizedSpan, term.text(), match.similarity,
                                       threshold)
                        .adjustedMinSimilarity;
      }
      // Written as a negated comparison so that a NaN similarity is rejected as well.
      if (!(match.similarity >= threshold)) continue;

      CTCMatchCandidate candidate;
      candidate.origin = CandidateOrigin::wordCentric;
      candidate.originalPhrase = originalPhrase;
      candidate.vocabTerm = term.text();
      candidate.vocabTokens = *tokens;
      candidate.similarity = match.similarity;
      candidate.spanLength = spanLength;
      // Transcript indices, which finalizeReplacements later uses to find the words to overwrite.
      candidate.spanIndices = span;
      candidate.tokenRange = tokenRange(span, wordTimings);
      candidate.spanStartTime = wordTimings[static_cast<std::size_t>(i)].startTime;
      candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
      // Only the probe gets out here, at its first candidate; it reads candidateFound and ignores
      // the returned text.
      if (runCandidatePipeline(candidate, arguments, state)) return unchangedOutput(transcript);
    }
  }

  // Nothing is written until every position has been examined, so an early win does not change
  // what later words are matched against. Candidates that compete for the same words are settled
  // in there.
  return finalizeReplacements(state.pendingReplacements, state.modifiedWords, state.replacedIndices,
                              state.replacements, candidateEvidence);
}

}  // namespace sonarelle
