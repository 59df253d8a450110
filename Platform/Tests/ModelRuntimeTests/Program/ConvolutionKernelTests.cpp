// conv, conv_transpose, pooling and the normalisations against naive loops.
#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <thread>

#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::closeTensors;
using testing::filled;
using testing::one;
using testing::randomTensor;
using testing::ravel;
using testing::unravel;
using Arg = ModelFunctionBuilder::Argument;

// Padding before each spatial dim, computed from the documented rules.
std::vector<int64_t> padBefore(const std::string& type, const std::vector<int64_t>& pad, const Shape& in,
                               const Shape& kernel, const Shape& strides, const Shape& dilations) {
  std::vector<int64_t> before(in.size(), 0);
  for (size_t i = 0; i < in.size(); ++i) {
    if (type == "custom") before[i] = pad[2 * i];
    if (type == "same" || type == "same_lower") {
      const int64_t out = (in[i] + strides[i] - 1) / strides[i];
      const int64_t total = std::max<int64_t>(0, (out - 1) * strides[i] + (kernel[i] - 1) * dilations[i] + 1 - in[i]);
      before[i] = type == "same" ? total / 2 : total - total / 2;
    }
  }
  return before;
}

// conv by its definition, in double: x [N, C, spatial...], w [O, C / groups, kernel...].
Tensor naiveConv(const Tensor& x, const Tensor& w, const Tensor* bias, int64_t groups, const Shape& strides,
                 const Shape& dil, const std::string& padType, const std::vector<int64_t>& pad, const Shape& outShape) {
  const size_t spatial = x.shape().size() - 2;
  Shape in(x.shape().begin() + 2, x.shape().end()), kernel(w.shape().begin() + 2, w.shape().end());
  std::vector<int64_t> before = padBefore(padType, pad, in, kernel, strides, dil);
  const int64_t cinG = w.shape()[1], coutG = w.shape()[0] / groups;
  return filled(DataType::fp32, outShape, [&](int64_t i) {
    auto o = unravel(i, outShape);
    const int64_t g = o[1] / coutG;
    double s = bias ? bias->f32()[o[1]] : 0.0;
    for (int64_t ci = 0; ci < cinG; ++ci) {
      for (int64_t k = 0; k < elementCount(kernel); ++k) {
        auto kk = unravel(k, kernel);
        std::vector<int64_t> xi = {o[0], g * cinG + ci};
        bool inside = true;
        for (size_t d = 0; d < spatial; ++d) {
          const int64_t p = o[2 + d] * strides[d] - before[d] + kk[d] * dil[d];
          inside = inside && p >= 0 && p < in[d];
          xi.push_back(p);
        }
        if (!inside) continue;
        std::vector<int64_t> wi = {o[1], ci};
        wi.insert(wi.end(), kk.begin(), kk.end());
        s += x.f32()[ravel(xi, x.shape())] * w.f32()[ravel(wi, w.shape())];
      }
    }
    return s;
  });
}

struct ConvCase {
  const char* label;
  Shape x, w;
  int64_t groups;
  std::vector<int32_t> strides, dilations;
  const char* padType;
  std::vector<int32_t> pad;
  Shape expected;
};

TEST(ConvolutionKernelTests, ConvMatchesNaiveLoops) {
  const ConvCase cases[] = {
      {"1-D valid", {2, 3, 11}, {4, 3, 3}, 1, {1}, {1}, "valid", {0, 0}, {2, 4, 9}},
      {"1-D strided dilated same", {1, 4, 13}, {6, 2, 4}, 2, {2}, {2}, "same", {0, 0}, {1, 6, 7}},
      {"1-D same_lower", {1, 2, 10}, {2, 2, 4}, 1, {1}, {1}, "same_lower", {0, 0}, {1, 2, 10}},
      {"2-D custom groups", {2, 4, 7, 6}, {8, 2, 3, 2}, 2, {2, 1}, {1, 2}, "custom", {1, 2, 0, 1}, {2, 8, 4, 5}},
      {"2-D depthwise same", {1, 3, 6, 5}, {3, 1, 3, 3}, 3, {1, 1}, {1, 1}, "same", {0, 0, 0, 0}, {1, 3, 6, 5}},
      {"2-D pointwise", {3, 5, 4, 4}, {7, 5, 1, 1}, 1, {1, 1}, {1, 1}, "valid", {0, 0, 0, 0}, {3, 7, 4, 4}},
      // One entry too small for row tiles runs in blocks of 16 output channels, the last partial.
      {"1-D channel blocks", {1, 4, 50}, {20, 4, 3}, 1, {1}, {1}, "same", {0, 0}, {1, 20, 50}},
      {"2-D strided channel blocks", {1, 5, 9, 7}, {37, 5, 3, 3}, 1, {2, 2}, {1, 1}, "same", {0, 0, 0, 0}, {1, 37, 5, 4}},
      {"2-D pointwise channel blocks, one row", {1, 3, 1, 3}, {33, 3, 1, 1}, 1, {1, 1}, {1, 1}, "valid", {0, 0, 0, 0}, {1, 33, 1, 3}},
      // Row tiles each copy their rows and halo from the dense input into the primitive's layout.
      {"2-D row tiles", {1, 3, 21, 6}, {5, 3, 3, 3}, 1, {1, 1}, {1, 1}, "same", {0, 0, 0, 0}, {1, 5, 21, 6}},
      {"2-D Winograd row tiles", {1, 16, 20, 5}, {16, 16, 3, 3}, 1, {1, 1}, {1, 1}, "same", {0, 0, 0, 0}, {1, 16, 20, 5}},
      {"1-D strided row tiles", {1, 3, 400}, {4, 3, 5}, 1, {2}, {1}, "custom", {2, 1}, {1, 4, 200}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.label);
    Tensor x = randomTensor(c.x, 21), w = randomTensor(c.w, 22), bias = randomTensor({c.w[0]}, 23);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op("conv", {{"x", f.input("x", DataType::fp32, c.x)}, {"weight", f.constant(w)}, {"bias", f.constant(bias)},
                           {"strides", f.ints(c.strides)}, {"dilations", f.ints(c.dilations)},
                           {"pad_type", f.text(c.padType)}, {"pad", f.ints(c.pad)}, {"groups", f.scalar(static_cast<int32_t>(c.groups))}});
    }, {{"x", x}});
    ASSERT_EQ(out.shape(), c.expected);
    Tensor expected = naiveConv(x, w, &bias, c.groups, Shape(c.strides.begin(), c.strides.end()),
                                Shape(c.dilations.begin(), c.dilations.end()), c.padType,
                                std::vector<int64_t>(c.pad.begin(), c.pad.end()), c.expected);
    EXPECT_TRUE(closeTensors(out, expected, 1e-5));
  }
}

