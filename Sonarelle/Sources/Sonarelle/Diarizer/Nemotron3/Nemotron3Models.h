// Nemotron3Models is one loaded Nemotron 3 diarization model with its weight assets and
// everything one chunk's inference needs without allocating model arrays per chunk:
// preallocated 64-byte-aligned inputs, output backings the model writes into, and one
// prediction-options object. The model comes in two graph forms (Nemotron3Config::splitGraph):
//
//   monolithic  run(): the model takes the chunk's mel frames with the speaker cache and FIFO
//               and runs its own pre-encoder.
//     inputs   "chunk"            Float32 [1, chunkMelFrames, 128]  mel frames, frame-major
//              "chunk_lengths"    Int32 [1]                         valid mel frames
//              "spkcache"         Float32 [1, spkcacheLen, 512]     the state's cache
//              "spkcache_lengths" Int32 [1]                         valid cache rows
//              "fifo"             Float32 [1, fifoLen, 512]         the state's FIFO
//              "fifo_lengths"     Int32 [1]                         valid FIFO rows
//     outputs  "speaker_preds"         [1, packedFrames, 8]      cache, FIFO, chunk rows
//              "speaker_preds_10ms"    [1, packedFrames × 8, 8]  the same at 10 ms
//              "chunk_pre_encode_embs" [1, chunkEncFrames, 512]  the chunk's embeddings
//   split       runSplit(): the pre-encoder's input projection runs here as one matrix product
//               (pre_encode_proj_t, 1,024 × 512) and the model takes the packed sequence.
//     inputs   "packed"      Float32 [1, packedFrames, 512]   cache rows, FIFO rows, projected
//                                                             chunk rows, zeros
//              "attn_bias"   Float32 [1, 1, 1, packedFrames]  0 on those rows, −30000 after
//              "output_mask" Float32 [1, packedFrames, 1]     1 on those rows, 0 after
//     outputs  "speaker_preds" and "speaker_preds_10ms" as above
// Outputs may be Float32 or Float16 with any row stride; they are read back dense, frame-major.
//
// The record is a value whose arrays and options are shared: copies run on the same arrays, so
// calls on a record and all its copies must not overlap. Loading from a directory or from the
// model hub is load() and loadFromHuggingFace() below.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/Core/SpeakerCacheModelInputs.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class ANEMemoryOptimizer;
class AppLogger;

class Nemotron3Models {
 public:
  // The result of one inference.
  struct Output {
    std::vector<float> predictions;         // "speaker_preds": packedFrames × 8, frame-major
    std::vector<float> highResPredictions;  // "speaker_preds_10ms": packedFrames × 8 × 8
    std::vector<float> chunkEmbeddings;     // chunkEncFrames × 512, row-major
    int chunkLength = 0;                    // valid encoder frames: ⌈chunk length / 8⌉
    double inputPrepSeconds = 0;
    double predictSeconds = 0;              // a retry without backings included
    double readbackSeconds = 0;
  };

