// The end of a pass: candidates anchored on the spotter's detections, then the arbitrated
// winners written into the words.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using platform::NumberFormatting::formatFixed;
using rescorer_detail::joinedAt;
using rescorer_detail::termTokens;
using rescorer_detail::withPlainApostrophes;
using KeywordDetection = CtcKeywordSpotter::KeywordDetection;

// A cutoff for which detections are looked at in the first place. The similarity floor and the
// comparison in evaluateCTCMatch still decide about each of them.
constexpr float kRescueMinScore = -10.0f;
constexpr double kFallbackRadius = 0.5;  // seconds
// Counted in words, the same reach as the word-centric pass with one word and three neighbours.
constexpr std::size_t kLongestSpan = 4;

}  // namespace

// Works from the sound towards the text: a detection's time interval picks the words, and these
// are then checked much like a text candidate. It only appends to pendingReplacements, so it has
// to run before finalizeReplacements to have an effect.
void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const LogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds, const std::unordered_set<std::string>& vocabularyNormalizedSet,
    const RecognizedVocabularySpans& recognizedSpans, std::vector<PendingReplacement>& pendingReplacements,
    CandidateEvidenceCollector* candidateEvidence) const {
  std::vector<KeywordDetection> detections =
      spotter_.detectionsFromLogProbs(logProbs, frameDuration, vocabulary_, kRescueMinScore);
  if (detections.empty()) return;
  // Strongest detections come first because `tried` below keeps only the first one for each term
  // and span. The stable sort keeps the spotter's order among equal scores.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const KeywordDetection& a, const KeywordDetection& b) { return a.score > b.score; });

  std::vector<std::string> recognized;
  recognized.reserve(wordTimings.size());
  for (const WordTiming& word : wordTimings) recognized.push_back(word.word);

  // In order and without a NaN, which would compare as in order with anything.
  const bool endsInOrder =
      std::adjacent_find(wordTimings.begin(), wordTimings.end(), [](const WordTiming& a, const WordTiming& b) {
        return !(a.endTime <= b.endTime);
      }) == wordTimings.end();
  std::unordered_set<std::string> tried;
  for (const KeywordDetection& detection : detections) {
    const CustomVocabularyTerm& term = detection.term;
    if (static_cast<std::int64_t>(unicode::characterCount(term.text())) < vocabulary_.minTermLength) continue;
    const std::vector<int> span =
        wordIndices(wordTimings, detection.startTime, detection.endTime, kFallbackRadius, endsInOrder);
    // An empty result means no word was close enough. A detection spread over more than four words
    // is not tied to a definite phrase and is dropped.
    if (span.empty() || span.size() > kLongestSpan) continue;
    // Lowercased term, first word index and word count, for example "term:12:2". The key is stored
    // before the remaining checks, so a combination that fails them is not tried again for a
    // weaker detection.
    const std::string key =
        term.textLowercased() + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
    if (!tried.insert(key).second) continue;

    const std::string phrase = joinedAt(recognized, span);
    const std::string normalizedPhrase = normalizeForSimilarity(phrase);
    const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
    const bool ownForm = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
      return form.normalized == normalizedPhrase;
    });
    // The phrase is an exact form of some other term, which this one must not overwrite.
    if (vocabularyNormalizedSet.contains(normalizedPhrase) && !ownForm) continue;
    if (isCanonicalMatch(normalizeForSimilarity(withPlainApostrophes(phrase)),
                         normalizeForSimilarity(withPlainApostrophes(term.text())))) {
      continue;
    }
    // Stricter than the word-centric pass, which lets one of the term's own forms go on to
    // scoring.
    if (ownForm) continue;
    const std::vector<int>* tokens = termTokens(term);
    if (tokens == nullptr || tokens->empty()) continue;

    const auto isStopword = [&](int index) {
      return stopwords().contains(normalizeForSimilarity(recognized[static_cast<std::size_t>(index)]));
    };
    // A span is dropped only if all its words are stopwords, so "in the" is skipped while a
    // stopword next to a content word is kept. Unlike in the word-centric pass, no threshold is
    // raised for it.
    if (span.size() == 1 ? isStopword(span.front()) : std::all_of(span.begin(), span.end(), isStopword)) continue;

    // The best match over all the term's forms counts. The strict comparison keeps the first of
    // equally good forms, and `alias` is taken from that same form.
    float best = 0;
    std::optional<std::string> alias;
    for (const NormalizedForm& form : forms) {
      const float similarity = stringSimilarity(normalizedPhrase, form.normalized);
      if (similarity > best) {
        best = similarity;
        alias = form.matchedAlias;
      }
    }
    const float configured =
        span.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
    // Here a term's own threshold can only tighten the rule: with 0.5 configured, a term at 0.4 is
    // held to 0.5 and one at 0.7 to 0.7.
    const float floor = std::max(configured, term.minSimilarity().value_or(0.0f));
    if (best < floor) {
      if (debugMode_) {
        logger_.debug("  [SPOTTER-RESCUE] Skipping '" + term.text() + "' over '" + phrase + "': similarity " +
                      formatFixed(best, 2) + " < floor " + formatFixed(floor, 2) +
                      " (span=" + std::to_string(span.size()) + ")");
      }
      continue;
    }

    CTCMatchCandidate candidate;
    candidate.origin = CandidateOrigin::spotterRescue;
    candidate.originalPhrase = phrase;
    candidate.vocabTerm = term.text();
    candidate.matchedAlias = alias;
    candidate.vocabTokens = *tokens;
    candidate.similarity = best;
    candidate.spanLength = static_cast<int>(span.size());
    candidate.spanIndices = span;
    candidate.tokenRange = tokenRange(span, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<std::size_t>(span.front())].startTime;
    candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
    // Same order as in runCandidatePipeline: protection of recognized spans, scoring, evidence,
    // then the queue. Evidence is recorded for losers as well, and before the result is moved.
    if (!preservesRecognizedSpans(candidate, recognizedSpans, wordTimings)) continue;

    CTCMatchResult result =
        evaluateCTCMatch(candidate, wordTimings, recognizedSpans, logProbs, frameDuration, cbw, marginSeconds);
    const std::optional<int> id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (!result.shouldReplace) continue;
    if (debugMode_) {
      logger_.debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text() + "' spotter=" +
                    formatFixed(detection.score, 2) + ", sim=" + formatFixed(best, 2));
    }
    pendingReplacements.push_back({id, std::move(candidate), std::move(result), best});
  }
}