TEST(ConvolutionKernelTests, BatchNormAfterConvFoldsIntoItsWeights) {
  const Shape xs = {2, 4, 6, 5};
  Tensor x = randomTensor(xs, 33), w = randomTensor({6, 2, 3, 3}, 34), bias = randomTensor({6}, 35);
  Tensor mean = randomTensor({6}, 36), var = randomTensor({6}, 37, 0.5, 2), gamma = randomTensor({6}, 38), beta = randomTensor({6}, 39);
  auto outs = testing::runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, xs);
    auto conv = [&] {
      return f.op("conv", {{"x", in}, {"weight", f.constant(w)}, {"bias", f.constant(bias)}, {"groups", f.scalar(2)},
                           {"pad_type", f.text("same")}});
    };
    auto norm = [&](BuilderValue v) {
      return f.op("batch_norm", {{"x", v}, {"mean", f.constant(mean)}, {"variance", f.constant(var)}, {"gamma", f.constant(gamma)},
                                 {"beta", f.constant(beta)}, {"epsilon", f.scalar(1e-3f)}});
    };
    auto kept = conv();  // also returned, so this one stays unfolded
    return std::vector<BuilderValue>{norm(conv()), norm(kept), kept};
  }, {{"x", x}});
  EXPECT_TRUE(closeTensors(outs[0], outs[1], 1e-5));
  for (int64_t i = 0; i < outs[2].count(); ++i) {
    const int64_t ch = (i / 30) % 6;
    EXPECT_NEAR(outs[1].f32()[i], gamma.f32()[ch] * (outs[2].f32()[i] - mean.f32()[ch]) / std::sqrt(var.f32()[ch] + 1e-3) + beta.f32()[ch], 1e-5);
  }
}

Tensor relu(Tensor t) {
  for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = std::max(t.f32()[i], 0.0f);
  return t;
}

Tensor sum(Tensor a, const Tensor& b) {
  for (int64_t i = 0; i < a.count(); ++i) a.f32()[i] += b.f32()[i];
  return a;
}

// Residual blocks chain convolutions through fused adds and activations, channels-last values
// between them and residual storage taken over in place; the result must be the plain one.
TEST(ConvolutionKernelTests, FusedResidualBlocksMatchNaiveLoops) {
  const Shape xs = {2, 8, 9, 7};
  // Weights small enough that rounding differences do not grow from layer to layer.
  Tensor x = randomTensor(xs, 60), w1 = randomTensor({8, 8, 3, 3}, 61, -0.2f, 0.2f), b1 = randomTensor({8}, 62);
  Tensor w2 = randomTensor({8, 8, 3, 3}, 63, -0.2f, 0.2f), w3 = randomTensor({16, 8, 3, 3}, 64, -0.2f, 0.2f);
  Tensor wd = randomTensor({16, 8, 1, 1}, 65, -0.2f, 0.2f), w4 = randomTensor({4, 16, 3, 3}, 66, -0.2f, 0.2f);
  auto conv = [](ModelFunctionBuilder& f, BuilderValue in, BuilderValue w, int32_t stride, const Tensor* bias) {
    std::vector<Arg> args = {{"x", in}, {"weight", w}, {"strides", f.ints({stride, stride})}, {"pad_type", f.text("same")}};
    if (bias) args.emplace_back("bias", f.constant(*bias));
    return f.op("conv", args);
  };
  auto outs = testing::runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, xs);
    auto h = f.op("relu", {{"x", conv(f, in, f.constant(w1), 1, &b1)}});
    auto y = f.op("relu", {{"x", f.op("add", {{"x", conv(f, h, f.constant(w2), 1, nullptr)}, {"y", in}})}});
    auto a = conv(f, y, f.constant(w3), 2, nullptr);
    auto d = conv(f, y, f.constant(wd), 2, nullptr);
    auto z = f.op("leaky_relu", {{"x", f.op("add", {{"x", a}, {"y", d}})}, {"alpha", f.scalar(0.1f)}});
    // A weight that is an input changes per call, so it is never packed ahead.
    auto q = f.op("relu", {{"x", conv(f, z, f.input("w4", DataType::fp32, w4.shape()), 1, nullptr)}});
    return std::vector<BuilderValue>{q};
  }, {{"x", x}, {"w4", w4}});
  const Shape one = {1, 1}, two = {2, 2};
  const std::vector<int64_t> none(4, 0);
  Tensor h = relu(naiveConv(x, w1, &b1, 1, one, one, "same", none, xs));
  Tensor y = relu(sum(naiveConv(h, w2, nullptr, 1, one, one, "same", none, xs), x));
  Tensor z = sum(naiveConv(y, w3, nullptr, 1, two, one, "same", none, {2, 16, 5, 4}),
                 naiveConv(y, wd, nullptr, 1, two, one, "same", none, {2, 16, 5, 4}));
  for (int64_t i = 0; i < z.count(); ++i) z.f32()[i] = z.f32()[i] >= 0 ? z.f32()[i] : 0.1f * z.f32()[i];
  Tensor q = relu(naiveConv(z, w4, nullptr, 1, one, one, "same", none, {2, 4, 5, 4}));
  EXPECT_TRUE(closeTensors(outs[0], q, 1e-5));
}

