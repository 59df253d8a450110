/*
 * Small hand-computed inputs pin down the vector routines: elementwise operations, reductions,
 * maximum search, matrix product, block copy, exponential and logarithm. Strided calls are given
 * buffers whose gaps hold marker values, so reading or writing the wrong slot shows up in the
 * result. Most expected values are exact in single precision and are compared with plain equality.
 * Empty input, NaN and infinities have their own expectations, which callers may come to rely on.
 */
#include "Numerics/VDSP.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Numerics/VForce.h"

namespace {

using namespace platform;

// Inputs read with stride 2 (the odd positions are poison), outputs written with stride 2.
const std::vector<float> kA = {1, 99, -2, 99, 3.5f, 99};
// Element i sits at index 2i, so kA reads as 1, -2, 3.5 and kB as 4, 0.5, -1.
const std::vector<float> kB = {4, 99, 0.5f, 99, -1, 99};

TEST(VDSPTests, ElementwiseOperationsHonourStrides) {
  struct Case {
    const char* name;
    // The lambdas convert to a plain function pointer only because they capture nothing; kA and kB
    // are reachable as namespace-scope constants.
    void (*run)(float* out);
    std::vector<float> expected;
  };
  // The names encode the formulas: vsma is a · s + b, so its second element is -2 · 3 + 0.5 =
  // -5.5. In vmma two products are added, 1 · 1 + 4 · 4 = 17 for the first. With vthr, values
  // below the threshold become the threshold, so -2 turns into 1.
  const Case cases[] = {
      {"vsmul", [](float* c) { vDSP_vsmul(kA.data(), 2, 2.0f, c, 2, 3); }, {2, -4, 7}},
      {"vsadd", [](float* c) { vDSP_vsadd(kA.data(), 2, 1.0f, c, 2, 3); }, {2, -1, 4.5f}},
      {"vsma",
       [](float* c) { vDSP_vsma(kA.data(), 2, 3.0f, kB.data(), 2, c, 2, 3); },
       {7, -5.5f, 9.5f}},
      {"vmul", [](float* c) { vDSP_vmul(kA.data(), 2, kB.data(), 2, c, 2, 3); }, {4, -1, -3.5f}},
      {"vadd", [](float* c) { vDSP_vadd(kA.data(), 2, kB.data(), 2, c, 2, 3); }, {5, -1.5f, 2.5f}},
      {"vsq", [](float* c) { vDSP_vsq(kA.data(), 2, c, 2, 3); }, {1, 4, 12.25f}},
      {"vmma",
       [](float* c) { vDSP_vmma(kA.data(), 2, kA.data(), 2, kB.data(), 2, kB.data(), 2, c, 2, 3); },
       {17, 4.25f, 13.25f}},
      {"vsmsa", [](float* c) { vDSP_vsmsa(kA.data(), 2, 0.25f, 1.0f, c, 2, 3); }, {1.25f, 0.5f, 1.875f}},
      {"vthr", [](float* c) { vDSP_vthr(kA.data(), 2, 1.0f, c, 2, 3); }, {1, 1, 3.5f}},
      {"vclr", [](float* c) { vDSP_vclr(c, 2, 3); }, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(6, 7.0f);
    c.run(out.data());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[2 * i], c.expected[i]) << i;
    // The odd slots must still hold the fill value, which a routine ignoring the output stride
    // would overwrite.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[2 * i + 1], 7.0f) << "gap " << i;
  }
}

TEST(VDSPTests, ReductionsHonourStridesAndEmptyInput) {
  EXPECT_EQ(vDSP_dotpr(kA.data(), 2, kB.data(), 2, 3), 4 - 1 - 3.5f);
  EXPECT_EQ(vDSP_sve(kA.data(), 2, 3), 2.5f);
  EXPECT_EQ(vDSP_svesq(kA.data(), 2, 3), 17.25f);
  // The root is rounded, so this check allows a few units in the last place.
  EXPECT_FLOAT_EQ(vDSP_rmsqv(kA.data(), 2, 3), std::sqrt(17.25f / 3));
  EXPECT_EQ(vDSP_dotpr(kA.data(), 1, kB.data(), 1, 0), 0.0f);
  // Without a special case the mean of no elements would be 0/0, a NaN; zero is required instead.
  EXPECT_EQ(vDSP_rmsqv(kA.data(), 1, 0), 0.0f);
}

TEST(VDSPTests, MaximumWithIndexKeepsTheFirstOfEqualMaxima) {
  const float nan = std::nanf("");
  const std::vector<float> values = {nan, 2, 5, 1, 5, 5};
  // The leading NaN must not become the running best, because no later comparison against it would
  // succeed.
  const MaximumWithIndex all = vDSP_maxvi(values.data(), 1, values.size());
  EXPECT_EQ(all.value, 5.0f);
  EXPECT_EQ(all.index, 2u);
  // Stride 2 sees nan, 5, 5: element index 1, not memory index 2.
  const MaximumWithIndex strided = vDSP_maxvi(values.data(), 2, 3);
  EXPECT_EQ(strided.value, 5.0f);
  EXPECT_EQ(strided.index, 1u);
  const MaximumWithIndex empty = vDSP_maxvi(values.data(), 1, 0);
  EXPECT_EQ(empty.value, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(empty.index, 0u);
  const float lows[] = {-std::numeric_limits<float>::infinity(), -3};
  // An infinity at index 0 must still give way to the finite -3 after it.
  EXPECT_EQ(vDSP_maxvi(lows, 1, 2).index, 1u);
}

TEST(VDSPTests, MaximumWithIndexOfLongRunsMatchesTheElementwiseScan) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> values;
    float value;
    std::size_t index;
  };
  // The peaks at 9, 20 and 33 are far apart, so a search that works in blocks must still settle on
  // the lowest index when combining them. The lengths 37, 29, 19 and 23 are odd and leave a
  // remainder for any even block width.
  std::vector<float> ties(37, 1.0f);
  ties[20] = 4.0f;
  ties[9] = 4.0f;
  ties[33] = 4.0f;
  std::vector<float> nanFirst(29, -2.0f);
  nanFirst[0] = nan;
  nanFirst[17] = nan;
  nanFirst[25] = -1.0f;
  // Nothing here exceeds the starting value of -∞, so the index stays 0.
  std::vector<float> lows(19, -inf);
  lows[3] = nan;
  std::vector<float> tail(23, 0.0f);
  // This is the last element of an odd length, so it falls outside all full blocks of even width.
  tail[22] = 7.0f;
  const std::vector<Case> cases = {
      {"ties", ties, 4.0f, 9},
      {"NaN never wins", nanFirst, -1.0f, 25},
      {"only −∞ and NaN", lows, -inf, 0},
      {"maximum in the tail", tail, 7.0f, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MaximumWithIndex best = vDSP_maxvi(c.values.data(), 1, c.values.size());
    EXPECT_EQ(best.value, c.value);
    EXPECT_EQ(best.index, c.index);
  }
  const std::vector<float> allNaN(20, nan);
  EXPECT_EQ(vDSP_maxvi(allNaN.data(), 1, allNaN.size()).index, 0u);
  EXPECT_EQ(vDSP_maxvi(allNaN.data(), 1, allNaN.size()).value, -inf);
}

TEST(VDSPTests, MatrixProductAndBlockMove) {
  // A is 2 × 3, B is 3 × 2.
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};
  const std::vector<float> b = {7, 8, 9, 10, 11, 12};
  const std::vector<float> expected = {58, 64, 139, 154};
  std::vector<float> c(4);
  // The final 2, 2, 3 are the result's rows and columns and the shared inner dimension. The first
  // entry is 1 · 7 + 2 · 9 + 3 · 11 = 58.
  vDSP_mmul(a.data(), 1, b.data(), 1, c.data(), 1, 2, 2, 3);
  EXPECT_EQ(c, expected);

