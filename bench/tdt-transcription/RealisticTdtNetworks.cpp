/*
 * Draws one repeatable set of random weights and writes two model files from it. The first embeds
 * a token and steps it through stacked LSTM layers, taking and returning the recurrent state
 * explicitly; the second adds projections of one encoder step and one decoder step and picks a
 * token, its probability and a duration from the sum. The weights must exist before either writer
 * runs, but the writers only read them and can run in either order. Both graphs take and return
 * fp32 features and do most of their arithmetic in fp16.
 */
#include "RealisticTdtNetworks.h"

#include <cmath>
#include <random>
#include <string>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Numerics/Float16.h"

namespace tdtbench {

namespace fs = std::filesystem;
using namespace platform::mil;

// The round trip leaves a float that fp16 holds exactly: 0.1f comes back as 0.0999755859375.
float asHalf(float value) { return platform::float16ToFloat32(platform::float32ToFloat16(value)); }

namespace {

// Rounding here means that storing the values as fp16 constants later loses nothing more, so code
// computing from the same Weights sees the networks' numbers.
std::vector<float> uniform(std::mt19937& engine, std::size_t count, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = asHalf(u(engine));
  return values;
}

}  // namespace

Weights randomWeights() {
  // One engine feeds each array in turn, so adding, resizing or reordering a draw changes all the
  // arrays drawn after it.
  std::mt19937 engine(2024);
  Weights w;
  // One over the root of the input width keeps a sum of kHidden products from growing with the
  // width; for 640 it is about 0.04.
  const float hiddenScale = 1.0f / std::sqrt(static_cast<float>(kHidden));
  w.embedding = uniform(engine, std::size_t{kTokens} * kHidden, 1.0f);
  for (int l = 0; l < kLayers; ++l) {
    w.inputWeights[l] = uniform(engine, std::size_t{kGates} * kHidden, hiddenScale);
    w.hiddenWeights[l] = uniform(engine, std::size_t{kGates} * kHidden, hiddenScale);
    w.lstmBias[l] = uniform(engine, kGates, hiddenScale);
  }
  w.encoderProjection = uniform(engine, std::size_t{kHidden} * kEncoderWidth,
                                1.0f / std::sqrt(static_cast<float>(kEncoderWidth)));
  w.encoderBias = uniform(engine, kHidden, 0.1f);
  w.decoderProjection = uniform(engine, std::size_t{kHidden} * kHidden, hiddenScale);
  w.decoderBias = uniform(engine, kHidden, 0.1f);
  w.output = uniform(engine, std::size_t{kLogits} * kHidden, hiddenScale);
  w.outputBias = uniform(engine, kLogits, 0.1f);
  return w;
}

namespace {

BuilderValue halfConstant(ModelFunctionBuilder& f, const Shape& shape, const std::vector<float>& values,
                          const std::string& name) {
  return f.floats(DataType::fp16, shape, values, name);
}

BuilderValue cast(ModelFunctionBuilder& f, const BuilderValue& x, const char* type) {
  return f.op("cast", {{"x", x}, {"dtype", f.text(type)}});
}

BuilderValue reshape(ModelFunctionBuilder& f, const BuilderValue& x, std::vector<int32_t> shape) {
  return f.op("reshape", {{"x", x}, {"shape", f.ints(shape)}});
}

// The weight holds `out` rows of `in` values, the reverse of the parameter order.
BuilderValue linear(ModelFunctionBuilder& f, const BuilderValue& x, int in, int out,
                    const std::vector<float>& weight, const std::vector<float>& bias,
                    const std::string& name) {
  return f.op("linear", {{"x", x},
                         {"weight", halfConstant(f, {out, in}, weight, name + "_w")},
                         {"bias", halfConstant(f, {out}, bias, name + "_b")}});
}


}  // namespace

void writePredictionNetwork(const fs::path& path, const Weights& w) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto targets = f.input("targets", DataType::int32, {1, 1});
  f.input("target_length", DataType::int32, {1});
  auto hIn = cast(f, f.input("h_in", DataType::fp32, {kLayers, 1, kHidden}), "fp16");
  auto cIn = cast(f, f.input("c_in", DataType::fp32, {kLayers, 1, kHidden}), "fp16");
  // The [1, 1] index selects one embedding row, and the result already reads as one step of a
  // batch of one.
  auto x = f.op("gather", {{"x", halfConstant(f, {kTokens, kHidden}, w.embedding, "embedding")},
                           {"indices", targets}, {"axis", f.scalar(0)}});  // [1, 1, 640]
  std::vector<BuilderValue> hs, cs;
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "lstm" + std::to_string(l);
    // Cuts out layer l, for l = 1 from {1, 0, 0} to {2, 1, kHidden}, then drops the layer axis, as
    // the initial states are [1, kHidden].
    auto slice = [&](const BuilderValue& state) {
      auto one = f.op("slice_by_index", {{"x", state}, {"begin", f.ints({l, 0, 0})},
                                         {"end", f.ints({l + 1, 1, kHidden})}});
      return reshape(f, one, {1, kHidden});
    };
    auto outputs = f.operation(
        "lstm", {{"x", x},
                 {"initial_h", slice(hIn)},
                 {"initial_c", slice(cIn)},
                 {"weight_ih", halfConstant(f, {kGates, kHidden}, w.inputWeights[l], p + "_w_ih")},
                 {"weight_hh", halfConstant(f, {kGates, kHidden}, w.hiddenWeights[l], p + "_w_hh")},
                 {"bias", halfConstant(f, {kGates}, w.lstmBias[l], p + "_b")}});
    x = outputs[0];  // [1, 1, 640]
    // The layer axis returns here so that the concat along axis 0 rebuilds the layout of h_in and
    // c_in, and a caller can feed the outputs back as the next step's state.
    hs.push_back(reshape(f, outputs[1], {1, 1, kHidden}));
    cs.push_back(reshape(f, outputs[2], {1, 1, kHidden}));
  }
  // [1, 1, kHidden] becomes [1, kHidden, 1], the shape writeJoint declares for decoder_step.
  auto projection = f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1})}});
  f.output(cast(f, projection, "fp32"), "decoder");
  f.output(cast(f, f.op("concat", {{"values", hs}, {"axis", f.scalar(0)}}), "fp32"), "h_out");
  f.output(cast(f, f.op("concat", {{"values", cs}, {"axis", f.scalar(0)}}), "fp32"), "c_out");
  builder.write(path.string());
}

