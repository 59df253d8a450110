// TdtDecoderState is the TDT prediction network's recurrent state, which a caller carries across
// the windows or chunks of one recording: the LSTM arrays, the last token fed, an optional
// cached projection and the overshoot of the previous decode.
//
// The two arrays are shared objects: copying the record copies references, and the prediction
// network writes each new state straight into them (the decoder binds them as its output
// buffers), so every copy sees every step. One state therefore serves one decode at a time;
// parallel work starts from states of its own, new ones or deep copies made by deepCopy().
#pragma once

#include <memory>
#include <optional>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

struct TdtDecoderState {
  // The prediction network's hidden size in every model version.
  static constexpr int hiddenSize = 640;

  std::shared_ptr<platform::MLMultiArray> hiddenState;  // Float32 [decoderLayers, 1, 640], "h"
  std::shared_ptr<platform::MLMultiArray> cellState;    // Float32 [decoderLayers, 1, 640], "c"
  std::optional<int> lastToken;  // last token fed to the prediction network; none when fresh
  // A prediction-network output kept so the next joint step needs no prediction call; null for
  // none.
  std::shared_ptr<platform::MLMultiArray> predictorOutput;
  // Encoder frames by which the previous decode ran past the end of its chunk (negative when it
  // stopped early); none when fresh and after a last chunk.
  std::optional<int> timeJump;

  // A fresh state: zero-filled, 64-byte-aligned arrays, nothing else. Throws the allocation's
  // error unchanged (ANEMemoryError, or the platform's MLModelError for a shape it refuses,
  // such as a negative layer count).
  explicit TdtDecoderState(int decoderLayers);

  // make is the constructor for callers that report failures as recognition errors: an
  // allocation failure becomes ASRError::processingFailed("Failed to allocate decoder state: "
  // + the error's description).
  static TdtDecoderState make(int decoderLayers);

  // deepCopy returns a state with new Float32 arrays of the source's shapes holding a copy of
  // its data, the same lastToken and timeJump, and no predictorOutput. Throws when an array
  // cannot be made.
  static TdtDecoderState deepCopy(const TdtDecoderState& source);

  // update takes the arrays of a prediction-network output: "h_out" becomes hiddenState and
  // "c_out" cellState; a field whose array the output lacks keeps its value.
  void update(const platform::MLFeatureProvider& output);

 private:
  TdtDecoderState() = default;
};

}  // namespace sonarelle
