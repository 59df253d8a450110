// NemotronTranscribeLiteModels is one loaded Nemotron 3.5 Transcribe Lite model set: the encoder,
// the CTC head, the vocabulary and the front end's window and filterbank. Beside the record stand
// the loaders, from the hub's cache folder or from any directory. Both refuse systems older than
// macOS 15.
//
// Folder <models root>/nemotron-3.5-transcribe-lite:
//   coreml/lite_encoder_w48.mlmodelc    "mel" Float32 [1, 128, 4800] (band, mel frame; zero past
//                                       the valid frames), "enc_len" Int32 [1] = (n + 7) / 8
//                                       → "states" Float16 or Float32 [1, 1280, frames]
//   coreml/lite_ctc_head_w48.mlmodelc   "states" Float32 [1, 1280, 600], "enc_len" Int32 [1]
//                                       → "token_ids" Int32, two ids per encoder frame along the
//                                       last axis
//   assets/vocab.json                   a JSON array of 23,862 pieces, index = id
//   assets/mel_window.bin               400 little-endian float32
//   assets/mel_filterbank.bin           128 rows of 257 little-endian float32
// A model missing in compiled form is compiled from its ".mlpackage" at every load (the compiled
// copy is not kept). The record is a value whose copies share the models.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

struct NemotronTranscribeLiteModels {
  std::shared_ptr<platform::MLModel> encoder;
  std::shared_ptr<platform::MLModel> ctcHead;
  std::vector<std::string> vocabulary;  // 23,862 pieces; the index is the token id
  std::vector<float> melWindow;         // 400 weights
  std::vector<float> melFilterbank;     // 32,896 weights, 128 rows of 257 bins

  // downloadAndLoad makes sure the repository's five files are in the cache folder and loads
  // them; a first load failure inside the cache deletes the folder, downloads it again and loads
  // once more. Throws ASRError.unsupportedPlatform below macOS 15 before touching anything, and
  // the hub's and load's errors.
  static NemotronTranscribeLiteModels downloadAndLoad(platform::MLComputeUnits computeUnits,
                                                      const DownloadProgressHandler& progressHandler = {});

  // load reads both models, then the vocabulary and both tables, then checks the sizes (tables
  // first). Throws ASRError.unsupportedPlatform below macOS 15; ASRError.processingFailed for a
  // model in neither form ("… model not found: coreml/lite_ctc_head_w48.mlmodelc"), a vocabulary
  // that is not an array of strings, a table whose size is not a multiple of 4 bytes, tables or
  // a vocabulary of the wrong size; read, JSON syntax and Core ML errors pass through unchanged.
  static NemotronTranscribeLiteModels load(const std::filesystem::path& directory,
                                           platform::MLComputeUnits computeUnits);

  // <models root>/nemotron-3.5-transcribe-lite.
  static std::filesystem::path defaultDirectory();
  // The unsupported-platform error below macOS 15; nothing otherwise.
  static void requireSupportedSystem();
};

}  // namespace sonarelle
