// Each operation against a naive reference written here with plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <string>

#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::closeTensors;
using testing::filled;
using testing::randomTensor;
using testing::runGraph;
using testing::unravel;
using testing::ravel;
using testing::broadcastAt;
using testing::broadcastShapesForTest;
using testing::one;
using testing::ScratchDirectory;
using Arg = ModelFunctionBuilder::Argument;

// --- element-wise ---

TEST(KernelTests, BinaryArithmeticBroadcasts) {
  const Shape sa = {2, 3, 4}, sb = {3, 1};
  // b stays within 0.5 to 2, so dividing by it never meets zero, while a takes both signs and so
  // exercises the downward rounding of floor_div and mod.
  Tensor a = randomTensor(sa, 1, -3, 3), b = randomTensor(sb, 2, 0.5, 2);
  struct Row { const char* op; std::function<double(double, double)> f; };
  const Row rows[] = {
      {"add", [](double x, double y) { return x + y; }},
      {"sub", [](double x, double y) { return x - y; }},
      {"mul", [](double x, double y) { return x * y; }},
      {"real_div", [](double x, double y) { return x / y; }},
      {"floor_div", [](double x, double y) { return std::floor(x / y); }},
      {"mod", [](double x, double y) { return x - std::floor(x / y) * y; }},
      {"pow", [](double x, double y) { return std::pow(std::fabs(x), y); }},
      {"maximum", [](double x, double y) { return std::max(x, y); }},
      {"minimum", [](double x, double y) { return std::min(x, y); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    // pow gets the absolute values of a as its base, because a negative base with a fractional
    // exponent has no real result and would compare as NaN.
    Tensor x = std::string(r.op) == "pow" ? filled(DataType::fp32, sa, [&](int64_t i) { return std::fabs(a.f32()[i]); }) : a;
    // Operands swapped as well: the broadcast side may be either one.
    for (bool swapped : {false, true}) {
      Tensor out = one([&](ModelFunctionBuilder& f) {
        auto vx = f.input("a", DataType::fp32, sa);
        auto vy = f.input("b", DataType::fp32, sb);
        return swapped ? f.op(r.op, {{"x", vy}, {"y", vx}}) : f.op(r.op, {{"x", vx}, {"y", vy}});
      }, {{"a", x}, {"b", b}});
      // The result has the shape of a whichever operand comes first. Each flat index is turned
      // into coordinates and both operands are read through broadcastAt, which repeats b over the
      // first and last axes.
      Tensor expected = filled(DataType::fp32, sa, [&](int64_t i) {
        auto idx = unravel(i, sa);
        double p = broadcastAt(x, idx), q = broadcastAt(b, idx);
        // The order of the operands has to follow the graph's: sub, the divisions and mod give
        // different values when swapped.
        return swapped ? r.f(q, p) : r.f(p, q);
      });
      if (swapped && (std::string(r.op) == "pow")) continue;
      EXPECT_TRUE(closeTensors(out, expected, 1e-5));
    }
  }
}

TEST(KernelTests, IntegerDivisionRoundsDownAndModTakesTheDivisorSign) {
  Tensor x = filled(DataType::int32, {4}, [](int64_t i) { return std::vector<int>{7, -7, 7, -7}[i]; });
  Tensor y = filled(DataType::int32, {4}, [](int64_t i) { return std::vector<int>{2, 2, -2, -2}[i]; });
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto a = f.input("x", DataType::int32, {4});
    auto b = f.input("y", DataType::int32, {4});
    return std::vector<BuilderValue>{f.op("floor_div", {{"x", a}, {"y", b}}), f.op("mod", {{"x", a}, {"y", b}})};
  }, {{"x", x}, {"y", y}});
  // The quotients are 3.5, -3.5, -3.5 and 3.5, rounded towards minus infinity. Truncation, as in
  // C++ integer division, would give -3 for the middle two.
  EXPECT_EQ(outs[0].toInts(), (std::vector<int64_t>{3, -4, -4, 3}));
  // Follows from x - floor_div * y: -7 - (-4 * 2) = 1 and 7 - (-4 * -2) = -1. The remainder has
  // the sign of the divisor, where the C++ operator % takes that of the dividend.
  EXPECT_EQ(outs[1].toInts(), (std::vector<int64_t>{1, 1, -1, -1}));
}

TEST(KernelTests, ComparisonsAndLogicGiveBools) {
  const Shape s = {2, 3};
  // Each row of a is 0, 1, 2 and is compared with b = 2, 1, 0, so the columns hold a smaller, an
  // equal and a larger pair. That is enough to tell the six comparisons apart.
  Tensor a = filled(DataType::fp32, s, [](int64_t i) { return i % 3; });
  Tensor b = filled(DataType::fp32, {3}, [](int64_t i) { return 2 - i; });
  struct Row { const char* op; std::function<bool(double, double)> f; };
  const Row rows[] = {{"equal", std::equal_to<double>()}, {"not_equal", std::not_equal_to<double>()},
                      {"less", std::less<double>()}, {"less_equal", std::less_equal<double>()},
                      {"greater", std::greater<double>()}, {"greater_equal", std::greater_equal<double>()}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op(r.op, {{"x", f.input("a", DataType::fp32, s)}, {"y", f.input("b", DataType::fp32, {3})}});
    }, {{"a", a}, {"b", b}});
    EXPECT_EQ(out.dataType(), DataType::boolean);
    // Booleans are stored one to a byte and are tested for being nonzero. b is read at i % 3
    // because its single row is repeated for both rows of a.
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(out.u8()[i] != 0, r.f(a.f32()[i], b.f32()[i % 3])) << i;
  }
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto p = f.op("less", {{"x", f.input("a", DataType::fp32, s)}, {"y", f.input("b", DataType::fp32, {3})}});
    // In each row p is true, false, false and q is true, false, true. xor therefore differs from
    // "or" in the first column, where both are true.
    auto q = f.bools({true, false, true});
    return std::vector<BuilderValue>{f.op("logical_and", {{"x", p}, {"y", q}}), f.op("logical_or", {{"x", p}, {"y", q}}),
                                     f.op("logical_xor", {{"x", p}, {"y", q}}), f.op("logical_not", {{"x", p}})};
  }, {{"a", a}, {"b", b}});
  for (int64_t i = 0; i < 6; ++i) {
    const bool p = a.f32()[i] < b.f32()[i % 3], q = i % 3 != 1;
    EXPECT_EQ(outs[0].u8()[i] != 0, p && q);
    EXPECT_EQ(outs[1].u8()[i] != 0, p || q);
    EXPECT_EQ(outs[2].u8()[i] != 0, p != q);
    EXPECT_EQ(outs[3].u8()[i] != 0, !p);
  }
}

