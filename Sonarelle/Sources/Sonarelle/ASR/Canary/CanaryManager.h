// CanaryManager is the Canary recogniser: it turns 16 kHz mono audio into text with a loaded
// model set and a task prompt (a transcription when the prompt's languages are equal, a
// translation to or from English otherwise).
//
// A window of at most 15 s (240,000 samples) runs the chain preprocessor → encoder → greedy
// decoding over the fixed-length decoder and the projection (CanaryManagerWindow.cpp). Longer
// audio runs in windows 192,000 samples apart whose token lists are joined at their longest common
// run of tokens, or, through the segmenting entry points, is cut at speech segments packed into
// windows of at most 15 s.
//
// Models (Float32 and Int32 inputs; outputs of any type and strides):
//   preprocessor "audio_signal" [1, 240000], "audio_length" [1] → "processed", "processed_length"
//   encoder      "features" (the "processed" array), "features_length" [1]
//                → "encoder" [1, 1024, ≥ 188], optionally "encoder_length"
//   decoder      "input_ids" Int32 [1, L], "decoder_mask" [1, L], "encoder_embeddings"
//                [1, 188, 1024], "encoder_mask" [1, 188] → "decoder" [1, ≥ L, ≥ 1024]
//   projection   "hidden" [1, 1024] → "logits", one score per token id
// L is the last dimension of the decoder's declared "input_ids" shape, 128 when it declares none.
//
// Threading: the manager is an actor. Every call holds its lock from start to end, except while
// the caller's voice-activity manager runs, so calls on one manager run one after another; the
// models and the prompt never change after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryLanguage.h"
#include "ASR/Canary/CanaryModels.h"
#include "VAD/VadSegment.h"
#include "VAD/VadSegmentationConfig.h"

namespace platform {
class MLModel;
class MLMultiArray;
class URL;
}  // namespace platform

namespace sonarelle {

class VadManager;

class CanaryManager {
 public:
  // A half-open range of samples.
  struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const SampleRange&, const SampleRange&) = default;
  };

  // Throws ASRError::processingFailed "Canary prompt is empty" for an empty prompt; the prompt is
  // not checked otherwise.
  CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);
  // Throws CanaryConfig::makePrompt's error for a refused pair.
  CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc);

  // load downloads (without force) and loads the precision's model set, for English
  // transcription with punctuation. Throws the model set's errors.
  static std::shared_ptr<CanaryManager> load(CanaryPrecision precision,
                                             const DownloadProgressHandler& progressHandler = {});
  // The same for `source` → `target`; the pair is checked only once the models are loaded.
  static std::shared_ptr<CanaryManager> load(CanaryPrecision precision, CanaryLanguage source,
                                             CanaryLanguage target, bool pnc,
                                             const DownloadProgressHandler& progressHandler = {});

  // transcribe recognises 16 kHz samples: one window up to 240,000 samples, overlapping windows
  // above (logging a warning for a translation prompt, whose seams join less reliably). Throws
  // ASRError::processingFailed for a model output that is missing or too small, and Core ML's
  // errors; nothing partial is returned.
  std::string transcribe(const std::vector<float>& audio);
  // Converts the file to 16 kHz mono first; the converter's errors pass through.
  std::string transcribe(const platform::URL& audioURL);
  // Decodes only the speech segments (seconds): each becomes a sample range within the audio,
  // ranges are sorted, overlapping ones united and packed into windows of at most 240,000
  // samples, and the texts of the windows are joined with single spaces. Throws
  // ASRError::processingFailed "speech segment <i> has a non-finite time" before any decoding,
  // and what transcribe throws.
  std::string transcribe(const std::vector<float>& audio, const std::vector<VadSegment>& speechSegments);
  // Finds the speech segments with `vad` under `segmentation` first (its errors pass through).
  std::string transcribe(const std::vector<float>& audio, VadManager& vad,
                         const VadSegmentationConfig& segmentation);
  std::string transcribe(const platform::URL& audioURL, VadManager& vad,
                         const VadSegmentationConfig& segmentation);

  const CanaryModels& models() const { return models_; }
  const std::vector<std::int32_t>& prompt() const { return prompt_; }

  // mergeTokenStreams joins two token lists at the longest run of tokens common to the last
  // `windowTokens` of `prefix` and the first `windowTokens` of `suffix` (the first found among
  // equally long ones): the whole prefix, then the suffix after the run. A run shorter than
  // `minMatch` appends the whole suffix.
  static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                            int windowTokens, int minMatch);
  // packSegments joins consecutive non-empty ranges (and the pauses between them) while the
  // joined range spans at most `maxSamples`; a longer single range stays alone.
  static std::vector<SampleRange> packSegments(const std::vector<SampleRange>& ranges, std::int64_t maxSamples);

  // ---- Window steps, exposed for their tests ----------------------------------------------

  // The token ids the model generates for one window of at most 240,000 samples (a longer one
  // is cut there, with a warning), without the prompt and the end token.
  std::vector<int> transcribeWindow(std::span<const float> audio);
  // The pieces of `ids` joined ("▁" as spaces, unknown ids skipped), trimmed of Zs and tab,
  // without "<|…|>" tokens, trimmed again.
  std::string detokenize(const std::vector<int>& ids) const;
  // The index of the largest element in row-major order; ties take the lowest index, NaN never
  // wins, and nothing above the lowest finite Float32 gives 0. Throws ASRError::processingFailed
  // naming the shape for an array of no elements or whose strides reach past its storage.
  static int argmax(const platform::MLMultiArray& array);
  // L: the last dimension of the declared "input_ids" shape, or 128.
  static int decoderLength(const platform::MLModel& decoder);

 private:
  struct Preprocessed;
  struct Encoded;
  struct DecoderContext;

  Preprocessed runPreprocessor(std::span<const float> audio);
  Encoded runEncoder(const Preprocessed& mel);
  DecoderContext makeDecoderContext(const Encoded& encoded) const;
  std::vector<int> greedyDecode(const DecoderContext& context);
  std::vector<int> transcribeOverlapping(std::span<const float> audio);
  std::string transcribeRanges(const std::vector<float>& audio, const std::vector<VadSegment>& speechSegments);

  CanaryModels models_;
  std::vector<std::int32_t> prompt_;
  std::mutex mutex_;
};

}  // namespace sonarelle
