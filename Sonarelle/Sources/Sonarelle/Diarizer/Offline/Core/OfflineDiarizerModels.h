// OfflineDiarizerModels carries what the offline pipeline loads from disk: its four models, the
// PLDA psi vector and the seconds loading took. Copies share the model objects; the record is
// immutable and may be handed between threads. Build it member-wise from models loaded
// elsewhere, or with load(), which reads the diarizer repository's "offline" file set.
//
// Models and their features:
//   segmentationModel  "Segmentation.mlmodelc"  "audio" [n, 1, window] → "segments" (Float32)
//   fbankModel         "FBank.mlmodelc"         "audio" → "fbank_features"
//   embeddingModel     "Embedding.mlmodelc"     "fbank_features" + "weights" → "embedding" (256)
//   pldaRhoModel       "PldaRho.mlmodelc"       "embeddings" [n, 256] → "rho" [n, 128]
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

struct OfflineDiarizerModels {
  std::shared_ptr<platform::MLModel> segmentationModel;
  std::shared_ptr<platform::MLModel> fbankModel;
  std::shared_ptr<platform::MLModel> embeddingModel;
  std::shared_ptr<platform::MLModel> pldaRhoModel;
  std::vector<double> pldaPsi;     // from "plda-parameters.json"
  double compilationDuration = 0;  // seconds spent in load, or the caller's value

  // The toolkit's models root, <Application Support>/Sonarelle/Models (not the repository
  // folder).
  static std::filesystem::path defaultModelsDirectory();

  // load fetches the offline models of the diarizer repository into `directory` (the models
  // root; defaultModelsDirectory() when absent) and loads them: segmentation, embedding and PLDA
  // with the configuration's compute units (all units without one), FBank always on the CPU
  // only. Then reads psi from the same directory. Throws the loader's error unchanged,
  // OfflineDiarizationError::modelNotLoaded naming the first model missing from its result, or
  // loadPLDAPsi's errors.
  static OfflineDiarizerModels load(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // loadPLDAPsi reads the psi vector from the first "plda-parameters.json" found in `directory`
  // or its "speaker-diarization", "speaker-diarization-coreml" or "speaker-diarization-offline"
  // subfolder: member tensors.psi.data_base64, base64 (characters outside the alphabet skipped)
  // of little-endian Float32 values, widened to double. Throws OfflineDiarizationError
  // (processingFailed) when no file exists, the members are missing or mistyped, the base64 is
  // bad, fewer than 4 bytes decode or a value is not finite; the read error (FileError 256 for
  // anything but a regular file, 263 over maxPLDAParametersBytes) or platform::DecodingError for
  // a file that cannot be read or is not JSON.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);

  // The psi values of a decoded payload: each complete group of 4 bytes is one little-endian
  // Float32, widened to double; a shorter tail is ignored. Throws OfflineDiarizationError
  // (processingFailed, "PLDA psi tensor holds a value that is not finite") for a NaN or infinity.
  static std::vector<double> pldaPsiValues(std::span<const std::uint8_t> bytes);

  // The parameters are a few tensors of a few hundred values; a larger file is not one.
  static constexpr std::size_t maxPLDAParametersBytes = 64 * 1024 * 1024;
};

}  // namespace sonarelle