  std::vector<float> aStrided(12), cStrided(8, -1);
  for (int i = 0; i < 6; ++i) aStrided[2 * i] = a[i];
  // Only A and the result are spread out while B stays dense, so each stride must be applied to
  // its own matrix.
  vDSP_mmul(aStrided.data(), 2, b.data(), 1, cStrided.data(), 2, 2, 2, 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cStrided[2 * i], expected[i]);

  // Copy the right 2 × 2 block of a 2 × 3 matrix into a 2 × 4 matrix.
  std::vector<float> target(8, 0);
  // The 3 and 4 are the row lengths of source and target. Starting at a + 1, the rows read 2, 3
  // and then 5, 6, and land at target indices 0 and 4.
  vDSP_mmov(a.data() + 1, target.data(), 2, 2, 3, 4);
  EXPECT_EQ(target, (std::vector<float>{2, 3, 0, 0, 5, 6, 0, 0}));
}

TEST(VDSPTests, ExponentiatesInPlace) {
  std::vector<float> values = {0, 1, -2};
  // Input and output are the same buffer, so no element may be overwritten before it is read.
  vvexpf(values.data(), values.data(), 3);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], std::exp(1.0f));
  EXPECT_EQ(values[2], std::exp(-2.0f));
}

TEST(VDSPTests, TakesLogarithmsAndThresholdsTheirEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values = {100, 0, 0.001f, nan};
  vvlog10f(values.data(), values.data(), 4);
  EXPECT_EQ(values[0], 2.0f);
  EXPECT_EQ(values[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(values[2], std::log10(0.001f));
  EXPECT_TRUE(std::isnan(values[3]));
  // A threshold lifts −infinity and NaN alike.
  vDSP_vthr(values.data(), 1, -1.0f, values.data(), 1, 4);
  // Whole-vector equality works only because the NaN is gone by now. The logarithm of 0.001, about
  // -3, is lifted to -1 as well.
  EXPECT_EQ(values, (std::vector<float>{2.0f, -1.0f, -1.0f, -1.0f}));
}

}  // namespace