  // Builds the arrays, backings and options for `config`. `preEncodeProjection` (1,024 × 512,
  // row-major: row = input position) is needed for the split graph only. Throws ANEMemoryError
  // and the runtime's errors when an array cannot be made.
  Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::MLModel> model,
                  std::vector<float> silenceEmbedding,
                  std::optional<std::vector<float>> preEncodeProjection,
                  double compilationDuration);

  // run is one monolithic inference of `chunk` (chunkMelFrames × 128 values; shorter is
  // zero-padded, longer cut) whose first `chunkLength` mel frames are real, with `state` as the
  // chunk found it. `config` must have the record's geometry. Throws Nemotron3Error
  // (invalidState) before writing any array when the configuration, a state length or array
  // size, or chunkLength is out of range; (inferenceFailed) when an output is missing or short;
  // and the prediction's errors unchanged.
  Output run(std::span<const float> chunk, int chunkLength, const Nemotron3StreamingState& state,
             const Nemotron3Config& config);
  // runSplit is one split-graph inference with the same arguments; `chunk` must hold at least
  // chunkEncFrames × 1,024 values. Throws like run, and invalidState "runSplit called on a
  // non-split configuration" for a record without the split graph's arrays or projection.
  Output runSplit(std::span<const float> chunk, int chunkLength,
                  const Nemotron3StreamingState& state, const Nemotron3Config& config);

  // floats reads any array into dense row-major floats: strided rows of Float32 and Float16 in
  // block copies, anything else element by element.
  static std::vector<float> floats(const platform::MLMultiArray& array);
  // outputBacking makes an array of `shape` in the declared type, Float16 when none is declared.
  static std::shared_ptr<platform::MLMultiArray> outputBacking(
      std::optional<platform::MLMultiArrayDataType> declaredType, const std::vector<int>& shape);
  // The same with the type `model` declares for its output `name`.
  static std::shared_ptr<platform::MLMultiArray> outputBacking(const platform::MLModel& model,
                                                               const std::string& name,
                                                               const std::vector<int>& shape);

  // ---- Loading ----------------------------------------------------------------------------

  // load reads `directory`/modelFileName (or, failing that, compiles the ".mlpackage" of the
  // same base name, keeping no compiled copy) with `computeUnits`, and the weight assets
  // "learnable_sil_emb.bin" (512 little-endian floats) and, for the split graph,
  // "pre_encode_proj_t.bin" (exactly 2,097,152 bytes) from `directory`. Throws
  // Nemotron3Error (modelLoadFailed) for a missing model or asset and an asset of the wrong
  // size, and the runtime's load and compile errors.
  static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                              platform::MLComputeUnits computeUnits);
  // loadFromHuggingFace brings the model and assets into <cacheDirectory or the default models
  // directory>/nemotron-3-diarization, fetching from the hub only what is missing or was left
  // half-downloaded (the model into its hubSubdirectory, assets at the top), after dropping a
  // folder from an earlier weights release; then writes the weights marker and loads as load()
  // does. `progressHandler` sees the model's download only. Loads of one folder in this process
  // run one at a time. Throws load()'s errors and the download's.
  static Nemotron3Models loadFromHuggingFace(
      const Nemotron3Config& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
      const DownloadProgressHandler& progressHandler = {});
  // discardStaleCache deletes `folder` whole unless its weights marker names the current weights
  // release (white space around it ignored); nothing happens when the folder is missing. Throws
  // the deletion's FileError.
  static void discardStaleCache(const std::filesystem::path& folder);

  // The loader's and runner's logger, category "Nemotron3Models".
  static const AppLogger& logger();

  const std::shared_ptr<platform::MLModel>& model() const { return model_; }
  const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
  const std::optional<std::vector<float>>& preEncodeProjection() const {
    return preEncodeProjection_;
  }
  double compilationDuration() const { return compilationDuration_; }

  // The preallocated arrays, for inspection; the split graph's are null for a monolithic record.
  const std::shared_ptr<platform::MLMultiArray>& chunkArray() const { return inputs_.chunk; }
  const std::shared_ptr<platform::MLMultiArray>& packedArray() const { return packedArray_; }
  const std::shared_ptr<platform::MLMultiArray>& attnBiasArray() const { return attnBiasArray_; }
  const std::shared_ptr<platform::MLMultiArray>& outputMaskArray() const {
    return outputMaskArray_;
  }
  // The shared options; their backings are emptied for good after the model refused them.
  const std::shared_ptr<platform::MLPredictionOptions>& predictionOptions() const {
    return predictionOptions_;
  }

 private:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input);
  // Predicts and reads both prediction outputs into `output` with the prediction's time;
  // returns the result for the caller's further outputs.
  std::shared_ptr<platform::MLFeatureProvider> predictAndRead(const platform::MLFeatureProvider& input,
                                                              Output& output);
  void checkInputs(const Nemotron3StreamingState& state, int chunkLength,
                   const Nemotron3Config& config) const;
  // The output `name`, or its backing when the result lacks it; null when neither exists.
  static std::shared_ptr<platform::MLMultiArray> outputArray(
      const platform::MLFeatureProvider& result, const std::string& name,
      const std::shared_ptr<platform::MLMultiArray>& backing);
  static std::vector<float> readOutput(const std::shared_ptr<platform::MLMultiArray>& array,
                                       const std::string& name, std::size_t expected);

  Nemotron3Config config_;
  std::shared_ptr<platform::MLModel> model_;
  std::vector<float> silenceEmbedding_;
  std::optional<std::vector<float>> preEncodeProjection_;
  double compilationDuration_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  SpeakerCacheModelInputs inputs_;
  std::shared_ptr<platform::MLMultiArray> packedArray_;
  std::shared_ptr<platform::MLMultiArray> attnBiasArray_;
  std::shared_ptr<platform::MLMultiArray> outputMaskArray_;
  std::shared_ptr<platform::MLMultiArray> predsBacking_;
  std::shared_ptr<platform::MLMultiArray> hiresBacking_;
  std::shared_ptr<platform::MLMultiArray> embsBacking_;
  std::shared_ptr<platform::MLPredictionOptions> predictionOptions_;
};

}  // namespace sonarelle
