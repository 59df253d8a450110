// SortformerStateUpdater folds one model chunk into a SortformerStreamingState. The chunk's core
// embeddings join the FIFO; when the FIFO overflows its oldest frames move to the speaker cache,
// silent ones also feeding the running silence embedding; when the cache outgrows spkcacheLen
// it is compressed back to that size, keeping per speaker the frames that speak most clearly for
// that speaker plus spkcacheSilFramesPerSpk silence slots. The compressed cache is ordered by
// speaker, then by time, with unfilled slots (the silence embedding) at the end.
//
// Notation: N = numSpeakers, D = preEncoderDims. Probabilities are frame-major with N values a
// frame, embeddings with D values a frame.
//
// Threading: the updater is an immutable value and may be shared; streamingUpdate changes only
// the state it is given, and the caller serialises updates of one state.
#pragma once

#include <span>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerStreamingState.h"
#include "Diarizer/Sortformer/StreamingUpdateResult.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(SortformerConfig config);

  const SortformerConfig& config() const { return config_; }

  // streamingUpdate applies one chunk. `preds` are the model's probabilities for every frame it
  // saw: the state's spkcacheLength cache frames, its fifoLength FIFO frames, then the chunk's
  // frames; `chunk` holds the chunk's embeddings, leftContext frames before the core and
  // rightContext after it. Returns the core's probabilities as confirmed and the look-ahead's as
  // tentative.
  //
  // Throws SortformerError: invalidState, before any change, for a state whose arrays disagree
  // with their lengths or whose silence mean does not hold D values (a cleaned-up state), and
  // for negative contexts; insufficientChunkLength when `chunk` holds fewer than
  // leftContext + rightContext frames; insufficientPredsLength when `preds` is too short for the
  // FIFO, the core or the look-ahead. A short `preds` leaves the state unchanged, except that
  // fifoPreds already holds the model's new opinion of the FIFO when the FIFO check passed.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state,
                                        std::span<const float> chunk, std::span<const float> preds,
                                        int leftContext, int rightContext) const;

  // applySigmoid returns 1 / (1 + e^(−x)) of every value, in order.
  static std::vector<float> applySigmoid(std::span<const float> logits);

 private:
  void validate(const SortformerStreamingState& state, int leftContext, int rightContext) const;
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                            std::span<const float> preds, int frameCount) const;
  void compressSpkcache(SortformerStreamingState& state) const;
  // Per (frame, speaker): the log-probability that the speaker alone is active, plus ln 2, over
  // probabilities clipped to [predScoreThreshold, 1 − predScoreThreshold].
  std::vector<float> getLogPredScores(std::span<const float> preds, int frameCount) const;
  // Scores of probabilities at most 0.5 become −∞; so do non-positive scores of a speaker with
  // at least minPosScores positive ones.
  static void disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                               int frameCount, int minPosScores);
  // Adds −scaleFactor × ln 0.5 to each speaker's k best finite scores (earlier frames win ties).
  static void boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor);

  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace sonarelle
