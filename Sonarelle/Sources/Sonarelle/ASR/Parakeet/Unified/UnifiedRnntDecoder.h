// UnifiedRnntDecoder is the greedy decoder of the unified models: a prediction network with an
// LSTM state ("decoder") and a single-step joint network ("joint decision") that returns the
// chosen token of one encoder frame itself. The committed state (after the blank start token
// and every emitted token but the last) and the last token run on from one decode call to the
// next, so consecutive chunks of a stream decode as one sequence.
//
// Not locked: the owning recogniser calls one operation at a time. Predictions run on the
// calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class UnifiedRnntDecoder {
 public:
  struct Emission {
    int token = 0;
    int frame = 0;    // global encoder frame: the local frame plus the caller's offset
    float prob = 0;   // the joint's "token_prob", 0 when it has none
    friend bool operator==(const Emission&, const Emission&) = default;
  };

  // Zero state and the blank id as last token. Throws when a state array cannot be made.
  UnifiedRnntDecoder(std::shared_ptr<platform::MLModel> decoderModel,
                     std::shared_ptr<platform::MLModel> jointDecisionModel, const UnifiedConfig& config);

  void reset();

  // decode runs the prediction network once on the last token (an empty range too), then each
  // frame of [frameBegin, frameEnd) of `encoded` ([1, D, T], any strides, Float32 or Float16)
  // until the joint answers blank or maxSymbolsPerFrame tokens were emitted. Throws
  // ASRError::processingFailed for missing outputs; model errors pass unchanged. A throw leaves
  // the state as it was before the call.
  std::vector<Emission> decode(const platform::MLMultiArray& encoded, int frameBegin, int frameEnd,
                               int globalFrameOffset);

  const std::shared_ptr<platform::MLMultiArray>& hState() const { return hState_; }
  const std::shared_ptr<platform::MLMultiArray>& cState() const { return cState_; }
  std::int32_t lastToken() const { return lastToken_; }
  const UnifiedConfig& config() const { return config_; }

 private:
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;
  struct DecoderStep {
    ArrayPtr prediction;  // "decoder"
    ArrayPtr h;           // "h_out"
    ArrayPtr c;           // "c_out"
  };

  ArrayPtr zeroState() const;
  DecoderStep runDecoder(std::int32_t token, const ArrayPtr& h, const ArrayPtr& c) const;

  std::shared_ptr<platform::MLModel> decoderModel_;
  std::shared_ptr<platform::MLModel> jointDecisionModel_;
  UnifiedConfig config_;
  ArrayPtr hState_;
  ArrayPtr cState_;
  std::int32_t lastToken_;
};

}  // namespace sonarelle
