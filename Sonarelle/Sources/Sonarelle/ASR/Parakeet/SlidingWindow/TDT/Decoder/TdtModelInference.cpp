/*
 * Runs the joint network for one encoder frame and prepares the decoder step it reads. A caller
 * first has normalizeDecoderProjection copy the prediction output into a fixed [1, 640, 1] array,
 * then calls runJointPrepared, which fills the encoder step, binds the output backings and turns
 * the outputs into plain numbers. Missing required outputs and wrong types or shapes are reported
 * as ASRError::processingFailed. Every joint call changes the shared prediction options, so one
 * set of options serves one decode at a time.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"

#include <string>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "Numerics/BLAS.h"
#include "Shared/ANEMemoryUtils.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int kProjectionSize = TdtDecoderState::hiddenSize;

// Turns a missing output into an error, so callers can use the array without a null check.
std::shared_ptr<MLMultiArray> requiredOutput(const platform::MLFeatureProvider& provider,
                                             const std::string& name) {
  auto array = multiArrayFeature(provider, name);
  if (!array) throw ASRError::processingFailed("Joint decision output missing " + name);
  return array;
}

// Gives "1x640x1" for [1, 640, 1] and an empty string for an empty shape.
std::string dimensionsJoinedWithX(const std::vector<int>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
  return text;
}

// A missing output gives no value, while one of the wrong type or with an unreadable layout
// throws. The type check must come before the cast, which reads the memory as Element.
template <typename Element>
std::optional<std::vector<Element>> extractArray(const platform::MLFeatureProvider& provider,
                                                 const std::string& key, MLMultiArrayDataType type,
                                                 const char* typeName) {
  auto array = multiArrayFeature(provider, key);
  if (!array) return std::nullopt;
  if (array->dataType() != type) {
    throw ASRError::processingFailed(std::string("Expected ") + typeName + " for " + key +
                                     ", got " +
                                     std::to_string(platform::rawValue(array->dataType())));
  }
  const ModelOutputReader reader(*array, 1, ModelOutputReader::anyRank);
  // A zero-sized dimension is not a fault here: the count is 0, nothing is read and the list is
  // empty.
  if (!reader.readable() && reader.fault() != ModelOutputReader::Fault::emptyDimension) {
    throw ASRError::processingFailed(reader.refusal(key));
  }
  // Through the strides, so a padded or transposed output reads in row-major order.
  const auto* base = static_cast<const Element*>(array->dataPointer());
  std::vector<Element> values(static_cast<std::size_t>(array->count()));
  for (int i = 0; i < array->count(); ++i)
    values[static_cast<std::size_t>(i)] = base[array->elementOffset(i)];
  return values;
}

}  // namespace

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int timeIndex, platform::MLModel& model,
    float* encoderDestination, int encoderDestinationStride,
    const ReusableJointInputProvider& inputProvider,
    const std::shared_ptr<MLMultiArray>& tokenIdBacking,
    const std::shared_ptr<MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<MLMultiArray>& durationBacking, bool needsTopK) const {
  // The destination has to be the encoder-step memory that inputProvider hands to the model, or
  // the model would not see this frame.
  encoderFrames.copyFrame(timeIndex, encoderDestination, encoderDestinationStride);
  // The caller may pass the same three arrays on every call, so their values are copied into the
  // decision before a later call overwrites them.
  predictionOptions->outputBackings = {{"token_id", tokenIdBacking},
                                       {"token_prob", tokenProbBacking},
                                       {"duration", durationBacking}};
  const auto output = model.prediction(inputProvider, *predictionOptions);

  const auto token = requiredOutput(*output, "token_id");
  const auto probability = requiredOutput(*output, "token_prob");
  const auto duration = requiredOutput(*output, "duration");
  // Only element 0 is read below, so any other count, 0 included, is refused first.
  if (token->count() != 1 || probability->count() != 1 || duration->count() != 1) {
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  }
  TdtJointDecision decision;
  // Element 0 through the number subscript, exact for Int32 and safe for any other type.
  decision.token = static_cast<int>((*token)[0]);
  decision.probability = static_cast<float>((*probability)[0]);
  decision.durationBin = static_cast<int>((*duration)[0]);
  if (!needsTopK) return decision;

  auto ids = extractInt32Array(*output, "top_k_ids");
  auto logits = extractFloat32Array(*output, "top_k_logits");
  // Ids and logits are matched by index, so one list without the other cannot be used; both
  // missing is accepted and leaves the decision without top-k lists.
  if (ids.has_value() != logits.has_value()) {
    throw ASRError::processingFailed(
        "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  }
  if (ids && ids->size() != logits->size()) {
    throw ASRError::processingFailed(
        "Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
        std::to_string(logits->size()));
  }
  decision.topKIds = std::move(ids);
  decision.topKLogits = std::move(logits);
  return decision;
}

std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(
    const MLMultiArray& projection, std::shared_ptr<MLMultiArray> destination) {
  const std::vector<int>& shape = projection.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid decoder projection rank: " + bracketedShape(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                     std::to_string(shape[0]));
  }
  if (projection.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     platform::description(projection.dataType()));
  }
  int hiddenAxis = 0;
  // The last axis is tried first: [1, 1, 640] gives axis 2 and [1, 640, 1] gives axis 1. [1, 640,
  // 640] also gives 2 and then fails the check that the other axis is 1.
  if (shape[2] == kProjectionSize) {
    hiddenAxis = 2;
  } else if (shape[1] == kProjectionSize) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     bracketedShape(shape));
  }
  if (shape[static_cast<std::size_t>(hiddenAxis == 2 ? 1 : 2)] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                     bracketedShape(shape));
  }
  // A caller's array is accepted only in the exact type and shape, because the copy below writes
  // 640 floats into it; null gets a new array.
  if (destination) {
    const std::vector<int> expected{1, kProjectionSize, 1};
    if (destination->dataType() != MLMultiArrayDataType::float32 ||
        destination->shape() != expected) {
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                       dimensionsJoinedWithX(destination->shape()));
    }
  } else {
    destination = ANEMemoryUtils::createAlignedArray({1, kProjectionSize, 1},
                                                     MLMultiArrayDataType::float32, true);
  }
  const ModelOutputReader reader(projection, 3);
  // The copy goes through the raw pointer, so the layout is checked before it.
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Decoder projection"));
  // Each side has its own stride along the hidden axis, so both accepted layouts end up in the
  // same order in the destination.
  platform::scopy(kProjectionSize, static_cast<const float*>(projection.dataPointer()),
                  projection.strides()[static_cast<std::size_t>(hiddenAxis)],
                  static_cast<float*>(destination->dataPointer()), destination->strides()[1]);
  return destination;
}

// int stands for the Int32 element, which relies on int having 32 bits.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(
    const platform::MLFeatureProvider& provider, const std::string& key) {
  return extractArray<int>(provider, key, MLMultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(
    const platform::MLFeatureProvider& provider, const std::string& key) {
  return extractArray<float>(provider, key, MLMultiArrayDataType::float32, "Float32");
}

}  // namespace sonarelle
