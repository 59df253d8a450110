// Broadcast applies an element function over inputs broadcast NumPy-style to an output shape,
// in parallel for large outputs, with unit-stride inner loops the compiler can vectorise.
#pragma once

#include <array>
#include <cstdint>

#include "KernelSupport.h"

namespace platform::mil {

// Offsets of each of N inputs for row `row` of `target` (a row is the innermost dimension).
template <size_t N>
void rowOffsets(const Shape& target, const std::array<Shape, N>& strides, int64_t row,
                std::array<int64_t, N>& offsets) {
  offsets.fill(0);
  const size_t rank = target.size();
  // Peels the row number from the second-innermost dimension outward. For target {2, 3, 4}, row 4
  // gives index 1 in the middle dimension and 1 in the first. The rank must be at least 1, or rank
  // - 1 wraps around.
  for (size_t d = rank - 1; d-- > 0;) {
    int64_t i = row % target[d];
    row /= target[d];
    for (size_t k = 0; k < N; ++k) offsets[k] += i * strides[k][d];
  }
}

template <typename A, typename B, typename R, typename F>
void broadcastBinary(ThreadPool& pool, const Shape& target, const A* a, const Shape& shapeA,
                     const B* b, const Shape& shapeB, R* out, F f) {
  const int64_t total = elementCount(target);
  // Leaving here on an empty shape also keeps the division by inner below from dividing by zero.
  if (total == 0) return;
  if (shapeA == target && shapeB == target) {
    parallelRange(pool, total, 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = f(a[i], b[i]);
    });
    return;
  }
  // Only a single-valued b has this shortcut; a single-valued a goes through the row loop below.
  if (elementCount(shapeB) == 1 && shapeA == target) {
    const B s = b[0];
    parallelRange(pool, total, 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) out[i] = f(a[i], s);
    });
    return;
  }
  // A rank-0 target has no innermost dimension, so it must be settled before target.back() and
  // rowOffsets.
  if (target.empty()) {
    out[0] = f(a[0], b[0]);
    return;
  }
  std::array<Shape, 2> strides = {broadcastStrides(shapeA, target), broadcastStrides(shapeB, target)};
  const int64_t inner = target.back();
  const int64_t rows = total / inner;
  const int64_t stepA = strides[0].back();
  const int64_t stepB = strides[1].back();
  // Work is split by whole rows, so each output row is written by one chunk.
  parallelRange(pool, rows, inner, [&](int64_t begin, int64_t end) {
    std::array<int64_t, 2> o;
    for (int64_t r = begin; r < end; ++r) {
      rowOffsets<2>(target, strides, r, o);
      const A* pa = a + o[0];
      const B* pb = b + o[1];
      R* po = out + r * inner;
      if (stepA == 1 && stepB == 1) {
        for (int64_t i = 0; i < inner; ++i) po[i] = f(pa[i], pb[i]);
      } else if (stepA == 1) {
        const B s = pb[0];
        for (int64_t i = 0; i < inner; ++i) po[i] = f(pa[i], s);
      } else if (stepB == 1) {
        const A s = pa[0];
        for (int64_t i = 0; i < inner; ++i) po[i] = f(s, pb[i]);
      } else {
        // Neither input advances here: one pair of elements fills the row.
        for (int64_t i = 0; i < inner; ++i) po[i] = f(pa[0], pb[0]);
      }
    }
  });
}

}  // namespace platform::mil