void writeJoint(const fs::path& path, const Weights& w) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto encoder = reshape(f, cast(f, f.input("encoder_step", DataType::fp32, {1, kEncoderWidth, 1}), "fp16"),
                         {1, kEncoderWidth});
  auto decoder = reshape(f, cast(f, f.input("decoder_step", DataType::fp32, {1, kHidden, 1}), "fp16"),
                         {1, kHidden});
  auto sum = f.op("add", {{"x", linear(f, encoder, kEncoderWidth, kHidden, w.encoderProjection, w.encoderBias, "enc")},
                          {"y", linear(f, decoder, kHidden, kHidden, w.decoderProjection, w.decoderBias, "pred")}});
  auto logits = linear(f, f.op("relu", {{"x", sum}}), kHidden, kLogits, w.output, w.outputBias, "out");
  // The first kTokens logits score tokens and the rest durations. Only the token part is widened,
  // so its softmax runs in fp32.
  auto tokenLogits = cast(f, f.op("slice_by_index", {{"x", logits}, {"begin", f.ints({0, 0})},
                                                     {"end", f.ints({1, kTokens})}}), "fp32");
  auto durationLogits = f.op("slice_by_index", {{"x", logits}, {"begin", f.ints({0, kTokens})},
                                                {"end", f.ints({1, kLogits})}});
  // The index counts from the start of the slice: a winner at logit kTokens + 2 gives duration 2.
  auto argmax = [&](const BuilderValue& x) {
    return reshape(f, f.op("reduce_argmax", {{"x", x}, {"axis", f.scalar(-1)}, {"keep_dims", f.boolean(true)}}),
                   {1, 1, 1});
  };
  f.output(argmax(tokenLogits), "token_id");
  // Softmax keeps the order of the logits, so its maximum is the probability of token_id, taken
  // over tokens alone. Logits 2, 1, 0 would give token 0 and about 0.665.
  auto probabilities = f.op("softmax", {{"x", tokenLogits}, {"axis", f.scalar(-1)}});
  f.output(reshape(f, f.op("reduce_max", {{"x", probabilities}, {"axes", f.ints({-1})}, {"keep_dims", f.boolean(true)}}),
                   {1, 1, 1}), "token_prob");
  f.output(argmax(durationLogits), "duration");
  builder.write(path.string());
}


}  // namespace tdtbench
