// What the Sortformer benchmarks share: the layers of the realistic builder-made model (random
// weights, a pre-encoder of three 3×3 stride-2 convolutions of 256 channels over the 128 bands
// with a linear map to 512, pre-norm transformer layers of 512 with 8 heads and feed-forward
// 2048, a sigmoid head of 4), a model wrapper that times its predictions, and synthetic
// recordings of four voices taking turns.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "SortformerTestAudio.h"

namespace sortformer_bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kSampleRate = 16000;
constexpr double kTurnSeconds = 7.0;
constexpr double kPauseSeconds = 0.6;

// Voices taking turns of kTurnSeconds with a short pause between, samples `first` … first +
// count − 1 of the recording.
inline std::vector<float> turns(std::int64_t first, std::size_t count) {
  std::vector<float> samples(count, 0.0f);
  const auto turn = static_cast<std::int64_t>((kTurnSeconds + kPauseSeconds) * kSampleRate);
  const auto voiced = static_cast<std::int64_t>(kTurnSeconds * kSampleRate);
  std::int64_t at = first;
  const std::int64_t end = first + static_cast<std::int64_t>(count);
  while (at < end) {
    const std::int64_t index = at / turn;
    const std::int64_t turnEnd = std::min(end, (index + 1) * turn);
    const std::int64_t voiceEnd = std::min(turnEnd, index * turn + voiced);
    if (at < voiceEnd) {
      sonarelle::testing::addVoice(
          std::span(samples).subspan(static_cast<std::size_t>(at - first),
                                     static_cast<std::size_t>(voiceEnd - at)),
          static_cast<int>(index % 4), at);
    }
    at = turnEnd;
  }
  return samples;
}

// Random weights with the layers the realistic models need.
struct Net {
  using BuilderValue = platform::mil::BuilderValue;

  platform::mil::ModelFunctionBuilder& f;
  std::mt19937 engine{11};
  long parameters = 0;

  BuilderValue weight(const platform::mil::Shape& shape, float scale, float offset = 0) {
    platform::mil::Tensor t = platform::mil::Tensor::zeros(platform::mil::DataType::fp32, shape);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = offset + u(engine);
    parameters += t.count();
    return f.constant(t);
  }
  BuilderValue linear(BuilderValue x, int64_t in, int64_t out) {
    return f.op("linear", {{"x", x},
                           {"weight", weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                           {"bias", weight({out}, 0.02f)}});
  }
  BuilderValue conv(BuilderValue x, int64_t in, int64_t out) {
    return f.op(
        "relu",
        {{"x", f.op("conv", {{"x", x},
                             {"weight", weight({out, in, 3, 3},
                                               1.0f / std::sqrt(9.0f * static_cast<float>(in)))},
                             {"bias", weight({out}, 0.02f)},
                             {"strides", f.ints({2, 2})},
                             {"pad_type", f.text("custom")},
                             {"pad", f.ints({1, 1, 1, 1})}})}});
  }
  BuilderValue layerNorm(BuilderValue x) {
    return f.op("layer_norm", {{"x", x},
                               {"axes", f.ints({-1})},
                               {"gamma", weight({512}, 0.1f, 1.0f)},
                               {"beta", weight({512}, 0.02f)},
                               {"epsilon", f.scalar(1e-5f)}});
  }

  // [1, melFrames, 128] frame-major mel frames to [1, melFrames / 8, 512] embeddings.
  BuilderValue preEncoder(BuilderValue mel, int melFrames) {
    auto x = f.op("reshape", {{"x", mel}, {"shape", f.ints({1, 1, melFrames, 128})}});
    x = conv(conv(conv(x, 1, 256), 256, 256), 256, 256);  // [1, 256, melFrames / 8, 16]
    x = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1, 3})}});
    x = f.op("reshape", {{"x", x}, {"shape", f.ints({1, melFrames / 8, 256 * 16})}});
    return linear(x, 256 * 16, 512);
  }

  // Six pre-norm transformer layers over [1, tokens, 512] and the sigmoid head: [1, tokens, 4].
  BuilderValue encoderAndHead(BuilderValue x, int tokens) {
    const auto heads = [&](BuilderValue v) {
      v = f.op("reshape", {{"x", v}, {"shape", f.ints({1, tokens, 8, 64})}});
      return f.op("transpose", {{"x", v}, {"perm", f.ints({0, 2, 1, 3})}});
    };
    for (int layer = 0; layer < 6; ++layer) {
      auto h = layerNorm(x);
      auto a = f.op("scaled_dot_product_attention", {{"query", heads(linear(h, 512, 512))},
                                                     {"key", heads(linear(h, 512, 512))},
                                                     {"value", heads(linear(h, 512, 512))}});
      a = f.op("reshape", {{"x", f.op("transpose", {{"x", a}, {"perm", f.ints({0, 2, 1, 3})}})},
                           {"shape", f.ints({1, tokens, 512})}});
      x = f.op("add", {{"x", x}, {"y", linear(a, 512, 512)}});
      h = f.op("relu", {{"x", linear(layerNorm(x), 512, 2048)}});
      x = f.op("add", {{"x", x}, {"y", linear(h, 2048, 512)}});
    }
    return f.op("sigmoid", {{"x", linear(layerNorm(x), 512, 4)}});
  }
};

// TimingModel adds up the time its predictions take inside the model it wraps.
class TimingModel : public platform::MLModel {
 public:
  explicit TimingModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  double modelSeconds() const { return seconds(total_); }
  int calls() const { return calls_; }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState*,
      const platform::MLPredictionOptions& options) override {
    const auto start = Clock::now();
    auto output = inner_->prediction(input, options);
    total_ += Clock::now() - start;
    ++calls_;
    return output;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  Clock::duration total_{};
  int calls_ = 0;
};

}  // namespace sortformer_bench
