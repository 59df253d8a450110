// TdtDecoderV3 is the greedy decoder of token-and-duration transducers: it turns the encoder
// output of one window or chunk into a TdtHypothesis. At every step the joint network picks a
// token and a duration bin, and the duration says how many encoder frames to skip; blanks are
// skipped without running the prediction network again. Through a TdtDecoderState it carries
// the prediction network's recurrence, the last token and the overshoot past the chunk's end
// from one call to the next, and a last chunk ends with a flush that can still emit tokens whose
// duration ran past the end.
//
// For models that accept a language, a hint lets the decoder read the joint's top-k candidates:
// a token whose text is in another script is replaced by the best candidate in the language's
// script, and for French a fixed list of English tokens is replaced by the best Latin candidate.
//
// Models:
//   prediction network  "targets" Int32 [1, 1] (the token), "target_length" Int32 [1] (1),
//                       "h_in", "c_in" Float32 [layers, 1, 640]
//                       → "decoder" Float32 [1, 640, 1] or [1, 1, 640], "h_out", "c_out"
//                       (written straight into the state's arrays through output backings)
//   joint network       "encoder_step" Float32 [1, encoderHiddenSize, 1],
//                       "decoder_step" Float32 [1, 640, 1]
//                       → "token_id" Int32, "token_prob" Float32, "duration" Int32 (one element
//                       each, written into preallocated backings); optional "top_k_ids" Int32
//                       and "top_k_logits" Float32, read only with a language
//
// Threading: a call is synchronous and uses its state and this value's prediction options
// exclusively; decodes may run in parallel with separate states and separate decoders over the
// same models. Cancellation of the calling task is honoured before every joint evaluation.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AppLogger.h"
#include "Shared/TokenLanguageFilter.h"

namespace sonarelle {

struct TdtDecoderV3 {
  AppLogger logger;  // category "TDT"; the decoder writes no message
  ASRConfig config;  // tdtConfig and encoderHiddenSize are read
  TdtModelInference modelInference;

  // The per-call settings beside the models and the state.
  struct DecodeOptions {
    // Frames added to the start position: negative to re-enter an overlap, positive to skip
    // context.
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;            // ends the call with the flush and clears timeJump
    int globalFrameOffset = 0;           // global frame of this chunk's frame 0
    std::optional<Language> language{};  // enables top-k and the script filters
    // Token id → piece, "▁" marking word starts; null for none. Must outlive the call.
    const std::unordered_map<int, std::string>* vocabulary = nullptr;
    // Ids that count as punctuation at the end (null: 7883, 7956 and 8020). Must outlive the
    // call.
    const std::set<int>* punctuationTokenIds = nullptr;
    // Tokens at global frames below this are suppressed rather than emitted.
    std::optional<int> emitTokensAfterGlobalFrame{};
    std::optional<int> initialTimeIndexOverride{};  // replaces the computed start frame
  };

  // decodeWithTimings decodes the first min(actualAudioFrames, encoderSequenceLength) frames of
  // `encoderOutput` ([1, W, T] or [1, T, W], W = config.encoderHiddenSize) and advances
  // `decoderState` in place. Below 2 valid frames, or when the start frame lies at or beyond
  // the end, it returns an empty hypothesis and leaves the state untouched. Frames in the result
  // are globalFrameOffset + the frame index. Throws ASRError::processingFailed for a bad encoder
  // output or model output, the models' errors unchanged, and platform::CancellationError; the
  // state's arrays then hold what the last prediction-network step wrote.
  TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                  int encoderSequenceLength, int actualAudioFrames,
                                  platform::MLModel& decoderModel, platform::MLModel& jointModel,
                                  TdtDecoderState& decoderState,
                                  const DecodeOptions& options) const;

  // The 44 ids of the 8,192-token vocabulary that the French hint replaces; built once.
  static const std::set<int>& englishBlocklistIds();
  // The punctuation ids used when a call gives none.
  static const std::set<int>& defaultPunctuationTokenIds();

  // applyEnglishBlocklist replaces a blocklisted, non-blank label by the top-k candidate with
  // the highest logit (the first on ties) that is not blank, not blocklisted, in the vocabulary
  // and empty or Latin once its "▁" are removed; the score becomes the candidate's softmax share
  // over the top-k logits (0 when their sum is not positive). Without such a candidate nothing
  // changes.
  static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits,
                                    const std::unordered_map<int, std::string>& vocabulary,
                                    int blankId);

  // tokenLanguageFilter replaces a non-blank label whose piece (without "▁") is not wholly in
  // the language's script by TokenLanguageFilter::filterTopK's candidate, with that candidate's
  // probability clamped to [0, 1] as the score. It does nothing without a language, a
  // vocabulary, both top-k lists or the label's piece, or for empty lists.
  static void tokenLanguageFilter(int& label, float& score,
                                  const std::optional<std::vector<int>>& topKIds,
                                  const std::optional<std::vector<float>>& topKLogits,
                                  std::optional<Language> language,
                                  const std::unordered_map<int, std::string>* vocabulary,
                                  int blankId);

  // extractFeatureValue returns the output array named `key`, or throws
  // ASRError::processingFailed(errorMessage) when the provider holds none.
  static std::shared_ptr<platform::MLMultiArray> extractFeatureValue(
      const platform::MLFeatureProvider& provider, const std::string& key,
      const std::string& errorMessage);
};

}  // namespace sonarelle
