/*
 * The transform of real input is compared, bin by bin, with a direct double-precision sum over the
 * same samples, and lengths 0, 1 and 401 must yield a null object instead of a transform.
 */
#include "Numerics/RealFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

TEST(RealFFTTests, MatchesTheUnnormalisedDFT) {
  for (std::size_t n : {std::size_t{2}, std::size_t{400}, std::size_t{512}}) {
    SCOPED_TRACE(n);
    auto fft = platform::RealFFT::make(n);
    ASSERT_NE(fft, nullptr);
    // Real input makes the upper bins conjugates of the lower ones, so 400 samples need only bins
    // 0 to 200.
    ASSERT_EQ(fft->binCount(), n / 2 + 1);
    // A fixed seed repeats the same signal in each run.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> distribution(-1, 1);
    std::vector<float> signal(n);
    for (float& x : signal) x = distribution(generator);

    std::vector<float> real(fft->binCount()), imaginary(fft->binCount());
    fft->forward(signal.data(), real.data(), imaginary.data());
    for (std::size_t k = 0; k < fft->binCount(); ++k) {
      double expectedReal = 0, expectedImaginary = 0;
      for (std::size_t j = 0; j < n; ++j) {
        // The negative angle fixes the sign of the imaginary part, and no factor of 1/n is
        // applied.
        const double angle = -2 * std::numbers::pi * double(k) * double(j) / double(n);
        expectedReal += signal[j] * std::cos(angle);
        expectedImaginary += signal[j] * std::sin(angle);
      }
      EXPECT_NEAR(real[k], expectedReal, 1e-3) << k;
      EXPECT_NEAR(imaginary[k], expectedImaginary, 1e-3) << k;
    }
  }
}

TEST(RealFFTTests, RefusesLengthsItCannotTransform) {
  EXPECT_EQ(platform::RealFFT::make(0), nullptr);
  EXPECT_EQ(platform::RealFFT::make(1), nullptr);
  EXPECT_EQ(platform::RealFFT::make(401), nullptr);
}

}  // namespace
