// Networks of realistic size for the TDT benchmarks, written with the model builder (weights
// Float16 in the models, the same values in Float32 for direct versions):
//   prediction  embedding 8,193 × 640, two LSTM layers of 640 (about 11.8 M parameters):
//               "targets", "target_length", "h_in", "c_in" [2, 1, 640] → "decoder" [1, 640, 1],
//               "h_out", "c_out"
//   joint       1,024 → 640 and 640 → 640 projections, sum, ReLU, 640 → 8,198 logits (8,193
//               tokens, 5 durations; about 6.3 M parameters): "token_id" and "duration" by argmax,
//               "token_prob" by softmax
#pragma once

#include <filesystem>
#include <vector>

namespace tdtbench {

constexpr int kHidden = 640;
constexpr int kEncoderWidth = 1024;
constexpr int kTokens = 8193;  // 8,192 pieces and the blank
constexpr int kBlank = 8192;
constexpr int kDurations = 5;
constexpr int kLogits = kTokens + kDurations;
constexpr int kLayers = 2;
constexpr int kGates = 4 * kHidden;

// Weights as Float16 values (what the models store) held in Float32.
struct Weights {
  std::vector<float> embedding;             // [8193, 640]
  std::vector<float> inputWeights[kLayers];   // [2560, 640], gates i, f, o, g
  std::vector<float> hiddenWeights[kLayers];  // [2560, 640]
  std::vector<float> lstmBias[kLayers];       // [2560]
  std::vector<float> encoderProjection;     // [640, 1024]
  std::vector<float> encoderBias;           // [640]
  std::vector<float> decoderProjection;     // [640, 640]
  std::vector<float> decoderBias;           // [640]
  std::vector<float> output;                // [8198, 640]
  std::vector<float> outputBias;            // [8198], the blank's set by calibration
};

// `value` rounded to Float16 and back.
float asHalf(float value);

// Seeded random weights; the blank's output bias is left for the caller to calibrate.
Weights randomWeights();

void writePredictionNetwork(const std::filesystem::path& path, const Weights& w);
void writeJoint(const std::filesystem::path& path, const Weights& w);

}  // namespace tdtbench
