// Whole-array elementary functions, consecutive elements only, output first.
#pragma once

namespace platform {

// vvexpf: y[i] = e^x[i] for i < n, in single precision. y may be x.
void vvexpf(float* y, const float* x, int n);

// vvlog10f: y[i] = log10(x[i]) for i < n, in single precision: −infinity for 0, NaN below 0.
// y may be x.
void vvlog10f(float* y, const float* x, int n);

}  // namespace platform
