// Row-major matrix products and the strided copy, backed by OpenBLAS. Sizes are 32-bit, as the
// callers check before they call. A matrix argument is its first element and its leading
// dimension (the distance in elements between the starts of two rows).
#pragma once

namespace platform {

enum class Transpose { none, transpose };

// sgemm: C ← alpha · op(A) · op(B) + beta · C, where op(A) is m × k, op(B) is k × n and C is
// m × n. With beta 0, C need not hold numbers beforehand.
void sgemm(Transpose transposeA, Transpose transposeB, int m, int n, int k, float alpha,
           const float* a, int lda, const float* b, int ldb, float beta, float* c, int ldc);

// dgemm: the same in double precision.
void dgemm(Transpose transposeA, Transpose transposeB, int m, int n, int k, double alpha,
           const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc);

// sgemv: y ← alpha · op(A) · x + beta · y, where A is m × n as stored; x and y have the lengths
// op(A) needs and element strides incx and incy.
void sgemv(Transpose transposeA, int m, int n, float alpha, const float* a, int lda,
           const float* x, int incx, float beta, float* y, int incy);

// dgemv: the same in double precision.
void dgemv(Transpose transposeA, int m, int n, double alpha, const double* a, int lda,
           const double* x, int incx, double beta, double* y, int incy);

// scopy: y[i · incy] ← x[i · incx] for i < n. Strides must be positive; x and y must not
// overlap unless they are the same vector with the same stride, which does nothing.
void scopy(int n, const float* x, int incx, float* y, int incy);

}  // namespace platform