// Turns a time interval into consecutive word indices. If no word touches the interval, the
// nearest word is used when it lies within fallbackRadius; otherwise the result is empty.
std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                 double end, double fallbackRadius, bool endsInOrder) const {
  // The negated form also rejects NaN times, along with empty and reversed intervals.
  if (wordTimings.empty() || !(start < end)) return {};
  std::vector<int> touched;
  // The words skipped below for ending before `start` are a prefix when the ends are in order.
  const std::size_t first =
      endsInOrder ? static_cast<std::size_t>(
                        std::partition_point(wordTimings.begin(), wordTimings.end(),
                                             [start](const WordTiming& word) { return word.endTime < start; }) -
                        wordTimings.begin())
                  : 0;
  for (std::size_t i = first; i < wordTimings.size(); ++i) {
    // Still needed when the ends are not in order and the scan starts at 0. Touching counts as
    // overlap: for 1.0 to 1.5 s, a word that ends at exactly 1.0 s is kept.
    if (wordTimings[i].endTime < start) continue;
    // The scan ends at the first word that starts after the interval, so words behind it are not
    // considered.
    if (wordTimings[i].startTime > end) break;
    touched.push_back(static_cast<int>(i));
  }
  if (!touched.empty()) {
    // A replacement covers neighbouring words only, so a gap ends the run: touched words 4, 5 and
    // 7 give 4 and 5. Such gaps can arise only when the word ends are out of order.
    std::vector<int> run{touched.front()};
    for (std::size_t k = 1; k < touched.size() && touched[k] == run.back() + 1; ++k) run.push_back(touched[k]);
    return run;
  }

  // The distance is measured from the middle of the interval, so 2.0 to 2.4 s looks for the word
  // nearest to 2.2 s. A word at exactly the fallback radius is still accepted.
  const std::optional<NearestWord> nearest = nearestWord(wordTimings, (start + end) / 2);
  if (!nearest) return {};
  const std::string& word = wordTimings[static_cast<std::size_t>(nearest->index)].word;
  const std::string interval = formatFixed(start, 2) + "\u2013" + formatFixed(end, 2) + "s";
  if (nearest->delta <= fallbackRadius) {
    if (debugMode_) {
      logger_.debug("  [SPOTTER-RESCUE] detection " + interval + " overlaps no word; using nearest '" + word +
                    "' (" + formatFixed(nearest->delta, 2) + "s away)");
    }
    return {nearest->index};
  }
  if (debugMode_) {
    logger_.debug("  [SPOTTER-RESCUE] detection " + interval + " overlaps no word; nearest '" + word + "' is " +
                  formatFixed(nearest->delta, 2) + "s away (> " + formatFixed(fallbackRadius, 2) + "s), skipped");
  }
  return {};
}

