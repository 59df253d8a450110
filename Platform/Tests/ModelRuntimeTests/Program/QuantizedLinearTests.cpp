// Linear layers over int8 and uint8 weights read as stored: the values decompression would make
// (scale and offset per block, fp16 rounding), for every row count, with bias and a fused
// residual and activation, and no dense copy held unless another operation reads the weight.
#include <gtest/gtest.h>

#include <cmath>

#include "ModelRuntime/Program/ConstantCache.h"
#include "ModelRuntime/Program/Half.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::ScratchDirectory;

// One way of storing a quantized weight; the helpers below derive the stored data, the scales and
// the expected dense values from it.
struct Case {
  const char* name;
  bool blockwise;     // constexpr_blockwise_shift_scale, else constexpr_affine_dequantize
  bool isUnsigned;    // uint8 data
  int64_t out, in;    // weight [out, in]
  Shape scaleShape;   // blockwise: the scale's (and offset's) shape
  DataType scaleType;
  bool offset = true;  // else zero
};

// The order matters: the test with a second reader of the weight picks entry 3 by index.
const Case kCases[] = {
    {"affine int8, rows of 64", false, false, 36, 64, {}, DataType::fp32},
    {"affine int8, rows of 70 (a tail past the runs of 16)", false, false, 13, 70, {}, DataType::fp32},
    {"affine int8 without offsets (scaled after summing), rows of 70", false, false, 13, 70, {}, DataType::fp32, false},
    {"blockwise uint8, fp16, blocks of 4 rows by 32 columns", true, true, 40, 96, {10, 3}, DataType::fp16},
    {"blockwise int8, blocks of 8 columns", true, false, 24, 64, {24, 8}, DataType::fp32},
};

// The factor 37 shares no divisor with 255, so the values jump about and run through 0 to 254
// before repeating. Signed data is shifted to -127 to 127: element 7 is 259 % 255 = 4, stored as
// -123. The tensor holds int32 here, and weightOf names the type it is stored in.
Tensor stored(const Case& c) {
  return testing::filled(DataType::int32, {c.out, c.in}, [&](int64_t i) {
    const int v = static_cast<int>(i * 37 % 255);
    return c.isUnsigned ? v : v - 127;
  });
}

Tensor scales(const Case& c) {
  const Shape shape = c.blockwise ? c.scaleShape : Shape{c.out};
  Tensor t = testing::filled(DataType::fp32, shape, [](int64_t i) { return 0.0137 * (i % 7 + 1); });
  // Rounded here as well, so the expected weights are computed from the scales that an fp16
  // constant can hold.
  if (c.scaleType == DataType::fp16) roundToHalf(t.f32(), static_cast<size_t>(t.count()));
  return t;
}

// Whole numbers from -2 to 2, which int8 and uint8-weight cases with float offsets both represent
// exactly, or zeros when the case asks for none.
Tensor offsets(const Case& c) {
  return testing::filled(DataType::fp32, c.blockwise ? c.scaleShape : Shape{c.out},
                         [&](int64_t i) { return c.offset ? static_cast<double>(i % 5) - 2 : 0.0; });
}

// The dense weight as decompression defines it.
std::vector<float> denseWeight(const Case& c) {
  const Tensor q = stored(c), s = scales(c), z = offsets(c);
  std::vector<float> w(static_cast<size_t>(c.out * c.in));
  for (int64_t o = 0; o < c.out; ++o) {
    for (int64_t i = 0; i < c.in; ++i) {
      int64_t block = o;
      // Maps an element to its scale by whole-number division, so the block counts must divide the
      // weight's sizes. With a 40 by 96 weight and scales {10, 3}, blocks are 4 by 32, and element
      // (9, 70) uses entry 9 / 4 * 3 + 70 / 32 = 2 * 3 + 2 = 8.
      if (c.blockwise) block = (o / (c.out / c.scaleShape[0])) * c.scaleShape[1] + i / (c.in / c.scaleShape[1]);
      float v = s.f32()[block] * (static_cast<float>(q.i32()[o * c.in + i]) - z.f32()[block]);
      // The product is rounded to half after scaling, as an fp16 weight would be. The exact
      // comparison in the last test depends on this step.
      if (c.scaleType == DataType::fp16) v = halfToFloat(floatToHalf(v));
      w[static_cast<size_t>(o * c.in + i)] = v;
    }
  }
  return w;
}

// The two operations take their parameters differently: the blockwise one has offsets in the type
// of the scale, the affine one has zero points in the type of the data and an axis, here 0 for one
// scale per output row.
BuilderValue weightOf(ModelFunctionBuilder& f, const Case& c) {
  const DataType data = c.isUnsigned ? DataType::uint8 : DataType::int8;
  if (c.blockwise) {
    return f.op("constexpr_blockwise_shift_scale", {{"data", f.constant(stored(c), "", data)},
                                                    {"scale", f.constant(scales(c), "", c.scaleType)},
                                                    {"offset", f.constant(offsets(c), "", c.scaleType)}});
  }
  return f.op("constexpr_affine_dequantize", {{"quantized_data", f.constant(stored(c), "", data)},
                                              {"scale", f.constant(scales(c))},
                                              {"zero_point", f.constant(offsets(c), "", data)},
                                              {"axis", f.scalar(0)}});
}

