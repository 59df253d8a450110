// Pieces the benchmarks of builder-made networks share: random weights that count themselves,
// name joining, and the process's memory figures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"

namespace benchmark_support {

// kB of one field of /proc/self/status ("VmHWM:" the resident high-water mark, "VmRSS:" the
// current resident memory); -1 when it is missing.
inline long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// a + b, spelled so that g++ 12 raises no false -Wrestrict warning.
inline std::string join(std::string a, const std::string& b) { return a.append(b); }

// Uniform random weights of one network, from a seed of its own so that every run writes the
// same model, with the count of parameters made so far.
struct RandomWeights {
  RandomWeights(platform::mil::ModelFunctionBuilder& function, unsigned seed) : f(function), engine(seed) {}

  // A constant of `shape` with values offset ± scale. With `int8Matrices` set, weights of rank 2
  // and more are stored as int8 with one scale per output channel (axis 0) and widened at load
  // by constexpr_affine_dequantize, as quantised models ship them.
  platform::mil::BuilderValue weight(const std::string& name, const platform::mil::Shape& shape,
                                     float scale, float offset = 0) {
    using platform::mil::DataType;
    using platform::mil::Tensor;
    Tensor t = Tensor::zeros(DataType::fp32, shape);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = offset + u(engine);
    parameters += t.count();
    if (!int8Matrices || shape.size() < 2) return f.constant(t, name);
    const int64_t rows = shape[0], width = t.count() / rows;
    Tensor quantized = Tensor::zeros(DataType::int8, shape);
    Tensor scales = Tensor::zeros(DataType::fp32, {rows});
    for (int64_t r = 0; r < rows; ++r) {
      float largest = 1e-12f;
      for (int64_t k = 0; k < width; ++k) largest = std::max(largest, std::abs(t.f32()[r * width + k]));
      scales.f32()[r] = largest / 127;
      for (int64_t k = 0; k < width; ++k) {
        quantized.i32()[r * width + k] = static_cast<int32_t>(std::lround(t.f32()[r * width + k] / scales.f32()[r]));
      }
    }
    return f.op("constexpr_affine_dequantize",
                {{"quantized_data", f.constant(quantized, join(name, "_q"))},
                 {"scale", f.constant(scales, join(name, "_scale"))},
                 {"zero_point", f.constant(Tensor::scalarInt(0, DataType::int8))},
                 {"axis", f.scalar(0)}},
                name);
  }

  platform::mil::ModelFunctionBuilder& f;
  std::mt19937 engine;
  long parameters = 0;
  bool int8Matrices = false;
};

// The layers the transformer benchmarks are made of, over random weights.
struct TransformerLayers : RandomWeights {
  using Value = platform::mil::BuilderValue;
  TransformerLayers(platform::mil::ModelFunctionBuilder& function, unsigned seed) : RandomWeights(function, seed) {}