TEST(KernelTests, Fp16ProgramsComputeInFp32AndStoreFp16) {
  const Shape s = {3, 37};
  Tensor a = randomTensor(s, 5, -2, 2, DataType::fp16), b = randomTensor({37}, 6, -2, 2, DataType::fp16);
  Tensor out = one([&](ModelFunctionBuilder& f) {
    auto m = f.op("mul", {{"x", f.input("a", DataType::fp16, s)}, {"y", f.input("b", DataType::fp16, {37})}});
    return f.op("tanh", {{"x", m}});
  }, {{"a", a}, {"b", b}});
  EXPECT_EQ(out.dataType(), DataType::fp16);
  for (int64_t i = 0; i < out.count(); ++i) {
    // The reference rounds the product to fp16 before tanh, as a program storing each result
    // would. The tolerance of 1e-3 leaves room for a kernel that keeps the product unrounded.
    const float expected = std::tanh(halfToFloat(floatToHalf(a.f32()[i] * b.f32()[i % 37])));
    EXPECT_NEAR(out.f32()[i], expected, 1e-3) << i;
    // A value that survives the trip to fp16 and back unchanged is an fp16 value. This check is
    // exact, unlike the one before it: the result may be slightly off, but it must be rounded.
    EXPECT_EQ(out.f32()[i], halfToFloat(floatToHalf(out.f32()[i]))) << "stored value is not an fp16 value";
  }
}

