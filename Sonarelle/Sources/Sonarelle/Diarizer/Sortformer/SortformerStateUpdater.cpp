/*
 * Advances the streaming state by one model step. streamingUpdate validates the state, refreshes
 * the FIFO's predictions, cuts the chunk's core out of its contexts and appends it to the FIFO.
 * When the FIFO overflows, its oldest frames feed the silence mean and move to the speaker cache,
 * and a cache that then exceeds its size is compressed to the frames that score best. Embeddings
 * and predictions are flat, frame-major vectors that must shrink and grow together with the frame
 * counts beside them. The state belongs to the caller; the updater itself keeps only its
 * configuration and a logger.
 */
#include "Diarizer/Sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "Diarizer/Core/SpeakerCacheSelection.h"
#include "Diarizer/Sortformer/SortformerError.h"

namespace sonarelle {

namespace {

// Values per frame of predictions; D is the same for embeddings. Frame offsets below are
// multiplied by one or the other to index the flat vectors.
constexpr int N = SortformerConfig::numSpeakers;
constexpr int D = SortformerConfig::preEncoderDims;
constexpr float kLn2 = 0.6931472f;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Negative counts become 0 instead of wrapping round to a huge unsigned size.
std::size_t sizeOf(long count) {
  return static_cast<std::size_t>(std::max(0L, count));
}

std::string shortfall(const char* text, std::size_t needed, std::size_t available) {
  return std::string(text) + std::to_string(needed) + " > " + std::to_string(available);
}

// A quota product truncated toward zero; a product without an integer value gives no quota.
int truncatedQuota(float product) {
  // Converting NaN, an infinity or a float outside int's range to int is undefined, so the first
  // two give 0 here and the rest is clamped below. Ordinary products just lose their fraction: 2.7
  // gives 2.
  if (!std::isfinite(product)) return 0;
  const float limit = static_cast<float>(std::numeric_limits<int>::max() / 2);
  return static_cast<int>(std::clamp(product, -limit, limit));
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

// Maps each logit to 1 / (1 + e^-x): 0 gives 0.5 and 2 gives about 0.88. For a very negative logit
// the exponential overflows to infinity and the result is 0.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> logits) {
  std::vector<float> result(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) result[i] = 1.0f / (1.0f + std::exp(-logits[i]));
  return result;
}

// Runs before streamingUpdate changes anything, so a state refused here is left as it was.
void SortformerStateUpdater::validate(const SortformerStreamingState& state, int leftContext,
                                      int rightContext) const {
  const auto disagree = [](const char* what, std::size_t holds, long frames, int width) {
    return SortformerError::invalidState(std::string(what) + " holds " + std::to_string(holds) +
                                         " values for " + std::to_string(frames) + " frames of " +
                                         std::to_string(width));
  };
  // Negative lengths must be caught first: sizeOf turns them into 0, so an empty vector would
  // otherwise pass the size checks below.
  if (state.spkcacheLength < 0 || state.fifoLength < 0 || state.silenceFrameCount < 0) {
    throw SortformerError::invalidState("negative length (spkcache " +
                                        std::to_string(state.spkcacheLength) + ", fifo " +
                                        std::to_string(state.fifoLength) + ", silence frames " +
                                        std::to_string(state.silenceFrameCount) + ")");
  }
  const long cacheFrames = state.spkcacheLength;
  const long fifoFrames = state.fifoLength;
  if (state.spkcache.size() != sizeOf(cacheFrames * D)) {
    throw disagree("spkcache", state.spkcache.size(), cacheFrames, D);
  }
  if (state.fifo.size() != sizeOf(fifoFrames * D)) {
    throw disagree("fifo", state.fifo.size(), fifoFrames, D);
  }
  // Absent predictions are accepted, since the cache has none until it first overflows; present
  // ones must cover exactly the cache's frames.
  if (state.spkcachePreds && state.spkcachePreds->size() != sizeOf(cacheFrames * N)) {
    throw disagree("spkcachePreds", state.spkcachePreds->size(), cacheFrames, N);
  }
  if (state.fifoPreds && state.fifoPreds->size() != sizeOf(fifoFrames * N)) {
    throw disagree("fifoPreds", state.fifoPreds->size(), fifoFrames, N);
  }
  // The mean needs its full width even before any silence was seen, because updateSilenceProfile
  // indexes it without a bounds check and compressSpkcache copies all of it into a slot.
  if (state.meanSilenceEmbedding.size() != static_cast<std::size_t>(D)) {
    throw SortformerError::invalidState("meanSilenceEmbedding holds " +
                                        std::to_string(state.meanSilenceEmbedding.size()) +
                                        " values, not " + std::to_string(D));
  }
  if (leftContext < 0 || rightContext < 0) {
    throw SortformerError::invalidState("negative context (left " + std::to_string(leftContext) +
                                        ", right " + std::to_string(rightContext) + ")");
  }
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              int leftContext,
                                                              int rightContext) const {
  validate(state, leftContext, rightContext);
  // The lengths are taken before the state changes. They describe the layout of preds, and S is
  // still needed after the cache has grown further down.
  const long S = state.spkcacheLength;
  const long F = state.fifoLength;
  const long L = leftContext;
  const long R = rightContext;

  // The model's current opinion of the FIFO frames replaces the older one.
  if (F > 0) {
    const std::size_t needed = sizeOf((S + F) * N);
    if (preds.size() < needed) {
      throw SortformerError::insufficientPredsLength(
          shortfall("Not enough predictions for FIFO in streaming update: ", needed, preds.size()));
    }
    // This happens before the remaining checks, so if one of them throws, the FIFO's predictions
    // are already refreshed. They still hold F × N values and match the untouched embeddings.
    state.fifoPreds.emplace(preds.begin() + static_cast<std::ptrdiff_t>(S * N),
                            preds.begin() + static_cast<std::ptrdiff_t>(needed));
  }

  // The division drops an incomplete trailing frame. What remains after both contexts is the core:
  // 14 frames with L = 1 and R = 7 leave C = 6. C = 0 is accepted and adds nothing, while a
  // negative C means the contexts alone do not fit.
  const long E = static_cast<long>(chunk.size() / D);
  const long C = E - L - R;
  if (C < 0 || chunk.size() < sizeOf((L + C) * D)) {
    throw SortformerError::insufficientChunkLength(
        shortfall("Not enough chunk embeddings for streaming update: ",
                  sizeOf((L + std::max(C, 0L)) * D + (C < 0 ? R * D : 0)), chunk.size()));
  }
  const std::span<const float> core = chunk.subspan(sizeOf(L * D), sizeOf(C * D));

  // The predictions run cache, FIFO, then chunk, so the core starts after S + F + L frames. With S
  // = 100, F = 40, L = 1, C = 6 and R = 7, the core is frames 141 to 146, the look-ahead 147 to
  // 153, and 154 frames are needed.
  const long A = S + F + L;
  if (preds.size() < sizeOf((A + C + R) * N)) {
    // Both cases throw; this test only decides whether the message names the core or the
    // look-ahead as the part that is short.
    if (preds.size() < sizeOf((A + C) * N)) {
      throw SortformerError::insufficientPredsLength(
          shortfall("Not enough predictions for chunk in streaming update: ", sizeOf((A + C) * N),
                    preds.size()));
    }
    throw SortformerError::insufficientPredsLength(
        shortfall("Not enough predictions for tentative predictions in streaming update: ",
                  sizeOf((A + C + R) * N), preds.size()));
  }
  const auto at = [&](long frame) {
    return preds.begin() + static_cast<std::ptrdiff_t>(frame * N);
  };
  std::vector<float> confirmed(at(A), at(A + C));
  // The look-ahead's predictions go to the caller only and do not enter the state.
  std::vector<float> tentative(at(A + C), at(A + C + R));

  // Only the core is queued; context frames stay out of the FIFO.
  state.fifo.insert(state.fifo.end(), core.begin(), core.end());
  state.fifoLength += static_cast<int>(C);
  if (state.fifoPreds) {
    state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
  } else {
    // A copy, because confirmed is still to be moved into the result.
    state.fifoPreds = confirmed;
  }

  if (state.fifoLength > config_.fifoLen) {
    // At least the overshoot is popped, so the FIFO fits again, and at least a whole update
    // period, so that pops are less frequent, but not more than is there. With fifoLen 40, a
    // period of 30 and 46 frames, the overshoot is 6, K is 30 and 16 frames stay.
    const int K =
        std::min(std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen),
                 state.fifoLength);
    // This iterator and the spans below point into the FIFO's storage, so nothing may be inserted
    // into or erased from it until the popped frames have been copied.
    const auto poppedEmbeddingEnd =
        state.fifo.begin() + static_cast<std::ptrdiff_t>(sizeOf(static_cast<long>(K) * D));
    std::vector<float>& fifoPreds = *state.fifoPreds;
    const auto poppedPredsEnd =
        fifoPreds.begin() +
        static_cast<std::ptrdiff_t>(std::min(sizeOf(static_cast<long>(K) * N), fifoPreds.size()));
    const std::span<const float> poppedEmbeddings(state.fifo.data(),
                                                  sizeOf(static_cast<long>(K) * D));
    const std::span<const float> poppedPreds(
        fifoPreds.data(), static_cast<std::size_t>(poppedPredsEnd - fifoPreds.begin()));
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, K);

