// File names of the auxiliary speech models: voice activity detectors, the CAM++ speaker
// embedder, the forms decision model and the Vesqua voice enhancer.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Enhancement/Vesqua/VesquaChunk.h"
#include "Enhancement/Vesqua/VesquaVariant.h"

namespace sonarelle::ModelNames {

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

const std::set<std::string>& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";

const std::set<std::string>& requiredModels();
}  // namespace FsmnVad

namespace CampPlus {
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor_v2";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor_v2.mlmodelc";
inline constexpr std::string_view model = "CamPlusPlus_v2";
inline constexpr std::string_view modelFile = "CamPlusPlus_v2.mlmodelc";

const std::set<std::string>& requiredModels();
}  // namespace CampPlus

namespace ZevS1Forms {
inline constexpr std::string_view model = "zev_s1_forms_fp16_options32";
inline constexpr std::string_view modelFile = "zev_s1_forms_fp16_options32.mlmodelc";

const std::set<std::string>& requiredModels();
}  // namespace ZevS1Forms

namespace Vesqua {
// The variant's raw value, "-" and the chunk's raw value, for example "v1.3-256ms".
std::string variantKey(VesquaVariant variant, VesquaChunk chunk);
// The variant's model stem, "-", the chunk's raw value and ".mlmodelc", for example
// "vesqua-v1.3-4.8M-256ms.mlmodelc".
std::string modelFile(VesquaVariant variant, VesquaChunk chunk);
// The four model files.
const std::set<std::string>& allModels();
// The one file whose variantKey equals `variant` exactly; allModels when none does.
std::set<std::string> requiredModels(std::optional<std::string_view> variant);
}  // namespace Vesqua

}  // namespace sonarelle::ModelNames