// An fp16 input holds fp16 values whatever it is given: wider floats (dense, or read through
// strides) are rounded to the nearest fp16 value, integers converted then rounded, and fp16
// values pass unchanged. Large enough for the rounding to be split over the pool.
TEST(KernelTests, Fp16InputsAreBoundAsFp16Values) {
  const int64_t n = 50001;
  // The added third keeps nearly every value from being exact in fp16, so an input bound without
  // rounding would give many wrong elements. The largest is about 1517, well inside the fp16
  // range.
  auto wide = [](int64_t i) { return static_cast<double>(i % 4099) * 0.37 + 1.0 / 3.0; };
  // Holds each value twice in a row. The strided case views it with a step of 2, so its element i
  // is storage element 2 * i, which is wide(i).
  Tensor storage = filled(DataType::fp32, {1, 2 * n}, [&](int64_t i) { return wide(i / 2); });
  struct Case { const char* name; Tensor given; std::function<float(int64_t)> expected; };
  // The integers reach 50000, below the fp16 maximum of 65504, but above 2048 not all of them are
  // exact, so they need rounding. 31744 is 0x7C00, the fp16 pattern of infinity; the patterns
  // below it are the finite values from zero up, which have to pass unchanged.
  const Case cases[] = {
      {"dense fp32", filled(DataType::fp32, {1, n}, wide), [&](int64_t i) { return halfToFloat(floatToHalf(static_cast<float>(wide(i)))); }},
      {"strided fp32", Tensor::view(DataType::fp32, {1, n}, {2 * n, 2}, storage.f32(), nullptr),
       [&](int64_t i) { return halfToFloat(floatToHalf(static_cast<float>(wide(i)))); }},
      {"int32", filled(DataType::int32, {1, n}, [](int64_t i) { return static_cast<double>(i); }),
       [](int64_t i) { return halfToFloat(floatToHalf(static_cast<float>(i))); }},
      {"fp16", filled(DataType::fp16, {1, n}, [](int64_t i) { return static_cast<double>(halfToFloat(static_cast<uint16_t>(i % 31744))); }),
       [](int64_t i) { return halfToFloat(static_cast<uint16_t>(i % 31744)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The graph returns its input with no operation between, so the output shows just what binding
    // did to the given tensor.
    Tensor out = one([&](ModelFunctionBuilder& f) { return f.input("x", DataType::fp16, {1, n}); }, {{"x", c.given}});
    ASSERT_EQ(out.dataType(), DataType::fp16);
    int64_t wrong = 0;
    // Mismatches are counted and checked once, so a broken conversion gives one failure and not
    // tens of thousands of messages.
    for (int64_t i = 0; i < n; ++i) wrong += out.f32()[i] != c.expected(i);
    EXPECT_EQ(wrong, 0);
  }
}

// Inside an fp16 program values are not rounded after each operation, but everything that
// leaves it holds fp16 values within fp16 resolution of rounding after every operation: outputs
// (also through a reshape), casts to fp32 and to integers (which read the rounded value) and
// state writes.
TEST(KernelTests, Fp16ValuesAreRoundedWhereTheyLeaveTheProgram) {
  const int64_t n = 40001;
  ScratchDirectory dir;
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp16, {1, n});
  auto kept = f.state("kept", DataType::fp16, {1, n});
  auto y = f.op("tanh", {{"x", f.op("mul", {{"x", x}, {"y", f.scalar(3.1f, DataType::fp16)}})}});
  auto z = f.op("add", {{"x", y}, {"y", x}});
  // The state receives the same value z that is returned below, so the state write and the outputs
  // can be held to one expected value.
  f.operation("write_state", {{"input", kept}, {"data", z}});
  f.output(z, "z");
  f.output(f.op("reshape", {{"x", z}, {"shape", f.ints({n})}}), "reshaped");
  f.output(f.op("cast", {{"x", z}, {"dtype", f.text("fp32")}}), "wide");
  auto scaled = f.op("mul", {{"x", x}, {"y", f.scalar(1000.3f, DataType::fp16)}});
  f.output(f.op("cast", {{"x", scaled}, {"dtype", f.text("int32")}}), "whole");
  auto program = LoadedProgram::load(builder.write(dir.file("m.mlmodelc")), {"", 2});
  auto state = program->makeState();
  Tensor input = randomTensor({1, n}, 3, -2, 2, DataType::fp16);
  // Returns the same tensor for whatever name is asked, which works because x is the function's
  // only input. It hands out a pointer, so `input` has to outlive the prediction.
  auto feed = [&](const std::string&) -> const Tensor* { return &input; };
  std::map<std::string, Tensor> out;
  for (auto& o : program->predict(feed, state.get())) out[o.name] = o.value.clone();
  auto half = [](float v) { return halfToFloat(floatToHalf(v)); };
  // Read after predict() has run, since that call is what writes the state.
  const float* stored = state->find("kept")->f32();
  int64_t notHalf = 0, far = 0, wrongInteger = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float a = input.f32()[i];
    // Rounds after the multiplication, after tanh and after the addition, with the constant 3.1
    // rounded as well: the result of a program that keeps to fp16 at every step.
    const float expected = half(half(std::tanh(half(a * half(3.1f)))) + a);
    for (float v : {out["z"].f32()[i], out["reshaped"].f32()[i], out["wide"].f32()[i], stored[i]}) {
      notHalf += v != half(v);
      // Allows 0.002, relative for values above 1. Neighbouring fp16 values between 1 and 2 are
      // about 0.001 apart, so a result may be some two steps away from rounding at every
      // operation.
      far += std::fabs(v - expected) > 2e-3f * std::max(1.0f, std::fabs(expected));
    }
    // Integers must match exactly, because truncation shows whether the rounded value was read.
    // 1000.3 is 1000.5 in fp16; with a = 1.5 the product is 1500.75, which truncates to 1500,
    // while its fp16 value 1501 gives 1501.
    wrongInteger += out["whole"].i32()[i] != static_cast<int32_t>(half(a * half(1000.3f)));
  }
  EXPECT_EQ(out["wide"].dataType(), DataType::fp32);
  EXPECT_EQ(notHalf, 0);
  EXPECT_EQ(far, 0);
  EXPECT_EQ(wrongInteger, 0);
}

// Operations that jump at a threshold read the fp16 values the program would have made:
// 0.1 in fp16 times 10 is 0.99976 unrounded, 1 in fp16.
TEST(KernelTests, Fp16ThresholdOperationsReadRoundedValues) {
  ScratchDirectory dir;
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp16, {1, 1});
  auto ten = f.op("mul", {{"x", x}, {"y", f.scalar(10.0f, DataType::fp16)}});
  f.output(f.op("floor", {{"x", ten}}), "floored");
  // Uses a product of its own and not `ten`, so each of the two threshold operations is fed
  // directly by a multiplication that nothing else reads.
  f.output(f.op("greater_equal", {{"x", f.op("mul", {{"x", x}, {"y", f.scalar(10.0f, DataType::fp16)}})},
                                  {"y", f.scalar(1.0f, DataType::fp16)}}),
           "reached");
  auto program = LoadedProgram::load(builder.write(dir.file("m.mlmodelc")), {"", 1});
  Tensor input = Tensor::zeros(DataType::fp16, {1, 1});
  // Stores 0.1 already rounded to fp16, about 0.099976, so the only rounding left to test is that
  // of the product.
  input.f32()[0] = halfToFloat(floatToHalf(0.1f));
  auto feed = [&](const std::string&) -> const Tensor* { return &input; };
  std::map<std::string, Tensor> out;
  for (auto& o : program->predict(feed, nullptr)) out[o.name] = o.value.clone();
  // Without rounding, the floor of 0.99976 would be 0, and the comparison with 1 below would be
  // false.
  EXPECT_EQ(out["floored"].f32()[0], 1.0f);
  EXPECT_TRUE(out["reached"].number(0) != 0);
}

