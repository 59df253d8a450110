// OfflineEmbeddingExtractor runs the offline pipeline's embedding stage: the FBank model turns
// one analysis window of 16 kHz audio into filter-bank features, and the embedding model turns
// those features and a per-frame speaker mask into a 256-dimensional speaker embedding. It
// streams the segmentation's windows into masked embeddings with PLDA features
// (extractEmbeddings) and embeds arbitrary time spans of a recording without a mask (embedSpan,
// embedSpans).
//
// Model contract:
//   FBank      input "audio" Float32 (its shape constraint gives the window layout; samples fill
//              it in memory order, then zeros); output "fbank_features", whose dimensions 2 and
//              3 are bins and frames when it has rank 4.
//   Embedding  inputs "fbank_features" (the FBank output, re-centred) and "weights" Float32 (one
//              mask value per model frame); output "embedding", all of its elements (256).
// Shapes the models leave open fall back to the window length and to 589 mask frames.
//
// An extractor is built once and not changed; copies share the memory optimizer, whose pooled
// arrays are used without a lock, so one extractor (with its copies) runs one operation at a time.
// Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Concurrency/AsyncStream.h"
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "Diarizer/Offline/Extraction/PLDATransform.h"
#include "ModelRuntime/MLFeatureDescription.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class AudioSampleSource;

struct OfflineEmbeddingExtractor {
  // A half-open range of seconds of a recording.
  struct SecondsRange {
    double lowerBound = 0;
    double upperBound = 0;
  };
  // A half-open range of sample indices.
  struct SampleIndexRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    std::int64_t count() const { return upperBound - lowerBound; }
    friend bool operator==(const SampleIndexRange&, const SampleIndexRange&) = default;
  };

  // Reads the models' feature descriptions; of `config` the window duration, sample rate and
  // embedding batch size. A model without a required feature is refused: the reason is logged
  // at error level and thrown as OfflineDiarizationError (invalidConfiguration), for example
  // "FBANK model is missing `audio` multiarray input; required for offline pipeline".
  OfflineEmbeddingExtractor(std::shared_ptr<platform::MLModel> fbankModel,
                            std::shared_ptr<platform::MLModel> embeddingModel,
                            std::optional<PLDATransform> pldaTransform,
                            OfflineDiarizerConfig config);

  // extractEmbeddings consumes the segmentation's windows as they arrive and returns one
  // TimedEmbedding per window and local speaker whose mask is usable, in stream order, then
  // local speaker order. FBank and PLDA run in batches of modelBatchLimit. Throws the stream's
  // error, platform::CancellationError when the task is cancelled (checked once per window),
  // OfflineDiarizationError modelNotLoaded ("PLDA transform") when a PLDA batch is due without
  // a transform, processingFailed for result-count mismatches, and model, source and allocation
  // errors unchanged. Nothing is returned from a failed call.
  std::vector<TimedEmbedding> extractEmbeddings(
      const AudioSampleSource& audioSource,
      platform::AsyncThrowingStream<SegmentationChunk> segmentationStream) const;
  // The same over a finished segmentation: window a streams when it has speaker weights.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation) const;
  // The same over samples in memory.
  std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio,
                                                const SegmentationOutput& segmentation) const;

  // embedSpan embeds the first window of a span of seconds with all-ones weights (no mask) and
  // returns the raw embedding. Throws sampleRange's errors, embedWindows' errors, and
  // processingFailed ("embedSpan: no embedding produced") when nothing comes back.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                               double endSeconds) const;
  // embedSpans cuts each span into window-sized pieces and returns, per span, the mean of its
  // pieces' raw embeddings. The first span that sampleRange refuses ends the call; a cancelled
  // task throws platform::CancellationError before each batch.
  std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                             const std::vector<SecondsRange>& spans) const;

  // sampleRange converts seconds to samples, rounding halves away from zero and clamping to the
  // audio. Throws OfflineDiarizationError invalidSpan for a non-finite, reversed or late span
  // and processingFailed ("embedSpan: empty span [...") when the rounded range is empty.
  static SampleIndexRange sampleRange(double startSeconds, double endSeconds, int sampleRate,
                                      std::int64_t sampleCount);
  // spanPieces tiles a range with ⌈length / windowLength⌉ pieces whose lengths differ by at
  // most 1; none for an empty range or a window length below 1.
  static std::vector<SampleIndexRange> spanPieces(SampleIndexRange range,
                                                  std::int64_t windowLength);

  std::shared_ptr<platform::MLModel> fbankModel;
  std::shared_ptr<platform::MLModel> embeddingModel;
  std::optional<PLDATransform> pldaTransform;  // needed only by extractEmbeddings
  OfflineDiarizerConfig config;
  AppLogger logger{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;  // a fresh pool per extractor
  std::string fbankInputName = "audio";
  std::string fbankOutputName = "fbank_features";
  std::string fbankFeatureName = "fbank_features";
  std::string weightInputName = "weights";
  std::vector<int> fbankInputShape;
  std::vector<int> weightInputShape;
  int audioSampleCount = 0;  // samples of one window that the FBank input holds
  int weightFrameCount = 0;  // length of the weights mask, at least 1
  int modelBatchLimit = 1;   // largest batch per prediction, 1…32
  std::string embeddingOutputName = "embedding";

 private:
  friend struct OfflineEmbeddingExtractorTesting;
  using Array = std::shared_ptr<platform::MLMultiArray>;
  struct SpanPiece {
    int spanIndex = 0;
    SampleIndexRange samples;
  };
  struct ExtractionRun;

  Array prepareFbankInput(const float* chunkPointer, std::int64_t length) const;
  Array prepareWeightsInput(const std::vector<float>& weights) const;
  // One re-centred feature array per input. Throws processingFailed when the model returns
  // another count or an entry lacks fbank_features.
  std::vector<Array> runFbankBatch(const std::vector<Array>& audioArrays) const;
  // One embedding per feature array, all under the same weights.
  std::vector<std::vector<float>> runEmbeddingBatch(const std::vector<Array>& fbankFeatures,
                                                    const Array& weightsArray) const;
  // One embedding per entry, each with its own weights, in one batch prediction (whose entries
  // the runtime may run side by side). Throws like the form above.
  struct EmbeddingInput {
    Array features;
    Array weights;
  };
  std::vector<std::vector<float>> runEmbeddingBatch(const std::vector<EmbeddingInput>& entries) const;
  Array runFbankModel(const Array& audioArray) const;
  std::vector<float> runEmbeddingModel(const Array& fbankFeatures, const Array& weightsArray) const;
  std::vector<std::vector<float>> embedWindows(const AudioSampleSource& audioSource,
                                               const std::vector<SpanPiece>& pieces,
                                               int spanCount) const;
  // Subtracts from each bin its mean over the frames that carry signal, when some but not all
  // frames are silent; rank-4 Float32 features whose strides stay within their storage only.
  static void recenterOnSignal(platform::MLMultiArray& features, const platform::MLMultiArray& audio);
  static void emitProfileLog(const std::string& message);
  void performEmbeddingWarmup() const;

  static int resolveElementCount(const std::optional<platform::MLMultiArrayConstraint>& constraint,
                                 int fallback);
  static int dimensionHint(const std::optional<platform::MLMultiArrayConstraint>& constraint);
  static std::vector<int> sanitizedShape(
      const std::optional<platform::MLMultiArrayConstraint>& constraint,
      const std::vector<int>& fallback);
  static std::vector<int> sanitizedShape(const std::vector<int>& values,
                                         const std::vector<int>& fallback);
};

}  // namespace sonarelle
