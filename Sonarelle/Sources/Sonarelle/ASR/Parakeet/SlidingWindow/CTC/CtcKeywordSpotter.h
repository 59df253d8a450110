// CtcKeywordSpotter finds where the terms of a custom vocabulary are spoken. It computes per-frame
// CTC log-probabilities of 16 kHz mono audio with the CTC spotting model pair (or takes ones a
// caller already holds) and runs the keyword-spotting search of CtcDPAlgorithm for every term.
//
// Log-probabilities: the "MelSpectrogram" model takes one window of 240,000 samples (15 s,
// zero-padded; "audio" [1, 240000] or [240000] as the model declares it, Float16 or Float32, and
// "audio_length" [1] Int32) and gives "melspectrogram_features" and optionally "mel_length"; the
// "AudioEncoder" takes those ("mel_length" [1] Int32) and "input_1" [1, 1, 1, 1] Float16 = 1.0
// and gives "ctc_head_raw_output" (preferred) or "ctc_head_output", laid out [1, T, V] or
// [1, V, 1, T] in any strides. Every row goes through a log-softmax; rows that only cover the
// padding are trimmed. Longer audio runs in chunks of 240,000 samples, 32,000 apart in overlap,
// one after another; overlapping rows are averaged in the probability domain.
//
// A spotter is an immutable value sharing its models: calls are independent, nothing is cached,
// and any number may run at once on one spotter.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "Shared/AppLogger.h"

namespace platform {
class MLFeatureProvider;
class MLMultiArray;
namespace mil {
class ThreadPool;
}  // namespace mil
}  // namespace platform

namespace sonarelle {

class CtcKeywordSpotter {
 public:
  // One spotted occurrence of a term. Frames index the searched rows; the end is exclusive.
  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;  // summed log-probability of the best path per non-wildcard token
    int totalFrames = 0;
    int startFrame = 0;
    int endFrame = 0;
    double startTime = 0;  // seconds: frame duration × startFrame
    double endTime = 0;    // seconds: frame duration × endFrame
  };

  // A detection that names its term by its index in the vocabulary's terms, for callers that need
  // no copy of the term.
  struct TermHit {
    std::size_t term = 0;
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
  };

  struct SpotKeywordsResult {
    // Grouped by term in vocabulary order; within a term by ascending start frame.
    std::vector<KeywordDetection> detections;
    // One row per frame, one natural-log probability per class (the blank included).
    std::vector<std::vector<float>> logProbs;
    double frameDuration = 0;  // seconds
    int totalFrames = 0;       // rows of logProbs
  };

  struct CtcLogProbResult {
    std::vector<std::vector<float>> logProbs;
    double frameDuration = 0;  // seconds
    int totalFrames = 0;
    // Samples the rows describe: one window's (at most 240,000), or all of chunked audio.
    int audioSamplesUsed = 0;
  };

  static constexpr int sampleRate = 16000;
  static constexpr int maxModelSamples = 240000;  // one window, and the chunk length
  static constexpr int chunkOverlapSamples = 32000;
  static constexpr float temperature = 1.0f;
  static constexpr float blankBias = 0.0f;

  // `blankId` is the index of the CTC blank in every row.
  CtcKeywordSpotter(CtcModels models, int blankId);

  int blankId() const { return blankId_; }
  const CtcModels& models() const { return *models_; }

  // spotKeywordsWithLogProbs computes the log-probabilities of `audioSamples` (one window up to
  // 240,000 samples, chunks above) and spots every term in them. Empty audio, or a computation
  // that yields no rows, gives an empty result with frame duration 0. Throws
  // ASRError::processingFailed ("Missing melspectrogram_features from CTC MelSpectrogram model",
  // "Invalid mel_length for CTC encoder input", "Missing CTC head output from encoder model
  // (expected ctc_head_raw_output or ctc_head_output)", "Unexpected CTC output rank: [dims]")
  // and the models' prediction errors; nothing partial is returned.
  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;

  // spotTermHitsWithLogProbs is spotKeywordsWithLogProbs with the detections as term hits, in the
  // same order; `logProbs`, `frameDuration` and `totalFrames` of the result are filled alike and
  // its `detections` left empty.
  SpotKeywordsResult spotTermHitsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore,
                                              std::vector<TermHit>& hits) const;

  // spotKeywordsFromLogProbs spots every term in rows the caller holds. Empty rows give an empty
  // result with frame duration 0, whatever was passed. Never fails.
  //
  // The term loop, in vocabulary order: a term whose text has fewer characters than
  // `minTermLength` is skipped; its tokens are `ctcTokenIds` when present (also when empty, which
  // skips it), else `tokenIds`; its floor is −15 without `minScore`, else minScore − max(0, n − 3)
  // for n tokens (wildcards included); overlapping or touching hits of one term merge.
  SpotKeywordsResult spotKeywordsFromLogProbs(const std::vector<std::vector<float>>& logProbs,
                                              double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;

  // detectionsFromLogProbs is the detections of spotKeywordsFromLogProbs alone, for callers that
  // hold the rows already and need no copy of them.
  std::vector<KeywordDetection> detectionsFromLogProbs(const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration,
                                                       const CustomVocabularyContext& customVocabulary,
                                                       std::optional<float> minScore) const;

  // applyLogSoftmax normalises each row of raw logits (divided by `temperature` unless it is
  // exactly 1) and then lowers the blank's entry by `blankBias` when that is not 0 and `blankId`
  // lies in the row. Precondition: `blankId` ≥ 0 when `blankBias` is not 0.
  static std::vector<std::vector<float>> applyLogSoftmax(
      const std::vector<std::vector<float>>& rawLogits, int blankId, float temperature,
      float blankBias);

 private:
  struct AudioInput;

  CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
  CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
  AudioInput prepareAudioArray(std::span<const float> samples) const;
  std::shared_ptr<platform::MLFeatureProvider> makeAudioFeatureProvider(
      const std::shared_ptr<platform::MLMultiArray>& array, int length) const;
  std::shared_ptr<platform::MLFeatureProvider> makeEncoderInput(
      const std::shared_ptr<platform::MLMultiArray>& melFeatures,
      std::optional<int> melLength) const;
  static std::vector<std::vector<float>> makeLogProbs(const platform::MLMultiArray& output,
                                                      float temperature, float blankBias,
                                                      int blankId);
  static void logSoftmax(std::vector<float>& row, float temperature);
  // The shared workers long calls split their rows and their terms over.
  static platform::mil::ThreadPool& pool();
  static void trimLogProbs(std::vector<std::vector<float>>& rows, int audioSampleCount);
  std::vector<TermHit> termHits(const std::vector<std::vector<float>>& logProbs,
                               const CustomVocabularyContext& customVocabulary,
                               std::optional<float> minScore) const;
  static std::vector<KeywordDetection> detectionsOf(const std::vector<TermHit>& hits, std::size_t totalFrames,
                                                    double frameDuration,
                                                    const CustomVocabularyContext& customVocabulary);

  AppLogger logger_;
  std::shared_ptr<const CtcModels> models_;
  int blankId_;
};

}  // namespace sonarelle
