/*
 * Decodes encoder frames greedily into tokens with frame positions and probabilities. For each
 * frame the joint model picks a token from the encoder column and the current prediction; a token
 * is emitted and fed back through the decoder model, and a blank moves on to the next frame. The
 * hidden states and last token carry over between decode calls, so consecutive stretches of one
 * utterance must come in order, with reset before a new one.
 */
#include "ASR/Parakeet/Unified/UnifiedRnntDecoder.h"

#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/StreamingArrayReads.h"
#include "ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Element 0 of a Float32 or Float16 output.
float firstFloat(const MLMultiArray& array, const char* name) {
  // The reader's fault must be looked at before any value is read. The index has one zero per
  // dimension, so a [1, 1, 1] output is read at {0, 0, 0}.
  const ModelOutputReader reader(array, 1, ModelOutputReader::anyRank, ModelOutputReader::floats);
  switch (reader.fault()) {
    case ModelOutputReader::Fault::none:
      return reader.value(std::vector<int>(array.shape().size(), 0));
    case ModelOutputReader::Fault::emptyDimension:
      throw ASRError::processingFailed(std::string("Empty output ") + name);
    case ModelOutputReader::Fault::dataType:
      throw ASRError::processingFailed(std::string("Unsupported data type of ") + name + ": " +
                                       std::to_string(platform::rawValue(array.dataType())));
    default:
      throw ASRError::processingFailed(reader.refusal(name));
  }
}

}  // namespace

// zeroState() reads config_, so config_ must be declared before hState_ and cState_ in the class:
// members are initialised in declaration order.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<platform::MLModel> decoderModel,
                                       std::shared_ptr<platform::MLModel> jointDecisionModel,
                                       const UnifiedConfig& config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState()),
      cState_(zeroState()),
      lastToken_(config.blankIdx()) {}

void UnifiedRnntDecoder::reset() {
  // Both arrays are made before either member changes, so a failed allocation leaves the old state
  // whole.
  ArrayPtr h = zeroState();
  ArrayPtr c = zeroState();
  hState_ = std::move(h);
  cState_ = std::move(c);
  lastToken_ = config_.blankIdx();
}

UnifiedRnntDecoder::ArrayPtr UnifiedRnntDecoder::zeroState() const {
  auto state = MLMultiArray::make({config_.decoderLayers(), 1, config_.decoderHidden()}, MLMultiArrayDataType::float32);
  resetData(*state, 0);
  return state;
}

// Feeds one token with the given states and returns the prediction with the new states. It is
// const and stores nothing, which leaves decode to choose when the states advance.
UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const ArrayPtr& h,
                                                               const ArrayPtr& c) const {
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(targets->dataPointer())[0] = token;
  const auto output = decoderModel_->prediction(UnifiedDecoderFeatureProvider(h, c, targets, int32Scalar(1)));
  DecoderStep step{multiArrayFeature(*output, "decoder"), multiArrayFeature(*output, "h_out"),
                   multiArrayFeature(*output, "c_out")};
  if (!step.prediction || !step.h || !step.c) throw ASRError::processingFailed("Unified decoder failed");
  return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int frameBegin,
                                                                     int frameEnd, int globalFrameOffset) {
  // The last prediction is not kept between calls, only the inputs that gave it, so it is computed
  // again here. This runs even for an empty frame range, which emits nothing and leaves the state
  // as it was.
  DecoderStep step = runDecoder(lastToken_, hState_, cState_);
  std::int32_t last = lastToken_;
  ArrayPtr h = hState_;
  ArrayPtr c = cState_;
  std::vector<Emission> emissions;
  const int blank = config_.blankIdx();
  for (int t = frameBegin; t < frameEnd; ++t) {
    // The column is taken once per frame, since every symbol tried on that frame uses the same
    // encoder step.
    const ArrayPtr encoderStep = StreamingArrayReads::frameColumn(encoded, t, "encoder");
    // The limit ends a frame on which the joint never answers blank. The next frame then carries
    // on from the latest prediction.
    for (int symbol = 0; symbol < config_.maxSymbolsPerFrame(); ++symbol) {
      const auto output =
          jointDecisionModel_->prediction(UnifiedJointDecisionFeatureProvider(encoderStep, step.prediction));
      const auto tokenId = multiArrayFeature(*output, "token_id");
      if (!tokenId || tokenId->count() < 1) throw ASRError::processingFailed("Unified joint decision missing token_id");
      const std::int32_t token = static_cast<std::int32_t>(std::as_const(*tokenId)[0]);
      const auto tokenProb = multiArrayFeature(*output, "token_prob");
      // A missing probability counts as 0 and decoding goes on, whereas a missing token_id is an
      // error.
      const float prob = tokenProb ? firstFloat(*tokenProb, "token_prob") : 0.0f;
      // A blank is neither emitted nor fed to the decoder, so the prediction and states stay the
      // same for the next frame.
      if (token == blank) break;
      // The position is shifted by the caller's offset: t = 5 with an offset of 100 is reported as
      // frame 105.
      emissions.push_back({token, t + globalFrameOffset, prob});
      // h, c and last stay the inputs of the newest decoder run, not its outputs. Saving step.h
      // and step.c from that run instead would feed the last token twice when the next call runs
      // it again.
      h = step.h;
      c = step.c;
      last = token;
      step = runDecoder(token, h, c);
    }
  }
  // The members change only after the whole range is decoded, so an exception above leaves the
  // state of the previous call and discards this call's emissions.
  hState_ = std::move(h);
  cState_ = std::move(c);
  lastToken_ = last;
  return emissions;
}

}  // namespace sonarelle
