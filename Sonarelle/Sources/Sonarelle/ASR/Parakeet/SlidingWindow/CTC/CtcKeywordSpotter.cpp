/*
 * Turns audio, or rows of log-probabilities that are already there, into scored and timed
 * occurrences of vocabulary terms. Audio first goes through the one-window or the chunked
 * computation; its rows then enter the same termHits search that ready rows enter directly. The
 * search names terms by index, and detectionsOf copies the terms in and adds seconds where full
 * detections are wanted. Calls share the immutable models and one process-wide thread pool.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "Foundation/Precondition.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/Program/ThreadPool.h"

namespace sonarelle {

namespace {

// Terms one pool thread searches at a time, enough to fill the vector lanes many times over and
// outweigh reading every row once more: smaller vocabularies stay on the caller's thread.
constexpr std::int64_t kTermsPerPiece = 64;

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"),
      models_(std::make_shared<const CtcModels>(std::move(models))),
      blankId_(blankId) {}

// When the audio gives no rows the hits stay empty, so detectionsOf adds nothing and the empty
// result passes through unchanged.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  std::vector<TermHit> hits;
  SpotKeywordsResult result = spotTermHitsWithLogProbs(audioSamples, customVocabulary, minScore, hits);
  result.detections = detectionsOf(hits, result.logProbs.size(), result.frameDuration, customVocabulary);
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotTermHitsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore, std::vector<TermHit>& hits) const {
  // Cleared before the early returns, so hits from a caller's earlier call are not left beside an
  // empty result.
  hits.clear();
  if (audioSamples.empty()) return {};
  // Exactly 240,000 samples still fit one window; 240,001 take the chunked path.
  CtcLogProbResult computed = audioSamples.size() > static_cast<std::size_t>(maxModelSamples)
                                  ? computeLogProbsChunked(audioSamples)
                                  : computeWithStagedModels(audioSamples);
  if (computed.logProbs.empty()) return {};
  // The search has to read the rows before they are moved into the result below.
  hits = termHits(computed.logProbs, customVocabulary, minScore);
  SpotKeywordsResult result;
  result.logProbs = std::move(computed.logProbs);
  result.frameDuration = computed.frameDuration;
  result.totalFrames = computed.totalFrames;
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
  if (logProbs.empty()) return {};
  SpotKeywordsResult result;
  result.detections = detectionsOf(termHits(logProbs, customVocabulary, minScore), logProbs.size(),
                                   frameDuration, customVocabulary);
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = static_cast<int>(logProbs.size());
  return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::detectionsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
  if (logProbs.empty()) return {};
  return detectionsOf(termHits(logProbs, customVocabulary, minScore), logProbs.size(), frameDuration,
                      customVocabulary);
}

std::vector<CtcKeywordSpotter::TermHit> CtcKeywordSpotter::termHits(
    const std::vector<std::vector<float>>& logProbs, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // Both lists grow together, so position k means the same term in each. Skipped terms leave gaps
  // in the indexes: if term 1 of three is skipped, spotted is {0, 2} and the hits at position 1
  // belong to term 2.
  std::vector<std::size_t> spotted;
  std::vector<CtcDPAlgorithm::Keyword> keywords;
  for (std::size_t index = 0; index < customVocabulary.terms.size(); ++index) {
    const CustomVocabularyTerm& term = customVocabulary.terms[index];
    const auto characters = static_cast<std::int64_t>(platform::UnicodeText::characterCount(term.text()));
    if (characters < customVocabulary.minTermLength) continue;
    // A present but empty list of CTC ids is not replaced by the other ids.
    const std::optional<std::vector<int>>& tokens =
        term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokens || tokens->empty()) continue;
    // The count is made signed before the subtraction, so a two-token term gives −1 and then 0
    // instead of wrapping round. With minScore −10 and five tokens, the extra is 2 and the floor
    // drops to −12.
    const float extraTokens = static_cast<float>(
        std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(tokens->size()) -
                                        ContextBiasingConstants::baselineTokenCountForThreshold));
    const float threshold = minScore ? *minScore - extraTokens
                                     : ContextBiasingConstants::defaultMinSpotterScore;
    spotted.push_back(index);
    // Built from the address of the token list, so the vocabulary must stay alive and unchanged
    // until the searches below are done.
    keywords.push_back({&*tokens, threshold});
  }
  // Every term's search is its own, so groups of terms run side by side, each reading every row.
  std::vector<std::vector<CtcDPAlgorithm::Hit>> hits(keywords.size());
  // Groups cover disjoint ranges and hits already has its full size, so threads fill separate
  // slots without a lock. The lists found come back in keyword order and land at the group's own
  // offset.
  const auto searchGroup = [&](std::size_t first, std::size_t last) {
    std::vector<std::vector<CtcDPAlgorithm::Hit>> found = CtcDPAlgorithm::ctcWordSpotEach(
        logProbs, std::span(keywords).subspan(first, last - first), true, blankId_);
    std::move(found.begin(), found.end(), hits.begin() + static_cast<std::ptrdiff_t>(first));
  };
  if (static_cast<std::int64_t>(keywords.size()) < 2 * kTermsPerPiece) {
    searchGroup(0, keywords.size());
  } else {
    pool().parallelFor(static_cast<std::int64_t>(keywords.size()), kTermsPerPiece,
                             [&](std::int64_t first, std::int64_t last) {
                               searchGroup(static_cast<std::size_t>(first), static_cast<std::size_t>(last));
                             });
  }
  std::size_t found = 0;
  for (const std::vector<CtcDPAlgorithm::Hit>& termHits : hits) found += termHits.size();
  std::vector<TermHit> result;
  result.reserve(found);
  // Gathering by position rather than by finishing order keeps the output the same however the
  // groups were scheduled.
  for (std::size_t k = 0; k < spotted.size(); ++k) {
    for (const CtcDPAlgorithm::Hit& hit : hits[k]) {
      result.push_back({spotted[k], hit.score, hit.startFrame, hit.endFrame});
    }
  }
  return result;
}

// The hits must come from this same vocabulary, since their indexes are used unchecked. With a
// frame duration of 0.08 s, a hit over frames 50 to 60 runs from 4.0 s to 4.8 s.
std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::detectionsOf(
    const std::vector<TermHit>& hits, std::size_t totalFrames, double frameDuration,
    const CustomVocabularyContext& customVocabulary) {
  std::vector<KeywordDetection> detections;
  detections.reserve(hits.size());
  for (const TermHit& hit : hits) {
    detections.push_back({customVocabulary.terms[hit.term], hit.score, static_cast<int>(totalFrames), hit.startFrame,
                          hit.endFrame, frameDuration * hit.startFrame, frameDuration * hit.endFrame});
  }
  return detections;
}

// A function-local static is built once, on first use, even when several threads arrive together;
// every spotter then uses the same workers.
platform::mil::ThreadPool& CtcKeywordSpotter::pool() {
  static platform::mil::ThreadPool shared(platform::mil::ThreadPool::processors());
  return shared;
}

std::vector<std::vector<float>> CtcKeywordSpotter::applyLogSoftmax(
    const std::vector<std::vector<float>>& rawLogits, int blankId, float temperature,
    float blankBias) {
  // A negative id cast to an unsigned index would become huge and fail the size check below, so
  // the bias would be dropped silently; this stops such a call first.
  platform::precondition(blankBias == 0.0f || blankId >= 0,
                         "applyLogSoftmax needs a blank id when a blank bias is given");
  std::vector<std::vector<float>> rows = rawLogits;
  for (std::vector<float>& row : rows) {
    logSoftmax(row, temperature);
    if (blankBias != 0.0f && static_cast<std::size_t>(blankId) < row.size()) {
      row[static_cast<std::size_t>(blankId)] -= blankBias;
    }
  }
  return rows;
}

// Subtracting the maximum first keeps every exponential at or below 1, so large finite logits
// cannot overflow, and the sum is at least 1. For the row {1000, 1000} the sum is 2 and both
// entries become −0.693, which is ln 0.5.
void CtcKeywordSpotter::logSoftmax(std::vector<float>& row, float temperature) {
  if (row.empty()) return;
  if (temperature != 1.0f) {
    for (float& value : row) value /= temperature;
  }
  const float maximum = *std::max_element(row.begin(), row.end());
  float sum = 0.0f;
  for (const float value : row) sum += std::exp(value - maximum);
  const float logSum = std::log(sum);
  for (float& value : row) value = value - maximum - logSum;
}

}  // namespace sonarelle
