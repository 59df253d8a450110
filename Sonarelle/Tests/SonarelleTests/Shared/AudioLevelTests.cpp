#include "Shared/AudioLevel.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sonarelle::rootMeanSquare;

TEST(AudioLevelTests, LevelOfSamplesAndOfNone) {
  EXPECT_EQ(rootMeanSquare({}), 0.0);
  const std::vector<float> samples{3.0f, -4.0f, 0.0f, 0.0f};
  EXPECT_DOUBLE_EQ(rootMeanSquare(samples), std::sqrt(25.0 / 4.0));
  EXPECT_DOUBLE_EQ(rootMeanSquare(std::span(samples).first(2)), std::sqrt(12.5));
}

// Ten million quiet samples: a float running sum stalls long before the end, a double one does not.
TEST(AudioLevelTests, LongQuietRunsKeepTheirLevel) {
  const std::vector<float> quiet(10'000'000, 0.001f);
  EXPECT_NEAR(rootMeanSquare(quiet), 0.001, 1e-9);
}

}  // namespace
