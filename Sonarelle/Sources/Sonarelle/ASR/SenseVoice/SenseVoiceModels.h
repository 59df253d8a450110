// SenseVoiceModels is one loaded SenseVoice model set: the preprocessor, the encoder of one
// precision and the vocabulary. Beside the record stand the operations that bring a precision's
// files into the model cache, check a folder and load a set.
//
// Folder: every precision lives in <models root>/sensevoice-small, the folder the catalogue
// gives Repo::senseVoiceSmall, beside the other precisions' encoders. The required files of a
// precision are "SenseVoicePreprocessor.mlmodelc", its encoder's ".mlmodelc" and "vocab.json".
// A model missing in compiled form is compiled from its ".mlpackage" at every load (the compiled
// copy is not kept).
//
// Models (all Float32 unless said):
//   preprocessor  "waveform" [1, N] (samples × 32768) → "features" [1, T, 560]
//   encoder       "speech" [1, L, 560], "speech_lengths", "language", "textnorm" Int32 [1]
//                 → "ctc_logits" [1, R, V], Float32 or Float16
// The record is a value whose copies share the models; models accept concurrent predictions.
// Every operation blocks the calling task and keeps no state between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "ASR/SenseVoice/SenseVoiceEncoderPrecision.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

struct SenseVoiceModels {
  std::shared_ptr<platform::MLModel> preprocessor;  // on the CPU only
  std::shared_ptr<platform::MLModel> encoder;       // on the precision's compute units
  std::unordered_map<int, std::string> vocabulary;  // token id → piece

  // downloadAndLoad makes sure the precision's files are in the cache folder (downloading them
  // with the precision's raw value as the variant) and loads them; a first load failure inside
  // the cache deletes the folder, downloads it again and loads once more. Throws the hub's and
  // load's errors.
  static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                          const DownloadProgressHandler& progressHandler = {});

  // load reads the preprocessor, the encoder and the vocabulary from `directory`, stopping at the
  // first failure. Throws ASRError.processingFailed "SenseVoice model not found: <name>" for a
  // model in neither form, or "Failed to parse vocab.json (expected array or dict)"; Core ML's
  // compile and load errors and the file system's read errors pass through unchanged.
  static SenseVoiceModels load(const std::filesystem::path& directory,
                               SenseVoiceEncoderPrecision precision);

  // download makes sure the precision's files are in the cache folder and returns the folder.
  // Without `force` a complete folder returns at once, without network use; `force` first
  // removes the whole folder, the other precisions included (a failed removal is ignored).
  // Throws the hub's errors.
  static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});

  // modelsExist: none of the precision's required files is missing or incomplete in `directory`.
  static bool modelsExist(const std::filesystem::path& directory,
                          SenseVoiceEncoderPrecision precision);

  // The required files of a precision.
  static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
  // <Application Support>/Sonarelle/Models/sensevoice-small.
  static std::filesystem::path defaultDirectory();
};

}  // namespace sonarelle
