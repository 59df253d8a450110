/*
 * Computes exp, tanh, sigmoid, x·sigmoid(x), erf, maxima and shifted exponential sums over float
 * arrays. The entry points at the end pick a loop at run time: the maximum and the shifted sum try
 * AVX-512, then AVX2, then plain scalar code, while the others choose between AVX2 and scalar.
 * What needs an exponential goes through one algorithm with shared constants, written for one,
 * eight and sixteen lanes. AVX2 loops hand the last few elements to the scalar versions, and
 * AVX-512 loops mask them. The wide functions are compiled for their instruction set through
 * target attributes, so they may run only after the matching processor check.
 */
#include "VectorMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "Avx512.h"

namespace platform::mil {

namespace {

// At this bound n in the exp functions is floor(-126.0 + 0.5) = -126, which gives a biased
// exponent of 1, the smallest a normal float has. Lower inputs therefore return about 1.2e-38
// rather than zero.
constexpr float kExpLow = -87.3365f;
constexpr float kExpHigh = 88.7228f;
constexpr float kLog2e = 1.44269504088896341f;
// The two parts add up to ln 2. The high part is 355/512, so its product with a whole n of this
// range is exact in a float, and the low part then restores the digits it lacks.
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = -2.12194440e-4f;
// Coefficients of r^7 down to r^2; the terms r and 1 are added separately at the end of the
// evaluation.
constexpr float kP[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                         4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

// Splits x into n·ln 2 + r with r within about ±0.35, where a short polynomial for e^r is enough,
// then multiplies by 2^n. For x = 1, n = floor(1.94) = 1 and r = 0.307, so the result is 1.359 · 2
// = 2.718.
inline float expScalar(float x) {
  x = std::fmin(std::fmax(x, kExpLow), kExpHigh);
  float n = std::floor(x * kLog2e + 0.5f);
  float r = x - n * kLn2High - n * kLn2Low;
  float p = kP[0];
  for (int i = 1; i < 6; ++i) p = p * r + kP[i];
  p = p * r * r + r + 1.0f;
  // Builds 2^n directly in the exponent field of a float: n = 1 gives 128 << 23, the bit pattern
  // of 2.0. The memcpy reads those bits as a float without breaking the aliasing rules.
  int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// Near zero the exponential form would subtract two almost equal numbers and lose digits, so an
// odd polynomial in x serves below 0.625. Above it, a = 1 gives 1 - 2 / (7.389 + 1) = 0.762, and
// copysign restores the sign that fabs removed.
inline float tanhScalar(float x) {
  float a = std::fabs(x);
  if (a < 0.625f) {
    float z = x * x;
    return ((((-5.70498872745e-3f * z + 2.06390887954e-2f) * z - 5.37397155531e-2f) * z +
             1.33314422036e-1f) * z - 3.33332819422e-1f) * z * x + x;
  }
  return std::copysign(1.0f - 2.0f / (expScalar(2.0f * a) + 1.0f), x);
}

// Polynomial in t for the exponent of the complementary function, highest power first.
constexpr float kErfcFit[10] = {0.17087277f, -0.82215223f, 1.48851587f, -1.13520398f, 0.27886807f,
                                -0.18628806f, 0.09678418f, 0.37409196f, 1.00002368f, -1.26551223f};
// Taylor coefficients of erf in powers of x², highest first, without the common factor 2/√π.
constexpr float kErfSeries[6] = {-1.0f / 1320, 1.0f / 216, -1.0f / 42, 1.0f / 10, -1.0f / 3, 1.0f};
constexpr float kTwoOverSqrtPi = 1.12837916709551257f;

// Small inputs use the series because 1 - erfc would cancel most of their digits. From 0.5 on,
// erfc is t · exp(-a² + p(t)) with t = 1 / (1 + a/2); for a = 1, t is 2/3 and the result is 1 -
// 0.157 = 0.843. For large a the erfc term is too small to change 1, so the result settles at ±1.
inline float erfScalar(float x) {
  const float a = std::fabs(x);
  if (a < 0.5f) {
    const float z = x * x;
    float p = kErfSeries[0];
    for (int i = 1; i < 6; ++i) p = p * z + kErfSeries[i];
    return kTwoOverSqrtPi * x * p;
  }
  const float t = 1.0f / (1.0f + 0.5f * a);
  float p = kErfcFit[0];
  for (int i = 1; i < 10; ++i) p = p * t + kErfcFit[i];
  const float erfc = t * expScalar(-a * a + p);
  return std::copysign(1.0f - erfc, x);
}

// Both features are required because the AVX2 loops also use fused multiply-adds. The static keeps
// the answer after the first call.
bool hasAvx2() {
  static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return present;
}

// expScalar's steps in eight lanes. Fused multiply-adds round once instead of twice, so the last
// bits can differ from a scalar evaluation of the same x.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLow)), _mm256_set1_ps(kExpHigh));
  __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(kLog2e), _mm256_set1_ps(0.5f)));
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2High), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Low), r);
  __m256 p = _mm256_set1_ps(kP[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP[i]));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // The conversion rounds to nearest, but n is already whole after the floor, so it is exact.
  __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// Lanes cannot branch separately, so both forms of tanhScalar are computed for all eight and the