// 3×3 convolutions at stride 1 over enough channels run on blocked copies (Winograd's
// algorithm): whole batch entries and row tiles of one, channel counts that fill no whole
// block, uneven padding, and a fused residual and activation.
TEST(ConvolutionKernelTests, BlockedThreeByThreeConvolutionsMatchNaiveLoops) {
  struct Case { const char* label; Shape x; int64_t cout; const char* padType; std::vector<int32_t> pad; bool residual; };
  const Case cases[] = {
      {"batch 1 in row tiles, residual", {1, 16, 26, 9}, 16, "same", {0, 0, 0, 0}, true},
      {"partial blocks, custom padding", {3, 20, 7, 11}, 24, "custom", {1, 1, 0, 0}, false},
      {"uneven padding, which runs direct", {1, 16, 7, 11}, 16, "custom", {1, 0, 2, 1}, false},
      {"valid, residual", {2, 32, 8, 6}, 32, "valid", {0, 0, 0, 0}, true},
      {"channel blocks, Winograd's and a direct partial one, residual", {1, 20, 5, 6}, 40, "same", {0, 0, 0, 0}, true},
      {"channel blocks over one output position", {1, 16, 3, 3}, 48, "valid", {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const float scale = 1.0f / std::sqrt(9.0f * static_cast<float>(c.x[1]));
    Tensor x = randomTensor(c.x, 90), w = randomTensor({c.cout, c.x[1], 3, 3}, 91, -scale, scale), bias = randomTensor({c.cout}, 92);
    const std::vector<int64_t> pad(c.pad.begin(), c.pad.end());
    Shape ys = {c.x[0], c.cout, 0, 0};
    for (size_t d = 0; d < 2; ++d) {
      const int64_t padding = std::string(c.padType) == "same" ? 2 : pad[2 * d] + pad[2 * d + 1];
      ys[2 + d] = c.x[2 + d] + padding - 2;
    }
    Tensor r = randomTensor(ys, 93);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      auto y = f.op("conv", {{"x", f.input("x", DataType::fp32, c.x)}, {"weight", f.constant(w)}, {"bias", f.constant(bias)},
                             {"pad_type", f.text(c.padType)}, {"pad", f.ints(c.pad)}});
      if (c.residual) y = f.op("relu", {{"x", f.op("add", {{"x", y}, {"y", f.input("r", DataType::fp32, ys)}})}});
      return y;
    }, {{"x", x}, {"r", r}});
    Tensor expected = naiveConv(x, w, &bias, 1, {1, 1}, {1, 1}, c.padType, pad, ys);
    if (c.residual) expected = relu(sum(expected, r));
    EXPECT_TRUE(closeTensors(out, expected, 1e-5));
  }
}

// The block of a residual network on blocked copies: the block's input is a convolution's
// channels-last output, read by the first convolution and taken over in place by the second;
// also with one entry in blocks of output channels, so each block rewrites its part in place.
TEST(ConvolutionKernelTests, BlockedResidualBlockMatchesNaiveLoops) {
  const Shape shapes[] = {{2, 16, 12, 10}, {1, 40, 5, 6}};
  for (const Shape& xs : shapes) {
    SCOPED_TRACE(shapeText(xs));
    const int64_t c = xs[1];
    const float scale = 1.0f / std::sqrt(9.0f * static_cast<float>(c));
    Tensor x = randomTensor(xs, 94), w0 = randomTensor({c, c, 3, 3}, 95, -scale, scale);
    Tensor w1 = randomTensor({c, c, 3, 3}, 96, -scale, scale), w2 = randomTensor({c, c, 3, 3}, 97, -scale, scale);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      auto conv = [&](BuilderValue in, const Tensor& w) {
        return f.op("conv", {{"x", in}, {"weight", f.constant(w)}, {"pad_type", f.text("same")}});
      };
      auto y0 = conv(f.input("x", DataType::fp32, xs), w0);
      auto h = f.op("relu", {{"x", conv(y0, w1)}});
      return f.op("relu", {{"x", f.op("add", {{"x", conv(h, w2)}, {"y", y0}})}});
    }, {{"x", x}});
    const Shape one = {1, 1};
    const std::vector<int64_t> none(4, 0);
    Tensor y0 = naiveConv(x, w0, nullptr, 1, one, one, "same", none, xs);
    Tensor h = relu(naiveConv(y0, w1, nullptr, 1, one, one, "same", none, xs));
    EXPECT_TRUE(closeTensors(out, relu(sum(naiveConv(h, w2, nullptr, 1, one, one, "same", none, xs), y0)), 1e-5));
  }
}

// Two stages of a residual network over a batch of two entries per thread, whose convolutions
// hand each other blocks of channels: Winograd's chain, a channels-last residual rewritten in
// blocks in place, a blocked residual read again later (so copied), blocks read by strided, 1×1
// and grouped convolutions and by one whose output is returned with a channel count that fills
// no whole block.
TEST(ConvolutionKernelTests, ConvolutionsChainedInBlocksOfChannelsMatchNaiveLoops) {
  const Shape xs = {4, 1, 12, 10}, hs = {4, 32, 12, 10}, zs = {4, 32, 6, 5};
  auto weight = [](const Shape& shape, uint32_t seed) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(elementCount(shape) / shape[0]));
    return randomTensor(shape, seed, -scale, scale);
  };
  Tensor x = randomTensor(xs, 110), w0 = weight({32, 1, 3, 3}, 111), w1 = weight({32, 32, 3, 3}, 112);
  Tensor w2 = weight({32, 32, 3, 3}, 113), w3 = weight({32, 32, 3, 3}, 114), w4 = weight({32, 32, 3, 3}, 115);
  Tensor w5 = weight({32, 32, 3, 3}, 119), wd = weight({32, 32, 1, 1}, 116), wg = weight({32, 1, 3, 3}, 117);
  Tensor wr = weight({24, 32, 3, 3}, 118);
  auto outs = testing::runGraph([&](ModelFunctionBuilder& f) {
    auto conv = [&](BuilderValue in, const Tensor& w, int32_t stride, int32_t groups = 1) {
      return f.op("conv", {{"x", in}, {"weight", f.constant(w)}, {"strides", f.ints({stride, stride})},
                           {"groups", f.scalar(groups)}, {"pad_type", f.text("same")}});
    };
    auto block = [&](BuilderValue in, const Tensor& first, const Tensor& second) {
      auto h = f.op("relu", {{"x", conv(in, first, 1)}});
      return f.op("relu", {{"x", f.op("add", {{"x", conv(h, second, 1)}, {"y", in}})}});
    };
    auto y0 = f.op("relu", {{"x", conv(f.input("x", DataType::fp32, xs), w0, 1)}});
    auto y1 = block(y0, w1, w2);
    auto y = block(y1, w3, w5);
    auto z = f.op("relu", {{"x", f.op("add", {{"x", conv(y, w4, 2)}, {"y", conv(y, wd, 2)}})}});
    return std::vector<BuilderValue>{z, conv(y1, wg, 1, 32), conv(y, wr, 1)};
  }, {{"x", x}});
  const Shape one = {1, 1}, two = {2, 2};
  const std::vector<int64_t> none(4, 0);
  auto naive = [&](const Tensor& in, const Tensor& w, const Shape& strides, const Shape& out, int64_t groups = 1) {
    return naiveConv(in, w, nullptr, groups, strides, one, "same", none, out);
  };
  auto block = [&](const Tensor& in, const Tensor& first, const Tensor& second) {
    return relu(sum(naive(relu(naive(in, first, one, hs)), second, one, hs), in));
  };
  Tensor y1 = block(relu(naive(x, w0, one, hs)), w1, w2);
  Tensor y = block(y1, w3, w5);
  EXPECT_TRUE(closeTensors(outs[0], relu(sum(naive(y, w4, two, zs), naive(y, wd, two, zs))), 1e-4));
  EXPECT_TRUE(closeTensors(outs[1], naive(y1, wg, one, hs, 32), 1e-4));
  EXPECT_TRUE(closeTensors(outs[2], naive(y, wr, one, {4, 24, 12, 10}), 1e-4));

  // What reads a tensor held in blocks element by element sees its values in order.
  Tensor blocked = Tensor::channelBlocked({2, 32, 3, 5});
  for (int64_t i = 0; i < blocked.count(); ++i) blocked.f32()[i] = static_cast<float>(i);
  Tensor dense = blocked.clone();
  for (int64_t i : {int64_t{0}, int64_t{17}, int64_t{5 * 3 * 16 + 2}, int64_t{2 * 32 * 15 - 1}}) {
    auto o = unravel(i, blocked.shape());
    const int64_t at = (((o[0] * 2 + o[1] / 16) * 3 + o[2]) * 5 + o[3]) * 16 + o[1] % 16;
    EXPECT_EQ(dense.f32()[i], static_cast<float>(at)) << i;
    EXPECT_EQ(blocked.number(i), static_cast<float>(at)) << i;
  }
}

