/*
 * Checks two vector helpers at their numeric edges: scaling to unit length and the logarithm of a
 * sum of exponentials. Both must stay defined for empty input and for values where the direct
 * formula would divide by zero or overflow.
 */
#include "Diarizer/Offline/Utils/VDSPOperations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace sonarelle;

TEST(VDSPOperationsTests, L2NormalizeScalesToUnitLength) {
  struct Case {
    std::vector<float> input;
    std::vector<float> expected;
  };
  // {3, 4} has length 5, giving 0.6 and 0.8. The floor on the length also keeps the zero vector
  // from dividing by zero. In the last case the result is about 0.1, not 1.
  const Case cases[] = {
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0}, {0, 0}},
      {{}, {}},
      {{-2}, {-1}},
      // Below the 1e-12 floor the vector is scaled by 1e12, not blown up to unit length.
      {{1e-13f}, {1e-13f * (1.0f / 1e-12f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const std::vector<float> result = VDSPOperations::l2Normalize(c.input);
    ASSERT_EQ(result.size(), c.expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_FLOAT_EQ(result[i], c.expected[i]);
  }
}

TEST(VDSPOperationsTests, LogSumExpIsStableAndEmptyIsNegativeInfinity) {
  EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
  // exp(1000) overflows a float, so the largest value has to be taken out first: 1000 + log(1 +
  // 1).
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}),
                  1000 + std::log(2.0f));
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1, 2, 3}),
                  static_cast<float>(std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0))));
  // Negative infinity adds exp(-inf) = 0 to the sum, so the result is exactly 5 and not NaN.
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-std::numeric_limits<float>::infinity(), 5}),
            5.0f);
}

}  // namespace