TEST(KernelTests, UnaryMathMatchesTheLibrary) {
  // The range lies inside the domain of every function listed: above 0 for log, sqrt and the
  // reciprocals, and below 1 for asin, acos and atanh.
  Tensor x = randomTensor({4, 33}, 7, 0.05f, 0.95f);
  struct Row { const char* op; std::function<double(double)> f; };
  // The graphs pass no epsilon, so the small terms for rsqrt, inverse and log stand for the
  // operations' defaults. They matter: at 0.05 the 1e-4 of inverse changes 20 to about 19.96, far
  // more than the tolerance.
  const Row rows[] = {
      {"abs", [](double v) { return std::fabs(v); }}, {"sign", [](double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }},
      {"square", [](double v) { return v * v; }}, {"exp2", [](double v) { return std::exp2(v); }},
      {"exp", [](double v) { return std::exp(v); }}, {"tanh", [](double v) { return std::tanh(v); }},
      {"sqrt", [](double v) { return std::sqrt(v); }}, {"erf", [](double v) { return std::erf(v); }},
      {"sin", [](double v) { return std::sin(v); }}, {"cos", [](double v) { return std::cos(v); }},
      {"tan", [](double v) { return std::tan(v); }}, {"sinh", [](double v) { return std::sinh(v); }},
      {"cosh", [](double v) { return std::cosh(v); }}, {"asin", [](double v) { return std::asin(v); }},
      {"acos", [](double v) { return std::acos(v); }}, {"atan", [](double v) { return std::atan(v); }},
      {"atanh", [](double v) { return std::atanh(v); }}, {"ceil", [](double v) { return std::ceil(v * 4); }},
      {"floor", [](double v) { return std::floor(v * 4); }}, {"round", [](double v) { return std::nearbyint(v * 4); }},
      {"rsqrt", [](double v) { return 1 / std::sqrt(v + 1e-12); }}, {"inverse", [](double v) { return 1 / (v + 1e-4); }},
      {"log", [](double v) { return std::log(v + 1e-45); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    // Between 0.05 and 0.95 the rounding operations would give only 0 or 1, so their input is
    // multiplied by 4. The formulas of these rows multiply by 4 themselves, because the expected
    // values are computed from the unscaled x.
    const bool scaled = std::string(r.op) == "ceil" || std::string(r.op) == "floor" || std::string(r.op) == "round";
    Tensor in = scaled ? filled(DataType::fp32, x.shape(), [&](int64_t i) { return x.f32()[i] * 4; }) : x;
    Tensor out = one([&](ModelFunctionBuilder& f) { return f.op(r.op, {{"x", f.input("x", DataType::fp32, x.shape())}}); },
                     {{"x", in}});
    Tensor expected = filled(DataType::fp32, x.shape(), [&](int64_t i) { return r.f(x.f32()[i]); });
    EXPECT_TRUE(closeTensors(out, expected, 2e-6));
  }
}

TEST(KernelTests, ActivationsMatchTheirFormulas) {
  Tensor x = randomTensor({2, 3, 17}, 8, -4, 4);
  const double s2pi = std::sqrt(2 / M_PI);
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  // A row without a mode leaves that argument out of the call. gelu appears once for each of its
  // three modes, since each has its own formula.
  struct Row {
    const char* op;
    std::vector<std::pair<const char*, float>> params;
    std::function<double(double)> f;
    const char* mode = nullptr;
  };
  const Row rows[] = {
      {"relu", {}, [](double v) { return std::max(v, 0.0); }},
      {"relu6", {}, [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
      {"sigmoid", {}, sig},
      {"silu", {}, [&](double v) { return v * sig(v); }},
      {"softsign", {}, [](double v) { return v / (1 + std::fabs(v)); }},
      {"softplus", {}, [](double v) { return std::log1p(std::exp(v)); }},
      {"gelu", {}, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }, "EXACT"},
      {"gelu", {}, [&](double v) { return 0.5 * v * (1 + std::tanh(s2pi * (v + 0.044715 * v * v * v))); }, "TANH_APPROXIMATION"},
      {"gelu", {}, [&](double v) { return v * sig(1.702 * v); }, "SIGMOID_APPROXIMATION"},
      {"leaky_relu", {{"alpha", 0.1f}}, [](double v) { return v >= 0 ? v : 0.1 * v; }},
      {"elu", {{"alpha", 0.7f}}, [](double v) { return v > 0 ? v : 0.7 * (std::exp(v) - 1); }},
      {"clamped_relu", {{"alpha", 0.1f}, {"beta", 2.0f}}, [](double v) { return std::min(2.0, v >= 0 ? v : 0.1 * v); }},
      {"linear_activation", {{"alpha", 2.0f}, {"beta", -1.0f}}, [](double v) { return 2 * v - 1; }},
      {"scaled_tanh", {{"alpha", 2.0f}, {"beta", 0.5f}}, [](double v) { return 2 * std::tanh(0.5 * v); }},
      {"sigmoid_hard", {{"alpha", 0.2f}, {"beta", 0.5f}}, [](double v) { return std::clamp(0.2 * v + 0.5, 0.0, 1.0); }},
      {"thresholded_relu", {{"alpha", 1.0f}}, [](double v) { return v >= 1 ? v : 0; }},
      {"clip", {{"alpha", -1.0f}, {"beta", 0.5f}}, [](double v) { return std::clamp(v, -1.0, 0.5); }},
      {"threshold", {{"alpha", 0.25f}}, [](double v) { return std::max(v, 0.25); }},
  };
  for (const Row& r : rows) {
    std::string label = r.op;
    if (r.mode) label.append(" ").append(r.mode);
    SCOPED_TRACE(label);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      // x comes first, then the row's parameters as scalars under their own names, then the mode
      // if there is one. A new activation with scalar parameters needs only a row in the table.
      std::vector<Arg> args = {{"x", f.input("x", DataType::fp32, x.shape())}};
      for (const auto& [name, value] : r.params) args.emplace_back(name, f.scalar(value));
      if (r.mode) args.emplace_back("mode", f.text(r.mode));
      return f.op(r.op, args);
    }, {{"x", x}});
    // The formulas run in double precision on the same float inputs, so the tolerance of 2e-6
    // covers the float kernels' own error.
    EXPECT_TRUE(closeTensors(out, filled(DataType::fp32, x.shape(), [&](int64_t i) { return r.f(x.f32()[i]); }), 2e-6));
  }
  // Per-channel forms on axis 1.
  Tensor alpha = filled(DataType::fp32, {3}, [](int64_t i) { return 0.1 * (i + 1); });
  Tensor beta = filled(DataType::fp32, {3}, [](int64_t i) { return 0.5 + i; });
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, x.shape());
    auto a = f.constant(alpha), b = f.constant(beta);
    return std::vector<BuilderValue>{f.op("prelu", {{"x", in}, {"alpha", a}}),
                                     f.op("softplus_parametric", {{"x", in}, {"alpha", a}, {"beta", b}})};
  }, {{"x", x}});
  for (int64_t i = 0; i < x.count(); ++i) {
    // x is [2, 3, 17], so i / 17 counts rows over both entries and the remainder by 3 is the
    // channel. Element 60 is in row 3, which is channel 0 of the second entry.
    const int64_t ch = (i / 17) % 3;
    const double v = x.f32()[i];
    EXPECT_NEAR(outs[0].f32()[i], v >= 0 ? v : alpha.f32()[ch] * v, 1e-6);
    EXPECT_NEAR(outs[1].f32()[i], alpha.f32()[ch] * std::log1p(std::exp(beta.f32()[ch] * v)), 1e-5);
  }
}

