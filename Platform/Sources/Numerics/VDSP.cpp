/*
 * Implements strided vector arithmetic, reductions, a maximum search and a matrix product as plain
 * scalar loops, with faster paths for some contiguous data. The root mean square builds on the sum
 * of squares, which is itself a dot product of a vector with itself. The maximum search uses AVX
 * when the processor has it, and the matrix product hands contiguous operands to sgemm. No state
 * is kept except the cached processor check.
 */
#include "Numerics/VDSP.h"

#include <cmath>
#include <immintrin.h>
#include <cstring>
#include <limits>

#include "Numerics/BLAS.h"

namespace platform {

void vDSP_vclr(float* c, std::ptrdiff_t strideC, std::size_t n) {
  // Only consecutive elements can be cleared as one block; with a wider stride memset would also
  // wipe the elements in between. All-zero bytes are the float +0.
  if (strideC == 1) {
    std::memset(c, 0, n * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) c[i * strideC] = 0.0f;
}

void vDSP_mmov(const float* a, float* c, std::size_t columns, std::size_t rows,
               std::size_t columnsA, std::size_t columnsC) {
  for (std::size_t row = 0; row < rows; ++row) {
    // Each row is copied on its own, so the elements between the end of a row and the start of the
    // next keep their values in c.
    std::memcpy(c + row * columnsC, a + row * columnsA, columns * sizeof(float));
  }
}

float vDSP_dotpr(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
                 std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i * strideA] * b[i * strideB];
  return sum;
}

void vDSP_vsmul(const float* a, std::ptrdiff_t strideA, float scalar, float* c,
                std::ptrdiff_t strideC, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i * strideC] = a[i * strideA] * scalar;
}

void vDSP_vsadd(const float* a, std::ptrdiff_t strideA, float scalar, float* c,
                std::ptrdiff_t strideC, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i * strideC] = a[i * strideA] + scalar;
}

void vDSP_vsma(const float* a, std::ptrdiff_t strideA, float scalar, const float* c,
               std::ptrdiff_t strideC, float* d, std::ptrdiff_t strideD, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The product has its own statement so that it is rounded to float first; one fused operation
    // would round once and could differ in the last bit.
    const float product = a[i * strideA] * scalar;
    d[i * strideD] = product + c[i * strideC];
  }
}

void vDSP_vmul(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               float* c, std::ptrdiff_t strideC, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i * strideC] = a[i * strideA] * b[i * strideB];
}

void vDSP_vadd(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               float* c, std::ptrdiff_t strideC, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c[i * strideC] = a[i * strideA] + b[i * strideB];
}

void vDSP_vmma(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               const float* c, std::ptrdiff_t strideC, const float* d, std::ptrdiff_t strideD,
               float* e, std::ptrdiff_t strideE, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float ab = a[i * strideA] * b[i * strideB];
    const float cd = c[i * strideC] * d[i * strideD];
    e[i * strideE] = ab + cd;
  }
}

void vDSP_vsmsa(const float* a, std::ptrdiff_t strideA, float b, float c, float* d,
                std::ptrdiff_t strideD, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float product = a[i * strideA] * b;
    d[i * strideD] = product + c;
  }
}

void vDSP_vthr(const float* a, std::ptrdiff_t strideA, float threshold, float* c,
               std::ptrdiff_t strideC, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = a[i * strideA];
    // The order of the comparison matters: it is false for a NaN, which therefore takes the
    // threshold. Written as x < threshold ? threshold : x, it would let the NaN through.
    c[i * strideC] = x >= threshold ? x : threshold;
  }
}

void vDSP_vsq(const float* a, std::ptrdiff_t strideA, float* c, std::ptrdiff_t strideC,
              std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = a[i * strideA];
    c[i * strideC] = x * x;
  }
}

float vDSP_sve(const float* a, std::ptrdiff_t strideA, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i * strideA];
  return sum;
}

float vDSP_svesq(const float* a, std::ptrdiff_t strideA, std::size_t n) {
  return vDSP_dotpr(a, strideA, a, strideA, n);
}

float vDSP_rmsqv(const float* a, std::ptrdiff_t strideA, std::size_t n) {
  // Without this an empty vector would compute 0 / 0, which is NaN.
  if (n == 0) return 0.0f;
  return std::sqrt(vDSP_svesq(a, strideA, n) / static_cast<float>(n));
}

namespace {

bool hasAvx() {
  static const bool present = __builtin_cpu_supports("avx");
  return present;
}

// The largest non-NaN value of a contiguous run, −∞ when there is none. vmaxps keeps its second
// operand when the first is NaN, so NaN never enters the running maxima.
__attribute__((target("avx"))) float contiguousMaximum(const float* a, std::size_t n) {
  __m256 best = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) best = _mm256_max_ps(_mm256_loadu_ps(a + i), best);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  // The eight lane maxima are folded into one, then the scalar loop takes the elements left over.
  // For n = 19 the vector loop covers indices 0 to 15 and the scalar loop 16 to 18. A NaN there
  // fails the comparison and is skipped.
  float value = lanes[0];
  for (int lane = 1; lane < 8; ++lane) value = lanes[lane] > value ? lanes[lane] : value;
  for (; i < n; ++i) value = a[i] > value ? a[i] : value;
  return value;
}

}  // namespace

MaximumWithIndex vDSP_maxvi(const float* a, std::ptrdiff_t strideA, std::size_t n) {
  if (strideA == 1 && n >= 16 && hasAvx()) {
    // The maximum first, then its first occurrence: the lowest index of equal maxima.
    const float value = contiguousMaximum(a, n);
    // The maximum came from the array, so this scan meets it unless every element was NaN.
    // Returning a[i] rather than value keeps the sign of the first zero when +0 and −0 tie, as the
    // strided loop below does.
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] == value) return {a[i], i};
    }
    return {value, 0};  // NaN only
  }
  MaximumWithIndex best{-std::numeric_limits<float>::infinity(), 0};
  bool found = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Until something is found, >= lets a real −infinity be taken with its own index. For NaN,
    // −infinity, 2, 2 the loop takes index 1, then index 2, and leaves index 3 alone, giving 2 at
    // index 2.
    const float x = a[i * strideA];
    // Strictly greater, so the first of equal maxima stays.
    if (!found ? x >= best.value : x > best.value) {
      best = {x, i};
      found = true;
    }
  }
  return best;
}

void vDSP_mmul(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB,
               float* c, std::ptrdiff_t strideC, std::size_t m, std::size_t n, std::size_t p) {
  if (m == 0 || n == 0) return;
  // With p = 0 the loops below run instead and fill C with zeros, the value of an empty sum. In
  // the sgemm call the leading dimensions are the row lengths: p for A, n for B and C.
  if (strideA == 1 && strideB == 1 && strideC == 1 && p > 0) {
    sgemm(Transpose::none, Transpose::none, static_cast<int>(m), static_cast<int>(n),
          static_cast<int>(p), 1.0f, a, static_cast<int>(p), b, static_cast<int>(n), 0.0f, c,
          static_cast<int>(n));
    return;
  }
  for (std::size_t row = 0; row < m; ++row) {
    for (std::size_t column = 0; column < n; ++column) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < p; ++k) {
        // The stride applies to the position in the packed matrix, not just within a row. With p =
        // 3 and strideA = 2, row 1 and k = 2 read a[(1 · 3 + 2) · 2] = a[10].
        sum += a[(row * p + k) * strideA] * b[(k * n + column) * strideB];
      }
      c[(row * n + column) * strideC] = sum;
    }
  }
}

}  // namespace platform
