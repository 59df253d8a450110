/*
 * Wraps a model so that tests can make chosen calls fail or alter what successful calls return. A
 * prediction first passes beginCall, which counts it and may throw, then runs on the wrapped
 * model, and its output goes through the installed transform. The free functions build such
 * transforms, and the failure settings and the transform share one mutex.
 */
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"

#include <map>
#include <string>
#include <vector>

#include "ModelRuntime/MLArrayBatchProvider.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"

namespace platform {

namespace {

using platform::MLMultiArray;

// A dense copy of the array's first elements in row-major order, as `shape`.
std::shared_ptr<MLMultiArray> leadingRows(const MLMultiArray& array, std::vector<int> shape) {
  auto copy = MLMultiArray::make(std::move(shape), array.dataType());
  // Both sides are indexed in row-major order, so strides in the source do not matter. The new
  // shape must not hold more elements than the source.
  for (int i = 0; i < copy->count(); ++i) (*copy)[i] = array[i];
  return copy;
}

}  // namespace

// Applies change to each array feature and rebuilds the provider. A null result from change keeps
// the original array, and features that are not arrays pass through.
FaultInjectingModel::OutputTransform transformingArrays(
    std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> change) {
  return [change](std::shared_ptr<platform::MLFeatureProvider> output) {
    std::map<std::string, platform::MLFeatureValue> features;
    for (const std::string& name : output->featureNames()) {
      platform::MLFeatureValue value = *output->featureValue(name);
      if (auto array = value.multiArrayValue()) {
        if (auto changed = change(*array)) value = platform::MLFeatureValue(changed);
      }
      features.emplace(name, value);
    }
    return std::static_pointer_cast<platform::MLFeatureProvider>(
        std::make_shared<platform::MLDictionaryFeatureProvider>(features));
  };
}

// A name the output does not have removes nothing.
FaultInjectingModel::OutputTransform removingFeature(std::string name) {
  return [name](std::shared_ptr<platform::MLFeatureProvider> output) {
    std::map<std::string, platform::MLFeatureValue> features;
    for (const std::string& feature : output->featureNames()) {
      if (feature != name) features.emplace(feature, *output->featureValue(feature));
    }
    return std::static_pointer_cast<platform::MLFeatureProvider>(
        std::make_shared<platform::MLDictionaryFeatureProvider>(features));
  };
}

FaultInjectingModel::FaultInjectingModel(std::shared_ptr<platform::MLModel> inner)
    : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

// Replaces an earlier failure setting. The number k is compared with the running call count, which
// is not reset here, and a null error selects the default one thrown by beginCall.
void FaultInjectingModel::failOnCall(int k, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failingCall_ = k;
  failsLaterCalls_ = false;
  error_ = error;
}

void FaultInjectingModel::failFromCall(int k, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failingCall_ = k;
  failsLaterCalls_ = true;
  error_ = error;
}

void FaultInjectingModel::setOutputTransform(OutputTransform transform) {
  std::lock_guard lock(mutex_);
  transform_ = std::move(transform);
}

void FaultInjectingModel::beginCall() {
  // The call is counted before the failure check, so failing calls use up a number too.
  const int call = ++calls_;
  std::lock_guard lock(mutex_);
  if (!failingCall_) return;
  // With k = 3, failOnCall fails call 3 alone, while failFromCall fails 3, 4, 5 and onwards.
  if (call != *failingCall_ && !(failsLaterCalls_ && call > *failingCall_)) return;
  if (error_) std::rethrow_exception(error_);
  throw platform::MLModelError(platform::MLModelError::Kind::generic,
                               "injected failure on call " + std::to_string(call));
}

std::shared_ptr<platform::MLFeatureProvider> FaultInjectingModel::transformed(
    std::shared_ptr<platform::MLFeatureProvider> output) const {
  // The lock is held while the transform runs, so transforms of concurrent calls run one after
  // another.
  std::lock_guard lock(mutex_);
  return transform_ ? transform_(std::move(output)) : output;
}

std::shared_ptr<platform::MLFeatureProvider> FaultInjectingModel::predict(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  // Comes first so that an injected failure is thrown without running the wrapped model.
  beginCall();
  return transformed(state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options));
}

std::shared_ptr<platform::MLFeatureProvider> FaultInjectingModel::predictAsync(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  beginCall();
  return transformed(state ? inner_->predictionAsync(input, *state, options)
                           : inner_->predictionAsync(input, options));
}

std::shared_ptr<platform::MLBatchProvider> FaultInjectingModel::predictBatch(
    const platform::MLBatchProvider& inputs, const platform::MLPredictionOptions& options) {
  // A whole batch counts as one call, however many entries it has.
  beginCall();
  std::shared_ptr<platform::MLBatchProvider> results = inner_->predictions(inputs, options);
  std::vector<std::shared_ptr<platform::MLFeatureProvider>> entries;
  for (int i = 0; i < results->count(); ++i) entries.push_back(transformed(results->features(i)));
  // Lets the batch return the wrong number of results. Three results with a delta of -1 become
  // two; with +2 they become five, the last one repeated. The count does not go below zero, and an
  // empty batch stays empty because there is no entry to repeat.
  const int wanted = std::max(0, results->count() + batchResultDelta_.load());
  while (static_cast<int>(entries.size()) > wanted) entries.pop_back();
  while (static_cast<int>(entries.size()) < wanted && !entries.empty()) entries.push_back(entries.back());
  return std::make_shared<platform::MLArrayBatchProvider>(entries);
}

// Shortens the first dimension of larger arrays. With windows = 3, shape {5, 4, 2} becomes {3, 4,
// 2}, the first 24 of 40 elements; an array with 3 or fewer is left alone.
FaultInjectingModel::OutputTransform keepLeadingWindows(int windows) {
  return transformingArrays([windows](const MLMultiArray& array) -> std::shared_ptr<MLMultiArray> {
    std::vector<int> shape = array.shape();
    if (shape.empty() || shape[0] <= windows) return nullptr;
    shape[0] = windows;
    return leadingRows(array, shape);
  });
}

// Reduces a three-dimensional array to its first window: {5, 4, 2} becomes {4, 2}, holding the
// first 8 elements. Arrays of other ranks are unchanged.
FaultInjectingModel::OutputTransform dropWindowDimension() {
  return transformingArrays([](const MLMultiArray& array) -> std::shared_ptr<MLMultiArray> {
    if (array.shape().size() != 3) return nullptr;
    return leadingRows(array, {array.shape()[1], array.shape()[2]});
  });
}

}  // namespace platform
