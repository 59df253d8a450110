// WrappedModels wraps each model a ScopedModelLoadHook sees in a FaultInjectingModel and keeps
// the last one loaded under each base name ("encoder", "decoder_joint", …), so a test counts and
// breaks the predictions of models that the code under test loads itself. Safe to share between
// threads.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ModelRuntimeTestSupport/FaultInjectingModel.h"

namespace platform {

class WrappedModels {
 public:
  // Wraps `model`, loaded from `path`, and keeps the wrapper under the path's base name.
  std::shared_ptr<FaultInjectingModel> wrap(std::shared_ptr<MLModel> model, const std::filesystem::path& path);

  // Calls of the last model loaded under `name`; 0 when none was.
  int predictions(const std::string& name) const;
  // The last model loaded under `name`. Throws std::out_of_range when none was.
  std::shared_ptr<FaultInjectingModel> at(const std::string& name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FaultInjectingModel>> models_;
};

}  // namespace platform