// A cross-stage block as detectors chain it (convolution and SiLU, split, a bottleneck with or
// without its residual, concat) in fp32 and in fp16, where the fused SiLU and the channels-last
// and blocked paths between convolutions take fp16 values too: for batches that run on
// channels-last tiles and ones that give every thread whole entries in blocks. The split, the
// residual's add and the concat take and leave channels-last values.
TEST(ConvolutionKernelTests, SiluBlocksMatchNaiveLoopsInBothFloatTypes) {
  auto silu = [](Tensor t) {
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = t.f32()[i] / (1.0f + std::exp(-t.f32()[i]));
    return t;
  };
  for (DataType type : {DataType::fp32, DataType::fp16}) {
    for (const auto& [batch, shortcut] : {std::pair<int64_t, bool>{1, true}, {4, true}, {1, false}, {4, false}}) {
      SCOPED_TRACE(std::string(dataTypeName(type)) + " batch " + std::to_string(batch) + (shortcut ? " residual" : ""));
      const Shape xs = {batch, 16, 7, 5}, hs = {batch, 32, 7, 5}, half = {batch, 16, 7, 5};
      auto weight = [&](const Shape& shape, uint32_t seed) {
        const float scale = 1.5f / std::sqrt(static_cast<float>(elementCount(shape) / shape[0]));
        return randomTensor(shape, seed, -scale, scale, type);
      };
      Tensor x = randomTensor(xs, 120, -1, 1, type), w0 = weight({32, 16, 1, 1}, 121), b0 = randomTensor({32}, 122, -0.2f, 0.2f, type);
      Tensor w1 = weight({16, 16, 3, 3}, 123), w2 = weight({16, 16, 3, 3}, 124), w3 = weight({32, 48, 1, 1}, 125);
      Tensor out = one([&](ModelFunctionBuilder& f) {
        auto conv = [&](BuilderValue in, const Tensor& w, const Tensor* bias) {
          std::vector<Arg> args = {{"x", in}, {"weight", f.constant(w)}, {"pad_type", f.text("same")}};
          if (bias) args.emplace_back("bias", f.constant(*bias));
          return f.op("silu", {{"x", f.op("conv", args)}});
        };
        auto parts = f.operation("split", {{"x", conv(f.input("x", type, xs), w0, &b0)}, {"axis", f.scalar(1)}, {"num_splits", f.scalar(2)}});
        auto h = conv(conv(parts[1], w1, nullptr), w2, nullptr);
        auto b = shortcut ? f.op("add", {{"x", parts[1]}, {"y", h}}) : h;
        auto joined = f.op("concat", {{"values", std::vector<BuilderValue>{parts[0], parts[1], b}}, {"axis", f.scalar(1)}});
        return conv(joined, w3, nullptr);
      }, {{"x", x}});
      const Shape one1 = {1, 1};
      const std::vector<int64_t> none(4, 0);
      auto naive = [&](const Tensor& in, const Tensor& w, const Tensor* bias, const Shape& shape) {
        return silu(naiveConv(in, w, bias, 1, one1, one1, "same", none, shape));
      };
      Tensor y = naive(x, w0, &b0, hs);
      Tensor second = filled(DataType::fp32, half, [&](int64_t i) {
        auto o = unravel(i, half);
        o[1] += 16;
        return y.f32()[ravel(o, hs)];
      });
      Tensor h = naive(naive(second, w1, nullptr, half), w2, nullptr, half);
      Tensor b = shortcut ? sum(h, second) : h;
      Tensor joined = filled(DataType::fp32, {batch, 48, 7, 5}, [&](int64_t i) {
        auto o = unravel(i, {batch, 48, 7, 5});
        if (o[1] < 32) return static_cast<double>(y.f32()[ravel(o, hs)]);
        o[1] -= 32;
        return static_cast<double>(b.f32()[ravel(o, half)]);
      });
      EXPECT_EQ(out.dataType(), type);
      // fp16 inputs and weights are exact in both; the fp16 result is rounded once, on the way out.
      EXPECT_TRUE(closeTensors(out, naive(joined, w3, nullptr, hs), type == DataType::fp16 ? 1e-3 : 1e-4));
    }
  }
}

// Layers of tens of millions of products (each over 2^24) taking one or two entries of 32 × 48 × 40:
// a bias and SiLU, a fused residual and ReLU, a pool reading channels-last and a strided layer.
std::string writeLargeLayers(testing::ScratchDirectory& dir) {
  Tensor w1 = randomTensor({64, 32, 3, 3}, 140, -0.08f, 0.08f), b1 = randomTensor({64}, 141);
  Tensor w2 = randomTensor({64, 64, 3, 3}, 142, -0.05f, 0.05f), w3 = randomTensor({48, 64, 3, 3}, 143, -0.05f, 0.05f);
  ModelBuilder builder;
  auto& f = builder.function();
  auto conv = [&](BuilderValue in, const Tensor& w, int32_t stride, const Tensor* bias) {
    std::vector<Arg> args = {{"x", in}, {"weight", f.constant(w)}, {"strides", f.ints({stride, stride})}, {"pad_type", f.text("same")}};
    if (bias) args.emplace_back("bias", f.constant(*bias));
    return f.op("conv", args);
  };
  BuilderInputOptions batches;
  batches.ranges = {{1, 2}, {32, 32}, {48, 48}, {40, 40}};
  auto h = f.op("silu", {{"x", conv(f.input("x", DataType::fp32, {1, 32, 48, 40}, batches), w1, 1, &b1)}});
  auto r = f.op("relu", {{"x", f.op("add", {{"x", conv(h, w2, 1, nullptr)}, {"y", h}})}});
  f.output(f.op("max_pool", {{"x", r}, {"kernel_sizes", f.ints({2, 2})}, {"strides", f.ints({2, 2})}, {"pad_type", f.text("valid")}}), "pooled");
  f.output(conv(r, w3, 2, nullptr), "y");
  return builder.write(dir.file("model.mlmodelc"));
}

