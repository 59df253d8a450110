// HubModelFolder is where an engine keeps the models of one hub repository: <models root>/<the
// repository's folder name>, the models root being <Application Support>/Sonarelle/Models, or
// <temporary>/Sonarelle/Models when no Application Support directory is found. It downloads the
// repository unless every model the repository requires is there compiled, and loads named
// models from a folder, compiled or as packages. Its messages name the engine's models and go to
// the engine's logger.
//
// Holds only its description; the operations share nothing but the file system and may run on
// any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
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

class HubModelFolder {
 public:
  // `engine` opens the messages: "<engine> models already present at: <folder>", "Downloading
  // <engine> models from HuggingFace..." and "<engine> model not found: <name>". `logger` must
  // outlive the folder.
  HubModelFolder(Repo repo, std::string engine, const AppLogger& logger);

  // <Application Support>/Sonarelle/Models, or <temporary>/Sonarelle/Models when there is no
  // Application Support directory.
  static std::filesystem::path modelsRoot();

  // <models root>/<repository folder name>.
  std::filesystem::path folder() const;
  // Every model the repository requires exists compiled in `folder`.
  bool modelsExist(const std::filesystem::path& folder) const;
  // download makes the folder complete and returns it: nothing is fetched when the models exist,
  // unless `force`, which deletes the folder first (ignoring a failure to delete) and downloads
  // the repository again. Throws the hub's errors.
  std::filesystem::path download(bool force, const DownloadProgressHandler& progressHandler) const;
  // loadModel loads <folder>/<name>.mlmodelc on `computeUnits`, else compiles and loads
  // <folder>/<name>.mlpackage. Throws ASRError::processingFailed "<engine> model not found:
  // <name>" when neither exists, and compile and load errors unchanged.
  std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& folder, std::string_view name,
                                               platform::MLComputeUnits computeUnits) const;

  // While it lives, modelsRoot takes `directory` for the Application Support directory (none:
  // there is none), process-wide, so tests can stand for a machine without one. Overrides nest;
  // install and remove them from one thread, outside the code under test.
  class ApplicationSupportOverride {
   public:
    explicit ApplicationSupportOverride(std::optional<std::filesystem::path> directory);
    ~ApplicationSupportOverride();
    ApplicationSupportOverride(const ApplicationSupportOverride&) = delete;
    ApplicationSupportOverride& operator=(const ApplicationSupportOverride&) = delete;

   private:
    std::optional<std::optional<std::filesystem::path>> previous_;
  };

 private:
  Repo repo_;
  std::string engine_;
  const AppLogger& logger_;
};

}  // namespace sonarelle
