/*
 * Routes model loading, compiling and prediction to the code that does the work. Loading goes
 * through ProgramModel and then an optional process-wide hook that can replace the model. The
 * public prediction calls turn their optional state into a pointer, null meaning stateless, and
 * check that a result came back. As implemented here, the async and batch paths both end in
 * predict and run on the calling thread.
 */
#include "ModelRuntime/MLModel.h"

#include <cassert>
#include <mutex>
#include <vector>

#include "ModelRuntime/MLArrayBatchProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "ModelRuntime/ProgramModel.h"

namespace platform {

namespace {

std::mutex gLoadHookMutex;
// Access needs gLoadHookMutex held; the reference itself carries no lock.
ModelRuntimeSwitches::LoadHook& loadHookSlot() {
  static ModelRuntimeSwitches::LoadHook hook;
  return hook;
}

}  // namespace

// Passing an empty hook turns hooking off for later loads.
void ModelRuntimeSwitches::setLoadHook(LoadHook hook) {
  std::lock_guard lock(gLoadHookMutex);
  loadHookSlot() = std::move(hook);
}

// Returns a copy, so the caller runs the hook after the mutex is released and the hook may itself
// load models or set another hook.
ModelRuntimeSwitches::LoadHook ModelRuntimeSwitches::loadHook() {
  std::lock_guard lock(gLoadHookMutex);
  return loadHookSlot();
}

MLModel::MLModel(MLModelDescription description, MLModelConfiguration configuration)
    : description_(std::move(description)), configuration_(std::move(configuration)) {}

MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url,
                                       const MLModelConfiguration& configuration) {
  // The real load comes first, so if it throws, the hook does not run.
  std::shared_ptr<MLModel> model = ProgramModel::load(url, configuration);
  if (ModelRuntimeSwitches::LoadHook hook = ModelRuntimeSwitches::loadHook()) {
    // The hook takes over the pointer and its result is returned unchecked, so it must hand back
    // the model to use, either the one given or another.
    return hook(std::move(model), url);
  }
  return model;
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& url) {
  return ProgramModel::compile(url);
}

// Blocks until compilation is finished, and errors reach the caller directly as exceptions.
std::filesystem::path MLModel::compileModelAsync(const std::filesystem::path& url) {
  return compileModel(url);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       const MLPredictionOptions& options) {
  auto result = predict(input, nullptr, options);
  // A null result counts as a broken implementation, not as a failed prediction; failures are
  // expected to arrive as exceptions.
  assert(result != nullptr && "a prediction returns a provider");
  return result;
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                       MLState& state,
                                                       const MLPredictionOptions& options) {
  // The state is passed by address and not copied, so the caller's object must outlive the call
  // and can carry changes from one prediction to the next.
  auto result = predict(input, &state, options);
  assert(result != nullptr && "a prediction returns a provider");
  return result;
}

std::shared_ptr<MLFeatureProvider> MLModel::predictionAsync(const MLFeatureProvider& input,
                                                            const MLPredictionOptions& options) {
  auto result = predictAsync(input, nullptr, options);
  assert(result != nullptr && "a prediction returns a provider");
  return result;
}

std::shared_ptr<MLFeatureProvider> MLModel::predictionAsync(const MLFeatureProvider& input,
                                                            MLState& state,
                                                            const MLPredictionOptions& options) {
  auto result = predictAsync(input, &state, options);
  assert(result != nullptr && "a prediction returns a provider");
  return result;
}

std::shared_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& inputs,
                                                      const MLPredictionOptions& options) {
  auto result = predictBatch(inputs, options);
  assert(result != nullptr && "a batch prediction returns a batch");
  return result;
}

// Each call makes a separate state, so sequences that use different states do not share one.
std::shared_ptr<MLState> MLModel::makeState() { return std::make_shared<MLState>(); }

// Falls back to the synchronous path with the same input, state and options, so the result is
// ready on return.
std::shared_ptr<MLFeatureProvider> MLModel::predictAsync(const MLFeatureProvider& input,
                                                         MLState* state,
                                                         const MLPredictionOptions& options) {
  return predict(input, state, options);
}

std::shared_ptr<MLBatchProvider> MLModel::predictBatch(const MLBatchProvider& inputs,
                                                       const MLPredictionOptions& options) {
  std::vector<std::shared_ptr<MLFeatureProvider>> results;
  results.reserve(static_cast<std::size_t>(inputs.count()));
  // Entries run one after another without state, and results keep the input order. An exception
  // from one entry leaves the loop, and the results gathered so far are dropped. An empty batch
  // gives an empty batch.
  for (int index = 0; index < inputs.count(); ++index) {
    // The provider is dereferenced at once, so each entry must be non-null. The temporary shared
    // pointer keeps it alive until predict returns.
    results.push_back(predict(*inputs.features(index), nullptr, options));
  }
  return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

}  // namespace platform
