// Which proposed replacements apply, and the evidence record of every evaluated candidate.
#include <algorithm>
#include <cmath>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

namespace sonarelle {

namespace {

using IndexRange = VocabularyRescorer::IndexRange;
using PendingReplacement = VocabularyRescorer::PendingReplacement;
using rescorer_detail::finiteOrNone;

// The term's normalised text, typographic apostrophes counting as plain ones.
std::string termKey(const PendingReplacement& pending) {
  return VocabularyRescorer::normalizeForSimilarity(
      rescorer_detail::withPlainApostrophes(pending.candidate.vocabTerm));
}

// The term's audio lies inside the words it replaces.
bool isAnchored(const PendingReplacement& pending) {
  // Touching the edges of the source range still counts as inside. If either range is absent the
  // replacement is unanchored, which puts it at a disadvantage against an anchored one for the
  // same term.
  const auto& acoustic = pending.result.acousticFrameRange;
  const auto& source = pending.result.sourceFrameRange;
  return acoustic && source && acoustic->lowerBound >= source->lowerBound &&
         acoustic->upperBound <= source->upperBound;
}

// The same term at overlapping audio.
bool isAcousticDuplicate(const PendingReplacement& accepted, const PendingReplacement& candidate,
                         const std::string& candidateKey) {
  // Without an acoustic range on both sides nothing can be called a duplicate. The candidate's key
  // is passed in so that it is normalised once rather than for each accepted entry.
  const auto& mine = candidate.result.acousticFrameRange;
  const auto& theirs = accepted.result.acousticFrameRange;
  return mine && theirs && termKey(accepted) == candidateKey && theirs->overlaps(*mine);
}

bool sharesWord(const PendingReplacement& a, const PendingReplacement& b) {
  return std::any_of(a.candidate.spanIndices.begin(), a.candidate.spanIndices.end(), [&](int index) {
    return std::find(b.candidate.spanIndices.begin(), b.candidate.spanIndices.end(), index) !=
           b.candidate.spanIndices.end();
  });
}

// Groups similarities into steps of 0.05: 0.89 and 0.91 both give 18, while 0.93 gives 19.
// Comparing rounded steps keeps the sort order consistent, which a "nearly equal" test between
// pairs would not, as it is not transitive.
float bucket(float similarity) { return std::round(similarity / 0.05f); }

// Turns word indices into a half-open range: 4, 5, 6 becomes 4 to 7. A gap, a repeat or a
// descending step gives no range.
std::optional<IndexRange> consecutiveRange(const std::vector<int>& indices) {
  if (indices.empty()) return std::nullopt;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i] != indices[i - 1] + 1) return std::nullopt;
  }
  return IndexRange{indices.front(), indices.back() + 1};
}