// Shared end of a pass: picks the winners among the pending replacements, writes them into the
// words, updates the evidence and rebuilds the text. The vectors and the set are the caller's and
// are changed in place.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<int>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
  // Arbitration sees the indices replaced so far; the set grows only as the winners are written
  // below.
  const ReplacementArbitration arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
  const auto inWords = [&modifiedWords](int index) {
    return index >= 0 && static_cast<std::size_t>(index) < modifiedWords.size();
  };
  std::set<int> applied;
  for (const PendingReplacement& pending : arbitration.accepted) {
    const std::vector<int>& span = pending.candidate.spanIndices;
    // A span is written only if every index is valid, so no replacement is applied in part.
    if (!span.empty() && std::all_of(span.begin(), span.end(), inWords)) {
      std::vector<std::string> spanWords;
      // The old words are collected before the first one is overwritten, because their outer
      // punctuation is carried over to the replacement.
      for (const int index : span) spanWords.push_back(modifiedWords[static_cast<std::size_t>(index)].word);
      modifiedWords[static_cast<std::size_t>(span.front())].word =
          preservingBoundaryPunctuation(pending.result.replacement, spanWords);
      // The first word takes the whole replacement and the others are emptied, not erased. Erasing
      // would shift the indices that later accepted spans rely on. For span {3, 4}, word 3 holds
      // the new text and word 4 becomes empty.
      for (std::size_t k = 1; k < span.size(); ++k) modifiedWords[static_cast<std::size_t>(span[k])].word.clear();
      replacedIndices.insert(span.begin(), span.end());
      replacements.push_back(RescoringResult{pending.candidate.originalPhrase, pending.result.originalScore,
                                             pending.result.replacement, pending.result.boostedVocabScore, true,
                                             pending.result.reason});
    }
    if (pending.candidateID) applied.insert(*pending.candidateID);
  }
  // Runs after the loop because it needs the complete set of applied ids.
  if (candidateEvidence != nullptr) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

  // The text is joined from the words with single spaces, so the transcript's own spacing is not
  // carried over. Emptied words are passed over and leave no double space.
  std::string text;
  for (const ModifiedWord& word : modifiedWords) {
    if (word.word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word.word;
  }
  if (debugMode_) {
    logger_.debug("Final: " + text);
    logger_.debug("Replacements: " + std::to_string(replacements.size()));
    logger_.debug(std::string(43, '='));
  }
  const bool modified = !replacements.empty();
  return RescoreOutput{std::move(text), replacements, modified, {}};
}

}  // namespace sonarelle
