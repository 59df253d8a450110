// SortformerModels owns the one model of the streaming Sortformer diarizer and the six input
// arrays it is fed with. It loads the model from a local path or from the model hub, chooses
// compute units, reads the streaming geometry the model declares about itself, and runs one
// step: a chunk of mel frames with the current speaker cache and FIFO in, speaker probabilities
// and the chunk's pre-encoder embeddings out.
//
// Model features (shapes from the SortformerConfig the value was built with):
//   inputs   "chunk"            Float32 [1, chunkMelFrames, melFeatures]  mel frames, frame-major
//            "chunk_lengths"    Int32   [1]                               valid mel frames
//            "spkcache"         Float32 [1, spkcacheLen, preEncoderDims]  cache embeddings
//            "spkcache_lengths" Int32   [1]                               valid cache frames
//            "fifo"             Float32 [1, fifoLen, preEncoderDims]      FIFO embeddings
//            "fifo_lengths"     Int32   [1]                               valid FIFO frames
//   outputs  "speaker_preds_out" (else "speaker_preds"), Float32: numSpeakers probabilities a
//            frame for the valid cache frames, the valid FIFO frames, then the chunk's frames;
//            "chunk_pre_encoder_lengths_out" (else "chunk_pre_encoder_lengths"), Int32: the
//            chunk's valid embedding frames in the first element;
//            "chunk_pre_encoder_embs_out" (else "chunk_pre_encoder_embs"), Float32, and from OS
//            15 on "chunk_pre_encoder_embs_out" as Float16: preEncoderDims values a chunk frame.
// The creator-defined metadata may declare the export geometry under "chunk_len",
// "chunk_left_context", "chunk_right_context", "fifo_len" and "spkcache_len".
//
// Threading: a value and its copies share the model and the arrays. runMainModel writes the
// arrays and then predicts, so calls on one value or its copies must not overlap; the diarizers
// call it under their own lock. Loading touches no shared state but the hub's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Core/SpeakerCacheModelInputs.h"
#include "Diarizer/Sortformer/SortformerConfig.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace sonarelle {

class ANEMemoryOptimizer;

class SortformerModels {
 public:
  // The streaming geometry a model file declares.
  struct EmbeddedConfig {
    int chunkLen = 0;
    int chunkLeftContext = 0;
    int chunkRightContext = 0;
    int fifoLen = 0;
    int spkcacheLen = 0;

    bool operator==(const EmbeddedConfig&) const = default;
  };

  // One step's results.
  struct MainModelOutput {
    // Frame-major, numSpeakers a frame: the cache frames, the FIFO frames, then the chunk's.
    std::vector<float> predictions;
    // The chunk's embeddings, preEncoderDims a frame, contexts included.
    std::vector<float> chunkEmbeddings;
    // Valid embedding frames of the chunk, as the model reports them.
    int chunkLength = 0;
  };

  // Builds the value and its six zeroed, aligned input arrays. Throws ANEMemoryError when an
  // array cannot be made.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::MLModel> main,
                   double compilationDuration);

  // load loads the model at `mainModelPath`: a path ending in ".mlmodelc" as it is, any other
  // (a package) compiled first, the compiled copy removed once loaded. `computeUnits` defaults
  // to recommendedComputeUnits(config). Compile and load errors pass through.
  static SortformerModels load(const SortformerConfig& config,
                               const std::filesystem::path& mainModelPath,
                               std::optional<platform::MLComputeUnits> computeUnits = std::nullopt);

  // loadFromHuggingFace loads the model of config's variant and precision from the hub's
  // Sortformer repository, downloading it into `cacheDirectory` (default: the models directory)
  // when needed. Throws SortformerError (modelLoadFailed) for a configuration without a variant,
  // before any network access, and when the hub returns no model; hub and load errors pass
  // through.
  static SortformerModels loadFromHuggingFace(
      const SortformerConfig& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      std::optional<platform::MLComputeUnits> computeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // recommendedComputeUnits is cpuOnly, with a warning, for the high-context variants at fp16
  // on a host with less than 8 GiB of memory (compiling them for the Neural Engine takes minutes
  // there), and all units otherwise.
  static platform::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);

  // defaultConfiguration allows low-precision accumulation on the GPU and uses the CPU and the
  // Neural Engine while the environment holds CI (read at every call), all units otherwise.
  static platform::MLModelConfiguration defaultConfiguration();

  // embeddedConfig is the geometry the model's metadata declares, when it holds all five keys as
  // base-10 integers (an optional sign, nothing else); otherwise nothing.
  std::optional<EmbeddedConfig> embeddedConfig() const;

  // runMainModel runs one step. Each embedding and mel input is copied into its array up to the
  // array's size, the rest of the array zeroed; the lengths are written as given. `config` is
  // not used: the shapes were fixed at construction. Throws the prediction's errors, and
  // SortformerError (inferenceFailed) for a missing output ("Missing speaker_preds or
  // speaker_preds_out", "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out",
  // "Missing chunk_pre_encoder_embs_out", examined in that order) or a negative chunk length.
  MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength,
                               std::span<const float> spkcache, int spkcacheLength,
                               std::span<const float> fifo, int fifoLength,
                               const SortformerConfig& config);

  const std::shared_ptr<platform::MLModel>& mainModel() const { return mainModel_; }
  // Seconds the load took, compiling or downloading included.
  double compilationDuration() const { return compilationDuration_; }

  const std::shared_ptr<platform::MLMultiArray>& chunkArray() const { return inputs_.chunk; }
  const std::shared_ptr<platform::MLMultiArray>& chunkLengthArray() const { return inputs_.chunkLength; }
  const std::shared_ptr<platform::MLMultiArray>& fifoArray() const { return inputs_.fifo; }
  const std::shared_ptr<platform::MLMultiArray>& fifoLengthArray() const { return inputs_.fifoLength; }
  const std::shared_ptr<platform::MLMultiArray>& spkcacheArray() const { return inputs_.spkcache; }
  const std::shared_ptr<platform::MLMultiArray>& spkcacheLengthArray() const { return inputs_.spkcacheLength; }

 private:
  std::shared_ptr<platform::MLModel> mainModel_;
  double compilationDuration_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  SpeakerCacheModelInputs inputs_;
};

}  // namespace sonarelle