// Joins the byte ranges of the first and last word, which also takes in the text between them,
// then checks that this text normalises to the same string as the phrase. A single unplaced word,
// or an alignment shorter than the word range, means no byte range.
std::optional<IndexRange> utf8RangeOf(const VocabularyRescorer::CandidateEvidenceCollector& evidence,
                                      const IndexRange& words, const std::string& phrase) {
  if (words.isEmpty() || words.lowerBound < 0) return std::nullopt;
  const auto& ranges = evidence.baseWordUTF8Ranges;
  if (ranges.size() < static_cast<std::size_t>(words.upperBound)) return std::nullopt;
  for (int word = words.lowerBound; word < words.upperBound; ++word) {
    if (!ranges[static_cast<std::size_t>(word)]) return std::nullopt;
  }
  const IndexRange bytes{ranges[static_cast<std::size_t>(words.lowerBound)]->lowerBound,
                         ranges[static_cast<std::size_t>(words.upperBound - 1)]->upperBound};
  const std::optional<std::string> text = VocabularyRescorer::substring(evidence.baseText, bytes);
  if (!text || VocabularyRescorer::normalizeForSimilarity(*text) !=
                   VocabularyRescorer::normalizeForSimilarity(phrase)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

// Greedy single pass in sorted order. Accepted replacements never share a word with each other or
// with occupiedIndices, and they come out in order of acceptance, not of position in the
// transcript. A candidate once superseded is not tried again.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<int>& occupiedIndices) {
  std::vector<PendingReplacement> sorted = pending;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PendingReplacement& p, const PendingReplacement& q) {
                     // Within one similarity step the replacement covering fewer words goes first,
                     // even if its exact similarity is slightly lower: 0.89 over one word precedes
                     // 0.91 over two. Exact similarity decides only after that, and full ties keep
                     // their input order.
                     const float bp = bucket(p.similarity), bq = bucket(q.similarity);
                     if (bp != bq) return bp > bq;
                     if (p.candidate.spanLength != q.candidate.spanLength) {
                       return p.candidate.spanLength < q.candidate.spanLength;
                     }
                     return p.similarity > q.similarity;
                   });

  ReplacementArbitration arbitration;
  std::set<int> occupied = occupiedIndices;
  const auto supersede = [&arbitration](const PendingReplacement& loser) {
    // Replacements carry an ID only when evidence was recorded for them; the others are dropped
    // without a trace here.
    if (loser.candidateID) arbitration.supersededCandidateIDs.insert(*loser.candidateID);
  };
  for (const PendingReplacement& candidate : sorted) {
    const std::string key = termKey(candidate);
    std::vector<std::size_t> displaced;
    // An unanchored candidate gives way to any accepted duplicate, anchored or not. An anchored
    // one may instead push out unanchored duplicates accepted earlier.
    if (!isAnchored(candidate)) {
      const bool duplicate = std::any_of(
          arbitration.accepted.begin(), arbitration.accepted.end(),
          [&](const PendingReplacement& accepted) { return isAcousticDuplicate(accepted, candidate, key); });
      if (duplicate) {
        supersede(candidate);
        continue;
      }
    } else {
      for (std::size_t i = 0; i < arbitration.accepted.size(); ++i) {
        const PendingReplacement& accepted = arbitration.accepted[i];
        // A duplicate that shares a word with the candidate is not displaced. It keeps its words
        // occupied, so the candidate is blocked below and the earlier one stands.
        if (!isAnchored(accepted) && isAcousticDuplicate(accepted, candidate, key) &&
            !sharesWord(accepted, candidate)) {
          displaced.push_back(i);
        }
      }
    }
    std::set<int> freed;
    for (const std::size_t i : displaced) {
      const auto& indices = arbitration.accepted[i].candidate.spanIndices;
      freed.insert(indices.begin(), indices.end());
    }
    // Tested before anything is removed, so a candidate that cannot be placed does not cost an
    // accepted replacement its place.
    const bool blocked = std::any_of(
        candidate.candidate.spanIndices.begin(), candidate.candidate.spanIndices.end(),
        [&](int index) { return occupied.contains(index) && !freed.contains(index); });
    if (blocked) {
      supersede(candidate);
      continue;
    }
    // Goes from the highest position down, so that each erase leaves the remaining positions
    // valid. Say a term was accepted unanchored at word 3 and now appears anchored at word 5 over
    // overlapping audio: word 3 is released for later candidates, its ID is superseded, and word 5
    // is taken.
    for (auto i = displaced.rbegin(); i != displaced.rend(); ++i) {
      // A copy, because the erase would invalidate a reference while the indices and ID are still
      // needed.
      const PendingReplacement removed = arbitration.accepted[*i];
      arbitration.accepted.erase(arbitration.accepted.begin() + static_cast<std::ptrdiff_t>(*i));
      for (const int index : removed.candidate.spanIndices) occupied.erase(index);
      supersede(removed);
    }
    arbitration.accepted.push_back(candidate);
    occupied.insert(candidate.candidate.spanIndices.begin(), candidate.candidate.spanIndices.end());
  }
  return arbitration;
}