    state.spkcache.insert(state.spkcache.end(), state.fifo.begin(), poppedEmbeddingEnd);
    state.spkcacheLength += K;
    // Until the cache first overflows it keeps no predictions, as each step's preds begin with
    // current ones for its frames. At the overflow those S frames are stored together with the
    // popped ones: S = 180 and K = 30 give 210 frames. From then on popped predictions are simply
    // appended.
    if (state.spkcachePreds) {
      state.spkcachePreds->insert(state.spkcachePreds->end(), fifoPreds.begin(), poppedPredsEnd);
    } else if (state.spkcacheLength > config_.spkcacheLen) {
      std::vector<float> cachePreds(preds.begin(),
                                    preds.begin() + static_cast<std::ptrdiff_t>(S * N));
      cachePreds.insert(cachePreds.end(), fifoPreds.begin(), poppedPredsEnd);
      state.spkcachePreds = std::move(cachePreds);
    }
    // Erased last, after the silence profile and the cache have read the popped frames.
    state.fifo.erase(state.fifo.begin(), poppedEmbeddingEnd);
    state.fifoLength -= K;
    fifoPreds.erase(fifoPreds.begin(), poppedPredsEnd);

    if (state.spkcacheLength > config_.spkcacheLen) compressSpkcache(state);
  }
  return StreamingUpdateResult(std::move(confirmed), std::move(tentative), N);
}

