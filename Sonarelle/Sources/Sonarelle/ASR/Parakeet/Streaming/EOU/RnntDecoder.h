// RnntDecoder is the greedy RNN-transducer decoder of the end-of-utterance recogniser. Each call
// decodes the encoder frames of one chunk with a prediction network and a joint network (or one
// fused model doing both), at most two symbols a frame, and stops at the end-of-utterance token.
// The prediction network's state (last token, hidden and cell arrays) carries from call to call,
// so a stream decodes as one sequence until resetState().
//
// A call that throws leaves the state as it was before the call. Not synchronised: one owner
// calls it, one call at a time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class RnntDecoder {
 public:
  static constexpr int blankId = 1026;
  static constexpr int eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  struct DecodeResult {
    std::vector<int> tokenIds;     // without blanks and the end-of-utterance token
    std::vector<int> tokenFrames;  // the frame of each token within this call's encoder output
    bool eouDetected = false;      // the call stopped at an end-of-utterance token
    friend bool operator==(const DecodeResult&, const DecodeResult&) = default;
  };

  // `fusedModel`, when given, serves every step. Throws when the zero states cannot be made.
  RnntDecoder(std::shared_ptr<platform::MLModel> decoderModel,
              std::shared_ptr<platform::MLModel> jointModel,
              std::shared_ptr<platform::MLModel> fusedModel = nullptr);

  // Zero states and the blank as the last token.
  void resetState();

  // Decodes frames skipFrames ..< min(T, validOutLen) of an encoder output [1, H, T] (Float32
  // or Float16, any strides). Throws ASRError::processingFailed for an output of rank below 3 or
  // of another element type (and for prediction outputs likewise), RnntDecoderError for a
  // missing output feature, and the models' errors.
  DecodeResult decodeWithEOU(const platform::MLMultiArray& encoderOutput, int timeOffset,
                             int skipFrames, std::optional<int> validOutLen);

  int lastToken() const { return lastToken_; }
  const std::shared_ptr<platform::MLMultiArray>& hState() const { return hState_; }
  const std::shared_ptr<platform::MLMultiArray>& cState() const { return cState_; }

 private:
  struct StepResult {
    int token = 0;
    std::shared_ptr<platform::MLMultiArray> hidden;
    std::shared_ptr<platform::MLMultiArray> cell;
  };

  static std::shared_ptr<platform::MLMultiArray> makeZeroState();
  StepResult runReferenceStep(const std::shared_ptr<platform::MLMultiArray>& encoderStep);
  StepResult runFusedStep(const std::shared_ptr<platform::MLMultiArray>& encoderStep);
  DecodeResult decodeFrames(const platform::MLMultiArray& encoderOutput, int skipFrames, int endFrame);

  std::shared_ptr<platform::MLModel> decoderModel_;
  std::shared_ptr<platform::MLModel> jointModel_;
  std::shared_ptr<platform::MLModel> fusedModel_;
  std::shared_ptr<platform::MLMultiArray> hState_;
  std::shared_ptr<platform::MLMultiArray> cState_;
  int lastToken_ = blankId;
};

}  // namespace sonarelle