  Value linear(Value x, const std::string& name, int64_t in, int64_t out) {
    return f.op("linear", {{"x", x},
                           {"weight", weight(join(name, ".w"), {out, in}, 1.0f / std::sqrt(static_cast<float>(in)))},
                           {"bias", weight(join(name, ".b"), {out}, 0.02f)}});
  }
  Value norm(Value x, const std::string& name, int64_t width) {
    return f.op("layer_norm", {{"x", x}, {"axes", f.ints({-1})},
                               {"gamma", weight(join(name, ".g"), {width}, 0.1f, 1.0f)},
                               {"beta", weight(join(name, ".b"), {width}, 0.02f)},
                               {"epsilon", f.scalar(1e-5f)}});
  }
  Value add(Value x, Value y) { return f.op("add", {{"x", x}, {"y", y}}); }
  Value reshape(Value x, std::vector<int32_t> shape) { return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}}); }
  Value transpose(Value x, std::vector<int32_t> perm) { return f.op("transpose", {{"x", x}, {"perm", f.ints(perm)}}); }
  Value attention(Value q, Value k, Value v, std::optional<Value> mask) {
    std::vector<platform::mil::ModelFunctionBuilder::Argument> args = {{"query", q}, {"key", k}, {"value", v}};
    if (mask) args.emplace_back("attn_mask", *mask);
    return f.op("scaled_dot_product_attention", args);
  }
  // [1, R, heads · headWidth] → [1, heads, R, headWidth] and back; R may vary with the input.
  Value splitHeads(Value x, int32_t heads, int32_t headWidth) {
    return transpose(reshape(x, {1, -1, heads, headWidth}), {0, 2, 1, 3});
  }
  Value mergeHeads(Value x, int32_t width) { return reshape(transpose(x, {0, 2, 1, 3}), {1, -1, width}); }
  Value concat(std::vector<Value> values, int32_t axis) {
    return f.op("concat", {{"values", values}, {"axis", f.scalar(axis)}});
  }
  Value slice(Value x, std::vector<int32_t> begin, std::vector<int32_t> end) {
    return f.op("slice_by_index", {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}});
  }
  Value silu(Value x) { return f.op("silu", {{"x", x}}); }
  Value relu(Value x) { return f.op("relu", {{"x", x}}); }
  // A 1-D or 2-D convolution (one kernel size per spatial dimension) with bias; `pad` zeros on
  // both sides of each spatial dimension.
  Value conv(Value x, const std::string& name, int64_t in, int64_t out, std::vector<int64_t> kernel, int32_t stride,
             int32_t pad, int32_t groups) {
    platform::mil::Shape shape = {out, in / groups};
    float fan = static_cast<float>(in / groups);
    for (int64_t k : kernel) {
      shape.push_back(k);
      fan *= static_cast<float>(k);
    }
    const std::size_t dims = kernel.size();
    return f.op("conv", {{"x", x},
                         {"weight", weight(join(name, ".w"), shape, 1.0f / std::sqrt(fan))},
                         {"bias", weight(join(name, ".b"), {out}, 0.02f)},
                         {"strides", f.ints(std::vector<int32_t>(dims, stride))},
                         {"pad_type", f.text("custom")},
                         {"pad", f.ints(std::vector<int32_t>(2 * dims, pad))},
                         {"groups", f.scalar(groups)}});
  }
  Value batchNorm(Value x, const std::string& name, int64_t channels) {
    return f.op("batch_norm", {{"x", x},
                               {"mean", weight(join(name, ".mean"), {channels}, 0.1f)},
                               {"variance", weight(join(name, ".var"), {channels}, 0.2f, 1.0f)},
                               {"gamma", weight(join(name, ".g"), {channels}, 0.1f, 1.0f)},
                               {"beta", weight(join(name, ".b"), {channels}, 0.02f)},
                               {"epsilon", f.scalar(1e-5f)}});
  }
  // The Conformer's half-step feed-forward: x + ½ · down(silu(up(norm(x)))).
  Value halfStepFeedForward(Value x, const std::string& name, int64_t width, int64_t hidden) {
    auto h = silu(linear(norm(x, join(name, ".ln"), width), join(name, ".up"), width, hidden));
    return add(x, f.op("mul", {{"x", linear(h, join(name, ".down"), hidden, width)}, {"y", f.scalar(0.5f)}}));
  }
  // One LSTM layer over x [steps, 1, in] from h and c [1, hidden]; returns the output sequence
  // [steps, 1, hidden] and the last h and c [1, hidden].
  std::vector<Value> lstm(Value x, Value h, Value c, const std::string& name, int64_t in, int64_t hidden) {
    const float s = 1.0f / std::sqrt(static_cast<float>(hidden));
    return f.operation("lstm", {{"x", x},
                                {"initial_h", h},
                                {"initial_c", c},
                                {"weight_ih", weight(join(name, ".w_ih"), {4 * hidden, in}, s)},
                                {"weight_hh", weight(join(name, ".w_hh"), {4 * hidden, hidden}, s)},
                                {"bias", weight(join(name, ".b"), {4 * hidden}, s)},
                                {"output_sequence", f.boolean(true)}});
  }
  // Pre-norm multi-head attention of x to `memory` (to itself when there is none), with a
  // residual.
  Value attentionBlock(Value x, std::optional<Value> memory, const std::string& name, int32_t width, int32_t heads) {
    auto h = norm(x, join(name, ".ln"), width);
    auto source = memory ? *memory : h;
    auto q = splitHeads(linear(h, join(name, ".q"), width, width), heads, width / heads);
    auto k = splitHeads(linear(source, join(name, ".k"), width, width), heads, width / heads);
    auto v = splitHeads(linear(source, join(name, ".v"), width, width), heads, width / heads);
    return add(x, linear(mergeHeads(attention(q, k, v, std::nullopt), width), join(name, ".o"), width, width));
  }
  // Pre-norm feed-forward block with a residual: x + down(gelu(up(norm(x)))).
  Value feedForward(Value x, const std::string& name, int64_t width, int64_t hidden) {
    auto h = linear(norm(x, join(name, ".ln"), width), join(name, ".up"), width, hidden);
    h = f.op("gelu", {{"x", h}, {"mode", f.text("TANH_APPROXIMATION")}});
    return add(x, linear(h, join(name, ".down"), hidden, width));
  }
};

}  // namespace benchmark_support