// Folds each silent frame, one whose summed speaker probabilities stay below the threshold, into a
// running mean that compressSpkcache later uses as filler.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  std::span<const float> embs,
                                                  std::span<const float> preds,
                                                  int frameCount) const {
  for (int t = 0; t < frameCount; ++t) {
    float speechMass = 0.0f;
    for (int k = 0; k < N; ++k) {
      const std::size_t index = static_cast<std::size_t>(t) * N + static_cast<std::size_t>(k);
      if (index < preds.size()) speechMass += preds[index];
    }
    // Written as a negated comparison so that a NaN sum counts as speech and stays out of the
    // mean.
    if (!(speechMass < config_.silenceThreshold)) continue;
    const float count = static_cast<float>(state.silenceFrameCount);
    for (int i = 0; i < D; ++i) {
      const std::size_t index = static_cast<std::size_t>(t) * D + static_cast<std::size_t>(i);
      if (index >= embs.size()) continue;
      float& mean = state.meanSilenceEmbedding[static_cast<std::size_t>(i)];
      // With a count of 3, a mean of 0.2 and a new value of 0.6 the result is (0.6 + 0.6) / 4 =
      // 0.3. At count 0 the old mean has no weight and the first silent frame replaces it.
      mean = (mean * count + embs[index]) / (count + 1.0f);
    }
    state.silenceFrameCount += 1;
  }
}

