// MLModel is a loaded model that turns input features into output features.
//
// Life cycle: load a compiled model directory (`<name>.mlmodelc`) with MLModel::load, or compile
// a package first with MLModel::compileModel; read modelDescription() to learn the input and
// output names, shapes and types; call prediction() as often as needed; for a stateful model,
// make one MLState per stream with makeState() and pass it to each of that stream's predictions.
//
// Threading: one model object accepts concurrent predictions from any number of threads; it
// keeps no per-call state. Un-backed outputs are fresh arrays that belong to the caller.
//
// "Asynchronous" calls block until their result is ready, like every asynchronous operation
// here; they exist so callers can say which form they use and so test doubles can tell them
// apart. Errors of a prediction are thrown unchanged to the caller.
//
// Implementations (the model runtime, and test doubles in C++) override the protected `predict`
// family; the public overloads all funnel into it.
#pragma once

#include <filesystem>
#include <memory>

#include "ModelRuntime/MLBatchProvider.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "ModelRuntime/MLModelDescription.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "ModelRuntime/MLState.h"

namespace platform {

class MLModel {
 public:
  virtual ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  // load reads the compiled model directory at `url` with a copy of `configuration` (its
  // functionName picks the function of a multi-function program). Serves the synchronous and the
  // asynchronous load alike. Throws MLModelError (io) when the directory is missing, unreadable
  // or not a model this runtime runs.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& url,
                                       const MLModelConfiguration& configuration = {});

  // compileModel compiles the model package at `url` into a compiled model directory at a
  // temporary location of its own and returns that location; nothing is written beside the
  // package, and the caller owns (and may move or delete) the result. Throws MLModelError (io)
  // for a missing or broken package, ModelNotSupportedError for a package that holds no ML
  // program ("unsupported model type") or one this runtime cannot run.
  static std::filesystem::path compileModel(const std::filesystem::path& url);
  // compileModelAsync is the asynchronous form of compileModel.
  static std::filesystem::path compileModelAsync(const std::filesystem::path& url);

  const MLModelDescription& modelDescription() const { return description_; }
  // configuration is the model's copy of the configuration it was loaded with.
  const MLModelConfiguration& configuration() const { return configuration_; }

  // prediction runs the model once. Extra input features are ignored; a missing or mistyped
  // input throws MLModelError (featureType). The result is never null.
  std::shared_ptr<MLFeatureProvider> prediction(
      const MLFeatureProvider& input, const MLPredictionOptions& options = MLPredictionOptions());
  // prediction of a stateful model reads and updates `state`.
  std::shared_ptr<MLFeatureProvider> prediction(
      const MLFeatureProvider& input, MLState& state,
      const MLPredictionOptions& options = MLPredictionOptions());

  // predictionAsync is the asynchronous form of prediction.
  std::shared_ptr<MLFeatureProvider> predictionAsync(
      const MLFeatureProvider& input, const MLPredictionOptions& options = MLPredictionOptions());
  std::shared_ptr<MLFeatureProvider> predictionAsync(
      const MLFeatureProvider& input, MLState& state,
      const MLPredictionOptions& options = MLPredictionOptions());

  // predictions runs the model over every entry of a batch and returns one result per entry,
  // in order (an implementation may answer otherwise; callers check the count).
  std::shared_ptr<MLBatchProvider> predictions(
      const MLBatchProvider& inputs, const MLPredictionOptions& options = MLPredictionOptions());

  // makeState returns a fresh state for one stream of this model. Throws MLModelError (generic)
  // when no state can be made. The base gives an empty state.
  virtual std::shared_ptr<MLState> makeState();

 protected:
  explicit MLModel(MLModelDescription description,
                   MLModelConfiguration configuration = MLModelConfiguration());

  // predict runs one prediction; `state` is null for a stateless call.
  virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input,
                                                     MLState* state,
                                                     const MLPredictionOptions& options) = 0;
  // predictAsync serves predictionAsync; the base calls predict.
  virtual std::shared_ptr<MLFeatureProvider> predictAsync(const MLFeatureProvider& input,
                                                          MLState* state,
                                                          const MLPredictionOptions& options);
  // predictBatch serves predictions; the base calls predict once per entry.
  virtual std::shared_ptr<MLBatchProvider> predictBatch(const MLBatchProvider& inputs,
                                                        const MLPredictionOptions& options);

 private:
  MLModelDescription description_;
  MLModelConfiguration configuration_;
};

}  // namespace platform
