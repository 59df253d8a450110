// RecogniserModelFolder holds the steps the one-folder recognisers (SenseVoice, Paraformer)
// share: loading a model by name in compiled or package form, and making sure a precision's
// files are in the repository folder. Messages name the engine ("SenseVoice", "Paraformer").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

class AppLogger;

namespace RecogniserModelFolder {

// <Application Support>/Sonarelle/Models: the root the hub works under.
std::filesystem::path modelsRoot();

// loadModel loads <directory>/<name>.mlmodelc, else compiles and loads <name>.mlpackage (the
// compiled copy is not kept), on `computeUnits`. Throws ASRError.processingFailed "<engine>
// model not found: <name>" when neither exists; Core ML's errors pass through unchanged.
std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& directory,
                                             std::string_view name,
                                             platform::MLComputeUnits computeUnits,
                                             std::string_view engine);

// download makes sure `requiredFiles` are in modelsRoot()/<repo folder> and returns that
// folder. `force` first removes the folder (a failed removal is ignored); without it a complete
// folder is logged ("<engine> models already present at: <path>") and returned without network
// use. Otherwise it logs "Downloading <engine> models from HuggingFace...", downloads the
// repository's files for `variant` and logs "Successfully downloaded <engine> models". Throws
// the hub's errors.
std::filesystem::path download(Repo repo, const std::set<std::string>& requiredFiles,
                               std::optional<std::string_view> variant, bool force,
                               const DownloadProgressHandler& progressHandler,
                               std::string_view engine, const AppLogger& logger);

}  // namespace RecogniserModelFolder

}  // namespace sonarelle
