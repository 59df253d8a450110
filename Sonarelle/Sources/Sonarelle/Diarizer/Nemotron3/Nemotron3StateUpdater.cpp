/*
 * Advances the streaming state by one chunk and extracts that chunk's fine-grained probabilities.
 * update validates its inputs, copies the chunk's result, and joins FIFO and chunk rows in
 * temporary arrays. The oldest joined rows go to the speaker cache and the rest are written back
 * to the FIFO. If the cache would overflow, compressSpkcache scores all candidate rows per speaker
 * and picks which ones fill it. Each call depends on the state left by the one before, so chunks
 * must be applied in stream order, with predictions made from that same state.
 */
#include "Diarizer/Nemotron3/Nemotron3StateUpdater.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "Diarizer/Core/SpeakerCacheSelection.h"
#include "Diarizer/Nemotron3/Nemotron3InputChecks.h"

namespace sonarelle {

namespace {

using Nemotron3InputChecks::requireAtLeast;
using Nemotron3InputChecks::requireRange;
using Nemotron3InputChecks::requireSize;

constexpr int S = Nemotron3Config::numSpeakers;
constexpr int D = Nemotron3Config::preEncoderDims;
constexpr int U = Nemotron3Config::upsampleFactor;
constexpr float kLn2 = 0.6931472f;
constexpr float kSpeechProbability = 0.5f;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float kPositiveInfinity = std::numeric_limits<float>::infinity();

// Both factors are widened before the multiplication, so the product is not formed in int. A
// negative count would turn into a huge index, which is why update checks ranges before using it.
std::size_t at(std::int64_t rows, int width) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
}

// Rows `first` ..< `first` + `count` of a frame-major array with `width` values a frame.
std::span<const float> rows(std::span<const float> values, int first, int count, int width) {
  return values.subspan(at(first, width), at(count, width));
}

std::span<float> rows(std::vector<float>& values, int first, int count, int width) {
  return std::span<float>(values).subspan(at(first, width), at(count, width));
}

void append(std::vector<float>& to, std::span<const float> values) {
  to.insert(to.end(), values.begin(), values.end());
}

// ln(max(x, threshold)), with no upper clip below the largest finite float.
float clippedLog(float x, float threshold) {
  // With a positive threshold the logarithm stays finite even for a probability of 0, which leaves
  // −∞ free to mean a disabled score. For example, x = 0 with threshold 0.25 gives about −1.386.
  return std::log(std::clamp(x, threshold, std::numeric_limits<float>::max()));
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config,
                                             std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings,
                                                   int chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions,
                                                   int lc, int rc) const {
  // Entry lengths are kept in locals because the state's own lengths are rewritten below while
  // these still describe the layout of `predictions`.
  const int m = state.spkcacheLength;
  const int f = state.fifoLength;
  // Spans do not check their bounds, so the slices below rely on these checks. They all come
  // before the first write to the state, so a throw leaves it as it was.
  requireRange("spkcacheLength", m, config_.spkcacheLen);
  requireRange("fifoLength", f, config_.fifoLen);
  requireSize("spkcache", state.spkcache.size(), at(config_.spkcacheLen, D));
  requireSize("spkcachePreds", state.spkcachePreds.size(), at(config_.spkcacheLen, S));
  requireSize("fifo", state.fifo.size(), at(config_.fifoLen, D));
  requireSize("fifoPreds", state.fifoPreds.size(), at(config_.fifoLen, S));
  requireRange("lc", lc, config_.chunkEncFrames());
  requireRange("rc", rc, config_.chunkEncFrames() - lc);
  requireAtLeast("silenceEmbedding", silenceEmbedding_.size(), D);

  // 1. Valid frames of the chunk after its left context.
  const int capacity = config_.chunkEncFrames() - lc - rc;
  // Real audio after the left context, limited to the core. With 10 chunk frames, lc = 1 and rc =
  // 2 the capacity is 7: an encoder length of 5 gives 4 frames, 10 gives 9 cut to 7, and 1 gives
  // none.
  const int v = std::min(std::max(chunkEncLength - lc, 0), capacity);
  // The chunk's rows follow the cache and FIFO rows without gaps: m = 4, f = 3 and lc = 1 put the
  // first core frame at row 8.
  const int chunkStart = m + f + lc;
  requireAtLeast("predictions", predictions.size(), at(chunkStart + v, S));
  requireAtLeast("highResPredictions", highResPredictions.size(), at(U * (chunkStart + v), S));
  requireAtLeast("chunkEmbeddings", chunkEmbeddings.size(), at(lc + v, D));

  // 2. and 3. The model's probabilities of the cache, the FIFO and the chunk; the result.
  const std::span<const float> cachePreds = rows(predictions, 0, m, S);
  const std::span<const float> fifoPreds = rows(predictions, m, f, S);
  const std::span<const float> chunkPreds = rows(predictions, chunkStart, v, S);
  Nemotron3ChunkResult result;
  const std::span<const float> chunkHighRes = rows(highResPredictions, U * chunkStart, U * v, S);
  result.probabilities.assign(chunkHighRes.begin(), chunkHighRes.end());
  result.frameCount = U * v;
  result.numSpeakers = S;

  // 4. Frames popped from the FIFO.
  const int t = f + v;
  int popped = 0;
  // A chunk with no valid frames empties the FIFO into the cache.
  if (v == 0) {
    popped = f;
  } else if (t > config_.fifoLen) {
    // Pops at least the excess, so what stays fits the FIFO, and at least the update period, so
    // the cache is updated in larger steps. With fifoLen 10, period 5, f = 8 and v = 6, t is 14
    // and the excess 4: 5 rows are popped and 9 stay. The outer minimum covers a period longer
    // than t.
    popped = std::min(std::max(config_.spkcacheUpdatePeriod, t - config_.fifoLen), t);
  }

  // 5. The FIFO joined with the chunk's frames.
  std::vector<float> joinedEmbs;
  joinedEmbs.reserve(at(t, D));
  append(joinedEmbs, std::span<const float>(state.fifo).first(at(f, D)));
  append(joinedEmbs, rows(chunkEmbeddings, lc, v, D));
  std::vector<float> joinedPreds;
  joinedPreds.reserve(at(t, S));
  // FIFO rows take the probabilities of the current run, not those stored in state.fifoPreds.
  append(joinedPreds, fifoPreds);
  append(joinedPreds, chunkPreds);
  // These spans point into the joined arrays, which must not grow from here on.
  const std::span<const float> poppedEmbs = std::span<const float>(joinedEmbs).first(at(popped, D));
  const std::span<const float> poppedPreds = std::span<const float>(joinedPreds).first(at(popped, S));

  // 7. The speaker cache, worked out before the FIFO is rewritten below.
  const int n = m + popped;
  // A cache that is exactly full still takes the append path: with spkcacheLen 100 and m = 96,
  // popping 4 rows fits, while popping 8 makes 104 candidates and compresses.
  if (n > config_.spkcacheLen) {
    std::vector<float> embs;
    embs.reserve(at(n, D));
    append(embs, std::span<const float>(state.spkcache).first(at(m, D)));
    append(embs, poppedEmbs);
    std::vector<float> preds;
    preds.reserve(at(n, S));
    // Before the first compression the cache rows use this run's probabilities. Afterwards the
    // stored ones are used, in which silence slots hold zeros, so disableLowScores rules those
    // slots out as speech.
    append(preds, state.spkcacheCompressed
                      ? std::span<const float>(state.spkcachePreds).first(at(m, S))
                      : cachePreds);
    append(preds, poppedPreds);
    auto [cache, cacheProbabilities] = compressSpkcache(embs, preds, n);
    state.spkcache = std::move(cache);
    state.spkcachePreds = std::move(cacheProbabilities);
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcacheCompressed = true;
  } else if (popped >= 1) {
    std::copy(poppedEmbs.begin(), poppedEmbs.end(), rows(state.spkcache, m, popped, D).begin());
    std::copy(poppedPreds.begin(), poppedPreds.end(),
              rows(state.spkcachePreds, m, popped, S).begin());
    state.spkcacheLength = n;
  }

  // 6. What stays in the FIFO, zero-filled to its full size.
  const int kept = t - popped;
  // Clears rows left over from a longer FIFO. The kept rows are read from the joined copies, so
  // overwriting the state here loses nothing.
  std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
  std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
  const std::span<const float> keptEmbs = rows(joinedEmbs, popped, kept, D);
  const std::span<const float> keptPreds = rows(joinedPreds, popped, kept, S);
  std::copy(keptEmbs.begin(), keptEmbs.end(), state.fifo.begin());
  std::copy(keptPreds.begin(), keptPreds.end(), state.fifoPreds.begin());
  state.fifoLength = kept;
  return result;
}

// Returns exactly spkcacheLen rows, whatever the number of candidates. Scores only guide the
// choice: the embeddings and probabilities copied out are the unmodified input rows.
std::pair<std::vector<float>, std::vector<float>> Nemotron3StateUpdater::compressSpkcache(
    std::span<const float> embs, std::span<const float> preds, int frameCount) const {
  const int silenceFrames = config_.spkcacheSilFramesPerSpk;
  // The share per speaker is an integer division, and the counts below are truncated too. With S =
  // 8, 100 cache rows and 2 silence frames the quota is 100 / 8 − 2 = 10, and a strong rate of
  // 0.75 gives 7 frames.
  const float quota = static_cast<float>(config_.spkcacheLen / S - silenceFrames);
  const int strongK = static_cast<int>(config_.strongBoostRate * quota);
  const int weakK = static_cast<int>(config_.weakBoostRate * quota);
  const int minPos = static_cast<int>(config_.minPosScoresRate * quota);

  std::vector<float> scores = logPredScores(preds, frameCount);
  disableLowScores(preds, scores, frameCount, minPos);
  if (config_.scoresBoostLatest > 0 && frameCount > config_.spkcacheLen) {
    // Popped rows were appended last, so the rows beyond the cache's capacity are the newest: with
    // 104 candidates for 100 places, rows 100 to 103 are raised.
    for (std::size_t i = at(config_.spkcacheLen, S); i < at(frameCount, S); ++i) {
      if (scores[i] != kNegativeInfinity) scores[i] += config_.scoresBoostLatest;
    }
  }
  // The weak pass comes second and so ranks scores that the strong pass has already raised.
  SpeakerCacheSelection::boostTopKScores(scores, S, frameCount, strongK, 2.0f * kLn2);
  SpeakerCacheSelection::boostTopKScores(scores, S, frameCount, weakK, 1.0f * kLn2);
  // Silence pad frames, chosen before anything else.
  scores.resize(at(frameCount + std::max(silenceFrames, 0), S), kPositiveInfinity);

  // The frame count includes the silence rows added above, matching the enlarged score array.
  const SpeakerCacheSelection::Slots slots = SpeakerCacheSelection::chooseSlots(
      scores, S, frameCount + std::max(silenceFrames, 0), config_.spkcacheLen, silenceFrames);
  std::vector<float> cache(at(config_.spkcacheLen, D), 0.0f);
  std::vector<float> cachePreds(at(config_.spkcacheLen, S), 0.0f);
  for (int slot = 0; slot < config_.spkcacheLen; ++slot) {
    const std::span<float> cacheRow = rows(cache, slot, 1, D);
    // A disabled slot has no row to copy from `embs`, so its index is not used; its probabilities
    // stay at zero.
    if (slots.isDisabled[static_cast<std::size_t>(slot)]) {
      std::copy_n(silenceEmbedding_.begin(), D, cacheRow.begin());
      continue;
    }
    const int row = slots.indices[static_cast<std::size_t>(slot)];
    const std::span<const float> embRow = rows(embs, row, 1, D);
    const std::span<const float> predRow = rows(preds, row, 1, S);
    std::copy(embRow.begin(), embRow.end(), cacheRow.begin());
    std::copy(predRow.begin(), predRow.end(), rows(cachePreds, slot, 1, S).begin());
  }
  return {std::move(cache), std::move(cachePreds)};
}

// A score is ln p of the speaker plus ln(1 − p) of every other speaker, plus ln 2, so it is high
// when that speaker talks alone. At p = 0.9 with the others at 0 it is about 0.59; if a second
// speaker is also at 0.9, it falls to about −1.71, given a threshold below 0.1.
std::vector<float> Nemotron3StateUpdater::logPredScores(std::span<const float> preds,
                                                        int frameCount) const {
  const float threshold = config_.predScoreThreshold;
  const std::size_t count = at(frameCount, S);
  std::vector<float> logSpeech(count);
  std::vector<float> logSilence(count);
  for (std::size_t i = 0; i < count; ++i) {
    logSpeech[i] = clippedLog(preds[i], threshold);
    logSilence[i] = clippedLog(1.0f - preds[i], threshold);
  }
  std::vector<float> scores(count);
  for (int t = 0; t < frameCount; ++t) {
    const std::size_t row = at(t, S);
    float silenceSum = 0;
    for (int s = 0; s < S; ++s) silenceSum += logSilence[row + static_cast<std::size_t>(s)];
    for (int s = 0; s < S; ++s) {
      const std::size_t i = row + static_cast<std::size_t>(s);
      // The sum covers all speakers, so the speaker's own silence term is taken out again here.
      scores[i] = silenceSum + (logSpeech[i] - logSilence[i]) + kLn2;
    }
  }
  return scores;
}

// Sets scores that must not compete to −∞. The counts need a full pass first, since whether a
// frame is dropped depends on all of its speaker's frames.
void Nemotron3StateUpdater::disableLowScores(std::span<const float> preds,
                                             std::vector<float>& scores, int frameCount,
                                             int minPosScores) const {
  int positives[S] = {};
  for (int t = 0; t < frameCount; ++t) {
    for (int s = 0; s < S; ++s) {
      const std::size_t i = at(t, S) + static_cast<std::size_t>(s);
      if (preds[i] > kSpeechProbability && scores[i] > 0) ++positives[s];
    }
  }
  for (int t = 0; t < frameCount; ++t) {
    for (int s = 0; s < S; ++s) {
      const std::size_t i = at(t, S) + static_cast<std::size_t>(s);
      if (preds[i] <= kSpeechProbability) {
        // Without speech the score is dropped regardless of the speaker's count.
        scores[i] = kNegativeInfinity;
      } else if (scores[i] <= 0 && positives[s] >= minPosScores) {
        scores[i] = kNegativeInfinity;
      }
    }
  }
}

}  // namespace sonarelle