// Scores each cached frame per speaker, lets chooseSlots pick M slots and rebuilds the cache from
// them. The order matters: low scores are disabled before any boost, and since they are minus
// infinity, adding a finite bonus cannot revive them.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const std::vector<float>& oldPreds = *state.spkcachePreds;
  const std::vector<float>& oldCache = state.spkcache;
  const int T = state.spkcacheLength;
  const int M = std::max(0, config_.spkcacheLen);
  const int g = std::max(0, config_.spkcacheSilFramesPerSpk);

  // M / N is an integer division, giving each speaker's share of the cache before its g silence
  // slots are taken off. For M = 188, N = 4 and g = 3 that is 47 - 3 = 44; a rate of 0.75 then
  // gives a quota of 33. A negative share yields quotas below 1, which skip the boosts.
  const float perSpeaker = static_cast<float>(M / N - g);
  const int strongQuota = truncatedQuota(config_.strongBoostRate * perSpeaker);
  const int weakQuota = truncatedQuota(config_.weakBoostRate * perSpeaker);
  const int minPosScores = truncatedQuota(config_.minPosScoresRate * perSpeaker);

  std::vector<float> scores = getLogPredScores(oldPreds, T);
  disableLowScores(oldPreds, scores, T, minPosScores);
  // The newest frames, beyond the cache's size, get a small bonus.
  for (std::size_t i = static_cast<std::size_t>(M) * N; i < scores.size(); ++i) {
    scores[i] += config_.scoresBoostLatest;
  }
  if (T > 0) {
    if (strongQuota >= 1) boostTopKScores(scores, T, std::min(T, strongQuota), 2.0f);
    if (weakQuota >= 1) boostTopKScores(scores, T, std::min(T, weakQuota), 1.0f);
  }
  // Every speaker's silence slots always win a place.
  scores.insert(scores.end(), static_cast<std::size_t>(g) * N, kInfinity);
  // The frame count includes the g rows just appended. They have no cached frame behind them, so
  // the slots marked disabled are filled with the silence mean below.
  const SpeakerCacheSelection::Slots selection =
      SpeakerCacheSelection::chooseSlots(scores, N, T + g, M, g);

  // The new cache is gathered into a buffer that each thread keeps and then trades places with
  // the state's: with both reserved for a full cache plus a period, neither allocates in steady
  // state (a fresh cache of this size would come and go through the page tables every time).
  thread_local std::vector<float> cache;
  thread_local std::vector<float> cachePreds;
  const std::size_t peakFrames =
      static_cast<std::size_t>(M) +
      static_cast<std::size_t>(std::max(0, config_.spkcacheUpdatePeriod));
  cache.reserve(peakFrames * D);
  cachePreds.reserve(peakFrames * N);
  // Old contents may remain after the resize because the loop below overwrites each embedding slot
  // in full. The predictions are zeroed instead, since disabled slots skip them and must read as
  // nobody speaking.
  cache.resize(static_cast<std::size_t>(M) * D);
  cachePreds.assign(static_cast<std::size_t>(M) * N, 0.0f);
  // Copies `width` values of frame `frame` of `from` to `to`; values past the end of `from` are 0.
  const auto copyFrame = [](const std::vector<float>& from, std::size_t frame, std::size_t width,
                            float* to) {
    // Both ends are clamped to the source, so a frame wholly past its end copies nothing and
    // becomes zeros.
    const std::size_t begin = std::min(from.size(), frame * width);
    const std::size_t end = std::min(from.size(), begin + width);
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(begin),
              from.begin() + static_cast<std::ptrdiff_t>(end), to);
    std::fill(to + (end - begin), to + width, 0.0f);
  };
  for (int j = 0; j < M; ++j) {
    float* embedding = cache.data() + static_cast<std::size_t>(j) * D;
    if (selection.isDisabled[static_cast<std::size_t>(j)]) {
      std::copy(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), embedding);
      continue;
    }
    const auto frame = static_cast<std::size_t>(selection.indices[static_cast<std::size_t>(j)]);
    copyFrame(oldCache, frame, D, embedding);
    copyFrame(oldPreds, frame, N, cachePreds.data() + static_cast<std::size_t>(j) * N);
  }
  // The swap must wait until the loop is done, because oldCache and oldPreds refer to the very
  // vectors being exchanged.
  state.spkcache.swap(cache);
  state.spkcachePreds->swap(cachePreds);
  state.spkcacheLength = M;
}