int64_t processThreads() {
  int64_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists();
  return n;
}

// oneDNN sizes a primitive's OpenMP team when it makes it; a thread that has not asked for a
// team of one would start a team of a thread per core, whose idle members spin.
TEST(ConvolutionKernelTests, ConvolutionsStartNoThreadsOfTheirOwn) {
  Tensor w = randomTensor({32, 16, 3, 3}, 98, -0.1f, 0.1f);
  ModelBuilder builder;
  auto& f = builder.function();
  f.output(f.op("conv", {{"x", f.input("x", DataType::fp32, {3, 16, 9, 7})}, {"weight", f.constant(w)}, {"pad_type", f.text("same")}}), "y");
  testing::ScratchDirectory dir;
  const std::string path = builder.write(dir.file("model.mlmodelc"));
  // A fresh thread makes and runs the primitives (a pool of one runs its loops on the caller).
  int64_t before = 0, after = 0;
  std::thread([&] {
    auto program = LoadedProgram::load(path, {"", 1});
    before = processThreads();
    testing::predict(*program, {{"x", randomTensor({3, 16, 9, 7}, 99)}});
    after = processThreads();
  }).join();
  EXPECT_EQ(after, before);
}

// Such layers over fewer entries than threads run as one primitive with a team of threads each:
// the same values as one thread's single piece.
TEST(ConvolutionKernelTests, LargeLayersOfFewEntriesMatchOneThread) {
  testing::ScratchDirectory dir;
  const std::string path = writeLargeLayers(dir);
  auto alone = LoadedProgram::load(path, {"", 1});
  auto team = LoadedProgram::load(path, {"", 4, 0});
  for (int64_t batch : {1, 2}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const std::map<std::string, Tensor> feeds = {{"x", randomTensor({batch, 32, 48, 40}, 144)}};
    auto expected = testing::predict(*alone, feeds);
    auto actual = testing::predict(*team, feeds);
    for (const char* name : {"pooled", "y"}) EXPECT_TRUE(closeTensors(actual.at(name), expected.at(name), 1e-5)) << name;
  }
}

// A team's threads spin after the prediction, so a program starts one only once a prediction of
// shapes that had run before took long enough and three more have been timed on the pool; short
// predictions (a streaming step's) never start one.
TEST(ConvolutionKernelTests, TeamsStartOnlyAfterALongPredictionOfShapesThatRan) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "no OpenMP team runs under ThreadSanitizer";
#endif
  testing::ScratchDirectory dir;
  const std::string path = writeLargeLayers(dir);
  const std::map<std::string, Tensor> feeds = {{"x", randomTensor({1, 32, 48, 40}, 145)}};
  // Threads the process gained from the second prediction to the last, made on a fresh thread
  // (OpenMP's teams are their caller's).
  auto threadsGained = [&](int64_t teamAfterMicroseconds, int predictions) {
    int64_t before = 0, after = 0;
    std::thread([&] {
      auto program = LoadedProgram::load(path, {"", 4, teamAfterMicroseconds});
      testing::predict(*program, feeds);
      before = processThreads();
      for (int i = 1; i < predictions; ++i) testing::predict(*program, feeds);
      after = processThreads();
    }).join();
    return after - before;
  };
  EXPECT_EQ(threadsGained(1, 5), 0);  // new shapes, then a long steady one, then three timed
  EXPECT_GT(threadsGained(1, 6), 0);
  EXPECT_EQ(threadsGained(int64_t{1} << 40, 8), 0);
}

// A program with no products of its own: what loading it does to BLAS is all a test sees.
std::string writeTinyProgram(testing::ScratchDirectory& dir) {
  ModelBuilder builder;
  auto& f = builder.function();
  f.output(f.op("relu", {{"x", f.input("x", DataType::fp32, {2, 3})}}), "y");
  return builder.write(dir.file("model.mlmodelc"));
}

// The runtime splits products over its own pool: loading a program leaves BLAS single-threaded,
// whatever something set it to before.
TEST(ConvolutionKernelTests, LoadingAProgramLeavesBlasSingleThreaded) {
  testing::ScratchDirectory dir;
  const std::string path = writeTinyProgram(dir);
  openblas_set_num_threads(4);
  LoadedProgram::load(path, {"", 2});
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

// Something else in the process may be inside a threaded BLAS call when the first program loads;
// that call must finish and the load must return.
TEST(ConvolutionKernelTests, LoadingAProgramLetsAnotherThreadsBlasCallFinish) {
  testing::ScratchDirectory dir;
  const std::string path = writeTinyProgram(dir);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // A hang blocks the test's own thread, so only another one can report it.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      std::fprintf(stderr, "a BLAS call or the load never returned\n");
      std::_Exit(1);
    }
  });
  static constexpr int n = 256;
  const std::vector<float> a(n * n, 1.0f);
  int wrong = 0;
  for (int round = 0; round < 20; ++round) {
    openblas_set_num_threads(8);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
      std::vector<float> c(n * n);
      while (!stop) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
        if (std::any_of(c.begin(), c.end(), [](float v) { return v != static_cast<float>(n); })) ++wrong;
        ++calls;
      }
    });
    while (calls < 2) std::this_thread::yield();
    LoadedProgram::load(path, {"", 2});
    stop = true;
    caller.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(openblas_get_num_threads(), 1);
}