TEST(KernelTests, SoftmaxOnAnInnerAndTheLastAxis) {
  // [outer, length, inner]: inner axes narrower and wider than the positions taken at once
  // (whole blocks and a partial one), and last axes shorter and longer than a vector, one
  // vector exactly, and pairs of vectors, a single one and a partial one.
  struct Case { int64_t outer, length, inner; };
  for (const Case& c : {Case{2, 5, 3}, Case{2, 16, 150}, Case{3, 7, 1}, Case{3, 37, 1}, Case{2, 16, 1}, Case{4, 83, 1}}) {
    SCOPED_TRACE(c.length);
    // With an inner size of 1 the trailing axis is dropped, so axis 1 becomes the last one. This
    // is how the same table reaches both the inner-axis and the last-axis case.
    const Shape shape = c.inner == 1 ? Shape{c.outer, c.length} : Shape{c.outer, c.length, c.inner};
    Tensor x = randomTensor(shape, 9, -5, 5);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op("softmax", {{"x", f.input("x", DataType::fp32, x.shape())}, {"axis", f.scalar(1)}});
    }, {{"x", x}});
    for (int64_t n = 0; n < c.outer; ++n) {
      for (int64_t k = 0; k < c.inner; ++k) {
        // Flat index of position j along the softmax axis, for a fixed outer entry n and inner
        // position k. Neighbouring positions are c.inner elements apart.
        auto at = [&](int64_t j) { return (n * c.length + j) * c.inner + k; };
        double sum = 0;
        // Sums the exponentials directly, without first subtracting the maximum. That is accurate
        // here because the inputs stay between -5 and 5.
        for (int64_t j = 0; j < c.length; ++j) sum += std::exp(x.f32()[at(j)]);
        for (int64_t j = 0; j < c.length; ++j) EXPECT_NEAR(out.f32()[at(j)], std::exp(x.f32()[at(j)]) / sum, 1e-6);
      }
    }
  }
}

TEST(KernelTests, ReductionsOverSeveralAxes) {
  const Shape s = {3, 4, 5};
  // All values are positive, so the L1 norm is the plain sum and the logarithm of the sum is
  // defined. With negative values the reduce_l1_norm row would need absolute values.
  Tensor x = randomTensor(s, 10, 0.1f, 2.0f);
  struct Row { const char* op; std::function<double(const std::vector<double>&)> f; };
  auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  const Row rows[] = {
      {"reduce_sum", sum},
      {"reduce_mean", [&](const std::vector<double>& v) { return sum(v) / v.size(); }},
      {"reduce_max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }},
      {"reduce_min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }},
      {"reduce_prod", [](const std::vector<double>& v) { double p = 1; for (double e : v) p *= e; return p; }},
      {"reduce_l1_norm", sum},
      {"reduce_l2_norm", [](const std::vector<double>& v) { double q = 0; for (double e : v) q += e * e; return std::sqrt(q); }},
      {"reduce_log_sum", [&](const std::vector<double>& v) { return std::log(sum(v)); }},
      {"reduce_log_sum_exp", [](const std::vector<double>& v) { double q = 0; for (double e : v) q += std::exp(e); return std::log(q); }},
      {"reduce_sum_square", [](const std::vector<double>& v) { double q = 0; for (double e : v) q += e * e; return q; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      // The axis -1 counts from the end and means axis 2. Reducing axes 0 and 2 with keep_dims
      // leaves [1, 4, 1], each element made from 3 * 5 = 15 values that are not next to each other
      // in memory.
      return f.op(r.op, {{"x", f.input("x", DataType::fp32, s)}, {"axes", f.ints({0, -1})}, {"keep_dims", f.boolean(true)}});
    }, {{"x", x}});
    ASSERT_EQ(out.shape(), (Shape{1, 4, 1}));
    for (int64_t j = 0; j < 4; ++j) {
      std::vector<double> v;
      for (int64_t i = 0; i < 3; ++i) {
        for (int64_t k = 0; k < 5; ++k) v.push_back(x.f32()[(i * 4 + j) * 5 + k]);
      }
      // The tolerance is absolute for results up to 1 and relative above that, as sums of 15
      // values grow well past 1.
      EXPECT_NEAR(out.f32()[j], r.f(v), 1e-4 * std::max(1.0, std::fabs(r.f(v))));
    }
  }
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, s);
    return std::vector<BuilderValue>{f.op("reduce_argmax", {{"x", in}, {"axis", f.scalar(1)}}),
                                     f.op("reduce_argmin", {{"x", in}, {"axis", f.scalar(1)}, {"keep_dims", f.boolean(true)}})};
  }, {{"x", x}});
  // Without keep_dims the reduced axis disappears, giving [3, 5]; with it the axis stays with size
  // 1. The elements lie in the same order either way, so both are read at i * 5 + k below.
  EXPECT_EQ(outs[0].shape(), (Shape{3, 5}));
  EXPECT_EQ(outs[1].shape(), (Shape{3, 1, 5}));
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t k = 0; k < 5; ++k) {
      int64_t best = 0, worst = 0;
      for (int64_t j = 1; j < 4; ++j) {
        // The strict comparison keeps the lowest index among equal values.
        if (x.f32()[(i * 4 + j) * 5 + k] > x.f32()[(i * 4 + best) * 5 + k]) best = j;
        if (x.f32()[(i * 4 + j) * 5 + k] < x.f32()[(i * 4 + worst) * 5 + k]) worst = j;
      }
      EXPECT_EQ(outs[0].i32()[i * 5 + k], best);
      EXPECT_EQ(outs[1].i32()[i * 5 + k], worst);
    }
  }
}

// --- linear algebra ---

