// File names of the clustering diarizers (online and offline) and of the Nemotron 3 diarizer's
// weight assets. Files are relative to the repository folder.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace sonarelle::ModelNames {

// The online diarizer.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";

const std::set<std::string>& requiredModels();
}  // namespace Diarizer

// The offline pipeline. Each model has two file constants with the same value.
namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaParameters = "plda-parameters.json";

// The four models and the PLDA parameters.
const std::set<std::string>& requiredModels();
}  // namespace OfflineDiarizer

namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
// The loader compares the marker file's content with this version.
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
inline constexpr std::string_view weightsVersionFile = ".sonarelle-nemotron3-weights";

const std::set<std::string>& requiredAssets();
}  // namespace Nemotron3

}  // namespace sonarelle::ModelNames