// A pool that reads a convolution takes its channels-last output; it must pool like the dense
// path does (itself checked against loops above). Read by a convolution in turn (here one that
// copies its channels), a 2-D pool leaves its output channels-last too, as a nearest
// upsampling between convolutions does.
TEST(ConvolutionKernelTests, PoolsReadConvolutionOutputsChannelsLast) {
  struct Case { const char* op; Shape x, w; std::vector<int32_t> kernel, strides; const char* padType; std::vector<int32_t> pad; bool ceil; };
  const Case cases[] = {
      {"max_pool", {2, 3, 40}, {20, 3, 5}, {3}, {3}, "valid", {0, 0}, false},
      // Rows long enough to be pooled in pieces of 16-position blocks, the last one shorter.
      {"max_pool", {1, 3, 200}, {20, 3, 5}, {3}, {3}, "valid", {0, 0}, false},
      {"avg_pool", {2, 3, 150}, {18, 3, 4}, {4}, {2}, "custom", {1, 2}, true},
      {"max_pool", {1, 2, 8, 9}, {35, 2, 2, 2}, {3, 2}, {2, 2}, "custom", {1, 1, 0, 1}, true},
      {"avg_pool", {1, 2, 9, 11}, {17, 2, 3, 3}, {3, 2}, {2, 2}, "custom", {1, 1, 0, 1}, true},
      {"l2_pool", {1, 4, 6, 7}, {5, 4, 1, 1}, {2, 2}, {1, 2}, "same", {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Tensor x = randomTensor(c.x, 77), w = randomTensor(c.w, 78, -0.3f, 0.3f);
    auto pool = [&](ModelFunctionBuilder& f, BuilderValue in) {
      return f.op(c.op, {{"x", in}, {"kernel_sizes", f.ints(c.kernel)}, {"strides", f.ints(c.strides)},
                         {"pad_type", f.text(c.padType)}, {"pad", f.ints(c.pad)}, {"ceil_mode", f.boolean(c.ceil)}});
    };
    Tensor fused = one([&](ModelFunctionBuilder& f) {
      return pool(f, f.op("conv", {{"x", f.input("x", DataType::fp32, c.x)}, {"weight", f.constant(w)}}));
    }, {{"x", x}});
    Shape ys = {c.x[0], c.w[0]};
    for (size_t d = 2; d < c.x.size(); ++d) ys.push_back(c.x[d] - c.w[d] + 1);
    const Shape ones(c.x.size() - 2, 1);
    Tensor y = naiveConv(x, w, nullptr, 1, ones, ones, "valid", std::vector<int64_t>(2 * ones.size(), 0), ys);
    Tensor plain = one([&](ModelFunctionBuilder& f) { return pool(f, f.input("y", DataType::fp32, ys)); }, {{"y", y}});
    EXPECT_TRUE(closeTensors(fused, plain, 1e-5));
    if (c.x.size() != 4) continue;
    // The identity over the channels as a 1×1 convolution: it reads its input exactly.
    const int64_t channels = c.w[0];
    Tensor identity = filled(DataType::fp32, {channels, channels, 1, 1}, [&](int64_t i) { return i / channels == i % channels ? 1.0 : 0.0; });
    auto copied = [&](ModelFunctionBuilder& f, BuilderValue in) { return f.op("conv", {{"x", in}, {"weight", f.constant(identity)}}); };
    auto upsample = [&](ModelFunctionBuilder& f, BuilderValue in) {
      return f.op("upsample_nearest_neighbor", {{"x", in}, {"scale_factor_height", f.scalar(2.0f)}, {"scale_factor_width", f.scalar(3.0f)}});
    };
    Tensor chained = one([&](ModelFunctionBuilder& f) {
      auto y = f.op("conv", {{"x", f.input("x", DataType::fp32, c.x)}, {"weight", f.constant(w)}});
      return copied(f, upsample(f, copied(f, pool(f, y))));
    }, {{"x", x}});
    Tensor expected = one([&](ModelFunctionBuilder& f) { return upsample(f, pool(f, f.input("y", DataType::fp32, ys))); }, {{"y", y}});
    EXPECT_TRUE(closeTensors(chained, expected, 1e-5));
  }
}

// One loaded model fed several batch sizes keeps one prepared convolution per shape.
TEST(ConvolutionKernelTests, FlexibleInputsReuseNothingOfAnotherShape) {
  Tensor w = randomTensor({6, 3, 5}, 67), bias = randomTensor({6}, 68);
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions options;
  options.ranges = {{1, 4}, {3, 3}, {20, 40}};
  auto in = f.input("x", DataType::fp32, {1, 3, 20}, options);
  f.output(f.op("abs", {{"x", f.op("conv", {{"x", in}, {"weight", f.constant(w)}, {"bias", f.constant(bias)},
                                            {"dilations", f.ints({2})}, {"pad_type", f.text("valid")}})}}),
           "y");
  testing::ScratchDirectory dir;
  auto program = LoadedProgram::load(builder.write(dir.file("model.mlmodelc")), {"", 2});
  for (const Shape& shape : {Shape{3, 3, 31}, Shape{1, 3, 20}, Shape{3, 3, 31}, Shape{4, 3, 40}}) {
    SCOPED_TRACE(shapeText(shape));
    Tensor x = randomTensor(shape, 69);
    Tensor expected = naiveConv(x, w, &bias, 1, {1}, {2}, "valid", {0, 0}, {shape[0], 6, shape[2] - 8});
    for (int64_t i = 0; i < expected.count(); ++i) expected.f32()[i] = std::fabs(expected.f32()[i]);
    EXPECT_TRUE(closeTensors(testing::predict(*program, {{"x", x}}).at("y"), expected, 1e-5));
  }
}

// The rows with a bias also cover oneDNN's deconvolution paths (groups, dilations, uneven and
// "same_lower" padding, 2-D); a given output longer than the full one runs on the scatter.
TEST(ConvolutionKernelTests, ConvTransposeMatchesNaiveScatter) {
  struct Case { const char* label; Shape x, w; int64_t groups; int32_t stride, dilation; const char* padType; std::vector<int32_t> pad; Shape expected; bool bias = false, givenShape = false; };
  const Case cases[] = {
      {"1-D valid stride 2", {2, 4, 5}, {4, 3, 4}, 1, 2, 1, "valid", {0, 0}, {2, 3, 12}},
      {"1-D custom groups", {1, 4, 6}, {4, 2, 3}, 2, 3, 2, "custom", {1, 2}, {1, 4, 17}},
      {"2-D same", {1, 2, 3, 4}, {2, 3, 3, 3}, 1, 2, 1, "same", {0, 0, 0, 0}, {1, 3, 6, 8}},
      {"2-D groups dilated uneven padding", {2, 4, 3, 5}, {4, 3, 2, 3}, 2, 2, 2, "custom", {1, 0, 0, 2}, {2, 6, 6, 11}, true},
      {"1-D same_lower dilated", {3, 3, 5}, {3, 2, 3}, 1, 2, 2, "same_lower", {0, 0}, {3, 2, 10}, true},
      {"1-D frames overlapped by half", {1, 8, 6}, {8, 1, 16}, 1, 8, 1, "valid", {0, 0}, {1, 1, 56}, true},
      {"1-D output longer than the full one", {1, 2, 4}, {2, 2, 3}, 1, 2, 1, "valid", {0, 0}, {1, 2, 11}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Tensor x = randomTensor(c.x, 24), w = randomTensor(c.w, 25), bias = randomTensor({c.expected[1]}, 26);
    const size_t spatial = c.x.size() - 2;
    Tensor out = one([&](ModelFunctionBuilder& f) {
      std::vector<Arg> args = {{"x", f.input("x", DataType::fp32, c.x)}, {"weight", f.constant(w)},
                               {"strides", f.ints(std::vector<int32_t>(spatial, c.stride))},
                               {"dilations", f.ints(std::vector<int32_t>(spatial, c.dilation))},
                               {"pad_type", f.text(c.padType)}, {"pad", f.ints(c.pad)},
                               {"groups", f.scalar(static_cast<int32_t>(c.groups))}};
      if (c.bias) args.emplace_back("bias", f.constant(bias));
      if (c.givenShape) args.emplace_back("output_shape", f.ints(std::vector<int32_t>(c.expected.begin(), c.expected.end())));
      return f.op("conv_transpose", args);
    }, {{"x", x}});
    ASSERT_EQ(out.shape(), c.expected);
    Tensor expected = Tensor::zeros(DataType::fp32, c.expected);
    if (c.bias) {
      for (int64_t i = 0; i < expected.count(); ++i) expected.f32()[i] = bias.f32()[unravel(i, c.expected)[1]];
    }
    const int64_t cinG = c.x[1] / c.groups, coutG = c.w[1];
    Shape kernel(c.w.begin() + 2, c.w.end());
    for (int64_t i = 0; i < x.count(); ++i) {
      auto xi = unravel(i, c.x);
      const int64_t g = xi[1] / cinG;
      for (int64_t co = 0; co < coutG; ++co) {
        for (int64_t k = 0; k < elementCount(kernel); ++k) {
          auto kk = unravel(k, kernel);
          std::vector<int64_t> yi = {xi[0], g * coutG + co};
          bool inside = true;
          for (size_t d = 0; d < spatial; ++d) {
            const int64_t full = (c.x[2 + d] - 1) * c.stride + (kernel[d] - 1) * c.dilation + 1;
            const int64_t excess = full - c.expected[2 + d];
            const std::string type = c.padType;
            const int64_t before = type == "custom" ? c.pad[2 * d] : type == "same" ? excess / 2 : type == "same_lower" ? excess - excess / 2 : 0;
            const int64_t p = xi[2 + d] * c.stride + kk[d] * c.dilation - before;
            inside = inside && p >= 0 && p < c.expected[2 + d];
            yi.push_back(p);
          }
          if (!inside) continue;
          std::vector<int64_t> wi = {xi[1], co};
          wi.insert(wi.end(), kk.begin(), kk.end());
          expected.f32()[ravel(yi, c.expected)] += x.f32()[i] * w.f32()[ravel(wi, c.w)];
        }
      }
    }
    EXPECT_TRUE(closeTensors(out, expected, 1e-5));
  }
}

TEST(ConvolutionKernelTests, PoolsHonourPaddingAndCeilMode) {
  struct Case { const char* op; Shape x; std::vector<int32_t> kernel, strides; const char* padType; std::vector<int32_t> pad; bool ceil, exclude; Shape expected; };
  const Case cases[] = {
      {"max_pool", {2, 3, 7, 6}, {3, 2}, {2, 2}, "valid", {0, 0, 0, 0}, false, false, {2, 3, 3, 3}},
      {"max_pool", {1, 2, 7, 7}, {3, 3}, {2, 2}, "valid", {0, 0, 0, 0}, true, false, {1, 2, 3, 3}},
      {"max_pool", {1, 3, 9, 8}, {5, 5}, {1, 1}, "custom", {2, 2, 2, 2}, false, false, {1, 3, 9, 8}},
      {"max_pool", {1, 2, 8, 9}, {3, 4}, {2, 3}, "custom", {0, 2, 1, 1}, false, false, {1, 2, 4, 3}},
      {"avg_pool", {1, 2, 6, 5}, {3, 3}, {2, 2}, "custom", {1, 1, 1, 1}, false, false, {1, 2, 3, 3}},
      {"avg_pool", {1, 2, 6, 5}, {3, 3}, {2, 2}, "custom", {1, 1, 1, 1}, false, true, {1, 2, 3, 3}},
      {"avg_pool", {1, 2, 9}, {4}, {3}, "same", {0, 0}, false, true, {1, 2, 3}},
      {"l2_pool", {1, 1, 5, 5}, {2, 2}, {1, 1}, "valid", {0, 0, 0, 0}, false, false, {1, 1, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + shapeText(c.x) + c.padType);
    Tensor x = randomTensor(c.x, 26);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      std::vector<Arg> args = {{"x", f.input("x", DataType::fp32, c.x)}, {"kernel_sizes", f.ints(c.kernel)},
                               {"strides", f.ints(c.strides)}, {"pad_type", f.text(c.padType)}, {"pad", f.ints(c.pad)},
                               {"ceil_mode", f.boolean(c.ceil)}};
      if (std::string(c.op) == "avg_pool") args.emplace_back("exclude_padding_from_average", f.boolean(c.exclude));
      if (std::string(c.op) == "l2_pool") args.pop_back();
      return f.op(c.op, args);
    }, {{"x", x}});
    ASSERT_EQ(out.shape(), c.expected);
    const size_t spatial = c.x.size() - 2;
    Shape in(c.x.begin() + 2, c.x.end()), kernel(c.kernel.begin(), c.kernel.end());
    std::vector<int64_t> pad(c.pad.begin(), c.pad.end());
    Shape strides(c.strides.begin(), c.strides.end()), ones(spatial, 1);
    std::vector<int64_t> before = padBefore(c.padType, pad, in, kernel, strides, ones);
    std::vector<int64_t> after(spatial);
    for (size_t d = 0; d < spatial; ++d) {
      after[d] = std::string(c.padType) == "custom" ? pad[2 * d + 1]
                 : std::string(c.padType) == "same"  ? std::max<int64_t>(0, (c.expected[2 + d] - 1) * strides[d] + kernel[d] - in[d]) - before[d]
                                                     : 0;
    }
    Tensor expected = filled(DataType::fp32, c.expected, [&](int64_t i) {
      auto o = unravel(i, c.expected);
      double best = -INFINITY, sum = 0;
      int64_t counted = 0, padded = 0;
      for (int64_t k = 0; k < elementCount(kernel); ++k) {
        auto kk = unravel(k, kernel);
        std::vector<int64_t> xi = {o[0], o[1]};
        bool inside = true, inPadding = true;
        for (size_t d = 0; d < spatial; ++d) {
          const int64_t p = o[2 + d] * strides[d] - before[d] + kk[d];
          inside = inside && p >= 0 && p < in[d];
          inPadding = inPadding && p >= -before[d] && p < in[d] + after[d];
          xi.push_back(p);
        }
        if (!inside) {
          padded += inPadding;
          continue;
        }
        const double v = x.f32()[ravel(xi, c.x)];
        best = std::max(best, v);
        sum += std::string(c.op) == "l2_pool" ? v * v : v;
        ++counted;
      }
      if (std::string(c.op) == "max_pool") return best;
      if (std::string(c.op) == "l2_pool") return std::sqrt(sum);
      return sum / static_cast<double>(c.exclude ? counted : counted + padded);
    });
    EXPECT_TRUE(closeTensors(out, expected, 1e-5));
  }
}

TEST(ConvolutionKernelTests, Normalisations) {
  const Shape s = {2, 3, 4, 5};
  Tensor x = randomTensor(s, 27, -2, 3);
  Tensor mean = randomTensor({3}, 28), var = randomTensor({3}, 29, 0.5, 2), gamma = randomTensor({3}, 30), beta = randomTensor({3}, 31);
  auto outs = testing::runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, s);
    auto g = f.constant(gamma), b = f.constant(beta);
    return std::vector<BuilderValue>{
        f.op("batch_norm", {{"x", in}, {"mean", f.constant(mean)}, {"variance", f.constant(var)}, {"gamma", g}, {"beta", b}, {"epsilon", f.scalar(1e-3f)}}),
        f.op("instance_norm", {{"x", in}, {"gamma", g}, {"beta", b}, {"epsilon", f.scalar(1e-5f)}}),
        f.op("layer_norm", {{"x", in}, {"axes", f.ints({-1})}, {"epsilon", f.scalar(1e-5f)}}),
        f.op("layer_norm", {{"x", in}, {"axes", f.ints({1, 3})}, {"gamma", f.constant(randomTensor({3, 5}, 32))}, {"epsilon", f.scalar(1e-5f)}}),
        f.op("l2_norm", {{"x", in}, {"epsilon", f.scalar(1e-6f)}}),
    };
  }, {{"x", x}});
  Tensor layerGamma = randomTensor({3, 5}, 32);
  auto statistics = [&](const std::function<bool(const std::vector<int64_t>&, const std::vector<int64_t>&)>& same,
                        const std::vector<int64_t>& at, double* m, double* v) {
    double sum = 0, sq = 0;
    int64_t n = 0;
    for (int64_t j = 0; j < x.count(); ++j) {
      if (!same(unravel(j, s), at)) continue;
      sum += x.f32()[j];
      ++n;
    }
    *m = sum / n;
    for (int64_t j = 0; j < x.count(); ++j) {
      if (same(unravel(j, s), at)) sq += (x.f32()[j] - *m) * (x.f32()[j] - *m);
    }
    *v = sq / n;
  };
  for (int64_t i = 0; i < x.count(); ++i) {
    auto idx = unravel(i, s);
    const double v = x.f32()[i];
    const int64_t ch = idx[1];
    EXPECT_NEAR(outs[0].f32()[i], gamma.f32()[ch] * (v - mean.f32()[ch]) / std::sqrt(var.f32()[ch] + 1e-3) + beta.f32()[ch], 1e-5);
    double m, q;
    statistics([](const auto& a, const auto& b) { return a[0] == b[0] && a[1] == b[1]; }, idx, &m, &q);
    EXPECT_NEAR(outs[1].f32()[i], gamma.f32()[ch] * (v - m) / std::sqrt(q + 1e-5) + beta.f32()[ch], 1e-4);
    statistics([](const auto& a, const auto& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }, idx, &m, &q);
    EXPECT_NEAR(outs[2].f32()[i], (v - m) / std::sqrt(q + 1e-5), 1e-4);
    statistics([](const auto& a, const auto& b) { return a[0] == b[0] && a[2] == b[2]; }, idx, &m, &q);
    EXPECT_NEAR(outs[3].f32()[i], (v - m) / std::sqrt(q + 1e-5) * layerGamma.f32()[idx[1] * 5 + idx[3]], 1e-4);
    double l2 = 0;
    for (int64_t j = 0; j < 60; ++j) l2 += x.f32()[idx[0] * 60 + j] * x.f32()[idx[0] * 60 + j];
    EXPECT_NEAR(outs[4].f32()[i], v / std::sqrt(l2 + 1e-6), 1e-5);
  }
}

