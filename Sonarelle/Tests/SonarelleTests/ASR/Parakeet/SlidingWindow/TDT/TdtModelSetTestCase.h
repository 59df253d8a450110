// Shared pieces of the model-set download and loading tests: a temporary models root, a
// loopback hub standing in for the real one (REGISTRY_URL, no token, no proxy), the default
// models directory moved into the temporary directory, captured logs, and a record of every
// model the runtime loads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "Logging/LogCapture.h"
#include "LoopbackHub.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/ModelHub.h"
#include "TdtFixtureModels.h"
#include "TdtModelSetRepositories.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

namespace fs = std::filesystem;

// One model the runtime handed out.
struct LoadedModel {
  fs::path path;
  platform::MLComputeUnits units = platform::MLComputeUnits::all;
  std::optional<std::string> functionName;
  bool allowLowPrecision = false;
};

class TdtModelSetTestCase : public ::testing::Test {
 protected:
  TdtModelSetTestCase() {
    AppLogger::setMirrorsToConsole(false);
    ModelHub::setOfflineMode(false);
    environment.set("REGISTRY_URL", hub.baseURL());
    environment.set("XDG_DATA_HOME", (temp / "data").string());
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy", "MODEL_REGISTRY_URL"}) {
      environment.set(name, std::nullopt);
    }
  }
  ~TdtModelSetTestCase() override {
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(true);
  }

  // <models>/<folder name of the version>.
  fs::path cacheFolder(AsrModelVersion version) const {
    return models / std::string(version.repo().folderName());
  }
  // The version's set with its revision marker in its cache folder.
  fs::path writeCachedSet(TdtModelSetOptions options) const {
    return writeTdtModelSet(cacheFolder(options.version), options);
  }

  // The messages of `category` logged so far, in order.
  std::vector<std::string> messages(const std::string& category = "AsrModels") const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == category) lines.push_back(record.message);
    }
    return lines;
  }
  bool logged(const std::string& message, const std::string& category = "AsrModels") const {
    for (const auto& line : messages(category)) {
      if (line == message) return true;
    }
    return false;
  }
  bool loggedStartingWith(const std::string& prefix,
                          const std::string& category = "AsrModels") const {
    for (const auto& line : messages(category)) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }

  // The repository paths of the files fetched from `repo`, in request order.
  std::vector<std::string> downloads(Repo repo) const {
    std::string prefix = "/";
    prefix += repo.remotePath();
    prefix += "/resolve/";
    std::vector<std::string> paths;
    for (const auto& request : hub.requests()) {
      if (!request.path.starts_with(prefix)) continue;
      const std::string rest = request.path.substr(prefix.size());
      paths.push_back(rest.substr(rest.find('/') + 1));  // after the revision
    }
    return paths;
  }

  std::vector<LoadedModel> loads() const {
    const std::lock_guard lock(loadsMutex_);
    return loads_;
  }
  // The file names of the loaded models (the last path component), in load order.
  std::vector<std::string> loadedNames() const {
    std::vector<std::string> names;
    for (const auto& model : loads()) names.push_back(model.path.filename().string());
    return names;
  }

  platform::testing::TemporaryDirectory temp;
  const fs::path tree = temp / "hub";
  const fs::path models = temp / "Models";
  LoopbackHub hub{tree};
  ScopedEnvironment environment;
  platform::LogCapture capture;

 private:
  mutable std::mutex loadsMutex_;
  std::vector<LoadedModel> loads_;
  platform::ScopedModelLoadHook hook_{[this](std::shared_ptr<platform::MLModel> model,
                                             const fs::path& path) {
    const auto& configuration = model->configuration();
    const std::lock_guard lock(loadsMutex_);
    loads_.push_back({path, configuration.computeUnits, configuration.functionName,
                      configuration.allowLowPrecisionAccumulationOnGPU});
    return model;
  }};
};

}  // namespace sonarelle::testing
