/*
 * Forwards row-major matrix products, matrix-vector products and strided copies to CBLAS after
 * settling the sizes that need no library call. An empty output returns at once, while an empty
 * sum still has to apply beta to the output. The float and double versions follow the same steps.
 */
#include "Numerics/BLAS.h"

#include <cblas.h>

#include <cstring>

namespace platform {
namespace {

CBLAS_TRANSPOSE toCblas(Transpose transpose) {
  return transpose == Transpose::transpose ? CblasTrans : CblasNoTrans;
}

// An empty inner dimension leaves beta · C; BLAS itself would reject the leading dimensions.
template <typename T>
void scaleMatrix(int m, int n, T beta, T* c, int ldc) {
  for (int row = 0; row < m; ++row) {
    for (int column = 0; column < n; ++column) {
      // The row offset is computed in long, so that row times ldc does not overflow int on large
      // matrices.
      T& element = c[static_cast<long>(row) * ldc + column];
      // Beta 0 stores zero without multiplying, because 0 times a NaN or infinity left in C would
      // give NaN.
      element = beta == T(0) ? T(0) : beta * element;
    }
  }
}

}  // namespace

void sgemm(Transpose transposeA, Transpose transposeB, int m, int n, int k, float alpha,
           const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) return scaleMatrix(m, n, beta, c, ldc);
  cblas_sgemm(CblasRowMajor, toCblas(transposeA), toCblas(transposeB), m, n, k, alpha, a, lda, b,
              ldb, beta, c, ldc);
}

void dgemm(Transpose transposeA, Transpose transposeB, int m, int n, int k, double alpha,
           const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) return scaleMatrix(m, n, beta, c, ldc);
  cblas_dgemm(CblasRowMajor, toCblas(transposeA), toCblas(transposeB), m, n, k, alpha, a, lda, b,
              ldb, beta, c, ldc);
}

void sgemv(Transpose transposeA, int m, int n, float alpha, const float* a, int lda,
           const float* x, int incx, float beta, float* y, int incy) {
  const int outputLength = transposeA == Transpose::transpose ? n : m;
  if (outputLength <= 0) return;
  // Here the output has elements but the input vector is empty, so only beta · y remains. Passing
  // y as a one-column matrix with incy as its leading dimension visits y[0], y[incy], y[2 · incy]
  // and so on.
  if (m <= 0 || n <= 0) return scaleMatrix(outputLength, 1, beta, y, incy);
  cblas_sgemv(CblasRowMajor, toCblas(transposeA), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void dgemv(Transpose transposeA, int m, int n, double alpha, const double* a, int lda,
           const double* x, int incx, double beta, double* y, int incy) {
  const int outputLength = transposeA == Transpose::transpose ? n : m;
  if (outputLength <= 0) return;
  if (m <= 0 || n <= 0) return scaleMatrix(outputLength, 1, beta, y, incy);
  cblas_dgemv(CblasRowMajor, toCblas(transposeA), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void scopy(int n, const float* x, int incx, float* y, int incy) {
  // Copying a vector onto itself with the same stride changes nothing.
  if (n <= 0 || (x == y && incx == incy)) return;
  if (incx == 1 && incy == 1) {
    std::memmove(y, x, static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  cblas_scopy(n, x, incx, y, incy);
}

}  // namespace platform
