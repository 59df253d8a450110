// CanaryModels is one loaded Canary model set: the preprocessor, the encoder and decoder of one
// precision, the projection and the id-to-piece tokenizer. Beside the record stand the operations
// that bring a precision's files into the model cache, check a folder and load a set.
//
// Folder: <models root>/canary-1b-v2, the folder the catalogue gives Repo::canary1bV2, shared by
// every precision. Required files: "Preprocessor.mlmodelc", the precision's encoder and decoder
// ("EncoderInt4"/"DecoderInt4", "Encoder"/"Decoder", "EncoderInt8"/"DecoderInt8", each
// ".mlmodelc"), "Projection.mlmodelc" and "vocab.json". A model missing in compiled form is
// compiled from its ".mlpackage" at every load (the compiled copy is not kept).
//
// The record is a value whose copies share the models and the tokenizer. Every operation blocks
// the calling task and keeps no state between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "ASR/Canary/CanaryPrecision.h"
#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

struct CanaryModels {
  std::shared_ptr<platform::MLModel> preprocessor;  // CPU only
  std::shared_ptr<platform::MLModel> encoder;       // CPU only for int8, else CPU and Neural Engine
  std::shared_ptr<platform::MLModel> decoder;       // as the encoder
  std::shared_ptr<platform::MLModel> projection;    // CPU and Neural Engine
  std::shared_ptr<const Tokenizer> tokenizer;

  // download, then load from the folder it returns. Throws what they throw.
  static CanaryModels downloadAndLoad(CanaryPrecision precision,
                                      const DownloadProgressHandler& progressHandler = {});

  // download makes sure the precision's files are in the cache folder and returns the folder.
  // Without `force` a folder where modelsExist holds is logged ("Canary models already present
  // at: <path>") and returned without network use or progress. `force` first removes the whole
  // folder, the other precisions included (a failed removal is ignored). Otherwise the hub
  // downloads the repository's files for the precision's raw value as the variant. Throws the
  // hub's errors unchanged.
  static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});

  // load reads the preprocessor, the encoder, the decoder, the projection and the vocabulary
  // from `directory`, in that order, stopping at the first failure. Throws
  // ASRError::processingFailed "Canary model not found: <name>" for a model in neither form;
  // Core ML's compile and load errors and the tokenizer's errors pass through unchanged.
  static CanaryModels load(const std::filesystem::path& directory, CanaryPrecision precision);

  // modelsExist: every required file of the precision exists in `directory` (presence only).
  static bool modelsExist(const std::filesystem::path& directory, CanaryPrecision precision);

  // <models root>/canary-1b-v2.
  static std::filesystem::path defaultDirectory();

  // The base names of the precision's encoder and decoder, and the compute units of the two.
  static std::string_view encoderName(CanaryPrecision precision);
  static std::string_view decoderName(CanaryPrecision precision);
  static platform::MLComputeUnits encoderDecoderComputeUnits(CanaryPrecision precision);
};

}  // namespace sonarelle
