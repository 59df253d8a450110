// Scripted networks of the end-of-utterance decoder for its tests and the recogniser's: an
// encoder output whose channel 0 holds a code per frame, a joint that answers by (code, fed
// token), and a prediction network that echoes the fed token and counts its steps in the states.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

using platform::MLFeatureValue;
using platform::MLModelDouble;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Frame codes: 0 blank; 1 emits 10 once; 2 emits 11, 12, 13 one after another; 3 end of
// utterance; 4 emits 20 unless 20 was just fed; 5 emits 30 (no piece) unless just fed.
inline int jointToken(int code, int fed) {
  switch (code) {
    case 1: return fed == 10 ? RnntDecoder::blankId : 10;
    case 2: return fed == 11 ? 12 : fed == 12 ? 13 : 11;
    case 3: return RnntDecoder::eouId;
    case 4: return fed == 20 ? RnntDecoder::blankId : 20;
    case 5: return fed == 30 ? RnntDecoder::blankId : 30;
    default: return RnntDecoder::blankId;
  }
}

inline std::shared_ptr<MLMultiArray> encoderOf(const std::vector<int>& codes) {
  auto encoder = MLMultiArray::make({1, 4, static_cast<int>(codes.size())}, MLMultiArrayDataType::float32);
  for (std::size_t t = 0; t < codes.size(); ++t) (*encoder)[{0, 0, static_cast<int>(t)}] = codes[t];
  return encoder;
}

inline std::shared_ptr<MLMultiArray> plusOne(const MLMultiArray& state) {
  auto next = MLMultiArray::make(state.shape(), MLMultiArrayDataType::float32);
  for (int i = 0; i < state.count(); ++i) (*next)[i] = state[i] + 1;
  return next;
}

struct Networks {
  // The width of the prediction output's last axis, and which outputs each model leaves out.
  int decoderFrames = 1;
  bool rankTwoDecoder = false;
  std::set<std::string> withheld;
  std::vector<int> fedTokens;       // every token the prediction network was fed
  std::vector<float> decoderSteps;  // decoder_step[0] as the joint received it

  std::shared_ptr<MLModelDouble> decoder = std::make_shared<MLModelDouble>();
  std::shared_ptr<MLModelDouble> joint = std::make_shared<MLModelDouble>();
  std::shared_ptr<MLModelDouble> fused = std::make_shared<MLModelDouble>();

  Networks() {
    decoder->setHandler([this](const MLModelDouble::Call& call) {
      const int fed = static_cast<int>((*call.input.featureValue("targets")->multiArrayValue())[0]);
      fedTokens.push_back(fed);
      std::shared_ptr<MLMultiArray> out;
      if (rankTwoDecoder) {
        out = MLMultiArray::make({1, 640}, MLMultiArrayDataType::float32);
        (*out)[0] = fed;
      } else {
        out = MLMultiArray::make({1, 640, decoderFrames}, MLMultiArrayDataType::float32);
        for (int f = 0; f < decoderFrames; ++f) (*out)[{0, 0, f}] = f == decoderFrames - 1 ? fed : -5;
      }
      std::map<std::string, MLFeatureValue> outputs{
          {"decoder", MLFeatureValue(out)},
          {"h_out", MLFeatureValue(plusOne(*call.input.featureValue("h_in")->multiArrayValue()))},
          {"c_out", MLFeatureValue(plusOne(*call.input.featureValue("c_in")->multiArrayValue()))}};
      for (const auto& name : withheld) outputs.erase(name);
      return outputs;
    });
    joint->setHandler([this](const MLModelDouble::Call& call) {
      const auto encoder = call.input.featureValue("encoder_step")->multiArrayValue();
      const auto step = call.input.featureValue("decoder_step")->multiArrayValue();
      decoderSteps.push_back(static_cast<float>((*step)[0]));
      std::map<std::string, MLFeatureValue> outputs{
          {"token_id", MLFeatureValue(tokenOf(jointToken(static_cast<int>((*encoder)[0]),
                                                         static_cast<int>((*step)[0]))))}};
      for (const auto& name : withheld) outputs.erase(name);
      return outputs;
    });
    fused->setHandler([this](const MLModelDouble::Call& call) {
      const int fed = static_cast<int>((*call.input.featureValue("targets")->multiArrayValue())[0]);
      fedTokens.push_back(fed);
      const auto encoder = call.input.featureValue("encoder_step")->multiArrayValue();
      std::map<std::string, MLFeatureValue> outputs{
          {"token_id", MLFeatureValue(tokenOf(jointToken(static_cast<int>((*encoder)[0]), fed)))},
          {"h_out", MLFeatureValue(plusOne(*call.input.featureValue("h_in")->multiArrayValue()))},
          {"c_out", MLFeatureValue(plusOne(*call.input.featureValue("c_in")->multiArrayValue()))}};
      for (const auto& name : withheld) outputs.erase(name);
      return outputs;
    });
  }

  static std::shared_ptr<MLMultiArray> tokenOf(int token) {
    auto array = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    (*array)[0] = token;
    return array;
  }
  RnntDecoder reference() { return RnntDecoder(decoder, joint); }
  RnntDecoder fusedDecoder() { return RnntDecoder(decoder, joint, fused); }
};

}  // namespace sonarelle::testing
