/*
 * Checks the matrix and vector routines against results computed independently. checkGemm()
 * compares general products with a plain triple loop over pseudo-random matrices, for float and
 * double and the four transposition pairs. The remaining tests use small inputs whose results can
 * be worked out by hand, covering strides, empty dimensions and copying. Matrices are row-major
 * throughout.
 */
#include "Numerics/BLAS.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using platform::Transpose;

// op(M)[i][j] of a row-major matrix stored with leading dimension ld.
template <typename T>
T element(const std::vector<T>& m, int ld, Transpose t, int i, int j) {
  // For a transposed matrix, element (i, j) is stored in row j, column i. With ld = 5, element (2,
  // 1) is m[1 * 5 + 2] = m[7].
  return t == Transpose::none ? m[i * ld + j] : m[j * ld + i];
}

template <typename T>
std::vector<T> randomValues(std::size_t n, unsigned seed) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<T> distribution(-1, 1);
  std::vector<T> values(n);
  for (T& v : values) v = distribution(generator);
  return values;
}

template <typename T, typename Gemm>
void checkGemm(Gemm gemm, double tolerance) {
  // Three different sizes, so mixing up two dimensions changes the result instead of going
  // unnoticed.
  const int m = 5, n = 4, k = 3;
  for (Transpose ta : {Transpose::none, Transpose::transpose}) {
    for (Transpose tb : {Transpose::none, Transpose::transpose}) {
      SCOPED_TRACE(testing::Message() << "transposeA " << (ta == Transpose::transpose)
                                      << " transposeB " << (tb == Transpose::transpose));
      // The leading dimension is the row length as stored, not that of op(A). op(A) is 5 × 3, so a
      // transposed A is stored as 3 × 5 and needs lda = 5.
      const int lda = ta == Transpose::none ? k : m;
      const int ldb = tb == Transpose::none ? n : k;
      const auto a = randomValues<T>(static_cast<std::size_t>(m * k), 1);
      const auto b = randomValues<T>(static_cast<std::size_t>(k * n), 2);
      auto c = randomValues<T>(static_cast<std::size_t>(m * n), 3);
      // The product overwrites c, but the formula needs the old values for its beta term.
      const auto c0 = c;
      // Neither 2 nor 0.5 is a neutral factor, so leaving out alpha or beta shows up in the
      // result.
      gemm(ta, tb, m, n, k, T(2), a.data(), lda, b.data(), ldb, T(0.5), c.data(), n);
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
          double sum = 0;
          for (int p = 0; p < k; ++p) {
            sum += double(element(a, lda, ta, i, p)) * double(element(b, ldb, tb, p, j));
          }
          EXPECT_NEAR(c[i * n + j], 2 * sum + 0.5 * c0[i * n + j], tolerance) << i << "," << j;
        }
      }
    }
  }
}

TEST(BLASTests, MatrixProductsMatchTheFormulaForEveryTransposition) {
  checkGemm<float>(platform::sgemm, 1e-5);
  checkGemm<double>(platform::dgemm, 1e-12);
}

TEST(BLASTests, MatrixVectorProductsHonourTranspositionAndStrides) {
  // A is 2 × 3.
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};
  const std::vector<double> x = {1, -1, 1, -1, 2, -1};  // read with stride 2: 1, 1, 2
  std::vector<double> y = {10, 0, 20, 0};                // written with stride 2
  // Row one gives 1 + 2 + 6 = 9, plus 10 is 19; row two gives 4 + 5 + 12 = 21, plus 20 is 41. The
  // zeros between them must stay untouched.
  platform::dgemv(Transpose::none, 2, 3, 1.0, a.data(), 3, x.data(), 2, 1.0, y.data(), 2);
  EXPECT_EQ(y, (std::vector<double>{19, 0, 41, 0}));

  const std::vector<float> af(a.begin(), a.end());
  const std::vector<float> xf = {1, 2};
  std::vector<float> yf(3, 5);
  // Transposed, x has two entries and y three: 1 + 4 · 2 = 9, 2 + 5 · 2 = 12, 3 + 6 · 2 = 15. Beta
  // 0 discards the fives already in y.
  platform::sgemv(Transpose::transpose, 2, 3, 1.0f, af.data(), 3, xf.data(), 1, 0.0f, yf.data(),
                  1);
  EXPECT_EQ(yf, (std::vector<float>{9, 12, 15}));
}

TEST(BLASTests, EmptyInnerDimensionLeavesBetaTimesC) {
  std::vector<float> c = {1, 2, 3, 4};
  // With k = 0 the sum is empty and C is just scaled by 3. A and B have no elements, so their null
  // pointers must not be read.
  platform::sgemm(Transpose::none, Transpose::none, 2, 2, 0, 1.0f, nullptr, 0, nullptr, 2, 3.0f,
                  c.data(), 2);
  EXPECT_EQ(c, (std::vector<float>{3, 6, 9, 12}));
  std::vector<double> y = {1, 2};
  // No columns and beta 0 still means that y is written: it becomes zero rather than keeping 1 and
  // 2.
  platform::dgemv(Transpose::none, 2, 0, 1.0, nullptr, 1, nullptr, 1, 0.0, y.data(), 1);
  EXPECT_EQ(y, (std::vector<double>{0, 0}));
}

TEST(BLASTests, StridedCopy) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  std::vector<float> y(9, 0);
  // Reads indices 0, 2 and 4 and writes indices 0, 3 and 6; the gaps keep their zeros.
  platform::scopy(3, x.data(), 2, y.data(), 3);
  EXPECT_EQ(y, (std::vector<float>{1, 0, 0, 3, 0, 0, 5, 0, 0}));
  std::vector<float> same = x;
  // Source and destination are the same array here, and the copy must leave it unchanged.
  platform::scopy(6, same.data(), 1, same.data(), 1);
  EXPECT_EQ(same, x);
}

}  // namespace
