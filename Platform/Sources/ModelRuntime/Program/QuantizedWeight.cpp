/*
 * Expands a matrix of 8-bit values with per-block scales and optional offsets into floats, or
 * multiplies by it while expanding only what each step needs. Both jobs cover weight rows `first`
 * to `first + count` and index their output from `first`. They run AVX-512 kernels, chosen by
 * dispatch(), when the processor has them and the blocks fit runs of 16 columns; otherwise plain
 * loops built on element() do the work. dense() expands the whole matrix and shares it through
 * ConstantCache when the weight has a key.
 */
#include "QuantizedWeight.h"

#include <algorithm>

#include "ConstantCache.h"
#include "Half.h"
#include "Kernels/Avx512.h"

namespace platform::mil {

namespace {

// The element as decompression computes it, before any fp16 rounding.
inline float element(const QuantizedWeight& w, int64_t row, int64_t column) {
  const uint8_t byte = w.values[row * w.columns + column];
  // Byte 0xFE is -2 when signed and 254 when not; with scale 0.5 and offset 0 the element is -1 or
  // 127.
  const float value = w.isSigned ? static_cast<float>(static_cast<int8_t>(byte)) : static_cast<float>(byte);
  return w.scaleAt(row, column) * (value - w.offsetAt(row, column));
}

// Whether every run of 16 columns from a multiple of 16 lies within one block of scales (the
// last columns past such runs are computed one by one).
bool runsShareScales(const QuantizedWeight& w) { return w.blockColumns % 16 == 0 || w.blockColumns == w.columns; }

// 16 elements from `at` (within one block), as decompression makes them.
template <bool Signed, bool Half>
__attribute__((target("avx512f"))) inline __m512 lanes(const uint8_t* at, __m512 scale, __m512 offset) {
  // Loads exactly 16 bytes with no alignment needed. Callers stop at the last whole run, so the
  // load stays within the row.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m512i widened = Signed ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes);
  // Same order as element(): subtract the offset, then scale. Tail columns go through element(),
  // so the two must stay in step.
  __m512 v = _mm512_mul_ps(scale, _mm512_sub_ps(_mm512_cvtepi32_ps(widened), offset));
  // Going to half precision and back leaves floats that hold just the values fp16 can represent,
  // so products use the rounded weights.
  if (Half) v = _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  return v;
}

// The stored values of 16 elements from `at`, for sums that apply a row's one scale at the end.
template <bool Signed>
__attribute__((target("avx512f"))) inline __m512 values(const uint8_t* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm512_cvtepi32_ps(Signed ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes));
}

// Whether dot products with a row may sum the stored values and scale once: one scale a row, no
// offset and no fp16 rounding of the elements (the sum then differs by float rounding only).
bool scalesAfterSumming(const QuantizedWeight& w) {
  // The sum of x·s·v equals s times the sum of x·v only while s is constant along the row. An
  // offset would add a term of its own, and fp16 rounding acts on each element, so neither can be
  // moved outside the sum.
  return w.type != DataType::fp16 && w.offset.empty() && w.blockColumns == w.columns;
}

// The scales (and offsets) of the blocks along `row`, one per block of columns.
const float* scalesOf(const QuantizedWeight& w, int64_t row) {
  // Rows in the same block row share scales. With blockRows 4, columns 64 and blockColumns 32, row
  // 5 is in block row 1 and its scales start at index 1 * 2 = 2.
  return w.scale.data() + (row / w.blockRows) * (w.columns / w.blockColumns);
}
const float* offsetsOf(const QuantizedWeight& w, int64_t row) {
  return w.offset.empty() ? nullptr : w.offset.data() + (row / w.blockRows) * (w.columns / w.blockColumns);
}

// Null means the weight has no offsets; a zero vector then lets the same formula serve both cases.
__attribute__((target("avx512f"))) inline __m512 broadcast(const float* values, int64_t block) {
  return values ? _mm512_set1_ps(values[block]) : _mm512_setzero_ps();
}

// The last columns past the whole runs of 16, as decompression makes them.
void tailOf(const QuantizedWeight& w, int64_t row, int64_t from, float* out) {
  // `out` starts at column `from`, not at column 0.
  for (int64_t c = from; c < w.columns; ++c) out[c - from] = element(w, row, c);
  if (w.type == DataType::fp16 && from < w.columns) roundToHalf(out, static_cast<size_t>(w.columns - from));
}

template <bool Signed, bool Half>
__attribute__((target("avx512f"))) void dequantize16(const QuantizedWeight& w, int64_t first, int64_t count, float* out) {
  // Columns covered by full runs: 70 columns give 64 here and leave 6 to tailOf(). Below 16
  // columns the whole row is tail.
  const int64_t whole = w.columns / 16 * 16;
  for (int64_t r = first; r < first + count; ++r) {
    float* o = out + (r - first) * w.columns;
    const uint8_t* row = w.values + r * w.columns;
    const float* scales = scalesOf(w, r);
    const float* offsets = offsetsOf(w, r);
    // `c` carries on from block to block while `b` selects the scale. With blocks of 32, columns 0
    // and 16 use scale 0, and columns 32 and 48 use scale 1.
    for (int64_t b = 0, c = 0; c < whole; ++b) {
      const __m512 scale = _mm512_set1_ps(scales[b]), offset = broadcast(offsets, b);
      // The limit matters when one block spans the row: with 70 columns the block ends at 70, but
      // the runs must end at 64.
      for (const int64_t end = std::min(whole, c + w.blockColumns); c < end; c += 16) {
        _mm512_storeu_ps(o + c, lanes<Signed, Half>(row + c, scale, offset));
      }
    }
    tailOf(w, r, whole, o + whole);
  }
}

__attribute__((target("avx512f"))) float sumOf(__m512 v) {
  alignas(64) float each[16];
  _mm512_store_ps(each, v);
  float total = 0;
  for (float lane : each) total += lane;
  return total;
}

// x · row r, given the sum over the whole runs of 16.
float finished(const QuantizedWeight& w, const float* x, int64_t r, int64_t whole, float total) {
  // Leaves before the buffer below is allocated, so rows made up of whole runs cost no allocation.
  if (whole == w.columns) return total;
  std::vector<float> tail(static_cast<size_t>(w.columns - whole));
  tailOf(w, r, whole, tail.data());
  // Tail weights already carry their scale, so `total` must have been scaled before it is passed
  // in.
  for (int64_t c = whole; c < w.columns; ++c) total += x[c] * tail[static_cast<size_t>(c - whole)];
  return total;
}

// Up to eight rows of x at once against one weight row, so each weight is dequantised once for all
// (one row: the rows multiply16 leaves over).
template <bool Signed, bool Half, bool Folded, int Rows>
__attribute__((target("avx512f"))) void multiplyMany(const QuantizedWeight& w, const float* x, int64_t first, int64_t count, float* out,
                                                     int64_t outStride) {
  // Rows of x lie `n` floats apart with no padding.
  const int64_t n = w.columns, whole = n / 16 * 16;
  for (int64_t r = first; r < first + count; ++r) {
    __m512 sums[Rows];
    for (int k = 0; k < Rows; ++k) sums[k] = _mm512_setzero_ps();
    const uint8_t* row = w.values + r * n;
    const float* scales = scalesOf(w, r);
    const float* offsets = offsetsOf(w, r);
    for (int64_t b = 0, c = 0; c < whole; ++b) {
      const __m512 scale = _mm512_set1_ps(scales[b]), offset = broadcast(offsets, b);
      for (const int64_t end = std::min(whole, c + w.blockColumns); c < end; c += 16) {
        // Folded leaves scale and offset out here; the row's single scale is applied once to the
        // finished sum below.
        const __m512 weight = Folded ? values<Signed>(row + c) : lanes<Signed, Half>(row + c, scale, offset);
        for (int k = 0; k < Rows; ++k) sums[k] = _mm512_fmadd_ps(_mm512_loadu_ps(x + k * n + c), weight, sums[k]);
      }
    }
    for (int k = 0; k < Rows; ++k) {
      // Each row of x fills one output row, outStride floats apart, and weight row r lands in
      // column r - first.
      out[k * outStride + (r - first)] = finished(w, x + k * n, r, whole, Folded ? scales[0] * sumOf(sums[k]) : sumOf(sums[k]));
    }
  }
}

// Four rows at a time, so each load of x serves four of them.
template <bool Signed, bool Half, bool Folded>
__attribute__((target("avx512f"))) void multiply16(const QuantizedWeight& w, const float* x, int64_t first, int64_t count, float* out) {
  const int64_t n = w.columns, whole = n / 16 * 16;
  int64_t r = first;
  // With count 10 this takes two groups of four and leaves two rows for the call after the loop.
  for (; r + 4 <= first + count; r += 4) {
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    const uint8_t* row = w.values + r * n;
    // Four neighbouring rows may fall in different block rows, so each has its own scale and
    // offset pointers; the column block `b` is common to them.
    const float *a0 = scalesOf(w, r), *a1 = scalesOf(w, r + 1), *a2 = scalesOf(w, r + 2), *a3 = scalesOf(w, r + 3);
    const float *z0 = offsetsOf(w, r), *z1 = offsetsOf(w, r + 1), *z2 = offsetsOf(w, r + 2), *z3 = offsetsOf(w, r + 3);
    for (int64_t b = 0, c = 0; c < whole; ++b) {
      const __m512 k0 = _mm512_set1_ps(a0[b]), k1 = _mm512_set1_ps(a1[b]), k2 = _mm512_set1_ps(a2[b]), k3 = _mm512_set1_ps(a3[b]);
      const __m512 o0 = broadcast(z0, b), o1 = broadcast(z1, b), o2 = broadcast(z2, b), o3 = broadcast(z3, b);
      for (const int64_t end = std::min(whole, c + w.blockColumns); c < end; c += 16) {
        const __m512 v = _mm512_loadu_ps(x + c);
        s0 = _mm512_fmadd_ps(v, Folded ? values<Signed>(row + c) : lanes<Signed, Half>(row + c, k0, o0), s0);
        s1 = _mm512_fmadd_ps(v, Folded ? values<Signed>(row + n + c) : lanes<Signed, Half>(row + n + c, k1, o1), s1);
        s2 = _mm512_fmadd_ps(v, Folded ? values<Signed>(row + 2 * n + c) : lanes<Signed, Half>(row + 2 * n + c, k2, o2), s2);
        s3 = _mm512_fmadd_ps(v, Folded ? values<Signed>(row + 3 * n + c) : lanes<Signed, Half>(row + 3 * n + c, k3, o3), s3);
      }
    }
    out[r - first] = finished(w, x, r, whole, Folded ? a0[0] * sumOf(s0) : sumOf(s0));
    out[r + 1 - first] = finished(w, x, r + 1, whole, Folded ? a1[0] * sumOf(s1) : sumOf(s1));
    out[r + 2 - first] = finished(w, x, r + 2, whole, Folded ? a2[0] * sumOf(s2) : sumOf(s2));
    out[r + 3 - first] = finished(w, x, r + 3, whole, Folded ? a3[0] * sumOf(s3) : sumOf(s3));
  }
  // Takes the zero to three rows left over, with `out` moved on to match. With one row of x the
  // stride has no effect.
  multiplyMany<Signed, Half, Folded, 1>(w, x, r, first + count - r, out + (r - first), 1);
}

template <bool Signed, bool Half, bool Folded>
__attribute__((target("avx512f"))) void multiplyRowsOf(const QuantizedWeight& w, const float* x, int64_t rows, int64_t first, int64_t count,
                                                       float* out, int64_t outStride) {
  // Eleven rows of x are handled as a group of eight and a group of three.
  for (int64_t k = 0; k < rows; k += 8) {
    const float* xs = x + k * w.columns;
    float* o = out + k * outStride;
    // The group size is a template argument, so each size needs its own case. A single row of x
    // goes to multiply16 instead, which gains by sharing x loads among weight rows.
    switch (std::min<int64_t>(8, rows - k)) {
      case 1: multiply16<Signed, Half, Folded>(w, xs, first, count, o); break;
      case 2: multiplyMany<Signed, Half, Folded, 2>(w, xs, first, count, o, outStride); break;
      case 3: multiplyMany<Signed, Half, Folded, 3>(w, xs, first, count, o, outStride); break;
      case 4: multiplyMany<Signed, Half, Folded, 4>(w, xs, first, count, o, outStride); break;
      case 5: multiplyMany<Signed, Half, Folded, 5>(w, xs, first, count, o, outStride); break;
      case 6: multiplyMany<Signed, Half, Folded, 6>(w, xs, first, count, o, outStride); break;
      case 7: multiplyMany<Signed, Half, Folded, 7>(w, xs, first, count, o, outStride); break;
      default: multiplyMany<Signed, Half, Folded, 8>(w, xs, first, count, o, outStride); break;
    }
  }
}

// The kernel for the weight's value type and rounding.
template <template <bool, bool> class Kernel, class... Arguments>
void dispatch(const QuantizedWeight& w, Arguments... arguments) {
  // Turns the runtime type and signedness into template arguments once per call, so the inner
  // loops need not test them.
  const bool half = w.type == DataType::fp16;
  if (w.isSigned) half ? Kernel<true, true>::run(w, arguments...) : Kernel<true, false>::run(w, arguments...);
  else half ? Kernel<false, true>::run(w, arguments...) : Kernel<false, false>::run(w, arguments...);
}

template <bool Signed, bool Half>
struct Dequantize {
  static void run(const QuantizedWeight& w, int64_t first, int64_t count, float* out) { dequantize16<Signed, Half>(w, first, count, out); }
};
template <bool Signed, bool Half>
struct Multiply {
  static void run(const QuantizedWeight& w, const float* x, int64_t rows, int64_t first, int64_t count, float* out, int64_t outStride) {
    // Passing false for Half here means the kernels are never built for Half and Folded together,
    // a pair scalesAfterSumming() rules out.
    if (!Half && scalesAfterSumming(w)) multiplyRowsOf<Signed, false, true>(w, x, rows, first, count, out, outStride);
    else multiplyRowsOf<Signed, Half, false>(w, x, rows, first, count, out, outStride);
  }
};

}  // namespace

