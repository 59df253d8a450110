/*
 * Forwards predictions to the wrapped model, counting each call first and cancelling the caller
 * when the chosen one begins.
 */
#include "ModelRuntimeTestSupport/CancellingModel.h"

namespace platform {

CancellingModel::CancellingModel(std::shared_ptr<MLModel> inner,
                                 std::function<void()> cancelCaller, int onCall)
    : MLModel(inner->modelDescription(), inner->configuration()),
      inner_(std::move(inner)),
      cancelCaller_(std::move(cancelCaller)),
      onCall_(onCall) {}

void CancellingModel::beginCall() {
  // Comparing the incremented atomic's own result means just one of several concurrent calls can
  // match onCall_.
  if (++calls_ == onCall_) cancelCaller_();
}

std::shared_ptr<MLFeatureProvider> CancellingModel::predict(const MLFeatureProvider& input,
                                                            MLState* state,
                                                            const MLPredictionOptions& options) {
  beginCall();
  // A null state selects the stateless overload.
  return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
}

std::shared_ptr<MLFeatureProvider> CancellingModel::predictAsync(
    const MLFeatureProvider& input, MLState* state, const MLPredictionOptions& options) {
  beginCall();
  return state ? inner_->predictionAsync(input, *state, options)
               : inner_->predictionAsync(input, options);
}

}  // namespace platform