// Naive batched matmul of [.., m, k] x [.., k, n] with NumPy batch broadcasting.
Tensor naiveMatmul(const Tensor& a, const Tensor& b, bool ta, bool tb) {
  const Shape& sa = a.shape();
  const Shape& sb = b.shape();
  // Transposing swaps the roles of the last two axes: with ta, a is stored as [k, m]. Both
  // operands need at least two dimensions, because the last two are split off from the batch axes.
  const int64_t m = ta ? sa[sa.size() - 1] : sa[sa.size() - 2], k = ta ? sa[sa.size() - 2] : sa.back();
  const int64_t n = tb ? sb[sb.size() - 2] : sb.back();
  Shape batch = broadcastShapesForTest(Shape(sa.begin(), sa.end() - 2), Shape(sb.begin(), sb.end() - 2));
  Shape out = batch;
  out.push_back(m);
  out.push_back(n);
  return filled(DataType::fp32, out, [&](int64_t i) {
    auto idx = unravel(i, out);
    // The output's batch coordinates serve for both operands. broadcastAt fits them to an operand
    // with fewer batch axes or with axes of size 1: [2, 1, 4, 6] times [3, 6, 5] gives [2, 3, 4,
    // 5].
    std::vector<int64_t> ia(idx.begin(), idx.end() - 2), ib = ia;
    double s = 0;
    for (int64_t p = 0; p < k; ++p) {
      std::vector<int64_t> pa = ia, pb = ib;
      // The row comes from the output index and p runs along the shared axis; a transposed operand
      // takes the two in the opposite order.
      pa.push_back(ta ? p : idx[idx.size() - 2]);
      pa.push_back(ta ? idx[idx.size() - 2] : p);
      pb.push_back(tb ? idx.back() : p);
      pb.push_back(tb ? p : idx.back());
      s += broadcastAt(a, pa) * broadcastAt(b, pb);
    }
    return s;
  });
}

TEST(KernelTests, LinearMatmulAndEinsum) {
  Tensor x = randomTensor({2, 3, 8}, 11), w = randomTensor({5, 8}, 12), bias = randomTensor({5}, 13);
  Tensor lin = one([&](ModelFunctionBuilder& f) {
    return f.op("linear", {{"x", f.input("x", DataType::fp32, x.shape())}, {"weight", f.constant(w)}, {"bias", f.constant(bias)}});
  }, {{"x", x}});
  // The weight is stored as [outputs, inputs], so output i % 5 uses the weight row starting at (i
  // % 5) * 8, and i / 5 is the row of x counted over both leading axes.
  EXPECT_TRUE(closeTensors(lin, filled(DataType::fp32, {2, 3, 5}, [&](int64_t i) {
    double s = bias.f32()[i % 5];
    for (int64_t k = 0; k < 8; ++k) s += x.f32()[(i / 5) * 8 + k] * w.f32()[(i % 5) * 8 + k];
    return s;
  }), 1e-5));

  struct Case { Shape a, b; bool ta, tb; };
  // The second case transposes both operands and gives only one of them a batch axis: [6, 4]
  // becomes 4 by 6, [2, 5, 6] becomes 6 by 5, and the result is [2, 4, 5].
  const Case cases[] = {{{2, 1, 4, 6}, {3, 6, 5}, false, false}, {{6, 4}, {2, 5, 6}, true, true}, {{4, 6}, {6, 5}, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeText(c.a) + shapeText(c.b));
    Tensor a = randomTensor(c.a, 14), b = randomTensor(c.b, 15);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op("matmul", {{"x", f.input("a", DataType::fp32, c.a)}, {"y", f.input("b", DataType::fp32, c.b)},
                             {"transpose_x", f.boolean(c.ta)}, {"transpose_y", f.boolean(c.tb)}});
    }, {{"a", a}, {"b", b}});
    EXPECT_TRUE(closeTensors(out, naiveMatmul(a, b, c.ta, c.tb), 1e-5));
  }
  // Vector operands lose their added dimension.
  Tensor v = randomTensor({6}, 16), m = randomTensor({6, 3}, 17);
  Tensor vm = one([&](ModelFunctionBuilder& f) {
    return f.op("matmul", {{"x", f.input("v", DataType::fp32, {6})}, {"y", f.input("m", DataType::fp32, {6, 3})}});
  }, {{"v", v}, {"m", m}});
  // The vector acts as a single row, and the axis of size 1 added for it is gone from the result:
  // [3], not [1, 3].
  EXPECT_EQ(vm.shape(), (Shape{3}));

  Tensor p = randomTensor({2, 3, 4, 5}, 18), q = randomTensor({2, 5, 4, 6}, 19);
  Tensor e = one([&](ModelFunctionBuilder& f) {
    return f.op("einsum", {{"values", std::vector<BuilderValue>{f.input("p", DataType::fp32, p.shape()), f.input("q", DataType::fp32, q.shape())}},
                           {"equation", f.text("nchw,nwhu->nchu")}});
  }, {{"p", p}, {"q", q}});
  // Only w is missing from the result, so the sum runs over its five values. h is in both operands
  // and in the result, so it is matched and not summed. In q the w axis comes before h, which the
  // index order below follows.
  EXPECT_TRUE(closeTensors(e, filled(DataType::fp32, {2, 3, 4, 6}, [&](int64_t i) {
    auto idx = unravel(i, {2, 3, 4, 6});
    double s = 0;
    for (int64_t w5 = 0; w5 < 5; ++w5) {
      s += p.f32()[ravel({idx[0], idx[1], idx[2], w5}, p.shape())] * q.f32()[ravel({idx[0], w5, idx[2], idx[3]}, q.shape())];
    }
    return s;
  }), 1e-5));
}

