// MLModelDouble is the model tests script in C++ when a real program cannot express what they
// need: outputs chosen per call, a failure on the k-th call, padded output strides, refused
// backings, batches of the wrong size. Give it a description and a handler; derive from it and
// override predict, predictAsync, predictBatch or makeState for anything more.
//
// Like a loaded model it is safe to share between threads: handlers run concurrently (the
// handler itself must be thread-safe), and the counters are exact under concurrent calls.
//
// Output backings behave as in the runtime: after the handler has produced its outputs (so a
// backing may also be an input), every backed output is copied element by element into its
// backing, and the result returns the backing array. A backing for an output the handler did not
// produce, or of another shape or type, fails the call with MLModelError (featureType).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ModelRuntime/MLModel.h"

namespace platform {

class MLModelDouble : public MLModel {
 public:
  // One prediction as the handler sees it.
  struct Call {
    const MLFeatureProvider& input;
    MLState* state;  // null for a stateless call
    const MLPredictionOptions& options;
    int index;          // 0 for the model's first prediction, counting in the order calls begin
    bool asynchronous;  // made through predictionAsync
  };
  // A handler returns the outputs by name, or throws the error the prediction fails with.
  using Handler = std::function<std::map<std::string, MLFeatureValue>(const Call& call)>;

  explicit MLModelDouble(MLModelDescription description = MLModelDescription(),
                         MLModelConfiguration configuration = MLModelConfiguration());

  // setHandler replaces the handler. Without one a prediction fails with MLModelError (generic).
  void setHandler(Handler handler);
  // setRejectsOutputBackings makes every prediction with a non-empty backing map fail with
  // MLModelError (featureType), as some compiled models do.
  void setRejectsOutputBackings(bool rejects) { rejectsOutputBackings_ = rejects; }

  // predictionCount counts predictions begun (each batch entry counts once).
  int predictionCount() const { return predictionCount_; }
  // stateCount counts states made by makeState.
  int stateCount() const { return stateCount_; }

  std::shared_ptr<MLState> makeState() override;

 protected:
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                             const MLPredictionOptions& options) override;
  std::shared_ptr<MLFeatureProvider> predictAsync(const MLFeatureProvider& input, MLState* state,
                                                  const MLPredictionOptions& options) override;

  // run is what predict and predictAsync do: count, check backings, call the handler, fill the
  // backings.
  std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                         const MLPredictionOptions& options, bool asynchronous);

 private:
  mutable std::mutex handlerMutex_;
  Handler handler_;
  std::atomic<bool> rejectsOutputBackings_{false};
  std::atomic<int> predictionCount_{0};
  std::atomic<int> stateCount_{0};
};

}  // namespace platform
