// ParaformerModels is one loaded Paraformer model set: the front end, the encoder and decoder
// of one precision, the integration-weight model and the vocabulary. Beside the record stand the
// operations that bring the files into the model cache, check a folder and load a set.
//
// Folder: <models root>/paraformer-large-zh, the folder the catalogue gives
// Repo::paraformerLargeZh. Required files of a precision: "ParaformerPreprocessor.mlmodelc", its
// encoder, "ParaformerCifAlphas.mlmodelc", its decoder (each ".mlmodelc") and "vocab.json". A
// model missing in compiled form is compiled from its ".mlpackage" at every load.
//
// Models (Float32 unless said; B an encoder bucket, V the vocabulary):
//   front end     "waveform" [1, N] (samples × 32768) → "features" [1, T, 560]
//   encoder       "speech" [1, B, 560], "speech_lengths" Int32 [1] → "enc_out" [1, B, 512]
//   weight model  "enc_out" → "alphas" [1, B]
//   decoder       "enc" [1, 512, 512], "elen" Int32 [1], "ac" [1, 128, 512], "tn" Int32 [1]
//                 → "logits" [1, 128, V]
// The record is a value whose copies share the models; models accept concurrent predictions.
// Every operation blocks the calling task and keeps no state between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "ASR/Paraformer/ParaformerPrecision.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

struct ParaformerModels {
  std::shared_ptr<platform::MLModel> preprocessor;  // on the CPU only
  std::shared_ptr<platform::MLModel> encoder;       // the others on CPU and Neural Engine
  std::shared_ptr<platform::MLModel> cifAlphas;
  std::shared_ptr<platform::MLModel> decoder;
  std::unordered_map<int, std::string> vocabulary;  // token id → piece

  // downloadAndLoad makes sure the precision's files are in the cache folder (downloading the
  // repository when they are not) and loads them; a first load failure inside the cache deletes
  // the folder, downloads it again and loads once more. Throws the hub's and load's errors.
  static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                          const DownloadProgressHandler& progressHandler);

  // load reads the front end, the encoder, the weight model, the decoder and the vocabulary from
  // `directory`, stopping at the first failure. Throws ASRError.processingFailed "Paraformer
  // model not found: <name>" for a model in neither form, or "Failed to parse vocab.json
  // (expected array or dict)"; Core ML's and the file system's errors pass through unchanged.
  static ParaformerModels load(const std::filesystem::path& directory, ParaformerPrecision precision);

  // download makes sure the files are in the cache folder and returns the folder. Without
  // `force` a complete folder returns at once, without network use; `force` first removes the
  // folder (a failed removal is ignored). Throws the hub's errors.
  static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});

  // modelsExist: none of the precision's required files is missing or incomplete in `directory`.
  static bool modelsExist(const std::filesystem::path& directory, ParaformerPrecision precision);

  static std::set<std::string> requiredFiles(ParaformerPrecision precision);
  // <Application Support>/Sonarelle/Models/paraformer-large-zh.
  static std::filesystem::path defaultDirectory();
};

}  // namespace sonarelle