// comparison with 0.625 picks one per lane.
__attribute__((target("avx2,fma"))) inline __m256 tanh8(__m256 x) {
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  __m256 a = _mm256_andnot_ps(signMask, x);
  __m256 z = _mm256_mul_ps(x, x);
  __m256 s = _mm256_set1_ps(-5.70498872745e-3f);
  s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(2.06390887954e-2f));
  s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(-5.37397155531e-2f));
  s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(1.33314422036e-1f));
  s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(-3.33332819422e-1f));
  __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(s, z), x, x);
  __m256 e = exp8(_mm256_add_ps(a, a));
  __m256 large = _mm256_sub_ps(_mm256_set1_ps(1.0f),
                               _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f))));
  // In the lanes that keep this form the value is positive, so OR-ing in the sign bit of x has the
  // effect of copysign.
  large = _mm256_or_ps(large, _mm256_and_ps(x, signMask));
  __m256 useSmall = _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
  return _mm256_blendv_ps(large, small, useSmall);
}

// Each block is loaded before its result is stored, so y may be x. With n = 19, two blocks cover
// elements 0 to 15 and the scalar loop does the last three.
__attribute__((target("avx2,fma"))) void expAvx2(const float* x, float* y, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp8(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = expScalar(x[i]);
}

__attribute__((target("avx2,fma"))) void tanhAvx2(const float* x, float* y, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, tanh8(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = tanhScalar(x[i]);
}

__attribute__((target("avx2,fma"))) void sigmoidAvx2(const float* x, float* y, size_t n) {
  size_t i = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    // Subtracting from zero negates the input, since the formula is 1 / (1 + e^-x).
    __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(x + i)));
    _mm256_storeu_ps(y + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) y[i] = 1.0f / (1.0f + expScalar(-x[i]));
}

// x · sigmoid(x) in one pass (y may be x).
__attribute__((target("avx2,fma"))) void siluAvx2(const float* x, float* y, size_t n) {
  size_t i = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), v));
    // The product with the sigmoid folds into one division: x = 2 gives 2 / (1 + 0.135) = 1.76.
    _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) y[i] = x[i] / (1.0f + expScalar(-x[i]));
}

// Evaluates the series and the complementary form in each lane and blends at 0.5, the same limit
// as erfScalar; the two must change together or the tail would switch elsewhere.
__attribute__((target("avx2,fma"))) void erfAvx2(const float* x, float* y, size_t n) {
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 a = _mm256_andnot_ps(signMask, v);
    const __m256 z = _mm256_mul_ps(v, v);
    __m256 s = _mm256_set1_ps(kErfSeries[0]);
    for (int k = 1; k < 6; ++k) s = _mm256_fmadd_ps(s, z, _mm256_set1_ps(kErfSeries[k]));
    const __m256 small = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(kTwoOverSqrtPi), v), s);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.5f), a, one));
    __m256 p = _mm256_set1_ps(kErfcFit[0]);
    for (int k = 1; k < 10; ++k) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(kErfcFit[k]));
    const __m256 erfc = _mm256_mul_ps(t, exp8(_mm256_fnmadd_ps(a, a, p)));
    const __m256 large = _mm256_or_ps(_mm256_sub_ps(one, erfc), _mm256_and_ps(v, signMask));
    _mm256_storeu_ps(y + i, _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(0.5f), _CMP_LT_OQ)));
  }
  for (; i < n; ++i) y[i] = erfScalar(x[i]);
}

// Folds eight lanes to four, two and one. For 1 to 8 the steps give (6, 8, 10, 12), then 16 and 20
// in the low lanes, then 36.
__attribute__((target("avx2,fma"))) float horizontalSum(__m256 v) {
  const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 two = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
}