// An activation behind a normalisation runs in the normalisation's pass; a normalisation whose
// output is also returned keeps its own activation, which is the reference.
TEST(ConvolutionKernelTests, ActivationsFuseIntoNormalisations) {
  const Shape s = {2, 3, 4, 21};
  Tensor x = randomTensor(s, 80, -2, 3), gamma = randomTensor({3}, 81), beta = randomTensor({3}, 82);
  Tensor mean = randomTensor({3}, 83), var = randomTensor({3}, 84, 0.5, 2);
  auto outs = testing::runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, s);
    auto norms = [&] {
      return std::vector<BuilderValue>{
          f.op("instance_norm", {{"x", in}, {"gamma", f.constant(gamma)}, {"beta", f.constant(beta)}}),
          f.op("layer_norm", {{"x", in}, {"axes", f.ints({-1})}, {"epsilon", f.scalar(1e-5f)}}),
          f.op("batch_norm", {{"x", in}, {"mean", f.constant(mean)}, {"variance", f.constant(var)}})};
    };
    auto act = [&](size_t i, BuilderValue v) {
      if (i == 0) return f.op("leaky_relu", {{"x", v}, {"alpha", f.scalar(0.2f)}});
      if (i == 1) return f.op("gelu", {{"x", v}});
      return f.op("relu", {{"x", v}});
    };
    std::vector<BuilderValue> fused = norms(), kept = norms(), results;
    for (size_t i = 0; i < 3; ++i) results.push_back(act(i, fused[i]));
    for (size_t i = 0; i < 3; ++i) results.push_back(act(i, kept[i]));
    results.insert(results.end(), kept.begin(), kept.end());
    return results;
  }, {{"x", x}});
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closeTensors(outs[i], outs[3 + i], 1e-6));
  }
}

}  // namespace
}  // namespace platform::mil