// A score is log p - log(1 - p) + ln 2 plus the sum of log(1 - p) over all speakers, so it favours
// one speaker alone. If no clamp applies, 0.9 with the others at 0 scores about 0.59, while two
// speakers at 0.9 each get about -1.71. A lone speaker breaks even at 0.5.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            int frameCount) const {
  const float threshold = config_.predScoreThreshold;
  const std::size_t count =
      std::min(preds.size(), static_cast<std::size_t>(std::max(0, frameCount)) * N);
  std::vector<float> positive(count);
  std::vector<float> negative(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The lower clamp here and the upper one on the next line keep both logarithms finite for
    // probabilities of 0 and 1, given a threshold above 0.
    positive[i] = std::log(std::clamp(preds[i], threshold, std::numeric_limits<float>::max()));
    negative[i] = std::log1p(-std::clamp(preds[i], 0.0f, 1.0f - threshold));
  }
  std::vector<float> scores(count);
  for (std::size_t frame = 0; frame * N < count; ++frame) {
    const std::size_t base = frame * N;
    float negativeSum = 0.0f;
    for (std::size_t k = 0; k < N; ++k) negativeSum += negative[base + k];
    for (std::size_t k = 0; k < N; ++k) {
      scores[base + k] = positive[base + k] - negative[base + k] + kLn2 + negativeSum;
    }
  }
  return scores;
}

// Probabilities up to 0.5 are ruled out outright. A likelier frame with a score of 0 or less, such
// as overlapping speech, is dropped only if its speaker has at least minPosScores positive ones:
// with a minimum of 22, a speaker with 30 loses such frames and one with 10 keeps them.
void SortformerStateUpdater::disableLowScores(std::span<const float> preds,
                                              std::vector<float>& scores, int frameCount,
                                              int minPosScores) {
  const std::size_t count = std::min(
      {preds.size(), scores.size(), static_cast<std::size_t>(std::max(0, frameCount)) * N});
  int positiveCounts[N] = {};
  // The counts need their own pass, finished before the next loop starts overwriting scores. i % N
  // is the speaker, as the values are frame-major.
  for (std::size_t i = 0; i < count; ++i) {
    if (preds[i] > 0.5f && scores[i] > 0.0f) ++positiveCounts[i % N];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (preds[i] <= 0.5f) {
      scores[i] = kMinusInfinity;
    } else if (scores[i] <= 0.0f && positiveCounts[i % N] >= minPosScores) {
      scores[i] = kMinusInfinity;
    }
  }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, int frameCount, int k,
                                             float scaleFactor) {
  // The bonus is scaleFactor × ln 2: about 1.39 for the strong boost's factor of 2 and 0.69 for
  // the weak one's 1.
  SpeakerCacheSelection::boostTopKScores(scores, N, frameCount, k, -scaleFactor * std::log(0.5f));
}

}  // namespace sonarelle