__attribute__((target("avx2,fma"))) float maxAvx2(const float* x, size_t n) {
  size_t i = 0;
  float m = x[0];
  if (n >= 16) {
    __m256 a = _mm256_loadu_ps(x), b = _mm256_loadu_ps(x + 8);
    // The first sixteen values seed a and b, so the loop starts at 16. With n = 40 it runs once,
    // and the scalar loop takes elements 32 to 39.
    for (i = 16; i + 16 <= n; i += 16) {
      a = _mm256_max_ps(a, _mm256_loadu_ps(x + i));
      b = _mm256_max_ps(b, _mm256_loadu_ps(x + i + 8));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(a, b));
    for (float v : lanes) m = v > m ? v : m;
  }
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// Writes the exponentials and sums them in the same pass. When shift is the largest x, no exponent
// exceeds 0, so the values stay at or below 1. The order of additions differs between the three
// versions, so their totals can differ in the last bits.
__attribute__((target("avx2,fma"))) float shiftedExpSumAvx2(const float* x, float* y, size_t n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 sum = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
    _mm256_storeu_ps(y + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  float total = horizontalSum(sum);
  for (; i < n; ++i) total += (y[i] = expScalar(x[i] - shift));
  return total;
}

// exp8 on sixteen lanes: the same operations, so the same value in each lane.
__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(kExpLow)), _mm512_set1_ps(kExpHigh));
  __m512 n = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(kLog2e), _mm512_set1_ps(0.5f)),
                                  _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2High), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Low), r);
  __m512 p = _mm512_set1_ps(kP[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP[i]));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(p, _mm512_castsi512_ps(bits));
}

// The lanes of the last, partial block of sixteen.
inline __mmask16 tailMask(size_t rest) { return static_cast<__mmask16>((1u << rest) - 1); }

__attribute__((target("avx512f"))) float maxAvx512(const float* x, size_t n) {
  __m512 m = _mm512_set1_ps(x[0]);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(x + i));
  // Lanes outside the mask keep m, so the zeros that the masked load puts there cannot win over an
  // array of negative values. The load does not touch memory past x + n.
  if (i < n) m = _mm512_mask_max_ps(m, tailMask(n - i), m, _mm512_maskz_loadu_ps(tailMask(n - i), x + i));
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, m);
  float best = lanes[0];
  for (float v : lanes) best = v > best ? v : best;
  return best;
}

// Two sums so that the additions do not wait on each other.
__attribute__((target("avx512f"))) float shiftedExpSumAvx512(const float* x, float* y, size_t n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 even = _mm512_setzero_ps(), odd = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 a = exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i), s));
    const __m512 b = exp16(_mm512_sub_ps(_mm512_loadu_ps(x + i + 16), s));
    _mm512_storeu_ps(y + i, a);
    _mm512_storeu_ps(y + i + 16, b);
    even = _mm512_add_ps(even, a);
    odd = _mm512_add_ps(odd, b);
  }
  // Takes a remaining full block of sixteen and then the partial one: with n = 50, the loop above
  // does 32, this one 16 and then 2 with mask 0b11.
  for (; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : tailMask(n - i);
    // Lanes outside the mask load as zero and become exp(-shift), so both the store and the
    // addition must be masked.
    const __m512 a = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), s));
    _mm512_mask_storeu_ps(y + i, m, a);
    even = _mm512_mask_add_ps(even, m, even, a);
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(even, odd));
  float total = 0;
  for (float v : lanes) total += v;
  return total;
}

}  // namespace

// Needs n > 0, because each version reads x[0] first.
float vectorMax(const float* x, size_t n) {
  if (hasAvx512()) return maxAvx512(x, n);
  if (hasAvx2()) return maxAvx2(x, n);
  float m = x[0];
  for (size_t i = 1; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// An empty array writes nothing and returns 0.
float vectorShiftedExpSum(const float* x, float* y, size_t n, float shift) {
  if (hasAvx512()) return shiftedExpSumAvx512(x, y, n, shift);
  if (hasAvx2()) return shiftedExpSumAvx2(x, y, n, shift);
  float total = 0;
  for (size_t i = 0; i < n; ++i) total += (y[i] = expScalar(x[i] - shift));
  return total;
}

void vectorErf(const float* x, float* y, size_t n) {
  if (hasAvx2()) return erfAvx2(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = erfScalar(x[i]);
}

void vectorExp(const float* x, float* y, size_t n) {
  if (hasAvx2()) return expAvx2(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = expScalar(x[i]);
}

void vectorTanh(const float* x, float* y, size_t n) {
  if (hasAvx2()) return tanhAvx2(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = tanhScalar(x[i]);
}

void vectorSigmoid(const float* x, float* y, size_t n) {
  if (hasAvx2()) return sigmoidAvx2(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + expScalar(-x[i]));
}

void vectorSilu(const float* x, float* y, size_t n) {
  if (hasAvx2()) return siluAvx2(x, y, n);
  for (size_t i = 0; i < n; ++i) y[i] = x[i] / (1.0f + expScalar(-x[i]));
}

}  // namespace platform::mil
