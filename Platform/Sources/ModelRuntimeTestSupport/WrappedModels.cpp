/*
 * Keeps fault-injecting wrappers in a map under one mutex, so models can be loaded on one thread
 * and inspected on another.
 */
#include "WrappedModels.h"

namespace platform {

std::shared_ptr<FaultInjectingModel> WrappedModels::wrap(std::shared_ptr<MLModel> model,
                                                         const std::filesystem::path& path) {
  auto wrapped = std::make_shared<FaultInjectingModel>(std::move(model));
  std::lock_guard lock(mutex_);
  // The stem drops just the last extension: "encoder.v2.bin" is stored as "encoder.v2". A later
  // load with the same stem replaces the entry, and the count starts again from 0.
  models_[path.stem().string()] = wrapped;
  return wrapped;
}

int WrappedModels::predictions(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = models_.find(name);
  return found == models_.end() ? 0 : found->second->callCount();
}

std::shared_ptr<FaultInjectingModel> WrappedModels::at(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return models_.at(name);
}

void WrappedModels::clear() {
  std::lock_guard lock(mutex_);
  models_.clear();
}

}  // namespace platform
