// The TDT benchmarks' prediction and joint networks of realistic size: their seeded weights, the
// builder-made models, a direct OpenBLAS version of both, a model wrapper that times its
// predictions, one timed greedy decode of a window and the blank-bias calibration.
//
// Networks (weights Float16 in the models, the same values in Float32 for the direct version):
//   prediction  embedding 8,193 × 640, two LSTM layers of 640 (about 11.8 M parameters):
//               "targets", "target_length", "h_in", "c_in" [2, 1, 640] → "decoder" [1, 640, 1],
//               "h_out", "c_out"
//   joint       1,024 → 640 and 640 → 640 projections, sum, ReLU, 640 → 8,198 logits (8,193
//               tokens, 5 durations; about 6.3 M parameters): "token_id" and "duration" by argmax,
//               "token_prob" by softmax
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace tdtbench {

inline constexpr int kHidden = 640;
inline constexpr int kEncoderWidth = 1024;
inline constexpr int kTokens = 8193;  // 8,192 pieces and the blank
inline constexpr int kBlank = 8192;
inline constexpr int kDurations = 5;
inline constexpr int kLogits = kTokens + kDurations;
inline constexpr int kLayers = 2;
inline constexpr int kGates = 4 * kHidden;
inline constexpr int kFrames = 188;  // encoder frames of a 15 s window
inline constexpr double kWindowSeconds = 15.0;
inline constexpr double kTokensPerSecond = 4.0;

// Weights as Float16 values (what the models store) held in Float32.
struct Weights {
  std::vector<float> embedding;               // [8193, 640]
  std::vector<float> inputWeights[kLayers];   // [2560, 640], gates i, f, o, g
  std::vector<float> hiddenWeights[kLayers];  // [2560, 640]
  std::vector<float> lstmBias[kLayers];       // [2560]
  std::vector<float> encoderProjection;       // [640, 1024]
  std::vector<float> encoderBias;             // [640]
  std::vector<float> decoderProjection;       // [640, 640]
  std::vector<float> decoderBias;             // [640]
  std::vector<float> output;                  // [8198, 640]
  std::vector<float> outputBias;              // [8198], the blank's set by calibration
};

// The nearest Float16 value, as Float32.
float asHalf(float value);
// `count` values uniform in [−scale, scale], each rounded to Float16.
std::vector<float> uniform(std::mt19937& engine, std::size_t count, float scale);
Weights randomWeights();
long parameterCount(const std::vector<std::vector<float>*>& parts);

// Builder helpers shared with the front-end networks.
platform::mil::BuilderValue halfConstant(platform::mil::ModelFunctionBuilder& f,
                                         const platform::mil::Shape& shape,
                                         const std::vector<float>& values, const std::string& name);
platform::mil::BuilderValue cast(platform::mil::ModelFunctionBuilder& f,
                                 const platform::mil::BuilderValue& x, const char* type);
platform::mil::BuilderValue reshape(platform::mil::ModelFunctionBuilder& f,
                                    const platform::mil::BuilderValue& x, std::vector<int32_t> shape);

void writePredictionNetwork(const std::filesystem::path& path, const Weights& w);
void writeJoint(const std::filesystem::path& path, const Weights& w);

// The same networks computed directly (OpenBLAS); the weights must outlive the models.
std::shared_ptr<platform::MLModel> directPredictionNetwork(const Weights& w);
std::shared_ptr<platform::MLModel> directJoint(const Weights& w);

// Answers like `inner` (same description) and adds up the time its predictions take. Not for
// concurrent use.
class TimedModel : public platform::MLModel {
 public:
  explicit TimedModel(std::shared_ptr<platform::MLModel> inner);
  void reset();
  int calls = 0;
  double seconds = 0;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
};

struct WindowTimes {
  double total = 0, prediction = 0, joint = 0;  // seconds
  int predictionCalls = 0, jointCalls = 0, tokens = 0;
};

// One greedy decode of a [1, 1024, 188] encoder output, as a last chunk on a fresh state.
WindowTimes decodeWindow(const std::shared_ptr<platform::MLMultiArray>& encoder,
                         TimedModel& prediction, TimedModel& joint);

// Sets the blank's bias (on the direct networks) so that the windows decode to about 4 tokens a
// second, and returns it.
float calibrateBlankBias(Weights& w,
                         const std::vector<std::shared_ptr<platform::MLMultiArray>>& encoders);

double median(std::vector<double> values);

}  // namespace tdtbench