void QuantizedWeight::dequantize(int64_t first, int64_t count, float* out) const {
  // Blocks of 8 in a row of 64 columns take the loop below, since one run of 16 would span two
  // scales.
  if (hasAvx512() && runsShareScales(*this)) return dispatch<Dequantize>(*this, first, count, out);
  for (int64_t r = first; r < first + count; ++r) {
    float* o = out + (r - first) * columns;
    for (int64_t c = 0; c < columns; ++c) o[c] = element(*this, r, c);
    if (type == DataType::fp16) roundToHalf(o, static_cast<size_t>(columns));
  }
}

void QuantizedWeight::multiplyRows(const float* x, int64_t xRows, int64_t first, int64_t count, float* out, int64_t outStride) const {
  if (hasAvx512() && runsShareScales(*this)) return dispatch<Multiply>(*this, x, xRows, first, count, out, outStride);
  // One row's worth of buffer, reused: each weight row is expanded once and then serves every row
  // of x.
  std::vector<float> row(static_cast<size_t>(columns));
  for (int64_t r = first; r < first + count; ++r) {
    dequantize(r, 1, row.data());
    for (int64_t k = 0; k < xRows; ++k) {
      // Adds in column order, while the vector kernels add by lane, so the last bits may differ
      // between the two paths.
      float total = 0;
      for (int64_t c = 0; c < columns; ++c) total += x[k * columns + c] * row[static_cast<size_t>(c)];
      out[k * outStride + (r - first)] = total;
    }
  }
}

Tensor QuantizedWeight::dense() const {
  ConstantCache& cache = ConstantCache::shared();
  // Without a key there is nothing to share under, so each call expands the weight again. An empty
  // result from find() counts as a miss.
  if (!key.empty()) {
    Tensor shared = cache.find(key);
    if (!shared.empty()) return shared;
  }
  Tensor made = Tensor::uninitialized(type, {rows, columns});
  // Writes one float per element for fp16 as well, with the values already rounded to half
  // precision.
  dequantize(0, rows, made.f32());
  // An empty tensor is not cached, since a later lookup would treat it as a miss. Otherwise the
  // caller gets what insert() returns, not `made` itself.
  return key.empty() || made.count() == 0 ? made : cache.insert(key, made);
}

}  // namespace platform::mil
