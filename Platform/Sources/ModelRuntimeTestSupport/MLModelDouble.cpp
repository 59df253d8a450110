/*
 * Both prediction entry points lead to one routine that numbers the call, takes a snapshot of the
 * handler, invokes it and wraps its named outputs as the result. Backings are filled after the
 * handler returns, so a handler that throws leaves them as they were unless it wrote to them
 * itself. A mutex guards the handler just while it is copied or replaced, and the counters are
 * atomic, so concurrent predictions do not wait for each other's handlers.
 */
#include "ModelRuntimeTestSupport/MLModelDouble.h"

#include <cstring>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"

namespace platform {
namespace {

// Copies every element, honouring both arrays' strides.
void copyElements(const MLMultiArray& source, MLMultiArray& destination) {
  // The caller has already matched shape and data type, so one element size and one logical index
  // serve both arrays. If index 3 lies at element offset 4 in a padded source and at 3 in a dense
  // destination, a 4-byte element moves from byte 16 to byte 12.
  const std::size_t size = elementSize(source.dataType());
  const auto* from = static_cast<const std::byte*>(source.dataPointer());
  auto* to = static_cast<std::byte*>(destination.dataPointer());
  for (int index = 0; index < source.count(); ++index) {
    std::memcpy(to + destination.elementOffset(index) * static_cast<std::ptrdiff_t>(size),
                from + source.elementOffset(index) * static_cast<std::ptrdiff_t>(size), size);
  }
}

}  // namespace

MLModelDouble::MLModelDouble(MLModelDescription description, MLModelConfiguration configuration)
    : MLModel(std::move(description), std::move(configuration)) {}

void MLModelDouble::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<MLState> MLModelDouble::makeState() {
  ++stateCount_;
  return std::make_shared<MLState>();
}

std::shared_ptr<MLFeatureProvider> MLModelDouble::predict(const MLFeatureProvider& input,
                                                          MLState* state,
                                                          const MLPredictionOptions& options) {
  return run(input, state, options, false);
}

std::shared_ptr<MLFeatureProvider> MLModelDouble::predictAsync(
    const MLFeatureProvider& input, MLState* state, const MLPredictionOptions& options) {
  return run(input, state, options, true);
}

std::shared_ptr<MLFeatureProvider> MLModelDouble::run(const MLFeatureProvider& input,
                                                      MLState* state,
                                                      const MLPredictionOptions& options,
                                                      bool asynchronous) {
  // Counting comes before the checks, so a call that is refused or whose handler throws still uses
  // up an index.
  const int index = predictionCount_++;
  if (rejectsOutputBackings_ && !options.outputBackings.empty()) {
    throw MLModelError(MLModelError::Kind::featureType,
                       "This model does not accept output backings.");
  }
  // The copy is called outside the lock, so handlers can overlap and one may even call setHandler,
  // which then affects later calls.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler = handler_;
  }
  if (!handler) {
    throw MLModelError(MLModelError::Kind::generic, "No prediction is scripted for this model.");
  }
  std::map<std::string, MLFeatureValue> outputs =
      handler(Call{input, state, options, index, asynchronous});

  for (const auto& [name, backing] : options.outputBackings) {
    const auto output = outputs.find(name);
    const std::shared_ptr<MLMultiArray> computed =
        output == outputs.end() ? nullptr : output->second.multiArrayValue();
    if (computed == nullptr) {
      throw MLModelError(MLModelError::Kind::featureType,
                         "The model has no multi-array output \"" + name + "\" to back.");
    }
    if (computed->shape() != backing->shape() || computed->dataType() != backing->dataType()) {
      throw MLModelError(MLModelError::Kind::featureType,
                         "The backing of output \"" + name + "\" does not fit the output.");
    }
    // This compares pointers: a handler that returned the backing itself has already filled it.
    if (computed != backing) copyElements(*computed, *backing);
    output->second = MLFeatureValue(backing);
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(outputs));
}

}  // namespace platform
