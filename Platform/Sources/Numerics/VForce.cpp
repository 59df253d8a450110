/*
 * Applies the standard exponential and base-10 logarithm element by element; n ≤ 0 writes nothing.
 */
#include "Numerics/VForce.h"

#include <cmath>

namespace platform {

void vvexpf(float* y, const float* x, int n) {
  for (int i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void vvlog10f(float* y, const float* x, int n) {
  for (int i = 0; i < n; ++i) y[i] = std::log10(x[i]);
}

}  // namespace platform