TEST(KernelTests, SingleRowProductsMatchTheLoopInEveryTransposition) {
  // One row (a decoding step) takes the matrix-vector path; the larger cases are also split over
  // the two threads by columns.
  struct Case { Shape a, b; bool ta, tb; };
  // A [6, 1] operand with transpose_x is also one row, so the transposed forms reach the same
  // path. The third-row case adds a batch of three single rows.
  const Case cases[] = {
      {{1, 6}, {6, 5}, false, false}, {{6, 1}, {6, 5}, true, false}, {{1, 6}, {5, 6}, false, true},
      {{6, 1}, {5, 6}, true, true},   {{3, 1, 7}, {3, 7, 4}, false, false},
      {{1, 512}, {512, 1100}, false, false}, {{1, 512}, {1100, 512}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeText(c.a) + shapeText(c.b));
    Tensor a = randomTensor(c.a, 21), b = randomTensor(c.b, 22);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op("matmul", {{"x", f.input("a", DataType::fp32, c.a)}, {"y", f.input("b", DataType::fp32, c.b)},
                             {"transpose_x", f.boolean(c.ta)}, {"transpose_y", f.boolean(c.tb)}});
    }, {{"a", a}, {"b", b}});
    // The tolerance is wider than for the small products above because the largest cases add up
    // 512 terms in single precision.
    EXPECT_TRUE(closeTensors(out, naiveMatmul(a, b, c.ta, c.tb), 1e-4));
  }
  // With a bias the product adds to it.
  Tensor x = randomTensor({1, 640}, 23), w = randomTensor({900, 640}, 24), bias = randomTensor({900}, 25);
  Tensor lin = one([&](ModelFunctionBuilder& f) {
    return f.op("linear", {{"x", f.input("x", DataType::fp32, x.shape())}, {"weight", f.constant(w)}, {"bias", f.constant(bias)}});
  }, {{"x", x}});
  // There is only one row, so i is the output feature itself and selects both its bias and its row
  // of the weight.
  EXPECT_TRUE(closeTensors(lin, filled(DataType::fp32, {1, 900}, [&](int64_t i) {
    double s = bias.f32()[i];
    for (int64_t k = 0; k < 640; ++k) s += x.f32()[k] * w.f32()[i * 640 + k];
    return s;
  }), 1e-4));
}

// A feed-forward block: the first linear layer absorbs its gelu, the second the residual add;
// both are large enough to run in row chunks of two sizes.
TEST(KernelTests, LinearLayersFuseActivationAndResidual) {
  const int64_t rows = 200, width = 64, hidden = 96;
  Tensor x = randomTensor({1, rows, width}, 90), w1 = randomTensor({hidden, width}, 91, -0.2f, 0.2f);
  Tensor b1 = randomTensor({hidden}, 92), w2 = randomTensor({width, hidden}, 93, -0.2f, 0.2f), b2 = randomTensor({width}, 94);
  Tensor out = one([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, x.shape());
    auto h = f.op("gelu", {{"x", f.op("linear", {{"x", in}, {"weight", f.constant(w1)}, {"bias", f.constant(b1)}})}});
    // The input is used twice, by the first layer and by this addition, so it has to stay intact
    // until the second product has been added to it.
    return f.op("add", {{"x", in}, {"y", f.op("linear", {{"x", h}, {"weight", f.constant(w2)}, {"bias", f.constant(b2)}})}});
  }, {{"x", x}});
  std::vector<double> h(static_cast<size_t>(rows * hidden));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t o = 0; o < hidden; ++o) {
      double s = b1.f32()[o];
      for (int64_t k = 0; k < width; ++k) s += x.f32()[r * width + k] * w1.f32()[o * width + k];
      // Applies the exact form of gelu, through erf, because the graph gives no mode. The hidden
      // values stay in double precision so that the reference adds little error of its own.
      h[static_cast<size_t>(r * hidden + o)] = 0.5 * s * (1 + std::erf(s / std::sqrt(2.0)));
    }
  }
  EXPECT_TRUE(closeTensors(out, filled(DataType::fp32, x.shape(), [&](int64_t i) {
    const int64_t r = i / width, o = i % width;
    // Starts from the bias plus the residual input, then adds the product. A fused layer that
    // overwrote the residual instead of adding to it would miss the x term.
    double s = b2.f32()[o] + x.f32()[i];
    for (int64_t k = 0; k < hidden; ++k) s += h[static_cast<size_t>(r * hidden + k)] * w2.f32()[o * hidden + k];
    return s;
  }), 1e-5));
}

// Products of tens of millions of multiply-adds over a few hundred rows run as one primitive with
// a team of threads: the same values as one thread, with a bias, activation and residual fused
// into a linear layer, and as a matmul by a constant matrix.
TEST(KernelTests, LargeProductsOfFewRowsMatchOneThread) {
  // The first layer takes 200 * 512 * 768, about 79 million multiply-adds. Shrinking these sizes
  // could move the test off the path it is meant for while it still passes.
  const int64_t rows = 200, width = 512, hidden = 768;
  Tensor w1 = randomTensor({hidden, width}, 95, -0.05f, 0.05f), b1 = randomTensor({hidden}, 96);
  Tensor w2 = randomTensor({width, hidden}, 97, -0.05f, 0.05f), m = randomTensor({width, hidden}, 98, -0.05f, 0.05f);
  ModelBuilder builder;
  auto& f = builder.function();
  auto in = f.input("x", DataType::fp32, {1, rows, width});
  auto h = f.op("gelu", {{"x", f.op("linear", {{"x", in}, {"weight", f.constant(w1)}, {"bias", f.constant(b1)}})}});
  auto y = f.op("add", {{"x", in}, {"y", f.op("linear", {{"x", h}, {"weight", f.constant(w2)}})}});
  f.output(y, "y");
  // y is returned and also feeds this product, so the residual result has to be complete before
  // the matmul reads it.
  f.output(f.op("matmul", {{"x", y}, {"y", f.constant(m)}}), "z");
  const std::map<std::string, Tensor> feeds = {{"x", randomTensor({1, rows, width}, 99)}};
  testing::ScratchDirectory dir;
  const std::string path = builder.write(dir.file("model.mlmodelc"));
  // The reference is the same written model loaded with one thread, not a plain loop, so this test
  // shows only that the thread counts agree. The loops in the tests around it check the values
  // themselves.
  auto expected = testing::predict(*LoadedProgram::load(path, {"", 1}), feeds);
  auto actual = testing::predict(*LoadedProgram::load(path, {"", 4, 0}), feeds);
  for (const char* name : {"y", "z"}) EXPECT_TRUE(closeTensors(actual.at(name), expected.at(name), 1e-5)) << name;
}