// Appends one record and returns its ID, which arbitration later reports if the candidate loses.
// Without a collector nothing is recorded and the candidate has no ID.
std::optional<int> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               CandidateEvidenceCollector* evidence) {
  if (evidence == nullptr) return std::nullopt;
  CandidateEvidence record;
  // The ID is the record's position in the collector, so it stays unique only while records are
  // appended and not removed.
  record.candidateID = static_cast<int>(evidence->candidates.size());
  record.origin = candidate.origin;
  record.basePhrase = candidate.originalPhrase;
  record.canonicalTerm = candidate.vocabTerm;
  record.matchedAlias = candidate.matchedAlias;
  record.similarity = candidate.similarity;
  record.rawVocabularyCTCScore = finiteOrNone(result.rawVocabularyCTCScore);
  record.rawOriginalCTCScore = finiteOrNone(result.rawOriginalCTCScore);
  record.effectiveBoost = finiteOrNone(result.effectiveBoost);
  // Non-consecutive words fall back to the empty range 0 to 0, which utf8RangeOf then turns into
  // an absent byte range.
  record.wordRange = consecutiveRange(candidate.spanIndices).value_or(IndexRange{0, 0});
  record.tokenRange = candidate.tokenRange;
  record.baseTextUTF8Range = utf8RangeOf(*evidence, record.wordRange, candidate.originalPhrase);
  record.startTime = finiteOrNone(candidate.spanStartTime);
  record.endTime = finiteOrNone(candidate.spanEndTime);
  if (result.comparisonWasPerformed) {
    record.comparisonPassed = result.shouldReplace;
    // Applied is provisional here: it says the comparison was won. reconcileLegacyOutcomes settles
    // it once it is known which candidates were really used.
    record.legacyOutcome = result.shouldReplace ? LegacyApplicationOutcome::applied
                                                : LegacyApplicationOutcome::rejectedByComparison;
  } else {
    record.comparisonPassed = false;
    record.legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
  }
  const bool scoresMissing = !record.rawVocabularyCTCScore || !record.rawOriginalCTCScore;
  // The original reason may quote scores that are not finite, so it is reworded when any of the
  // three numbers is missing.
  record.reason = scoresMissing || !record.effectiveBoost
                      ? nonNumericComparisonReason(result.reason, result.comparisonWasPerformed,
                                                   record.comparisonPassed)
                      : result.reason;
  evidence->candidates.push_back(std::move(record));
  return evidence->candidates.back().candidateID;
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int>& appliedCandidateIDs) {
  for (CandidateEvidence& record : candidates) {
    // Records that failed or never had a comparison keep the outcome given when they were
    // recorded.
    if (!record.comparisonPassed) continue;
    record.legacyOutcome = appliedCandidateIDs.contains(record.candidateID)
                               ? LegacyApplicationOutcome::applied
                               : LegacyApplicationOutcome::supersededByOverlap;
  }
}

// The words must be consecutive and their token ranges must meet exactly: 2 to 4 followed by 4 to
// 7 gives 2 to 7. An index out of bounds, a missing range, a gap or an overlap gives no range.
std::optional<VocabularyRescorer::IndexRange> VocabularyRescorer::tokenRange(
    const std::vector<int>& indices, const std::vector<WordTiming>& words) {
  const auto inWords = [&words](int index) {
    return index >= 0 && static_cast<std::size_t>(index) < words.size();
  };
  if (indices.empty() || !std::all_of(indices.begin(), indices.end(), inWords)) return std::nullopt;
  std::optional<IndexRange> range = words[static_cast<std::size_t>(indices.front())].tokenRange;
  if (!range) return std::nullopt;
  for (std::size_t i = 1; i < indices.size(); ++i) {
    const auto& next = words[static_cast<std::size_t>(indices[i])].tokenRange;
    if (indices[i] != indices[i - 1] + 1 || !next || next->lowerBound != range->upperBound) {
      return std::nullopt;
    }
    range->upperBound = next->upperBound;
  }
  return range;
}

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(
    const std::vector<WordTiming>& words, double center) {
  std::optional<NearestWord> nearest;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double delta = std::abs((words[i].startTime + words[i].endTime) / 2 - center);
    // The strict comparison keeps the earlier word on a tie: for words at 1 to 2 and 2 to 3
    // seconds and a centre of 2, both are 0.5 away and index 0 is returned. With no words the
    // result is empty.
    if (!nearest || delta < nearest->delta) nearest = NearestWord{static_cast<int>(i), delta};
  }
  return nearest;
}

std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason,
                                                           bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
  // A reason without a spaced comparison sign is taken to quote no scores and is passed through
  // unchanged.
  if (legacyReason.find(" > ") == std::string::npos &&
      legacyReason.find(" <= ") == std::string::npos) {
    return legacyReason;
  }
  if (!comparisonWasPerformed) {
    return "CTC comparison unavailable: required finite score evidence was missing";
  }
  return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") +
         ": one or more finite diagnostic scores were unavailable";
}

}  // namespace sonarelle
