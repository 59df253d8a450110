/*
 * Decodes encoder frames greedily: decodeWithEOU() fixes the frame range and guards the state,
 * decodeFrames() walks the frames, and one of the two step functions asks the models for the next
 * token. A step only reads lastToken_, hState_ and cState_ and returns its candidate state;
 * decodeFrames() adopts that state when the token is neither the blank nor the end-of-utterance
 * token. Both step functions return the same StepResult, so the loop does not depend on which
 * models are in use.
 */
#include "ASR/Parakeet/Streaming/EOU/RnntDecoder.h"

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/EOU/RnntDecoderError.h"
#include "ASR/Parakeet/Streaming/StreamingArrayReads.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

using StreamingArrayReads::frameColumn;

std::shared_ptr<MLMultiArray> tokenArray(int token) {
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(targets->dataPointer())[0] = token;
  return targets;
}

std::shared_ptr<MLMultiArray> required(const platform::MLFeatureProvider& output, const char* name) {
  auto array = multiArrayFeature(output, name);
  if (!array) throw RnntDecoderError::missingOutput(name);
  return array;
}

// Without the count check an empty output array would be read past its end.
int firstElement(const MLMultiArray& array, const char* name) {
  if (array.count() < 1) throw ASRError::processingFailed(std::string("Empty ") + name);
  return static_cast<int>(array[0]);
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<platform::MLModel> decoderModel,
                         std::shared_ptr<platform::MLModel> jointModel,
                         std::shared_ptr<platform::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      hState_(makeZeroState()),
      cState_(makeZeroState()) {}

std::shared_ptr<MLMultiArray> RnntDecoder::makeZeroState() {
  auto state = MLMultiArray::make({layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
  resetData(*state, 0);
  return state;
}

void RnntDecoder::resetState() {
  // Both arrays are made before either member changes, so a failed allocation leaves the old state
  // whole.
  auto hidden = makeZeroState();
  auto cell = makeZeroState();
  hState_ = std::move(hidden);
  cState_ = std::move(cell);
  lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int,
                                                     int skipFrames, std::optional<int> validOutLen) {
  if (encoderOutput.shape().size() < 3) {
    throw ASRError::processingFailed("Encoder output must have 3 dimensions, got " +
                                     bracketedShape(encoderOutput.shape()));
  }
  const int frames = encoderOutput.shape()[2];
  // A limit above T has no effect: with T = 5, a validOutLen of 4 ends at frame 4 and one of 8
  // ends at 5. A limit of zero gives an empty result when skipFrames is 0.
  const int endFrame = validOutLen && *validOutLen < frames ? *validOutLen : frames;
  if (skipFrames >= endFrame) return {};
  // The steps replace the state arrays rather than write into them, so keeping the references
  // is enough to restore the state of a call that fails.
  const int savedToken = lastToken_;
  const auto savedHidden = hState_;
  const auto savedCell = cState_;
  try {
    // A negative skipFrames starts at frame 0.
    return decodeFrames(encoderOutput, std::max(skipFrames, 0), endFrame);
  } catch (...) {
    lastToken_ = savedToken;
    hState_ = savedHidden;
    cState_ = savedCell;
    throw;
  }
}

RnntDecoder::DecodeResult RnntDecoder::decodeFrames(const MLMultiArray& encoderOutput,
                                                    int skipFrames, int endFrame) {
  DecodeResult result;
  for (int t = skipFrames; t < endFrame; ++t) {
    const auto encoderStep = frameColumn(encoderOutput, t, "encoder output");
    // The cap ends the inner loop even when the models never answer with the blank, so a frame
    // adds at most two tokens.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      StepResult step = fusedModel_ ? runFusedStep(encoderStep) : runReferenceStep(encoderStep);
      // The end token is neither stored nor fed back, and the later frames of this call are not
      // decoded. Tokens found before it are still returned.
      if (step.token == eouId) {
        result.eouDetected = true;
        return result;
      }
      // A blank moves on to the next frame and discards the step's hidden and cell arrays. The
      // next frame therefore starts from the state left by the last real token.
      if (step.token == blankId) break;
      result.tokenIds.push_back(step.token);
      result.tokenFrames.push_back(t);
      // Token and arrays must change together, since the next step feeds all three to the
      // prediction network.
      lastToken_ = step.token;
      hState_ = std::move(step.hidden);
      cState_ = std::move(step.cell);
    }
  }
  return result;
}

RnntDecoder::StepResult RnntDecoder::runReferenceStep(const std::shared_ptr<MLMultiArray>& encoderStep) {
  auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  // One token is fed per step, hence a target length of 1.
  static_cast<std::int32_t*>(length->dataPointer())[0] = 1;
  const platform::MLDictionaryFeatureProvider decoderInput(
      {{"targets", platform::MLFeatureValue(tokenArray(lastToken_))},
       {"target_length", platform::MLFeatureValue(length)},
       {"h_in", platform::MLFeatureValue(hState_)},
       {"c_in", platform::MLFeatureValue(cState_)}});
  const auto decoderOutput = decoderModel_->prediction(decoderInput);
  auto decoded = multiArrayFeature(*decoderOutput, "decoder");
  if (!decoded) throw RnntDecoderError::missingOutput("decoder");
  // When the prediction network returns several columns, only the newest one belongs to the joint
  // step: [1, 640, 2] gives column 1. A single column is passed on as it is.
  if (decoded->shape().size() == 3 && decoded->shape()[2] >= 2) {
    decoded = frameColumn(*decoded, decoded->shape()[2] - 1, "decoder output");
  }
  const platform::MLDictionaryFeatureProvider jointInput(
      {{"encoder_step", platform::MLFeatureValue(encoderStep)},
       {"decoder_step", platform::MLFeatureValue(decoded)}});
  const auto jointOutput = jointModel_->prediction(jointInput);
  const auto token = required(*jointOutput, "token_id");
  auto hidden = required(*decoderOutput, "h_out");
  auto cell = required(*decoderOutput, "c_out");
  return {firstElement(*token, "token_id"), std::move(hidden), std::move(cell)};
}

// Does the work of runReferenceStep() in one prediction, so the encoder frame goes in beside the
// token and state, and all three results come from the same output.
RnntDecoder::StepResult RnntDecoder::runFusedStep(const std::shared_ptr<MLMultiArray>& encoderStep) {
  const platform::MLDictionaryFeatureProvider input(
      {{"targets", platform::MLFeatureValue(tokenArray(lastToken_))},
       {"h_in", platform::MLFeatureValue(hState_)},
       {"c_in", platform::MLFeatureValue(cState_)},
       {"encoder_step", platform::MLFeatureValue(encoderStep)}});
  const auto output = fusedModel_->prediction(input);
  const auto token = required(*output, "token_id");
  auto hidden = required(*output, "h_out");
  auto cell = required(*output, "c_out");
  return {firstElement(*token, "token_id"), std::move(hidden), std::move(cell)};
}

}  // namespace sonarelle