// Products big enough to be split over the pool, on computed operands (every item in row pieces)
// and on a constant right operand (packed once, as a linear layer), in every transposition and
// with broadcast batch dimensions.
TEST(KernelTests, LargeMatmulsMatchTheLoop) {
  // constantB decides whether b enters as a constant in the program or as an input at run time,
  // which selects between the two paths described above.
  struct Case { Shape a, b; bool ta, tb, constantB; };
  const Case cases[] = {
      {{2, 1, 40, 24}, {3, 24, 36}, false, false, false}, {{24, 40}, {2, 36, 24}, true, true, false},
      {{1, 200, 48}, {1, 48, 160}, false, false, false},  {{2, 64, 90}, {2, 50, 64}, true, true, false},
      {{3, 70, 64}, {64, 80}, false, false, true},        {{70, 64}, {80, 64}, false, true, true},
      {{64, 70}, {64, 80}, true, false, true},            {{2, 3, 20, 64}, {80, 64}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeText(c.a) + shapeText(c.b) + (c.constantB ? " constant" : ""));
    Tensor a = randomTensor(c.a, 31), b = randomTensor(c.b, 32);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      // The same random values are used either way, so one reference serves both forms. Only a
      // constant b is known when the program is loaded.
      return f.op("matmul", {{"x", f.input("a", DataType::fp32, c.a)}, {"y", c.constantB ? f.constant(b) : f.input("b", DataType::fp32, c.b)},
                             {"transpose_x", f.boolean(c.ta)}, {"transpose_y", f.boolean(c.tb)}});
    }, {{"a", a}, {"b", b}});
    EXPECT_TRUE(closeTensors(out, naiveMatmul(a, b, c.ta, c.tb), 1e-5));
  }
  // A vector times a constant matrix: one row through the packed product.
  Tensor v = randomTensor({64}, 33), m = randomTensor({64, 80}, 34);
  Tensor vm = one([&](ModelFunctionBuilder& f) {
    return f.op("matmul", {{"x", f.input("v", DataType::fp32, {64})}, {"y", f.constant(m)}});
  }, {{"v", v}});
  // naiveMatmul needs two dimensions for each operand, so the vector is given as [1, 64] and the
  // [1, 80] result is reshaped to the [80] that the operation returns.
  EXPECT_TRUE(closeTensors(vm, naiveMatmul(v.reshaped({1, 64}), m, false, false).reshaped({80}), 1e-5));
}

// Two-operand einsum against a direct sum over every letter (size-1 letters broadcast).
TEST(KernelTests, EinsumEquationsMatchTheDirectSum) {
  struct Case { std::string equation; Shape a, b; };
  // Between them the equations sum over a last, a middle and a first axis, and reorder the result.
  // In two of them an operand has a letter of size 1: b in "bij,bjk->bki", where it is broadcast
  // to 3, and i in "ik,kj->ji".
  const Case cases[] = {
      {"bhld,bhsd->bhls", {1, 4, 40, 16}, {1, 4, 50, 16}},
      {"bhls,bhsd->blhd", {2, 3, 30, 40}, {2, 3, 40, 8}},
      {"bij,jk->bik", {3, 20, 24}, {24, 18}},
      {"bij,bjk->bki", {1, 20, 24}, {3, 24, 18}},
      {"ik,kj->ji", {1, 5}, {5, 7}},
      {"bki,bkj->bij", {2, 24, 30}, {2, 24, 20}},
      {"kbi,bjk->bij", {24, 2, 30}, {2, 20, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    Tensor a = randomTensor(c.a, 35), b = randomTensor(c.b, 36);
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op("einsum", {{"values", std::vector<BuilderValue>{f.input("a", DataType::fp32, c.a), f.input("b", DataType::fp32, c.b)}},
                             {"equation", f.text(c.equation)}});
    }, {{"a", a}, {"b", b}});
    const std::string left = c.equation.substr(0, c.equation.find(','));
    // Takes what lies between the comma and the arrow. For "ik,kj->ji" the comma is at 2 and the
    // dash at 5, which gives two letters, "kj". The equation must have no spaces and exactly two
    // operands.
    const std::string right = c.equation.substr(left.size() + 1, c.equation.find('-') - left.size() - 1);
    const std::string result = c.equation.substr(c.equation.find('>') + 1);
    std::string letters;
    std::map<char, int64_t> size;
    for (size_t i = 0; i < left.size() + right.size(); ++i) {
      const char ch = i < left.size() ? left[i] : right[i - left.size()];
      const int64_t n = i < left.size() ? c.a[i] : c.b[i - left.size()];
      // Has to come before the next line, because size[ch] inserts the letter and count() would
      // then always find it. The letters are kept in order of first appearance, which fixes the
      // order of the loop's coordinates.
      if (!size.count(ch)) letters += ch;
      // Taking the larger size lets a letter of size 1 follow the other operand: b is 1 and 3 in
      // "bij,bjk->bki" and becomes 3.
      size[ch] = std::max(size[ch], n);
    }
    Shape resultShape, all;
    for (char ch : result) resultShape.push_back(size[ch]);
    for (char ch : letters) all.push_back(size[ch]);
    Tensor expected = Tensor::zeros(DataType::fp32, resultShape);
    auto indexOf = [&](const std::vector<int64_t>& at, const std::string& of, const Shape& shape) {
      std::vector<int64_t> idx;
      // Looks up the coordinate of each of the tensor's letters in the full assignment. An axis of
      // size 1 is read at 0 whatever the coordinate, which is what broadcasts it.
      for (size_t d = 0; d < of.size(); ++d) idx.push_back(shape[d] == 1 ? 0 : at[letters.find(of[d])]);
      return ravel(idx, shape);
    };
    for (int64_t i = 0; i < elementCount(all); ++i) {
      const std::vector<int64_t> at = unravel(i, all);
      // Visits every combination of all letters and adds one product each time. Combinations that
      // differ only in a letter missing from the result land on the same element, which forms the
      // sum, so `expected` has to start at zero. "ik,kj->ji" adds 1 * 5 * 7 = 35 products into 7
      // elements.
      expected.f32()[indexOf(at, result, resultShape)] +=
          a.f32()[indexOf(at, left, c.a)] * b.f32()[indexOf(at, right, c.b)];
    }
    EXPECT_TRUE(closeTensors(out, expected, 1e-5));
  }
}

}  // namespace
}  // namespace platform::mil