// Rows alternate between a single one (which picks one weight exactly) and random values.
Tensor rowsOf(int64_t rows, int64_t in, unsigned seed) {
  Tensor x = testing::randomTensor({rows, in}, seed);
  // Touches even rows only; odd rows keep their random values. Row 0 has its one in column 5 and
  // row 2 in column 31, so different rows pick out different weights.
  for (int64_t r = 0; r < rows; r += 2) {
    for (int64_t i = 0; i < in; ++i) x.f32()[r * in + i] = i == (r * 13 + 5) % in ? 1.0f : 0.0f;
  }
  return x;
}

// y = relu(x · wᵀ + bias + residual), checked against doubles.
void expectLinear(const Case& c, const Tensor& x, const Tensor& bias, const Tensor& residual, const Tensor& y) {
  const std::vector<float> w = denseWeight(c);
  const int64_t rows = x.shape()[0];
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t o = 0; o < c.out; ++o) {
      // size adds up the magnitudes of the terms while sum may cancel. The tolerance scales with
      // size, because float error follows the terms added and not the possibly tiny result.
      double sum = bias.f32()[o] + residual.f32()[r * c.out + o], size = std::fabs(sum);
      for (int64_t i = 0; i < c.in; ++i) {
        const double term = static_cast<double>(x.f32()[r * c.in + i]) * w[static_cast<size_t>(o * c.in + i)];
        sum += term;
        size += std::fabs(term);
      }
      EXPECT_NEAR(y.f32()[r * c.out + o], std::max(sum, 0.0), 1e-6 * size) << c.name << ", row " << r << " of " << rows << ", output " << o;
    }
  }
}

// Runs each case with several row counts through linear, add and relu, the chain that may be
// fused, and compares with the plain sums.
TEST(QuantizedLinearTests, LinearLayersReadStoredWeightsAsDecompressionDefinesThem) {
  for (const Case& c : kCases) {
    for (int64_t rows : {1, 2, 3, 11, 40}) {
      ModelBuilder b;
      auto& f = b.function();
      auto x = f.input("x", DataType::fp32, {rows, c.in});
      auto r = f.input("r", DataType::fp32, {rows, c.out});
      const Tensor bias = testing::randomTensor({c.out}, 3);
      auto y = f.op("linear", {{"x", x}, {"weight", weightOf(f, c)}, {"bias", f.constant(bias)}});
      f.output(f.op("relu", {{"x", f.op("add", {{"x", y}, {"y", r}})}}), "y");
      const Tensor xs = rowsOf(rows, c.in, 5), residual = testing::randomTensor({rows, c.out}, 9);
      ScratchDirectory dir;
      // Counted before the load and compared while the program is still alive, so a dense weight
      // kept in the cache by this load would raise the number.
      const size_t before = ConstantCache::shared().liveCount();
      auto program = LoadedProgram::load(b.write(dir.file("model.mlmodelc")), {"", 3});
      EXPECT_EQ(ConstantCache::shared().liveCount(), before) << c.name << ": a dense copy of the weight was made";
      expectLinear(c, xs, bias, residual, testing::predict(*program, {{"x", xs}, {"r", residual}}).at("y"));
    }
  }
}

// Uses one weight both in a linear layer and in an ordinary multiplication, and expects correct
// results from both.
TEST(QuantizedLinearTests, AnotherReaderOfTheWeightGetsTheDenseValues) {
  const Case& c = kCases[3];
  ModelBuilder b;
  auto& f = b.function();
  auto x = f.input("x", DataType::fp32, {2, c.in});
  auto w = weightOf(f, c);
  f.output(f.op("linear", {{"x", x}, {"weight", w}}), "y");
  // Multiplying by one exposes the weight as an output. The scalar takes the scale's type because
  // the operands of an operation must agree in type.
  f.output(f.op("mul", {{"x", w}, {"y", f.scalar(1.0f, c.scaleType)}}), "w");
  const Tensor xs = rowsOf(2, c.in, 4);
  ScratchDirectory dir;
  auto outputs = testing::predict(*LoadedProgram::load(b.write(dir.file("model.mlmodelc")), {"", 2}), {{"x", xs}});
  const std::vector<float> want = denseWeight(c);
  const Tensor& dense = outputs.at("w");
  ASSERT_EQ(dense.count(), static_cast<int64_t>(want.size()));
  // Exact equality is intended: denseWeight applies the same scaling and rounding, so a tolerance
  // would only hide a difference.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(dense.f32()[i], want[i]) << i;
  expectLinear(c, xs, Tensor::zeros(DataType::fp32, {c.out}), Tensor::zeros(DataType::fp32, {2, c.out}),
               // relu in the check: compare against the positive part of the plain product
               [&] {
                 // Clamps a copy, so the stored output stays as the program returned it. Bias and
                 // residual are passed as zeros because this model has neither.
                 Tensor y = outputs.at("y").clone();
                 for (int64_t i = 0; i < y.count(); ++i) y.f32()[i] = std::max(y.f32()[i], 0.0f);
                 return y;
               }());
}

}  // namespace
}  // namespace platform::mil
