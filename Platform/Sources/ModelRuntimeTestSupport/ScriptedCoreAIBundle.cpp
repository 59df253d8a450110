/*
 * Plays a model bundle from scripted functions: each load makes a numbered model, the model hands
 * out functions by name, and running one comes back to the bundle, which logs it and then calls
 * the handler. Models and loaded functions share ownership of the bundle, so they stay usable
 * after the test drops its own pointer. One mutex guards the counters, logs and fault settings,
 * while the function list is fixed at construction and read without it. Faults are matched by
 * counts that start at 1, so the initial 0 matches nothing.
 */
#include "ModelRuntimeTestSupport/ScriptedCoreAIBundle.h"

#include <algorithm>

#include "ModelRuntime/MLModelError.h"

namespace platform::testing {

class ScriptedCoreAIBundle::LoadedFunction : public InferenceFunction {
 public:
  LoadedFunction(std::shared_ptr<ScriptedCoreAIBundle> bundle, const Function& function)
      : bundle_(std::move(bundle)), function_(function) {}
  void run(const Inputs& inputs, MutableViews& states, MutableViews& outputViews) override {
    bundle_->run(function_, inputs, states, outputViews);
  }

 private:
  // Keeps function_ valid: it refers to an element of the bundle's function list, which does not
  // change after construction.
  std::shared_ptr<ScriptedCoreAIBundle> bundle_;
  const Function& function_;
};

class ScriptedCoreAIBundle::Model : public AIModel {
 public:
  Model(std::shared_ptr<ScriptedCoreAIBundle> bundle, int number) : bundle_(std::move(bundle)), number_(number) {}

  std::vector<std::string> functionNames() const override {
    std::vector<std::string> names;
    for (const Function& function : bundle_->functions_) names.push_back(function.name);
    return names;
  }

  std::optional<FunctionDescriptor> functionDescriptor(std::string_view name) const override {
    const Function* function = find(name);
    if (!function) return std::nullopt;
    return function->descriptor;
  }

  // The request is logged before the outcome is known, so names that are unknown or set as missing
  // also appear in functionLoads(). Functions loaded earlier keep working when their name is later
  // set as missing.
  std::shared_ptr<InferenceFunction> loadFunction(std::string_view name) override {
    const Function* function = find(name);
    {
      std::lock_guard lock(bundle_->mutex_);
      bundle_->functionLoads_.emplace_back(number_, std::string(name));
      if (bundle_->missing_.contains(std::string(name))) function = nullptr;
    }
    if (!function) return nullptr;
    return std::make_shared<LoadedFunction>(bundle_, *function);
  }

 private:
  const Function* find(std::string_view name) const {
    for (const Function& function : bundle_->functions_) {
      if (function.name == name) return &function;
    }
    return nullptr;
  }

  std::shared_ptr<ScriptedCoreAIBundle> bundle_;
  int number_;
};

ScriptedCoreAIBundle::ScriptedCoreAIBundle(std::vector<Function> functions) : functions_(std::move(functions)) {}

void ScriptedCoreAIBundle::setMissingFunctions(std::set<std::string> names) {
  std::lock_guard lock(mutex_);
  missing_ = std::move(names);
}

void ScriptedCoreAIBundle::failLoad(int k) {
  std::lock_guard lock(mutex_);
  failingLoad_ = k;
}

void ScriptedCoreAIBundle::failRun(int k) {
  std::lock_guard lock(mutex_);
  failingRun_ = k;
}

// Clearing both flags keeps an earlier hold and release from letting the new one straight through.
// Call it before the k-th run begins, since the number is compared once, at the start of a run.
void ScriptedCoreAIBundle::holdRun(int k) {
  std::lock_guard lock(mutex_);
  heldRun_ = k;
  holding_ = false;
  released_ = false;
}

void ScriptedCoreAIBundle::waitUntilHeld() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return holding_; });
}

void ScriptedCoreAIBundle::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

int ScriptedCoreAIBundle::loadCount() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

int ScriptedCoreAIBundle::runCount() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<ScriptedCoreAIBundle::RunRecord> ScriptedCoreAIBundle::runLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<SpecializationOptions> ScriptedCoreAIBundle::loadOptions() const {
  std::lock_guard lock(mutex_);
  return options_;
}

std::vector<std::pair<int, std::string>> ScriptedCoreAIBundle::functionLoads() const {
  std::lock_guard lock(mutex_);
  return functionLoads_;
}

std::shared_ptr<AIModel> ScriptedCoreAIBundle::load(const SpecializationOptions& options) {
  int number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++loads_;
    options_.push_back(options);
    // The load is already counted and its options recorded, so a scripted failure shows in both.
    if (number == failingLoad_) throw MLModelError(MLModelError::Kind::io, "scripted load failure");
  }
  // shared_from_this needs the bundle to be owned by a std::shared_ptr.
  return std::make_shared<Model>(shared_from_this(), number);
}

void ScriptedCoreAIBundle::run(const Function& function, const InferenceFunction::Inputs& inputs,
                               InferenceFunction::MutableViews& states, InferenceFunction::MutableViews& outputs) {
  RunRecord record{function.name};
  const std::vector<std::string>& names = function.descriptor.inputNames();
  // Gives null when the function has fewer inputs, or the run left this one out or passed it as
  // null; the record then keeps its 0.
  const auto shapeOf = [&](std::size_t i) -> const std::vector<std::int64_t>* {
    if (i >= names.size()) return nullptr;
    const auto found = inputs.find(names[i]);
    return found == inputs.end() || !found->second ? nullptr : &found->second->shape();
  };
  // A first input shaped {1, 8} gives 8 rows, and a second shaped {1, 1, 20} gives 20 positions.
  if (const auto* shape = shapeOf(0); shape && shape->size() >= 2) record.rows = (*shape)[1];
  if (const auto* shape = shapeOf(1); shape && !shape->empty()) record.positions = shape->back();
  {
    std::unique_lock lock(mutex_);
    const int number = ++runs_;
    log_.push_back(record);
    if (number == heldRun_) {
      holding_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so other runs, the getters and release() can proceed
      // meanwhile. If the same run is also set to fail, it throws after its release.
      changed_.wait(lock, [&] { return released_; });
    }
    if (number == failingRun_) throw MLModelError(MLModelError::Kind::generic, "scripted run failure");
  }
  if (function.handler) {
    Run run{inputs, states, outputs};
    function.handler(run);
  }
}

ScriptedCoreAIBundle::Installation::Installation(const std::filesystem::path& bundle,
                                                 std::shared_ptr<ScriptedCoreAIBundle> scripted)
    : scoped_(bundle, [scripted](const SpecializationOptions& options) { return scripted->load(options); }) {}

void RecordingAIModelCache::deleteEntries(const std::filesystem::path& bundle) {
  std::lock_guard lock(mutex_);
  deleted_.push_back(bundle);
  // The path is recorded first, so deleted() includes the one whose deletion failed.
  if (static_cast<int>(deleted_.size()) == failing_) {
    throw MLModelError(MLModelError::Kind::io, "scripted cache failure");
  }
}

std::vector<std::filesystem::path> RecordingAIModelCache::deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

}  // namespace platform::testing
